// Scalar values that the guest spills into lanes of a vector register with
// WriteLane and reloads with ReadLane of a fixed lane: each reload becomes the
// value written to that lane, followed through phis (built as U32 phis of
// the lane's values) where the vector is carried across joins and loops.
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// The WriteLane that wrote `lane`, or the first instruction of another kind;
// null when a write with an unknown lane (or a non-instruction vector) hides
// what came before.
Inst* ResolveLaneChain(Inst* inst, u32 lane) {
    while (inst->GetOpcode() == Opcode::WriteLane) {
        const Value lane_arg = inst->Arg(2);
        if (!lane_arg.IsImmediate()) {
            return nullptr;
        }
        if (lane_arg.GetU32() == lane) {
            return inst;
        }
        const Value before = inst->Arg(0);
        if (before.IsImmediate()) {
            return nullptr;
        }
        inst = before.InstRef();
    }
    return inst;
}

using Memo = std::unordered_map<Inst*, Inst*>;

Value GetRealValue(Memo& memo, Inst* inst, u32 lane) {
    Inst* const end = ResolveLaneChain(inst, lane);
    ASSERT(end != nullptr);
    switch (end->GetOpcode()) {
    case Opcode::WriteLane:
        return end->Arg(1);
    case Opcode::UndefU32:
        return Value{end};
    case Opcode::Phi: {
        if (const auto it = memo.find(end); it != memo.end()) {
            return Value{it->second};
        }
        Block* const block = end->GetParent();
        Inst* const phi = &*block->PrependNewInst(Block::InstructionList::s_iterator_to(*end), Opcode::Phi, {},
                                                  static_cast<u64>(Type::U32));
        memo.emplace(end, phi);
        for (std::size_t i = 0; i < end->NumArgs(); ++i) {
            const Value operand = end->Arg(i);
            phi->AddPhiOperand(end->PhiBlock(i),
                               operand.IsImmediate() ? operand : GetRealValue(memo, operand.InstRef(), lane));
        }
        return Value{phi};
    }
    default:
        UNREACHABLE();
    }
}

// Whether every path of the phi web ends in a write of the lane or an
// undefined value. A ReadLane inside the web would need its own value for the
// lane, which the rebuild has no rule for: such webs are left alone.
bool IsEligibleWeb(Inst* phi, u32 lane) {
    boost::container::small_vector<Inst*, 16> visited{phi};
    std::vector<Inst*> queue{phi};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        Inst* const end = ResolveLaneChain(queue[next], lane);
        if (end == nullptr) {
            return false;
        }
        if (end->GetOpcode() == Opcode::WriteLane || end->GetOpcode() == Opcode::UndefU32) {
            continue;
        }
        if (end->GetOpcode() != Opcode::Phi) {
            return false;
        }
        for (std::size_t i = end->NumArgs(); i-- > 0;) {
            const Value operand = end->Arg(i);
            if (operand.IsImmediate() || std::ranges::find(visited, operand.InstRef()) != visited.end()) {
                continue;
            }
            visited.push_back(operand.InstRef());
            queue.push_back(operand.InstRef());
        }
    }
    return true;
}

} // namespace

void ReadLaneEliminationPass(IR::Program& program) {
    std::vector<Inst*> to_simplify;
    Memo memo;
    for (Block* const block : program.blocks) {
        if (!block->MayHold({Opcode::ReadLane})) {
            continue;
        }
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate() || inst.Arg(0).IsImmediate()) {
                continue;
            }
            const u32 lane = inst.Arg(1).GetU32();
            Inst* const end = ResolveLaneChain(inst.Arg(0).InstRef(), lane);
            Value replacement;
            if (end == nullptr) {
                continue;
            }
            if (end->GetOpcode() == Opcode::WriteLane) {
                replacement = end->Arg(1);
            } else if (end->GetOpcode() == Opcode::Phi && IsEligibleWeb(end, lane)) {
                replacement = GetRealValue(memo, end, lane);
                for (const auto& [old_phi, new_phi] : memo) {
                    to_simplify.push_back(new_phi);
                }
                memo.clear();
            }
            if (!replacement) {
                continue;
            }
            for (const UseRecord& use : inst.Uses()) {
                if (use.User()->GetOpcode() == Opcode::Phi) {
                    to_simplify.push_back(use.User());
                }
            }
            inst.ReplaceUsesWith(replacement);
        }
    }
    RemoveTrivialPhis(to_simplify, [](Inst&) -> Value {
        // The web always reaches a write or an undefined value.
        ASSERT(false);
        return {};
    });
}

} // namespace Shader::Optimization
