// One IR instruction: an opcode of the table, its arguments in place (or a
// phi's predecessor/value pairs), a 64-bit flags word and the exact list of
// the instructions that read its result. Instructions live in a pool and in
// their block's intrusive list; they are never freed one by one.
//
// A use record belongs to the reader: each argument slot (and each phi
// operand) has one record of its own, linked into the list of the instruction
// the slot reads. Recording or dropping a use is a link or an unlink, without
// allocation or a search of the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/trivial_value_traits.hpp>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

// Flags word of ReadConstBuffer, filled by the resource passes.
union ReadConstBufferFlags {
    u64 raw;
    struct {
        u64 reserved0 : 24;
        // The buffer handle is a sharp the walker flattened.
        u64 sharp_source : 1;
        u64 reserved25 : 23;
        // Offset into the flattened user-data buffer, in dwords.
        u64 flatbuf_off_dw : 16;
    };
};
static_assert(sizeof(ReadConstBufferFlags) == sizeof(u64));

// One reader of an instruction's result: argument slot (or phi operand)
// `Operand()` of `User()`. A record is a bare list link: the low bits of its
// next link tell the slot, and the slot tells where the reader starts, since a
// reader keeps the records of its first slots at its very start. Records of
// further phi operands are a `MoreUseRecord` that names both. Lists of records
// do not own them, and neither lists nor records touch each other when
// destroyed: a pool releases all instructions at once, in any order.
class UseRecord {
public:
    UseRecord() noexcept = default;
    UseRecord(const UseRecord&) = delete;
    UseRecord& operator=(const UseRecord&) = delete;

    [[nodiscard]] Inst* User() const noexcept;
    [[nodiscard]] u32 Operand() const noexcept;

    // The tag bits of the next link: an in-place slot, or OutOfLine.
    static constexpr std::uintptr_t TagMask = 7;
    static constexpr std::uintptr_t OutOfLine = 7;

protected:
    explicit UseRecord(std::uintptr_t tag) noexcept : next{tag} {}
    [[nodiscard]] std::uintptr_t Tag() const noexcept { return next & TagMask; }

private:
    friend class Inst;
    friend struct UseNodeTraits;

    std::uintptr_t next = 0;
    UseRecord* prev = nullptr;
};
static_assert(sizeof(UseRecord) == 16 && alignof(UseRecord) > UseRecord::TagMask);

// A record of a phi operand past the in-place ones.
struct MoreUseRecord : UseRecord {
    MoreUseRecord(Inst* user_, u32 operand_) noexcept : UseRecord{OutOfLine}, user{user_}, operand{operand_} {}
    Inst* user;
    u32 operand;
};

// The list links of a record, with its tag kept out of the pointer.
struct UseNodeTraits {
    using node = UseRecord;
    using node_ptr = UseRecord*;
    using const_node_ptr = const UseRecord*;
    static node_ptr get_next(const_node_ptr n) noexcept {
        return reinterpret_cast<node_ptr>(n->next & ~UseRecord::TagMask);
    }
    static void set_next(node_ptr n, node_ptr next) noexcept {
        n->next = reinterpret_cast<std::uintptr_t>(next) | n->Tag();
    }
    static node_ptr get_previous(const_node_ptr n) noexcept { return n->prev; }
    static void set_previous(node_ptr n, node_ptr prev) noexcept { n->prev = prev; }
};

// The reader's in-place records, first in the instruction so that a record's
// slot finds the reader. Left unconstructed until linked: an instruction's
// six records would otherwise be written for nothing at every creation.
struct InstUseRecords {
    alignas(UseRecord) std::byte arg_records[MaxArgs * sizeof(UseRecord)];
};

class alignas(32) Inst : public InstUseRecords, public boost::intrusive::list_base_hook<> {
public:
    // Newest record first.
    using UseList = boost::intrusive::list<
        UseRecord,
        boost::intrusive::value_traits<boost::intrusive::trivial_value_traits<UseNodeTraits, boost::intrusive::normal_link>>,
        boost::intrusive::constant_time_size<false>>;
    using PhiOperand = std::pair<Block*, Value>;

    // Flags are 64 bits end to end: buffer instructions carry information in
    // the upper half.
    explicit Inst(IR::Opcode op_, u64 flags_ = 0) noexcept;
    // Copies the opcode, the flags and the arguments; the copy is recorded as
    // a reader of everything it reads. Phis cannot be copied.
    Inst(const Inst& base);
    Inst& operator=(const Inst&) = delete;
    // Frees this instruction's phi storage; leaves the use lists of the
    // instructions it reads alone (the whole pool goes at once).
    ~Inst();

    [[nodiscard]] IR::Opcode GetOpcode() const noexcept { return op; }
    // A phi's stored type, a virtual-register read's register type, or the
    // table's result type.
    [[nodiscard]] IR::Type Type() const {
        switch (op) {
        case IR::Opcode::Phi:
            return static_cast<IR::Type>(static_cast<u32>(flags));
        case IR::Opcode::GetVirtualRegister:
            return args[0].GetVirtualReg().type;
        default:
            return TypeOf(op);
        }
    }

    [[nodiscard]] bool MayHaveSideEffects() const noexcept {
        return SideEffectsOf[static_cast<std::size_t>(op)];
    }
    [[nodiscard]] bool AreAllArgsImmediates() const;

    // The phi's operand count, or the table's argument count.
    [[nodiscard]] std::size_t NumArgs() const noexcept {
        return op == IR::Opcode::Phi ? phi_args.size() : NumArgsOf(op);
    }
    // Argument i, or the value of phi operand i. Not bounds-checked.
    [[nodiscard]] Value Arg(std::size_t index) const noexcept {
        return op == IR::Opcode::Phi ? phi_args[index].second : args[index];
    }
    [[nodiscard]] Block* PhiBlock(std::size_t index) const;

    void SetArg(std::size_t index, Value value) {
        if (index >= NumArgs()) [[unlikely]] {
            ArgOutOfBounds(index);
        }
        Value& slot = op == IR::Opcode::Phi ? phi_args[index].second : args[index];
        const u32 operand = static_cast<u32>(index);
        UndoUseIfInst(slot, operand);
        UseIfInst(value, operand);
        slot = value;
        if (index >= args_set) {
            args_set = static_cast<u8>(index + 1);
        }
    }
    // Sets every argument of a new non-phi instruction, one value per slot
    // of the table: no slot was set before, so none has a use to drop.
    void SetNewArgs(std::initializer_list<Value> values) noexcept {
        u32 index = 0;
        for (const Value& value : values) {
            args[index] = value;
            UseIfInst(value, index);
            ++index;
        }
        args_set = static_cast<u8>(index);
    }
    void AddPhiOperand(Block* predecessor, const Value& value);
    void ClearArgs();
    // Changes the opcode without touching use records: callers that drop
    // arguments clear them first. The parent block counts the new opcode in.
    void ReplaceOpcode(IR::Opcode opcode);
    void Invalidate() {
        ClearArgs();
        // Void needs no counting in the parent: no pass looks for it.
        if (op == IR::Opcode::Phi) [[unlikely]] {
            ReplacePhiOpcode(IR::Opcode::Void);
            return;
        }
        op = IR::Opcode::Void;
    }
    // Every reader of this result reads `value` instead; this instruction
    // then becomes Void. The bool is accepted for callers and ignored.
    void ReplaceUsesWith(Value value, bool preserve = false);

    [[nodiscard]] Block* GetParent() const {
        ASSERT(parent != nullptr);
        return parent;
    }
    void SetParent(Block* block) noexcept { parent = block; }

    [[nodiscard]] u32 UseCount() const noexcept { return use_count; }
    [[nodiscard]] bool HasUses() const noexcept { return use_count > 0; }
    [[nodiscard]] const UseList& Uses() const noexcept { return uses; }

    // The flags word viewed as a trivially copyable record of at most 64
    // bits, from the low end; SetFlags clears the bits beyond the record.
    template <typename T = u64>
    [[nodiscard]] T Flags() const noexcept {
        static_assert(sizeof(T) <= sizeof(u64) && std::is_trivially_copyable_v<T>);
        T result;
        std::memcpy(&result, &flags, sizeof(T));
        return result;
    }
    template <typename T>
    void SetFlags(T value) noexcept {
        static_assert(sizeof(T) <= sizeof(u64) && std::is_trivially_copyable_v<T>);
        flags = 0;
        std::memcpy(&flags, &value, sizeof(T));
    }

    // Scratch mark of one pass run: the run takes a number of its own from
    // NewMarkEpoch and marks instructions with it, so no run clears marks.
    [[nodiscard]] static u64 NewMarkEpoch() noexcept;
    [[nodiscard]] bool IsMarked(u64 epoch) const noexcept { return mark == epoch; }
    void Mark(u64 epoch) noexcept { mark = epoch; }

    [[nodiscard]] u32 SccId() const noexcept { return scc_id; }
    void SetSccId(u32 id) noexcept { scc_id = id; }
    [[nodiscard]] u32 Definition() const noexcept { return definition; }
    void SetDefinition(u32 id) noexcept { definition = id; }
    [[nodiscard]] const RegTag& GetRegTag() const noexcept { return reg_tag; }
    void SetRegTag(const RegTag& tag) noexcept { reg_tag = tag; }

private:
    // Whether each opcode may have effects beyond its result.
    static const std::array<bool, NumOpcodes> SideEffectsOf;

    [[noreturn]] void ArgOutOfBounds(std::size_t index) const;
    // ReplaceOpcode into or out of phi form.
    void ReplacePhiOpcode(IR::Opcode opcode);
    // Records that this instruction reads `used` in slot `operand`.
    void Use(Inst* used, u32 operand) {
        UseRecord* record;
        if (operand < MaxArgs) [[likely]] {
            record = ::new (static_cast<void*>(InPlaceRecord(operand))) UseRecord{operand};
        } else {
            record = &MoreRecordOf(operand);
        }
        used->uses.push_front(*record);
        ++used->use_count;
    }
    // Removes the records of this instruction reading `used` in `operand`.
    // A slot reads one instruction at a time, so its one record is the one
    // in `used`'s list.
    void UndoUse(Inst* used, u32 operand) {
        used->uses.erase(UseList::s_iterator_to(RecordOf(operand)));
        --used->use_count;
    }
    void UseIfInst(const Value& value, u32 operand) {
        if (!value.IsImmediate()) {
            Use(value.InstRef(), operand);
        }
    }
    void UndoUseIfInst(const Value& value, u32 operand) {
        if (!value.IsImmediate()) {
            UndoUse(value.InstRef(), operand);
        }
    }
    // The record of argument slot or phi operand `operand`, once linked.
    UseRecord& RecordOf(u32 operand) {
        if (operand < MaxArgs) [[likely]] {
            return *std::launder(InPlaceRecord(operand));
        }
        return MoreRecordOf(operand);
    }
    UseRecord* InPlaceRecord(u32 operand) noexcept {
        return reinterpret_cast<UseRecord*>(arg_records) + operand;
    }
    // The record of phi operand `operand` past the in-place ones, made on
    // first use.
    MoreUseRecord& MoreRecordOf(u32 operand);
    void ConstructArgs() noexcept;
    void DestroyArgs() noexcept;

    // Every pass reads the list links and the opcode, and dead-code
    // elimination the use count: with the instruction 32-byte aligned, these
    // and the list links share one half cache line.
    IR::Opcode op;
    // Argument slots from this count on have never been set (they are Void):
    // ClearArgs stops there.
    u8 args_set = 0;
    u32 use_count = 0;
    u32 scc_id = 0;
    u64 flags;
    Block* parent = nullptr;
    // The records of further phi operands, in a store that never moves a
    // record once it is linked. Only a phi has any: leaving phi form frees
    // them, so that releasing other instructions never reads this.
    struct MoreRecords;
    MoreRecords* more_records = nullptr;
    // Which member is alive follows `op`: phi_args for Phi, args otherwise.
    union {
        std::array<Value, MaxArgs> args;
        boost::container::small_vector<PhiOperand, 2> phi_args;
    };
    UseList uses;
    u32 definition = 0;
    RegTag reg_tag{};
    u64 mark = 0;
};

inline IR::Type Value::Type() const {
    return type == Type::Opaque ? inst->Type() : type;
}

inline u32 UseRecord::Operand() const noexcept {
    const std::uintptr_t tag = Tag();
    return tag == OutOfLine ? static_cast<const MoreUseRecord*>(this)->operand : static_cast<u32>(tag);
}

inline Inst* UseRecord::User() const noexcept {
    const std::uintptr_t tag = Tag();
    if (tag == OutOfLine) {
        return static_cast<const MoreUseRecord*>(this)->user;
    }
    // In-place record `tag` of the reader's records, which start the reader.
    const std::byte* const first = reinterpret_cast<const std::byte*>(this - tag);
    auto* const records = reinterpret_cast<InstUseRecords*>(const_cast<std::byte*>(first));
    return static_cast<Inst*>(records);
}

} // namespace Shader::IR
