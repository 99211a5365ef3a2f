// Restores dominance after structurisation moved control flow under the
// instructions: a use that its definition's block does not dominate reads a
// fresh virtual register instead, written right after the definition, and the
// next SSA rewrite rebuilds the value with phis and undefined values.
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Whether `def_block` dominates `block` by the immediate-dominator chain; a
// block the post order did not reach has no dominator and is not dominated.
bool Dominates(const Block* def_block, const Block* block) {
    for (const Block* current = block;;) {
        if (current == def_block) {
            return true;
        }
        const Block* const idom = current->imm_dominator;
        if (idom == nullptr || idom == current) {
            return false;
        }
        current = idom;
    }
}

} // namespace

void SsaRepairPass(IR::Program& program) {
    ComputeDominators(program.post_order_blocks);
    ComputeDominanceFrontiers(program.post_order_blocks);

    struct BadUse {
        Inst* user;
        u32 operand;
    };
    boost::container::small_vector<BadUse, 2> bad_uses;
    for (Block* const block : program.post_order_blocks) {
        for (Inst& inst : *block) {
            if (!inst.HasUses()) {
                continue;
            }
            for (const UseRecord& use : inst.Uses()) {
                if (!Dominates(block, use.User()->GetParent())) {
                    bad_uses.push_back({use.User(), use.Operand()});
                }
            }
            if (bad_uses.empty()) {
                continue;
            }
            const VirtualReg reg{program.num_virtual_regs++, inst.Type()};
            ASSERT(reg.type != Type::Opaque);
            IREmitter after{*block, std::next(Block::InstructionList::s_iterator_to(inst))};
            after.SetVirtualReg(reg, Value{&inst});
            for (const BadUse& bad : bad_uses) {
                IREmitter before{*bad.user};
                bad.user->SetArg(bad.operand, before.GetVirtualReg(reg));
            }
            bad_uses.clear();
        }
    }
}

} // namespace Shader::Optimization
