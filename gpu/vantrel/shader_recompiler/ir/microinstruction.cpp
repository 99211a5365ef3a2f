/*
 * Creates, copies, rewrites and destroys IR instructions while keeping track of which instruction
 * reads which. An instruction holds either a fixed argument array or a phi's growing list of block
 * and value pairs, and op tells which of the two is alive. Each operand that refers to another
 * instruction has a use record, owned by the reader and linked into the list of the instruction it
 * reads; ReplaceUsesWith walks that list to redirect the readers. Operands must therefore be
 * unlinked before their records go away, and the old storage destroyed before op changes.
 */
#include "shader_recompiler/ir/microinstruction.h"

#include <atomic>
#include <deque>
#include <memory>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// A deque keeps its elements in place as it grows.
struct Inst::MoreRecords {
    // The records are linked into other instructions' use lists by address, so growing this
    // container must not move them, as a vector would.
    std::deque<MoreUseRecord> records;
};

Inst::Inst(IR::Opcode op_, u64 flags_) noexcept : op{op_}, flags{flags_} {
    ConstructArgs();
}

// The list hook is built afresh, so the copy starts outside any block's list. The readers of base
// go on reading base.
Inst::Inst(const Inst& base) : boost::intrusive::list_base_hook<>(), op{base.op}, flags{base.flags} {
    // A phi's operands come paired with predecessor blocks, which the loop below does not carry
    // over.
    ASSERT_MSG(base.op != IR::Opcode::Phi, "Copying phi node");
    ConstructArgs();
    for (std::size_t i = 0; i < NumArgsOf(op); ++i) {
        // Going through SetArg, not copying the array, registers the copy as a reader of each
        // operand.
        SetArg(i, base.Arg(i));
    }
}

Inst::~Inst() {
    // Only a phi has something to free: its operand list and the records for operands from MaxArgs
    // upward.
    if (op == IR::Opcode::Phi) {
        std::destroy_at(&phi_args);
        delete more_records;
    }
}

u64 Inst::NewMarkEpoch() noexcept {
    // Instructions start unmarked (0); the first epoch is 1.
    static std::atomic<u64> last{0};
    // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough
    // because callers need distinct numbers, not ordering of other memory.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// operand must be at least MaxArgs, since the subtraction below is unsigned and would wrap.
MoreUseRecord& Inst::MoreRecordOf(u32 operand) {
    if (!more_records) {
        more_records = new MoreRecords;
    }
    std::deque<MoreUseRecord>& more = more_records->records;
    // Fills every gap so that position and operand stay in step. From an empty deque, operand
    // MaxArgs + 2 adds records for MaxArgs, MaxArgs + 1 and MaxArgs + 2, and index 2 is returned.
    while (more.size() <= operand - MaxArgs) {
        more.emplace_back(this, static_cast<u32>(MaxArgs + more.size()));
    }
    return more[operand - MaxArgs];
}

void Inst::ConstructArgs() noexcept {
    // ClearArgs loops up to args_set, so new storage has to start with a count of zero.
    args_set = 0;
    if (op == IR::Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

// Picks the member by op, so it must run while op still describes the old storage. It does not
// unlink uses; ClearArgs does that.
void Inst::DestroyArgs() noexcept {
    if (op == IR::Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

namespace {

// Atomics are listed because they change memory even when their result is unread. Plain loads fall
// to the default, and so would a new opcode that writes, until it gets a case here.
constexpr bool HasSideEffects(IR::Opcode op) {
    using enum IR::Opcode;
    switch (op) {
    case ConditionRef:
    case Prologue:
    case Epilogue:
    case Discard:
    case DiscardCond:
    case DebugPrint:
    case Barrier:
    case WorkgroupMemoryBarrier:
    case DeviceMemoryBarrier:
    case EmitVertex:
    case EmitPrimitive:
    case WriteSharedU16:
    case WriteSharedU32:
    case WriteSharedU64:
    case SharedAtomicIAdd32:
    case SharedAtomicIAdd64:
    case SharedAtomicISub32:
    case SharedAtomicISub64:
    case SharedAtomicSMin32:
    case SharedAtomicSMin64:
    case SharedAtomicUMin32:
    case SharedAtomicUMin64:
    case SharedAtomicSMax32:
    case SharedAtomicSMax64:
    case SharedAtomicUMax32:
    case SharedAtomicUMax64:
    case SharedAtomicInc32:
    case SharedAtomicInc64:
    case SharedAtomicDec32:
    case SharedAtomicDec64:
    case SharedAtomicAnd32:
    case SharedAtomicAnd64:
    case SharedAtomicOr32:
    case SharedAtomicOr64:
    case SharedAtomicXor32:
    case SharedAtomicXor64:
    case SharedAtomicCmpSwap32:
    case SharedAtomicCmpSwap64:
    case SetAttribute:
    case SetPatch:
    case SetTcsGenericAttribute:
    case StoreBufferU8:
    case StoreBufferU16:
    case StoreBufferU32:
    case StoreBufferU32x2:
    case StoreBufferU32x3:
    case StoreBufferU32x4:
    case StoreBufferU64:
    case StoreBufferF32:
    case StoreBufferF32x2:
    case StoreBufferF32x3:
    case StoreBufferF32x4:
    case StoreBufferFormatF32:
    case BufferAtomicIAdd32:
    case BufferAtomicIAdd64:
    case BufferAtomicISub32:
    case BufferAtomicSMin32:
    case BufferAtomicSMin64:
    case BufferAtomicUMin32:
    case BufferAtomicUMin64:
    case BufferAtomicFMin32:
    case BufferAtomicSMax32:
    case BufferAtomicSMax64:
    case BufferAtomicUMax32:
    case BufferAtomicUMax64:
    case BufferAtomicFMax32:
    case BufferAtomicInc32:
    case BufferAtomicDec32:
    case BufferAtomicAnd32:
    case BufferAtomicOr32:
    case BufferAtomicXor32:
    case BufferAtomicSwap32:
    case BufferAtomicCmpSwap32:
    case BufferAtomicFCmpSwap32:
    case ImageWrite:
    case ImageAtomicIAdd32:
    case ImageAtomicSMin32:
    case ImageAtomicUMin32:
    case ImageAtomicSMax32:
    case ImageAtomicUMax32:
    case ImageAtomicFMax32:
    case ImageAtomicFMin32:
    case ImageAtomicInc32:
    case ImageAtomicDec32:
    case ImageAtomicAnd32:
    case ImageAtomicOr32:
    case ImageAtomicXor32:
    case ImageAtomicExchange32:
    case ImageAtomicCmpSwap32:
        return true;
    default:
        return false;
    }
}

// Runs the switch once per opcode so that a query becomes one array read. It relies on opcodes
// being numbered from 0 to NumOpcodes - 1.
constexpr std::array<bool, NumOpcodes> SideEffectTable() {
    std::array<bool, NumOpcodes> table{};
    for (std::size_t i = 0; i < NumOpcodes; ++i) {
        table[i] = HasSideEffects(static_cast<IR::Opcode>(i));
    }
    return table;
}

} // namespace

// constinit makes the compiler reject any initialisation at run time, so the table is ready before
// other static objects are built.
constinit const std::array<bool, NumOpcodes> Inst::SideEffectsOf = SideEffectTable();

// An opcode without arguments gives true, as the loop finds nothing to object to. A phi must be
// ruled out first because args is not its live storage.
bool Inst::AreAllArgsImmediates() const {
    if (op == IR::Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    for (std::size_t i = 0; i < NumArgsOf(op); ++i) {
        if (!args[i].IsImmediate()) {
            return false;
        }
    }
    return true;
}

Block* Inst::PhiBlock(std::size_t index) const {
    if (op != IR::Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

// SetArg's own report, from here: the check itself is inlined at callers.
void Inst::ArgOutOfBounds(std::size_t index) const {
    assert_fail_report(__FILE__, __LINE__, "SetArg",
                       fmt::format("Unreachable code!\nOut of bounds argument index {} in opcode {}", index, op));
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    // The size is read before the pair is added, so it is the new operand's own index: 0 for an
    // empty phi.
    UseIfInst(value, static_cast<u32>(phi_args.size()));
    phi_args.emplace_back(predecessor, value);
}

void Inst::ClearArgs() {
    if (op == IR::Opcode::Phi) {
        for (std::size_t i = 0; i < phi_args.size(); ++i) {
            UndoUseIfInst(phi_args[i].second, static_cast<u32>(i));
        }
        // The storage stays for the operands a pass adds next.
        phi_args.clear();
        return;
    }
    for (std::size_t i = 0; i < args_set; ++i) {
        // The use is undone while the slot still holds the value, which says whose list to unlink
        // from.
        UndoUseIfInst(args[i], static_cast<u32>(i));
        args[i] = Value{};
    }
    args_set = 0;
}

// Between two ordinary opcodes the arguments stay as they are, so they must suit the new opcode.
void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == IR::Opcode::Phi || op == IR::Opcode::Phi) [[unlikely]] {
        ReplacePhiOpcode(opcode);
    } else {
        op = opcode;
    }
    // The block is told of the new opcode as well; an instruction outside a block has no parent to
    // tell.
    if (parent != nullptr) {
        parent->NoteOpcode(opcode);
    }
}

void Inst::ReplacePhiOpcode(IR::Opcode opcode) {
    if (opcode == IR::Opcode::Phi) {
        // Reported as ReplaceOpcode's, whose slow path this is.
        assert_fail_report(__FILE__, __LINE__, "ReplaceOpcode", "Unreachable code!\nCannot transition into Phi");
    }
    // The operands' records live with this instruction: leaving them in the
    // lists of what the operands read would leave those lists holding
    // records of operands that no longer exist.
    ClearArgs();
    // Safe only after ClearArgs, when no use list still points into these records.
    delete more_records;
    more_records = nullptr;
    DestroyArgs();
    // op changes between the two calls because each of them reads it: DestroyArgs must see Phi,
    // ConstructArgs the new opcode. The instruction then has no arguments, and the caller must set
    // them.
    op = opcode;
    ConstructArgs();
}

void Inst::ReplaceUsesWith(Value value, bool /*preserve*/) {
    // Each SetArg unlinks the record it acts on, so step past it first.
    for (auto it = uses.begin(); it != uses.end();) {
        UseRecord& record = *it++;
        // The record knows both its reader and the operand index, so exactly that slot is
        // rewritten. A reader that uses this instruction in two slots is visited once for each.
        record.User()->SetArg(record.Operand(), value);
    }
    Invalidate();
}

} // namespace Shader::IR
