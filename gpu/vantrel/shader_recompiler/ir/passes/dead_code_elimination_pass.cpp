// Mark and sweep from the instructions with side effects. A backward sweep
// inside each block first removes the chains that nothing reads, so that only
// the roots and what they reach are marked live. The live mark is the
// instruction's own, with a number new to this run: nothing to clear after.
#include <vector>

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
    const u64 live = Inst::NewMarkEpoch();
    // First in, first out: `next` is the front.
    std::vector<Inst*> queue;
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            --it;
            Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                inst.Mark(live);
                queue.push_back(&inst);
            } else if (!inst.HasUses()) {
                // Removing it may leave the producers before it without uses:
                // the walk meets them next.
                it = block->Instructions().erase(it);
                inst.Invalidate();
            }
        }
    }
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const Inst* const inst = queue[next];
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && !arg.InstRef()->IsMarked(live)) {
                arg.InstRef()->Mark(live);
                queue.push_back(arg.InstRef());
            }
        }
    }
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it++;
            if (!inst.IsMarked(live)) {
                Remove(*block, inst);
            }
        }
    }
}

} // namespace Shader::Optimization
