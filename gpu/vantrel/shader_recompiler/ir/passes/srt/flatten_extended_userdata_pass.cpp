// User-data flattening: every dword the shader reads through a chain of
// guest pointers starting in its user data gets a slot of the flat buffer
// (after the 16 user-data dwords); equal reads share one. A generated walker
// fills the slots before each use of the shader, and the reads name their
// slot.
#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt/srt_gvn_table.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Keep this set within what ComputeOffset in the walker can emit. The collector searches through
// these opcodes for further reads and value numbering merges them by operands, so an opcode added
// here without a case there ends in a logged failure and a read without a slot.
bool IsOffsetOperation(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

// Marked buffer reads are collected by the pass loop itself; unmarked ones are collected when an
// offset depends on them.
bool IsMarkedSharpSource(const Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConstBuffer && inst.Flags<ReadConstBufferFlags>().sharp_source != 0;
}

// Accepts what can serve as a pointer half: a dword read from a table or a user-data register.
// Immediates fail, so a caller may use InstRef() after a true result.
bool IsConstantSource(const Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const Opcode op = value.InstRef()->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

bool IsImmediateU32(const Value& value, u32 expected) {
    return value.IsImmediate() && value.GetU32() == expected;
}

// A pointer advanced by a byte offset in two 32-bit halves (low add, high add
// of the low add's carry) becomes the unadjusted pointer, and every read
// through it takes the byte offset in its dword offset instead, so the walker
// reads the pointer from its table as it is.
void SimplifyReadConstAddressAdd(Inst& read) {
    const Value address_value = read.Arg(0);
    if (address_value.IsImmediate()) {
        return;
    }
    Inst* const address = address_value.InstRef();
    const Value low = address->Arg(0);
    const Value high = address->Arg(1);
    // A later read through the same address gets here after the first one has rewritten it. The
    // low half is then the plain pointer source, no longer an IAdd32, so this return keeps the
    // byte offset from being added twice.
    if (low.IsImmediate() || high.IsImmediate() || low.InstRef()->GetOpcode() != Opcode::IAdd32 ||
        high.InstRef()->GetOpcode() != Opcode::IAdd32) {
        return;
    }
    Inst* const low_add = low.InstRef();
    Inst* const high_add = high.InstRef();
    // The pointer may be either operand of the low add; the other one, 1 - base_arg, is the byte
    // offset.
    const u32 base_arg = IsConstantSource(low_add->Arg(0)) ? 0 : 1;
    if (!IsConstantSource(low_add->Arg(base_arg))) {
        return;
    }
    const Value carry = high_add->Arg(1);
    if (carry.IsImmediate() || carry.InstRef()->GetOpcode() != Opcode::SelectU32 ||
        !IsImmediateU32(carry.InstRef()->Arg(1), 1) || !IsImmediateU32(carry.InstRef()->Arg(2), 0)) {
        return;
    }
    const Value byte_offset = low_add->Arg(1 - base_arg);
    // The address is changed in place, which moves the base for its other users too. The loop
    // below must therefore adjust each of them, not just the read passed in.
    address->SetArg(0, low_add->Arg(base_arg));
    address->SetArg(1, high_add->Arg(0));
    // Only the reads' offsets change below, so the address's use list stays
    // as it is while it is walked.
    for (const UseRecord& use : address->Uses()) {
        Inst* const user = use.User();
        // A user of another kind has no dword offset to take over the byte offset and would
        // silently read from the wrong place.
        ASSERT(user->GetOpcode() == Opcode::ReadConst && use.Operand() == 0);
        IREmitter ir{*user};
        const Value old = user->Arg(1);
        Value offset;
        if (byte_offset.IsImmediate()) {
            // With a pointer advanced by 16 bytes and a read at dword 3, delta is 4 and the read
            // becomes dword 7 of the unadjusted pointer.
            const u32 delta = byte_offset.GetU32() >> 2;
            offset = old.IsImmediate() ? ir.Imm32(old.GetU32() + delta) : Value{ir.IAdd(U32{old}, ir.Imm32(delta))};
        } else {
            offset = ir.IAdd(U32{old}, U32{ir.ShiftRightLogical(U32{byte_offset}, ir.Imm32(2u))});
        }
        user->SetArg(1, offset);
    }
}

struct Collector {
    std::vector<Inst*> collected;
    std::unordered_set<const Inst*> visited;

    // Adds the read, then searches its offset breadth first for buffer reads, whose values the
    // walker needs in slots to compute that offset. `visited` is kept between calls: an offset
    // shared by several reads is searched once, yet each of those reads is still added.
    void Collect(Inst& read) {
        collected.push_back(&read);
        const Value offset = read.Arg(1);
        if (offset.IsImmediate() || !visited.insert(offset.InstRef()).second) {
            return;
        }
        std::deque<Inst*> worklist{offset.InstRef()};
        while (!worklist.empty()) {
            Inst* const inst = worklist.front();
            worklist.pop_front();
            const Opcode op = inst->GetOpcode();
            std::size_t first = 0;
            if (op == Opcode::ReadConstBuffer) {
                // The pass loop adds marked reads when it meets them; adding them here as well
                // would list them twice.
                if (IsMarkedSharpSource(*inst)) {
                    continue;
                }
                collected.push_back(inst);
                // Operand 0 is the buffer handle, which the pass resolves as a pointer; just the
                // offset in operand 1 is searched.
                first = 1;
            } else if (!IsOffsetOperation(op)) {
                continue;
            }
            for (std::size_t i = inst->NumArgs(); i-- > first;) {
                if (op == Opcode::ReadConstBuffer && i != 1) {
                    continue;
                }
                const Value arg = inst->Arg(i);
                if (!arg.IsImmediate() && visited.insert(arg.InstRef()).second) {
                    worklist.push_back(arg.InstRef());
                }
            }
        }
    }
};

// The reads through one pointer: immediate offsets in ascending order, then
// instruction offsets in the order met; an offset already listed takes the
// newer read.
struct UseLists {
    std::map<u32, Inst*> immediate;
    std::vector<PointerUse> dynamic;

    void Insert(const Value& offset, Inst* read) {
        if (offset.IsImmediate()) {
            immediate[offset.GetU32()] = read;
            return;
        }
        const auto same = std::ranges::find_if(dynamic, [&](const PointerUse& use) { return use.offset == offset; });
        if (same != dynamic.end()) {
            same->read = read;
        } else {
            dynamic.push_back({offset, read});
        }
    }
    // Immediate offsets come first because an instruction offset may be computed from a dword of
    // the same table, which must have its slot by then. Offsets met as 4, x, 0 come out as 0, 4,
    // x.
    std::vector<PointerUse> Ordered() const {
        std::vector<PointerUse> uses;
        uses.reserve(immediate.size() + dynamic.size());
        for (const auto& [offset, read] : immediate) {
            uses.push_back({Value{offset}, read});
        }
        uses.insert(uses.end(), dynamic.begin(), dynamic.end());
        return uses;
    }
};

} // namespace

bool IsArgHashInst(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    const bool hashed = op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData ||
                        op == Opcode::CompositeConstructU32x2 || op == Opcode::CompositeConstructU32x4 ||
                        IsOffsetOperation(op);
    if (hashed) {
        // Instructions with equal numbers stand in for each other, which would be wrong for one
        // with side effects.
        ASSERT(!inst.MayHaveSideEffects());
    }
    return hashed;
}

// Equal vectors get equal numbers. If x has number 5 and next is 6, IAdd32(x, 4) gives the
// immediate 6 and the add 7; a second such add finds the same vector and gets 7 again.
u32 SrtGvnTable::ComputeInstValueNumber(IR::Inst* inst) {
    ASSERT(!numbers.contains(inst));
    u32 number;
    if (IsArgHashInst(*inst)) {
        // Numbering the operands can advance next, so the vector must be complete before next is
        // offered as the new number.
        InstVector vector = MakeInstVector(inst);
        const auto [it, fresh] = vectors.try_emplace(std::move(vector), next);
        number = it->second;
        next += fresh;
    } else {
        // Operands are not looked at here, so the recursion stops at a phi and a loop in the
        // values cannot keep it going.
        number = next++;
    }
    numbers.emplace(inst, number);
    return number;
}

u32 SrtGvnTable::ArgNumber(const IR::Value& value) {
    if (!value.IsImmediate()) {
        const auto it = numbers.find(value.InstRef());
        return it != numbers.end() ? it->second : ComputeInstValueNumber(value.InstRef());
    }
    // Immediates draw from the same counter as instructions, so the two cannot share a number.
    const auto [it, fresh] = immediates.try_emplace(value, next);
    next += fresh;
    return it->second;
}

SrtGvnTable::InstVector SrtGvnTable::MakeInstVector(IR::Inst* inst) {
    // Slots are later stored in the flags of the reads, so numbering has to be finished before the
    // walker assigns any.
    InstVector vector{static_cast<u32>(inst->GetOpcode()), static_cast<u32>(inst->Flags())};
    for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
        vector.push_back(ArgNumber(inst->Arg(i)));
    }
    return vector;
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    Info& info = program.info;
    Collector collector;
    // Reverse post order meets a pointer's read before the reads made through that pointer.
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend(); ++it) {
        if (!(*it)->MayHold({Opcode::ReadConst, Opcode::ReadConstBuffer})) {
            continue;
        }
        for (Inst& inst : **it) {
            if (inst.GetOpcode() == Opcode::ReadConst) {
                // The rewrite has to come first: it can move a computed byte offset into operand
                // 1, which Collect then searches.
                SimplifyReadConstAddressAdd(inst);
                collector.Collect(inst);
            } else if (IsMarkedSharpSource(inst)) {
                collector.Collect(inst);
            }
        }
    }
    SrtPassState state;
    SrtGvnTable table{state.numbers};
    // The first instruction seen with a number becomes its representative and stays so. The lookup
    // is needed because ComputeInstValueNumber asserts that the instruction has no number yet.
    const auto representative = [&](Inst* inst) {
        const auto found = state.numbers.find(inst);
        const u32 number = found != state.numbers.end() ? found->second : table.ComputeInstValueNumber(inst);
        return state.canonical.try_emplace(number, inst).first->second;
    };
    std::map<Inst*, UseLists> uses;
    for (Inst* const read : collector.collected) {
        // A duplicate adds nothing to the walk; it copies its representative's slot in the last
        // loop.
        if (representative(read) != read) {
            continue;
        }
        const Value base = read->Arg(0);
        ASSERT(!base.IsImmediate());
        const Value low = base.InstRef()->Arg(0);
        // A base picked by ReadFirstLane is left out of the pointer lists, so the walker assigns
        // this read no slot.
        if (!low.IsImmediate() && low.InstRef()->GetOpcode() == Opcode::ReadFirstLane) {
            continue;
        }
        ASSERT_MSG(IsConstantSource(low), "ReadConst base low not from constant memory");
        ASSERT_MSG(IsConstantSource(base.InstRef()->Arg(1)), "ReadConst base high not from constant memory");
        Inst* const key = representative(low.InstRef());
        uses[key].Insert(read->Arg(1), read);
        // The walk starts from user data alone. A pointer that was itself read from a table is
        // reached when VisitPointer finds its read among the keys of pointer_uses.
        if (key->GetOpcode() == Opcode::GetUserData) {
            state.roots.emplace(static_cast<u32>(key->Arg(0).GetScalarReg()), key);
        }
    }
    for (const auto& [key, lists] : uses) {
        state.pointer_uses.emplace(key, lists.Ordered());
    }
    if (!state.roots.empty()) {
        GenerateSrtProgram(info, state);
        DumpSrtProgram(info);
    }
    for (Inst* const read : collector.collected) {
        Inst* const rep = state.Representative(read);
        // During generation just the listed representatives receive slots, so this copy must
        // follow GenerateSrtProgram.
        SetFlatbufOffset(*read, GetFlatbufOffset(*rep));
    }
    // The first fill reads guest tables at compile time: a table that cannot
    // be read fails the compile.
    ASSERT_MSG(info.RefreshFlatBufGuarded(), "Resource table not readable while flattening user data");
}

} // namespace Shader::Optimization
