// Scalar memory: loads of constant data from a 64-bit address or through a
// buffer descriptor, and the time counter. The resource passes find the
// descriptor behind each buffer read later.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// The dword offset of a scalar load: the immediate itself, a literal, or a
// register holding a byte offset.
static IR::U32 DwordOffset(Translator& t, const GcnInst& inst) {
    // The three operand forms are tested in order and all yield a count of dwords, which the
    // callers advance by one per loaded register.
    IR::IREmitter& ir = t.emitter;
    // Bit 8 of the control word selects the immediate form. Its low eight bits already count
    // dwords, so 255 reaches byte 1020.
    if ((inst.control >> 8) & 1) {
        return ir.Imm32(static_cast<u32>(inst.control & 0xFF));
    }
    if (inst.src[1].field == OperandField::LiteralConstant) {
        // A literal is taken unshifted, in dwords like the immediate.
        return ir.Imm32(inst.src[1].code);
    }
    // Only the register form holds bytes. The shift drops the two low bits, so byte offset 10
    // reads dword 2.
    return IR::U32{ir.ShiftRightLogical(t.GetSrc<IR::U32>(inst.src[1]), ir.Imm32(2u))};
}

// The widths of a load differ only in the dword count passed on. An opcode outside the list marks
// the compile failed, but translation goes on.
void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        S_LOAD_DWORD(1, inst);
        return;
    case Opcode::S_LOAD_DWORDX2:
        S_LOAD_DWORD(2, inst);
        return;
    case Opcode::S_LOAD_DWORDX4:
        S_LOAD_DWORD(4, inst);
        return;
    case Opcode::S_LOAD_DWORDX8:
        S_LOAD_DWORD(8, inst);
        return;
    case Opcode::S_LOAD_DWORDX16:
        S_LOAD_DWORD(16, inst);
        return;
    case Opcode::S_BUFFER_LOAD_DWORD:
        S_BUFFER_LOAD_DWORD(1, inst);
        return;
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        S_BUFFER_LOAD_DWORD(2, inst);
        return;
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        S_BUFFER_LOAD_DWORD(4, inst);
        return;
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        S_BUFFER_LOAD_DWORD(8, inst);
        return;
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        S_BUFFER_LOAD_DWORD(16, inst);
        return;
    case Opcode::S_MEMTIME:
        SetDst64(inst.dst[0], emitter.Memtime());
        return;
    default:
        LogMissingOpcode(inst);
        return;
    }
}

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const IR::U32 offset = DwordOffset(*this, inst);
    // The base operand counts register pairs: code 3 names s6 and s7, low half first.
    const IR::ScalarReg base_reg = Sgpr(inst.src[0].code * 2);
    const IR::U32 hi = ir.GetScalarReg(base_reg + 1);
    const IR::U32 lo = ir.GetScalarReg(base_reg);
    // Offset and address are read before the loop writes a register, so a load whose destination
    // overlaps its own base still uses the old address for each dword.
    const IR::Value base = ir.CompositeConstruct(lo, hi);
    const IR::ScalarReg dst = Sgpr(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        ir.SetScalarReg(dst + i, ir.ReadConst(base, IR::U32{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))}));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const IR::U32 offset = DwordOffset(*this, inst);
    // The descriptor is four registers from twice the operand code: code 2 names s4 to s7. As in
    // S_LOAD_DWORD, it is read whole before the first destination write.
    const IR::ScalarReg base_reg = Sgpr(inst.src[0].code * 2);
    const IR::U32 w3 = ir.GetScalarReg(base_reg + 3);
    const IR::U32 w2 = ir.GetScalarReg(base_reg + 2);
    const IR::U32 w1 = ir.GetScalarReg(base_reg + 1);
    const IR::U32 w0 = ir.GetScalarReg(base_reg);
    const IR::Value desc = ir.CompositeConstruct(w0, w1, w2, w3);
    const IR::ScalarReg dst = Sgpr(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        ir.SetScalarReg(dst + i, ir.ReadConstBuffer(desc, IR::U32{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))}, {}));
    }
}

} // namespace Shader::Gcn
