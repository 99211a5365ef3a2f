// Removal of phis that merge one value (besides themselves), popping from
// the end of a stack; users that are phis are pushed, since they may have
// become trivial in turn.
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void RemoveTrivialPhis(std::vector<IR::Inst*>& stack, const std::function<IR::Value(IR::Inst& phi)>& when_empty) {
    using IR::Opcode;
    while (!stack.empty()) {
        IR::Inst* const phi = stack.back();
        stack.pop_back();
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        const IR::Value self{phi};
        IR::Value same;
        bool trivial = true;
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const IR::Value op = phi->Arg(i);
            if (op == same || op == self) {
                continue;
            }
            if (same) {
                trivial = false;
                break;
            }
            same = op;
        }
        if (!trivial) {
            continue;
        }
        if (!same) {
            same = when_empty(*phi);
        }
        for (const IR::UseRecord& use : phi->Uses()) {
            if (use.User() != phi && use.User()->GetOpcode() == Opcode::Phi) {
                stack.push_back(use.User());
            }
        }
        IR::Block* const block = phi->GetParent();
        phi->ReplaceUsesWith(same);
        block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(*phi));
    }
}

} // namespace Shader::Optimization
