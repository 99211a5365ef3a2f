// Stored walker bytes come from a cache file on disk: before they run again
// they are decoded and must consist of the forms the generator emits, so a
// damaged or edited file cannot run code of its own.
#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"
#include "shader_recompiler/walker_buffer.h"

namespace Shader::Optimization {

namespace {

bool IsAllowedMnemonic(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_PUSH:
    case ZYDIS_MNEMONIC_POP:
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_IMUL:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_NOT:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_CMOVNBE:
    case ZYDIS_MNEMONIC_CMOVB:
    // What the fault repair leaves after its xor.
    case ZYDIS_MNEMONIC_NOP:
        return true;
    default:
        return false;
    }
}

// The registers the generator writes (besides rsp through push and pop).
bool IsScratch(ZydisRegister reg) {
    switch (reg) {
    case ZYDIS_REGISTER_RDI:
    case ZYDIS_REGISTER_R10:
    case ZYDIS_REGISTER_R10D:
    case ZYDIS_REGISTER_RCX:
    case ZYDIS_REGISTER_ECX:
    case ZYDIS_REGISTER_CL:
    case ZYDIS_REGISTER_RDX:
    case ZYDIS_REGISTER_EDX:
        return true;
    default:
        return false;
    }
}

} // namespace

bool IsAcceptedWalkerCode(std::span<const u8> code, u32 flatbuf_size_dw) {
    static thread_local Common::DecoderImpl decoder;
    u64 pos = 0;
    s64 depth = 0;
    while (pos < code.size()) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, const_cast<u8*>(code.data() + pos),
                                                    code.size() - pos))) {
            return false;
        }
        pos += inst.length;
        if (inst.mnemonic == ZYDIS_MNEMONIC_RET) {
            // The one ret ends the code, with every push popped.
            return pos == code.size() && depth == 0 && inst.operand_count_visible == 0;
        }
        if (!IsAllowedMnemonic(inst.mnemonic) || inst.attributes & ZYDIS_ATTRIB_HAS_SEGMENT) {
            return false;
        }
        if (inst.mnemonic == ZYDIS_MNEMONIC_PUSH) {
            ++depth;
        } else if (inst.mnemonic == ZYDIS_MNEMONIC_POP && --depth < 0) {
            return false;
        }
        for (u32 i = 0; i < inst.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = operands[i];
            const bool written = (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
                if (written && !IsScratch(op.reg.value) &&
                    !(op.reg.value == ZYDIS_REGISTER_RSP && inst.mnemonic == ZYDIS_MNEMONIC_ADD)) {
                    return false;
                }
                if (op.reg.value == ZYDIS_REGISTER_RSP) {
                    // Only `add rsp, 8`, which releases one pushed value.
                    if (inst.mnemonic != ZYDIS_MNEMONIC_ADD || operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
                        operands[1].imm.value.u != 8 || --depth < 0) {
                        return false;
                    }
                }
                continue;
            }
            if (op.type != ZYDIS_OPERAND_TYPE_MEMORY) {
                continue;
            }
            const ZydisRegister base = op.mem.base;
            const ZydisRegister index = op.mem.index;
            const s64 disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
            if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM) {
                return false;
            }
            const bool stack = base == ZYDIS_REGISTER_RSP && index == ZYDIS_REGISTER_NONE && disp == 0;
            if (written && stack && depth > 0) {
                // A field extraction works on the value it pushed.
                continue;
            }
            if (written) {
                // Stores go to flat-buffer slots past the user data.
                if (base != ZYDIS_REGISTER_RSI || index != ZYDIS_REGISTER_NONE || op.size != 32 || disp % 4 != 0 ||
                    disp < 64 || disp / 4 >= s64{flatbuf_size_dw}) {
                    return false;
                }
                continue;
            }
            const bool table = base == ZYDIS_REGISTER_RDI &&
                               (index == ZYDIS_REGISTER_NONE || (index == ZYDIS_REGISTER_R10 && op.mem.scale <= 1));
            const bool flat = base == ZYDIS_REGISTER_RSI && index == ZYDIS_REGISTER_NONE && disp >= 0 &&
                              disp / 4 < s64{flatbuf_size_dw};
            if (!table && !flat && !stack) {
                return false;
            }
        }
    }
    return false;
}

} // namespace Shader::Optimization

namespace Shader {

void* RegisterStoredWalkerCode(const void* code, u64 size, u32 flatbuf_size_dw) {
    const std::span<const u8> bytes{static_cast<const u8*>(code), size};
    if (!Optimization::IsAcceptedWalkerCode(bytes, flatbuf_size_dw)) {
        return nullptr;
    }
    return RegisterWalkerCode(code, size);
}

} // namespace Shader
