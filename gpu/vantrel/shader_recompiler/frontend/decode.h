// Decoding of GCN shader code dwords into GcnInst records, one instruction at
// a time. The code comes from the game: every check that its words can reach
// fails the compile (Shader::CompileError inside a CompileScope), and no read
// goes past the end of the code.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// A cursor over the code dwords of one shader and the end of the code.
class GcnCodeSlice {
public:
    GcnCodeSlice(const u32* begin, const u32* end) : begin_{begin}, cursor_{begin}, end_{end} {}
    explicit GcnCodeSlice(std::span<const u32> code) : GcnCodeSlice(code.data(), code.data() + code.size()) {}

    bool atEnd() const { return cursor_ >= end_; }
    // Dwords left from the cursor to the end of the code.
    u32 remaining() const { return atEnd() ? 0 : static_cast<u32>(end_ - cursor_); }
    // Byte offset of the cursor from the first dword of the slice.
    u32 offset() const { return static_cast<u32>(cursor_ - begin_) * 4; }
    const u32* cursor() const { return cursor_; }

    // The dword at the cursor (without advancing) and the dword read with
    // advancing. Both fail the compile at the end of the code.
    u32 peek() const;
    u32 readu32();
    // Two dwords as one word, the first in the low half.
    u64 readu64();

private:
    void need(u32 dwords) const;

    const u32* begin_;
    const u32* cursor_;
    const u32* end_;
};

InstEncoding GetInstructionEncoding(u32 first_dword);
// S_SETREG_IMM32_B32 (SOPK), V_MADMK_F32 and V_MADAK_F32 (VOP2) carry a literal
// that no source code names.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);
// The VOP3 forms with a scalar carry or condition destination (VOP3b).
bool IsVop3BEncoding(Opcode opcode);

class GcnDecodeContext {
public:
    // Decodes the instruction at the cursor and advances the cursor past all of its dwords.
    GcnInst decodeInstruction(GcnCodeSlice& slice);

    // Base length in bytes: 4 or 8, 0 for a value that is no encoding.
    static u32 getEncodingLength(InstEncoding encoding);
    // The encoding's first flat opcode.
    static u32 getOpMapOffset(InstEncoding encoding);
    // The row of a flat opcode in the encoding's format rows.
    static u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
    static OperandField getOperandField(u32 code);
    // Sampling modifier bits of an image operation (0x01 _L, 0x02 _B, 0x04 _CL,
    // 0x08 _D, 0x10 _CD, 0x20 _LZ, 0x40 _C, 0x80 _O).
    static u8 getMimgModifier(Opcode opcode);

private:
    void decodeInstruction32(InstEncoding encoding, GcnCodeSlice& slice);
    void decodeInstruction64(InstEncoding encoding, GcnCodeSlice& slice);

    void decodeInstructionSOP1(u32 word);
    void decodeInstructionSOPP(u32 word);
    void decodeInstructionSOPC(u32 word);
    void decodeInstructionSOPK(u32 word);
    void decodeInstructionSOP2(u32 word);
    void decodeInstructionVOP1(u32 word);
    void decodeInstructionVOPC(u32 word);
    void decodeInstructionVOP2(u32 word);
    void decodeInstructionSMRD(u32 word);
    void decodeInstructionVINTRP(u32 word);

    void decodeInstructionVOP3(u64 word);
    void decodeInstructionVOP3P(u64 word);
    void decodeInstructionMUBUF(u64 word);
    void decodeInstructionMTBUF(u64 word);
    void decodeInstructionMIMG(u64 word);
    void decodeInstructionDS(u64 word);
    void decodeInstructionEXP(u64 word);

    void updateInstructionMeta(InstEncoding encoding);
    void decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& slice);
    void decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& slice);
    void decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& slice);
    void repairOperandType();

    GcnInst m_instruction;
};

} // namespace Shader::Gcn
