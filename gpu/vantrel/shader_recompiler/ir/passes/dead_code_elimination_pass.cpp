// Mark and sweep from the instructions with side effects. A backward sweep
// inside each block first removes the chains that nothing reads, so that only
// the roots and what they reach enter the live set.
#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

void Remove(Block& block, Inst& inst) {
    inst.Invalidate();
    block.Instructions().erase(Block::InstructionList::s_iterator_to(inst));
}

} // namespace

void DeadCodeEliminationPass(IR::Program& program) {
    std::unordered_set<Inst*> live;
    live.max_load_factor(1.0f);
    std::deque<Inst*> queue;
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            --it;
            Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                live.insert(&inst);
                queue.push_back(&inst);
            } else if (!inst.HasUses()) {
                // Removing it may leave the producers before it without uses:
                // the walk meets them next.
                it = block->Instructions().erase(it);
                inst.Invalidate();
            }
        }
    }
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && live.insert(arg.InstRef()).second) {
                queue.push_back(arg.InstRef());
            }
        }
    }
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it++;
            if (!live.contains(&inst)) {
                Remove(*block, inst);
            }
        }
    }
}

} // namespace Shader::Optimization
