// InverseBallot of a lane mask becomes the per-lane computation the mask
// encodes: a ballot's own condition, logical operations for the 64-bit
// bitwise ones, selects and U1 phis. New inverse ballots made on the way are
// resolved by the same worklist, so chains and loop-carried masks are
// rewritten whole.
#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Build needs a case for each opcode accepted here, because one without a case runs into its
// UNREACHABLE.
bool IsMaskOp(Opcode op) {
    return op == Opcode::Phi || op == Opcode::SelectU64 || op == Opcode::BitwiseAnd64 ||
           op == Opcode::BitwiseOr64 || op == Opcode::BitwiseXor64 || op == Opcode::BitwiseNot64;
}

// This lane's bit of a constant mask, tested per lane as the hardware would.
U1 LaneBitOf(IREmitter& ir, u64 mask) {
    // The word is chosen first, then the lane's position in it. For lane 37 and a mask with only
    // bit 37 set, the high word is 0x20, 37 & 31 is 5, and 0x20 >> 5 leaves 1, so the lane reads
    // true.
    const U32 lane = ir.LaneId();
    const U32 half = IR::U32{ir.Select(ir.ILessThan(lane, ir.Imm32(32u), false), ir.Imm32(static_cast<u32>(mask)),
                                       ir.Imm32(static_cast<u32>(mask >> 32)))};
    const U32 bit = IR::U32{ir.ShiftRightLogical(half, IR::U32{ir.BitwiseAnd(lane, ir.Imm32(31u))})};
    return ir.INotEqual(IR::U32{ir.BitwiseAnd(bit, ir.Imm32(1u))}, ir.Imm32(0u));
}

// Keeps a stack of pending inverse ballots: Run folds and collects, Step resolves the top entry,
// and Build translates a mask operation one level deep, pushing inverse ballots of its operands. A
// mask is built at most once, which is what ends the loop on cyclic phis.
class Eliminator {
public:
    void Run(Program& program) {
        for (Block* const block : program.blocks) {
            MergeDuplicateConversions(*block);
            if (!block->MayHold({Opcode::CompositeConstructU32x2, Opcode::CompositeConstructU32x3,
                                 Opcode::CompositeConstructU32x4, Opcode::PackUint2x32, Opcode::InverseBallot})) {
                continue;
            }
            for (Inst& inst : *block) {
                switch (inst.GetOpcode()) {
                case Opcode::CompositeConstructU32x2:
                    FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
                    break;
                case Opcode::CompositeConstructU32x3:
                    FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
                    break;
                case Opcode::CompositeConstructU32x4:
                    FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
                    break;
                // A mask split into halves and joined again hides its source behind PackUint2x32,
                // which is not a mask operation, so Step would leave the inverse ballot in place.
                // Folding the composite above and the pack here lets it read the original mask.
                case Opcode::PackUint2x32:
                    if (!inst.Arg(0).IsImmediate() && inst.Arg(0).InstRef()->GetOpcode() == Opcode::UnpackUint2x32) {
                        inst.ReplaceUsesWith(inst.Arg(0).InstRef()->Arg(0));
                    }
                    break;
                default:
                    break;
                }
                if (inst.GetOpcode() == Opcode::InverseBallot) {
                    worklist.push_back(&inst);
                }
            }
        }
        while (!worklist.empty()) {
            Step();
        }
    }

private:
    Inst* NewInverseBallot(Inst& before, const Value& mask) {
        IREmitter ir{before};
        return ir.InverseBallot(U64{mask}).InstRef();
    }

    void Step() {
        Inst* const inst = worklist.back();
        // An entry may already have been rewritten as a reader of a mask that an earlier step
        // resolved; its opcode has then changed and it is just dropped.
        if (inst->GetOpcode() != Opcode::InverseBallot) {
            worklist.pop_back();
            return;
        }
        const Value arg = inst->Arg(0);
        if (arg.IsImmediate()) {
            worklist.pop_back();
            const u64 mask = arg.GetU64();
            if (mask == 0 || mask == ~u64{0}) {
                inst->ReplaceUsesWith(Value{mask != 0});
            } else {
                IREmitter ir{*inst};
                inst->ReplaceUsesWith(LaneBitOf(ir, mask));
            }
            return;
        }
        Inst* const mask = arg.InstRef();
        switch (mask->GetOpcode()) {
        case Opcode::Ballot:
            worklist.pop_back();
            inst->ReplaceUsesWith(mask->Arg(0));
            return;
        case Opcode::UndefU64: {
            worklist.pop_back();
            IREmitter ir{*mask};
            // The U1 undef is placed beside the old one so that it is available wherever the mask
            // was.
            inst->ReplaceUsesWith(Value{&*mask->GetParent()->PrependNewInst(
                Block::InstructionList::s_iterator_to(*mask), Opcode::UndefU1)});
            return;
        }
        default:
            break;
        }
        if (!IsMaskOp(mask->GetOpcode())) {
            worklist.pop_back();
            return;
        }
        // Build runs before its result is stored. For a phi it has already stored the entry
        // itself, and this emplace then changes nothing.
        if (!memo.contains(mask)) {
            memo.emplace(mask, Build(*mask));
        }
        const Value value = memo.at(mask);
        // Readers are copied out first, since rewriting them can alter the use list. On a memo hit
        // the top entry stays in the worklist, and the next step drops it because its opcode has
        // changed.
        std::vector<Inst*> readers;
        for (const UseRecord& use : mask->Uses()) {
            if (use.User()->GetOpcode() == Opcode::InverseBallot) {
                readers.push_back(use.User());
            }
        }
        for (Inst* const reader : readers) {
            reader->ReplaceUsesWith(value);
        }
    }

    // The U1 value of `mask`; the top of the worklist is replaced by the
    // first new inverse ballot (or dropped for a phi).
    Value Build(Inst& mask) {
        // New code goes directly before the mask, where the mask's operands are already defined
        // and from where the result reaches each place the mask reached.
        IREmitter ir{mask};
        switch (mask.GetOpcode()) {
        case Opcode::SelectU64: {
            Inst* const t = NewInverseBallot(mask, mask.Arg(1));
            Inst* const u = NewInverseBallot(mask, mask.Arg(2));
            // The top entry is a reader that Step replaces as soon as Build returns, so its slot
            // can be reused.
            worklist.back() = t;
            worklist.push_back(u);
            return ir.Select(U1{mask.Arg(0)}, Value{t}, Value{u});
        }
        case Opcode::BitwiseNot64: {
            Inst* const t = NewInverseBallot(mask, mask.Arg(0));
            worklist.back() = t;
            return ir.LogicalNot(U1{Value{t}});
        }
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64: {
            Inst* const t = NewInverseBallot(mask, mask.Arg(0));
            Inst* const u = NewInverseBallot(mask, mask.Arg(1));
            worklist.back() = t;
            worklist.push_back(u);
            const U1 a{Value{t}};
            const U1 b{Value{u}};
            return mask.GetOpcode() == Opcode::BitwiseAnd64  ? ir.LogicalAnd(a, b)
                   : mask.GetOpcode() == Opcode::BitwiseOr64 ? ir.LogicalOr(a, b)
                                                              : ir.LogicalXor(a, b);
        }
        case Opcode::Phi: {
            worklist.pop_back();
            Block* const block = mask.GetParent();
            // Placed directly before the mask's phi, the new one stays within the block's leading
            // phis.
            Inst* const phi = &*block->PrependNewInst(Block::InstructionList::s_iterator_to(mask), Opcode::Phi, {},
                                                      static_cast<u64>(Type::U1));
            // The memo entry first: a loop-carried mask reaches this phi again.
            memo.emplace(&mask, Value{phi});
            // Each operand is tested at the end of the predecessor it arrives from. For m = phi(a,
            // m & b), the inverse ballot of m & b later creates one of m, which finds the memo
            // entry and closes the loop on the new phi.
            for (std::size_t i = 0; i < mask.NumArgs(); ++i) {
                Block* const pred = mask.PhiBlock(i);
                IREmitter at_end{*pred};
                Inst* const operand = at_end.InverseBallot(U64{mask.Arg(i)}).InstRef();
                worklist.push_back(operand);
                phi->AddPhiOperand(pred, Value{operand});
            }
            return Value{phi};
        }
        default:
            UNREACHABLE();
        }
    }

    std::vector<Inst*> worklist;
    // Keyed by the mask, not by its reader, so inverse ballots of one mask share a single result.
    std::unordered_map<Inst*, Value> memo;
};

} // namespace

void InverseBallotEliminationPass(IR::Program& program) { Eliminator{}.Run(program); }

} // namespace Shader::Optimization
