// Takes the program out of SSA form before structurisation rebuilds the
// edges: a phi that mirrors a guest register becomes a read of that register
// (the translator's writes are still in place), any other phi a virtual
// register written at the end of each predecessor.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

Value LoadForRegType(IREmitter& ir, const RegTag& tag) {
    switch (tag.kind) {
    case RegType::ScalarReg:
        return ir.GetScalarReg(static_cast<ScalarReg>(tag.index));
    case RegType::VectorReg:
        return ir.GetVectorReg(static_cast<VectorReg>(tag.index));
    case RegType::Scc:
        return ir.GetScc();
    case RegType::Exec:
        return ir.GetExec();
    case RegType::VccLo:
        return ir.GetVccLo();
    case RegType::VccHi:
        return ir.GetVccHi();
    case RegType::M0:
        return ir.GetM0();
    case RegType::VirtualReg:
        return ir.GetVirtualReg(VirtualReg{tag.index, tag.type});
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.kind));
    }
}

} // namespace

void LowerPhisToRegsPass(IR::Program& program) {
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend(); ++it) {
        Block* const block = *it;
        for (Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            IREmitter ir{inst};
            const RegTag& tag = inst.GetRegTag();
            Value replacement;
            if (tag.kind == RegType::None) {
                const VirtualReg reg{program.num_virtual_regs++, inst.Type()};
                ASSERT(reg.type != Type::Opaque);
                for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                    IREmitter pred_end{*inst.PhiBlock(i)};
                    pred_end.SetVirtualReg(reg, inst.Arg(i));
                }
                replacement = ir.GetVirtualReg(reg);
            } else {
                replacement = LoadForRegType(ir, tag);
            }
            inst.ReplaceUsesWith(replacement);
        }
    }
}

} // namespace Shader::Optimization
