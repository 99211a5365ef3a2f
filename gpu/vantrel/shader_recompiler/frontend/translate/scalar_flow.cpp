// Scalar flow control. Branches, the end of the program and EXEC divergence
// are the control-flow graph's; inside a block a flow-control instruction
// adds at most the program counter read, the workgroup barrier and the
// geometry-shader emit and cut messages.
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        S_GETPC_B64(inst);
        return;
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_BARRIER:
        emitter.Barrier();
        return;
    case Opcode::S_SETPRIO:
        LOG_WARNING("Render.Vulkan", "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING("Render.Vulkan", "S_TRAP instruction!");
        return;
    case Opcode::S_SENDMSG:
        S_SENDMSG(inst);
        return;
    default:
        LogMissingOpcode(inst);
        return;
    }
}

void Translator::S_GETPC_B64(const GcnInst& inst) {
    // The code offset of the next instruction, high half zero.
    const IR::ScalarReg reg = static_cast<IR::ScalarReg>(inst.dst[0].code);
    emitter.SetScalarReg(reg, emitter.GetPcLo(emitter.Imm32(pc)));
    emitter.SetScalarReg(reg + 1, emitter.Imm32(0u));
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 simm = static_cast<u32>(inst.control & 0xFFFF);
    const u32 message = simm & 0xF;
    const u32 operation = (simm >> 4) & 0x3;
    if (message == 3) { // geometry shader done
        return;
    }
    if (message == 2) {
        switch (operation) {
        case 0: // nop
            return;
        case 1:
            emitter.EmitPrimitive();
            return;
        case 2:
            emitter.EmitVertex();
            return;
        default:
            break; // emit and cut together: no translation
        }
    }
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
