/*
 * Turns GCN machine words into GcnInst records, one instruction per call of decodeInstruction. The
 * top bits of the first dword select the encoding, a decoder for that encoding cuts out the
 * operands and a flat opcode number, and the format table then supplies class, source count,
 * length and the operand types still open. Encodings of one dword may be followed by a literal,
 * SDWA or DPP dword, which is read after that. The steps share m_instruction, which is reset for
 * each instruction, and the slice, whose cursor ends up at the next instruction; so both the steps
 * and the calls must run in order.
 */
#include "shader_recompiler/frontend/decode.h"

#include <array>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {
namespace {

// Bits first..first+count-1 of a word.
constexpr u32 Bits(u64 word, u32 first, u32 count) {
    // The mask is built in 64 bits, so a count of 32 works too. A count of 64 would shift by the
    // full width, which C++ leaves undefined.
    return static_cast<u32>((word >> first) & ((u64{1} << count) - 1));
}

constexpr bool Bit(u64 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// Replaces bits first..first+count-1 of the control word.
constexpr u64 Overlay(u64 control, u32 first, u32 count, u64 value) {
    // Value bits beyond count are masked off, so an oversized value loses its top bits instead of
    // spilling into the neighbouring fields.
    const u64 mask = ((u64{1} << count) - 1) << first;
    return (control & ~mask) | ((value << first) & mask);
}

// OMOD: none, x2, x4, x0.5.
constexpr f32 OutputMultiplier(u32 omod) {
    // 0.0 marks the absence of a multiplier and is not a factor to apply.
    constexpr std::array<f32, 4> kMultipliers{0.0f, 2.0f, 4.0f, 0.5f};
    return kMultipliers[omod & 3];
}

// Flat opcode numbers: each encoding owns a range of Opcode that starts at the value
// getOpMapOffset returns. The MIMG pair bounds the part of that range which has modifier bits.
constexpr u32 kVop3FirstFlat = 559;
constexpr u32 kVop3pFirstFlat = 2109;
constexpr u32 kMimgModifierFirst = 2029;
constexpr u32 kMimgModifierLast = 2107;

// Filled at compile time from the GCN_MIMG_MODIFIER rows of the opcode table and indexed by flat
// opcode minus kMimgModifierFirst. Opcodes without a row stay 0, and a row outside the bounds
// breaks the build, since a constant expression may not index past the array.
constexpr auto kMimgModifiers = [] {
    std::array<u8, kMimgModifierLast - kMimgModifierFirst + 1> bits{};
#define GCN_MIMG_MODIFIER(flat, value) bits[(flat) - kMimgModifierFirst] = (value);
#include "shader_recompiler/frontend/opcode_table.inc"
#undef GCN_MIMG_MODIFIER
    return bits;
}();

// The raw code is kept next to its field, so a special register or inline constant can still be
// told from its number: code 106 has field VccLow and code 106.
InstOperand ScalarOperand(u32 code) {
    InstOperand op;
    op.field = GcnDecodeContext::getOperandField(code);
    op.code = code;
    return op;
}

// A 9-bit VOP source: vector registers are numbered from 0.
InstOperand VopSource(u32 code) {
    InstOperand op;
    op.field = GcnDecodeContext::getOperandField(code);
    // Source 260 becomes vector register 4, while a scalar or constant source keeps its raw code.
    op.code = op.field == OperandField::VectorRegister ? code - 256 : code;
    return op;
}

InstOperand VectorOperand(u32 reg) {
    InstOperand op;
    op.field = OperandField::VectorRegister;
    op.code = reg;
    return op;
}

// For operands whose kind follows from their position in the instruction. A type given here
// survives updateInstructionMeta, which fills in only those left Undefined.
InstOperand FieldOperand(OperandField field, u32 code, OperandType type = OperandType::Undefined) {
    InstOperand op;
    op.field = field;
    op.code = code;
    op.type = type;
    return op;
}

std::string_view DppCtrlName(DppCtrl ctrl) {
    // Only the quad permute has a printed name.
    return ctrl == DppCtrl::DppQuadPerm ? "DppQuadPerm" : "";
}

} // namespace

// Runs before the cursor moves, so an instruction cut off by the end of the code is reported at
// the offset where the read began.
void GcnCodeSlice::need(u32 dwords) const {
    ASSERT_MSG(remaining() >= dwords, "read past the end of the code at byte {:#x} ({} of {} dwords left)",
               offset(), remaining(), dwords);
}

u32 GcnCodeSlice::peek() const {
    need(1);
    return *cursor_;
}

u32 GcnCodeSlice::readu32() {
    need(1);
    return *cursor_++;
}

// The first dword becomes the low half, so bit 32 and up in the 64-bit decoders below belong to
// the second dword.
u64 GcnCodeSlice::readu64() {
    need(2);
    const u64 low = cursor_[0];
    const u64 high = cursor_[1];
    cursor_ += 2;
    return low | (high << 32);
}

// The encodings are prefix codes of different lengths, and the short ones contain the long ones:
// SOPC, SOP1 and SOPP lie inside the SOPK pattern, SOPK inside SOP2, and VOPC and VOP1 inside
// VOP2. The longer prefixes must therefore be tested first. The casts rely on each enumerator
// being equal to its own prefix bits. For example, 0xBEEB03FF masked with 0xFF800000 leaves
// 0xBE800000, which is SOP1.
InstEncoding GetInstructionEncoding(u32 w) {
    if ((w & 0xFF800000) == 0xBF000000) {
        return InstEncoding::SOPC;
    }
    if ((w & 0xFE800000) == 0xBE800000) {
        return static_cast<InstEncoding>(w & 0xFF800000); // SOP1 or SOPP
    }
    if ((w & 0xFC000000) == 0x7C000000) {
        return static_cast<InstEncoding>(w & 0xFE000000); // VOPC or VOP1
    }
    const u32 top6 = w & 0xFC000000;
    if (top6 == 0xE0000000) {
        return InstEncoding::MUBUF;
    }
    if (top6 == 0xF0000000) {
        return InstEncoding::MIMG;
    }
    if (w > 0xE0000000) {
        // The mask leaves out bit 28, so one compare accepts both 0xE8 (MTBUF) and 0xF8 (EXP). The
        // other prefixes up here, such as 0xE4 or 0xFC, are illegal.
        return (w & 0xEC000000) == 0xE8000000 ? static_cast<InstEncoding>(top6) : InstEncoding::ILLEGAL;
    }
    if (top6 == 0xD0000000) {
        return InstEncoding::VOP3;
    }
    if (top6 == 0xD8000000) {
        return InstEncoding::DS;
    }
    if (w > 0xD0000000) {
        // VOP3 at 0xD0 and DS at 0xD8 have been taken above, so what is left from here up has no
        // encoding.
        return InstEncoding::ILLEGAL;
    }
    if ((w & 0xF8000000) == 0xC8000000) {
        return static_cast<InstEncoding>(top6); // VINTRP or VOP3P
    }
    if ((w & 0xF8000000) == 0xC0000000) {
        return InstEncoding::SMRD;
    }
    if ((w & 0xF0000000) == 0xB0000000) {
        return InstEncoding::SOPK;
    }
    if ((w & 0xC0000000) == 0x80000000) {
        return InstEncoding::SOP2;
    }
    return (w & 0x80000000) == 0 ? InstEncoding::VOP2 : InstEncoding::ILLEGAL;
}

// Opcodes that carry a literal dword by definition, without any source field coded as a literal.
// decodeLiteralConstant has to know them, or the dword would be decoded as the next instruction.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

// Opcodes with a second, scalar destination for a carry or flag. Their VOP3 form stores it in bits
// 8 to 14, where other VOP3 operations keep the abs bits and clamp.
bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

// Length in bytes without any trailing literal, SDWA or DPP dword; the functions that read those
// add 4 each. decodeInstruction also uses the result to choose between the one-dword and two-dword
// path.
u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
    case InstEncoding::SOPP:
    case InstEncoding::SOPC:
    case InstEncoding::SOPK:
    case InstEncoding::SOP2:
    case InstEncoding::VOP1:
    case InstEncoding::VOPC:
    case InstEncoding::VOP2:
    case InstEncoding::SMRD:
    case InstEncoding::VINTRP:
        return 4;
    case InstEncoding::VOP3P:
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        return 8;
    default:
        return 0;
    }
}

// The flat opcode is this base plus the op field, so the bases must match the order of the Opcode
// enum. An op field can be wider than its range: SOPK has 5 bits, and op 22 gives 45 + 22 = 67,
// the first SOP1 number. That is why updateInstructionMeta checks the row per encoding.
u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
        return 67;
    case InstEncoding::SOPP:
        return 138;
    case InstEncoding::SOPC:
        return 121;
    case InstEncoding::SOPK:
        return 45;
    case InstEncoding::SOP2:
        return 0;
    case InstEncoding::VOP1:
        return 473;
    case InstEncoding::VOPC:
        return 165;
    case InstEncoding::VOP2:
        return 413;
    case InstEncoding::SMRD:
        return 1586;
    case InstEncoding::VINTRP:
        return 1583;
    case InstEncoding::VOP3P:
        return kVop3pFirstFlat;
    case InstEncoding::VOP3:
        return kVop3FirstFlat;
    case InstEncoding::DS:
        return 1618;
    case InstEncoding::MUBUF:
        return 1874;
    case InstEncoding::MTBUF:
        return 1988;
    case InstEncoding::MIMG:
        return 1996;
    case InstEncoding::EXP:
        return 2108;
    default:
        return 0;
    }
}

// Inverse of the flat numbering: gives back the op field, which is the row in the encoding's
// format table. VOP3 needs ranges of its own because decodeInstructionVOP3 folds the VOPC, VOP2
// and VOP1 operations onto their short-form numbers. Flat 416, for instance, is VOP2 op 3 and VOP3
// op 416 - 157 = 259. The ranges here and there must change together.
u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        if (op >= 165 && op - 165 <= 247) {
            return op - 165;
        }
        if (op >= 413 && op - 413 < 60) {
            return op - 157;
        }
        if (op >= 473 && op - 473 <= 85) {
            return op - 89;
        }
        return op - kVop3FirstFlat;
    }
    return op - getOpMapOffset(encoding);
}

// Codes outside the four ranges are cast as they are, so the special registers, inline constants
// and markers must have enumerators equal to their code. Vector registers start at 256 and so
// appear only for callers that pass a 9-bit source.
OperandField GcnDecodeContext::getOperandField(u32 code) {
    if (code <= 103) {
        return OperandField::ScalarRegister;
    }
    if (code >= 129 && code <= 192) {
        return OperandField::InlinePositiveInt;
    }
    if (code >= 193 && code <= 208) {
        return OperandField::InlineNegativeInt;
    }
    if (code >= 256 && code <= 511) {
        return OperandField::VectorRegister;
    }
    return static_cast<OperandField>(code);
}

u8 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    return op >= kMimgModifierFirst && op <= kMimgModifierLast ? kMimgModifiers[op - kMimgModifierFirst] : 0;
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& slice) {
    // Only peeked at: the decoder chosen below reads the same dword again, as part of one or two.
    const u32 first = slice.peek();
    const InstEncoding encoding = GetInstructionEncoding(first);
    ASSERT_MSG(encoding != InstEncoding::ILLEGAL, "illegal encoding: {:#x}", first);

    // Without the reset, operands, modifiers and counts of the previous instruction would show
    // through wherever an encoding sets no value.
    m_instruction = GcnInst{};
    if (getEncodingLength(encoding) == 4) {
        decodeInstruction32(encoding, slice);
        // Has to come before the trailing dwords: it assigns the length they add to and the source
        // count that gives an implied literal its slot.
        updateInstructionMeta(encoding);
        decodeLiteralConstant(encoding, slice);
        decodeSubDwordAddressing(encoding, slice);
        decodeDataParallelPrimitive(encoding, slice);
    } else {
        decodeInstruction64(encoding, slice);
        updateInstructionMeta(encoding);
    }
    // Last, because it replaces types that the format table has just supplied.
    repairOperandType();
    return m_instruction;
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, GcnCodeSlice& slice) {
    const u32 word = slice.readu32();
    switch (encoding) {
    case InstEncoding::SOP1:
        return decodeInstructionSOP1(word);
    case InstEncoding::SOPP:
        return decodeInstructionSOPP(word);
    case InstEncoding::SOPC:
        return decodeInstructionSOPC(word);
    case InstEncoding::SOPK:
        return decodeInstructionSOPK(word);
    case InstEncoding::SOP2:
        return decodeInstructionSOP2(word);
    case InstEncoding::VOP1:
        return decodeInstructionVOP1(word);
    case InstEncoding::VOPC:
        return decodeInstructionVOPC(word);
    case InstEncoding::VOP2:
        return decodeInstructionVOP2(word);
    case InstEncoding::SMRD:
        return decodeInstructionSMRD(word);
    case InstEncoding::VINTRP:
        return decodeInstructionVINTRP(word);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, GcnCodeSlice& slice) {
    const u64 word = slice.readu64();
    switch (encoding) {
    case InstEncoding::VOP3:
        return decodeInstructionVOP3(word);
    case InstEncoding::VOP3P:
        return decodeInstructionVOP3P(word);
    case InstEncoding::MUBUF:
        return decodeInstructionMUBUF(word);
    case InstEncoding::MTBUF:
        return decodeInstructionMTBUF(word);
    case InstEncoding::MIMG:
        return decodeInstructionMIMG(word);
    case InstEncoding::DS:
        return decodeInstructionDS(word);
    case InstEncoding::EXP:
        return decodeInstructionEXP(word);
    default:
        UNREACHABLE();
    }
}

// The word 0xBEEB03FF splits into op 3, source 255 (a literal follows) and destination 107; the
// flat opcode is 67 + 3 = 70.
void GcnDecodeContext::decodeInstructionSOP1(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SOP1) + Bits(word, 8, 8));
    m_instruction.src[0] = ScalarOperand(Bits(word, 0, 8));
    m_instruction.dst[0] = ScalarOperand(Bits(word, 16, 7));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPP(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SOPP) + Bits(word, 16, 7));
    // The immediate is stored without sign extension, so whoever reads a signed value such as a
    // branch distance must extend it.
    m_instruction.control = Bits(word, 0, 16);
}

// Scalar compares leave their result in SCC, so no destination is recorded.
void GcnDecodeContext::decodeInstructionSOPC(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SOPC) + Bits(word, 16, 7));
    m_instruction.src[0] = ScalarOperand(Bits(word, 0, 8));
    m_instruction.src[1] = ScalarOperand(Bits(word, 8, 8));
}

void GcnDecodeContext::decodeInstructionSOPK(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SOPK) + Bits(word, 23, 5));
    m_instruction.dst[0] = ScalarOperand(Bits(word, 16, 7));
    m_instruction.dst_count = 1;
    // Kept as 16 raw bits. The copy shader parser, for one, sign-extends them itself.
    m_instruction.control = Bits(word, 0, 16);
}

void GcnDecodeContext::decodeInstructionSOP2(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SOP2) + Bits(word, 23, 7));
    m_instruction.src[0] = ScalarOperand(Bits(word, 0, 8));
    m_instruction.src[1] = ScalarOperand(Bits(word, 8, 8));
    m_instruction.dst[0] = ScalarOperand(Bits(word, 16, 7));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOP1(u32 word) {
    const u32 op = Bits(word, 9, 8);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::VOP1) + op);
    m_instruction.src[0] = VopSource(Bits(word, 0, 9));
    m_instruction.dst[0] = VectorOperand(Bits(word, 17, 8));
    m_instruction.dst_count = 1;
    if (op == 2) { // V_READFIRSTLANE_B32 writes a scalar register
        m_instruction.dst[0] = ScalarOperand(Bits(word, 17, 8));
        // Set here so that updateInstructionMeta does not put the table's destination type on it.
        m_instruction.dst[0].type = OperandType::Unsigned32;
    }
}

void GcnDecodeContext::decodeInstructionVOPC(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::VOPC) + Bits(word, 17, 8));
    m_instruction.src[0] = VopSource(Bits(word, 0, 9));
    m_instruction.src[1] = VectorOperand(Bits(word, 9, 8));
    // The compare result goes into dst[1], the slot the VOP3 form of a compare uses too. Its type
    // is set here because updateInstructionMeta types dst[1] only when dst_count is 2.
    m_instruction.dst[1] = FieldOperand(OperandField::VccLow, 106, OperandType::Unsigned64);
}

void GcnDecodeContext::decodeInstructionVOP2(u32 word) {
    const u32 op = Bits(word, 25, 6);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::VOP2) + op);
    m_instruction.src[0] = VopSource(Bits(word, 0, 9));
    m_instruction.src[1] = VectorOperand(Bits(word, 9, 8));
    m_instruction.dst[0] = VectorOperand(Bits(word, 17, 8));
    m_instruction.dst_count = 1;
    if (op == 1) { // V_READLANE_B32: lane select and destination are scalar
        // VectorOperand has already stored the same 8 bits as the code, so only the field needs to
        // change from vector to scalar.
        m_instruction.src[1].field = getOperandField(Bits(word, 9, 8));
        m_instruction.dst[0] = ScalarOperand(Bits(word, 17, 8));
        m_instruction.dst[0].type = OperandType::Unsigned32;
    } else if (op == 2) { // V_WRITELANE_B32: scalar lane select
        m_instruction.src[1].field = getOperandField(Bits(word, 9, 8));
    } else if (IsVop3BEncoding(m_instruction.opcode)) {
        // The carry of the 32-bit form is VCC.
        m_instruction.dst[1] = FieldOperand(OperandField::VccLow, 106, OperandType::Unsigned64);
    }
}

void GcnDecodeContext::decodeInstructionSMRD(u32 word) {
    const u32 op = Bits(word, 22, 5);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SMRD) + op);
    // The 6-bit base counts pairs of registers and is not scaled here: a value of 3 means the pair
    // starting at s6.
    m_instruction.src[0] = FieldOperand(OperandField::ScalarRegister, Bits(word, 9, 6));
    // With bit 8 set the offset is an immediate: src[1] stays empty and the offset is found in the
    // low 8 bits of control.
    if (!Bit(word, 8)) {
        m_instruction.src[1] = ScalarOperand(Bits(word, 0, 8));
        m_instruction.src[1].type = OperandType::Unsigned32;
    }
    m_instruction.dst[0] = FieldOperand(OperandField::ScalarRegister, Bits(word, 15, 7));
    m_instruction.dst_count = 1;
    m_instruction.control = word;
    if (op <= 4 || (op >= 8 && op <= 12)) {
        // Puts the number of dwords to load over bits 9 to 13, whose base register has been copied
        // to src[0] already. Op 2 gives 1 << 2 = 4, and op 12 gives 1 << (12 & 7) = 16, the
        // largest value, which just fits 5 bits.
        m_instruction.control = Overlay(m_instruction.control, 9, 5, u64{1} << (op & 7));
    }
}

void GcnDecodeContext::decodeInstructionVINTRP(u32 word) {
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::VINTRP) + Bits(word, 16, 2));
    m_instruction.src[0] = VectorOperand(Bits(word, 0, 8));
    m_instruction.dst[0] = VectorOperand(Bits(word, 18, 8));
    m_instruction.dst_count = 1;
    // The whole word is kept because the attribute and channel numbers are not split into
    // operands.
    m_instruction.control = word;
}

void GcnDecodeContext::decodeInstructionVOP3(u64 word) {
    // Bit 16 is the op's highest bit: it reaches the VOP3-only operations above 511.
    const u32 op = Bits(word, 17, 9) | (Bits(word, 16, 1) << 9);
    // Operations that also have a short form get the opcode of that form, so both decode to the
    // same Opcode: op 0 to 247 are VOPC, 256 to 315 VOP2 and 384 to 469 VOP1. Op 259 becomes 259 +
    // 157 = 416, which is VOP2 base 413 plus 3. The rest count from 559.
    u32 flat = kVop3FirstFlat + op;
    if (op <= 247) {
        flat = 165 + op;
    } else if (op >= 256 && op <= 315) {
        flat = op + 157;
    } else if (op >= 384 && op <= 469) {
        flat = op + 89;
    }
    GcnInst& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(flat);
    inst.control = word;
    inst.src[0] = VopSource(Bits(word, 32, 9));
    inst.src[1] = VopSource(Bits(word, 41, 9));
    inst.src[2] = VopSource(Bits(word, 50, 9));
    inst.dst[0] = VectorOperand(Bits(word, 0, 8));

    const bool vop3b = IsVop3BEncoding(inst.opcode);
    if (vop3b) {
        inst.dst[1] = ScalarOperand(Bits(word, 8, 7));
        inst.dst[1].type = OperandType::Unsigned64;
    }
    if (!vop3b && op <= 247) {
        // A compare in VOP3 form names its scalar result pair in the bits that otherwise hold the
        // vector destination, so the real destination is dst[1].
        inst.dst[1] = ScalarOperand(Bits(word, 0, 8));
        inst.dst[1].type = OperandType::Unsigned64;
        inst.dst_count = 1;
    } else if (!vop3b && (op == 257 || op == 386)) { // V_READLANE_B32, V_READFIRSTLANE_B32
        inst.dst[0] = ScalarOperand(Bits(word, 0, 8));
        inst.dst[0].type = OperandType::Unsigned32;
        inst.dst_count = 1;
    } else {
        inst.dst_count = op >= 293 && op <= 366 ? 2 : 1;
    }

    // In the form with a scalar destination, bits 8 to 11 are part of that register's number and
    // must not be read as abs and clamp.
    if (!vop3b) {
        for (u32 i = 0; i < 3; ++i) {
            inst.src[i].abs = Bit(word, 8 + i);
        }
        inst.dst[0].clamp = Bit(word, 11);
    }
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].op_sel = Bit(word, 12 + i);
        inst.src[i].neg = Bit(word, 61 + i);
    }
    inst.dst[0].op_sel = Bit(word, 15);
    inst.dst[0].multiplier = OutputMultiplier(Bits(word, 59, 2));
}

// Packed operations have modifiers per half: op_sel and neg act on the low half, op_sel_hi and
// neg_hi on the high half of each source.
void GcnDecodeContext::decodeInstructionVOP3P(u64 word) {
    GcnInst& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(kVop3pFirstFlat + Bits(word, 16, 7));
    inst.control = word;
    inst.src[0] = VopSource(Bits(word, 32, 9));
    inst.src[1] = VopSource(Bits(word, 41, 9));
    inst.src[2] = VopSource(Bits(word, 50, 9));
    inst.dst[0] = VectorOperand(Bits(word, 0, 8));
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].neg = Bit(word, 61 + i);
        inst.src[i].neg_hi = Bit(word, 8 + i);
        inst.src[i].op_sel = Bit(word, 11 + i);
    }
    // The three op_sel_hi bits are not adjacent, hence no loop. Bits 59 and 60 hold the output
    // multiplier in VOP3, so a packed operation has none.
    inst.src[0].op_sel_hi = Bit(word, 59);
    inst.src[1].op_sel_hi = Bit(word, 60);
    inst.src[2].op_sel_hi = Bit(word, 14);
    inst.dst[0].clamp = Bit(word, 15);
}

void GcnDecodeContext::decodeInstructionMUBUF(u64 word) {
    GcnInst& inst = m_instruction;
    const u32 op = Bits(word, 18, 7);
    inst.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::MUBUF) + op);
    inst.control = word;
    inst.src[0] = VectorOperand(Bits(word, 32, 8));
    // Data register of loads and stores alike: for a load this is where the result goes, and the
    // copy shader parser reads it from here.
    inst.src[1] = VectorOperand(Bits(word, 40, 8));
    // In units of four registers, as the instruction holds it.
    inst.src[2] = FieldOperand(OperandField::ScalarRegister, Bits(word, 48, 5));
    inst.src[3] = ScalarOperand(Bits(word, 56, 8));

    // Component or dword count into bits 56..58, access size in bytes into 59..63.
    u32 count = 0;
    u32 size = 0;
    if (op <= 3) {
        count = op + 1;
        size = 4 * count;
    } else if (op <= 7) {
        count = op - 3;
        size = 4 * count;
    } else if (op == 8 || op == 9 || op == 24) {
        count = 1;
        size = 1;
    } else if (op == 10 || op == 11 || op == 25 || op == 26) {
        count = 1;
        size = 2;
    } else if ((op >= 12 && op <= 14) || (op >= 28 && op <= 30)) {
        // Op 14 gives 1 << (14 & 3) = 4 dwords and so 16 bytes.
        count = 1u << (op & 3); // 1, 2, 4
        size = 4 * count;
    } else if (op == 15 || op == 31) {
        count = 3;
        size = 12;
    } else if (op >= 48 && op <= 64) {
        // Atomics on one dword; the group below holds their 64-bit counterparts, at 2 dwords and 8
        // bytes.
        count = 1;
        size = 4;
    } else if (op >= 80 && op <= 96) {
        count = 2;
        size = 8;
    }
    // Both fields overwrite the scalar offset in bits 56 to 63 of control, which src[3] has
    // already taken. For an op in none of the groups the count stays 0 and control keeps the
    // original bits.
    if (count != 0) {
        inst.control = Overlay(inst.control, 56, 3, count);
        inst.control = Overlay(inst.control, 59, 5, size);
    }
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 word) {
    GcnInst& inst = m_instruction;
    const u32 op = Bits(word, 16, 3);
    inst.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::MTBUF) + op);
    inst.control = word;
    inst.src[0] = VectorOperand(Bits(word, 32, 8));
    inst.src[1] = VectorOperand(Bits(word, 40, 8));
    inst.src[2] = FieldOperand(OperandField::ScalarRegister, Bits(word, 48, 5));
    inst.src[3] = ScalarOperand(Bits(word, 56, 8));
    // Ops 0 to 3 load and 4 to 7 store one to four components, so op 5 gives 2. Only bits 56 to 58
    // are replaced; 59 to 63 keep the upper bits of the scalar offset and hold no size, unlike in
    // MUBUF.
    inst.control = Overlay(inst.control, 56, 3, op <= 3 ? op + 1 : op - 3);
}

void GcnDecodeContext::decodeInstructionMIMG(u64 word) {
    GcnInst& inst = m_instruction;
    inst.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::MIMG) + Bits(word, 18, 7));
    // The modifier bits take over bits 26 to 57 of control, where the register numbers were. The
    // operands below must therefore be cut from word and not from control.
    inst.control = Overlay(word, 26, 32, getMimgModifier(inst.opcode));
    inst.src[0] = VectorOperand(Bits(word, 32, 8));
    inst.src[2] = FieldOperand(OperandField::ScalarRegister, Bits(word, 48, 5));
    inst.src[3] = FieldOperand(OperandField::ScalarRegister, Bits(word, 53, 5));
    inst.dst[0] = VectorOperand(Bits(word, 40, 8));
}

void GcnDecodeContext::decodeInstructionDS(u64 word) {
    GcnInst& inst = m_instruction;
    const u32 op = Bits(word, 18, 8);
    inst.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::DS) + op);
    inst.src[0] = VectorOperand(Bits(word, 32, 8));
    inst.src[1] = VectorOperand(Bits(word, 40, 8));
    inst.src[2] = VectorOperand(Bits(word, 48, 8));
    inst.dst[0] = VectorOperand(Bits(word, 56, 8));
    inst.dst_count = 1;

    // The op bits become: pair access, signed, source-2 form, stride 64, access size in bytes.
    const OperandType type = InstructionFormat(InstEncoding::DS, op).src_type;
    const bool pair = op == 14 || op == 46 || op == 55 || op == 78 || op == 110 || op == 119;
    const bool stride64 = op == 15 || op == 47 || op == 56 || op == 79 || op == 111 || op == 120;
    u32 size = 0;
    // Byte and 16-bit accesses are picked out by op, since the operand type cannot tell them from
    // dword accesses.
    if (op == 57 || op == 58 || op == 30) {
        size = 1;
    } else if (op == 59 || op == 60 || op == 31) {
        size = 2;
    } else if (type == OperandType::Unsigned32 || type == OperandType::Signed32) {
        size = 4;
    } else if (type == OperandType::Unsigned64 || type == OperandType::Signed64) {
        size = 8;
    }
    // Within control the flags land on bits 18 to 21 and the size on 22 to 25. Op 14 with an
    // Unsigned32 source type gives 1 | (4 << 4) = 65. The stride-64 ops set their own flag and not
    // the pair flag, so a reader has to look at both.
    const u32 fields = (pair ? 1u : 0u) | (type == OperandType::Signed32 ? 2u : 0u) |
                       (op >= 128 && op <= 211 ? 4u : 0u) | (stride64 ? 8u : 0u) | (size << 4);
    inst.control = Overlay(word, 18, 8, fields);
}

void GcnDecodeContext::decodeInstructionEXP(u64 word) {
    GcnInst& inst = m_instruction;
    // This encoding has no op field and a single opcode. Target and enable mask stay in control,
    // where the copy shader parser picks them up.
    inst.opcode = Opcode::EXP;
    inst.control = word;
    for (u32 i = 0; i < 4; ++i) {
        inst.src[i] = VectorOperand(Bits(word, 32 + 8 * i, 8));
    }
}

// Completes the instruction from its row in the format table. Types that a decoder has already set
// are left alone, which is how a scalar destination keeps its own type. The length is assigned and
// not added to, so this must run before any trailing dword is counted.
void GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    GcnInst& inst = m_instruction;
    const u32 row = mapEncodingOp(encoding, inst.opcode);
    // An op field wider than the encoding's rows names no format: refused as an incomplete row.
    const InstFormat format = row < InstructionFormatRows(encoding) ? InstructionFormat(encoding, row) : InstFormat{};
    ASSERT_MSG(format.src_type != OperandType::Undefined && format.dst_type != OperandType::Undefined,
               "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
               GetOpcodeName(inst.opcode), static_cast<u32>(inst.opcode), static_cast<u32>(encoding));

    inst.encoding = encoding;
    inst.inst_class = format.inst_class;
    inst.category = format.category;
    inst.src_count = format.src_count;
    inst.length = getEncodingLength(encoding);
    // The source count comes from the table, so the loop is also bounded by the number of source
    // slots.
    for (u32 i = 0; i < inst.src_count && i < inst.src.size(); ++i) {
        if (inst.src[i].type == OperandType::Undefined) {
            inst.src[i].type = format.src_type;
        }
    }
    if (inst.dst_count == 2 && inst.dst[1].type == OperandType::Undefined) {
        inst.dst[1].type = OperandType::Unsigned64;
    }
    if ((inst.dst_count == 1 || inst.dst_count == 2) && inst.dst[0].type == OperandType::Undefined) {
        inst.dst[0].type = format.dst_type;
    }
}

// Reads the literal dword if a source is coded as one or the opcode implies one. When both hold,
// there is still just one dword, and the implied operand gets the same value as the coded source.
void GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& slice) {
    GcnInst& inst = m_instruction;
    const bool additional = HasAdditionalLiteral(encoding, inst.opcode);
    bool coded = false;
    for (const InstOperand& src : inst.src) {
        coded = coded || src.field == OperandField::LiteralConstant;
    }
    if (!additional && !coded) {
        return;
    }
    // One literal dword per instruction, shared by every source coded 255.
    const u32 literal = slice.readu32();
    inst.length += 4;
    for (InstOperand& src : inst.src) {
        if (src.field == OperandField::LiteralConstant) {
            src.code = literal;
        }
    }
    if (additional) {
        ASSERT_MSG(inst.src_count < inst.src.size(), "no source slot left for the literal of {}",
                   GetOpcodeName(inst.opcode));
        // The implied literal becomes an extra source after those the table counts. It gets its
        // type here, since updateInstructionMeta has already run.
        InstOperand& src = inst.src[inst.src_count];
        src = FieldOperand(OperandField::LiteralConstant, literal,
                           InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode)).src_type);
        ++inst.src_count;
    }
}

// A marker in src[0] means that the real source and the sub-dword selections are in the next
// dword. Field, code and modifiers are replaced one by one, so the type given by the format table
// stays.
void GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& slice) {
    GcnInst& inst = m_instruction;
    if (inst.src[0].field != OperandField::SdwaMarker) {
        return;
    }
    // Read before the encoding check, so that even after a misplaced marker the slice stands at
    // the next instruction.
    const u32 s = slice.readu32();
    inst.length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 && encoding != InstEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        inst.src[0].code = s;
        return;
    }
    InstOperand& src0 = inst.src[0];
    // Bit 23 says that the 8-bit number is a scalar code; otherwise it is a vector register
    // counted from 0. Bit 31 does the same for the second source.
    src0.field = Bit(s, 23) ? getOperandField(s & 0xFF) : OperandField::VectorRegister;
    src0.code = s & 0xFF;
    src0.sdwa_sel = Bits(s, 16, 3);
    src0.sext = Bit(s, 19);
    src0.neg = Bit(s, 20);
    src0.abs = Bit(s, 21);

    if (encoding != InstEncoding::VOP1) { // VOP1 has no second source to select from
        InstOperand& src1 = inst.src[1];
        // The second source keeps the number from the instruction word itself; the extra dword
        // only says how to read it.
        src1.field = Bit(s, 31) ? getOperandField(src1.code) : OperandField::VectorRegister;
        src1.sdwa_sel = Bits(s, 24, 3);
        src1.sext = Bit(s, 27);
        src1.neg = Bit(s, 28);
        src1.abs = Bit(s, 29);
    }

    InstOperand& dst0 = inst.dst[0];
    if (encoding == InstEncoding::VOPC) {
        // The compare writes an SGPR pair named by bits 8..14, or VCC.
        if (Bit(s, 15)) {
            dst0.field = OperandField::ScalarRegister;
            dst0.code = Bits(s, 8, 7);
        } else {
            dst0.field = OperandField::VccLow;
            dst0.code = 106;
        }
        // For a compare, bits 8 to 15 have just been read as its destination, so they must not be
        // read again below as selection, clamp and multiplier.
        return;
    }
    dst0.sdwa_sel = Bits(s, 8, 3);
    dst0.sdwa_dst_unused = Bits(s, 11, 2);
    dst0.clamp = Bit(s, 13);
    dst0.multiplier = OutputMultiplier(Bits(s, 14, 2));
}

// Like SDWA, a marker in src[0] moves the real source into the next dword, but here it is always a
// vector register. The two markers share one slot, so an instruction has at most one of these
// dwords.
void GcnDecodeContext::decodeDataParallelPrimitive(InstEncoding, GcnCodeSlice& slice) {
    GcnInst& inst = m_instruction;
    if (inst.src[0].field != OperandField::DppMarker) {
        return;
    }
    const u32 d = slice.readu32();
    inst.length += 4;
    InstOperand& src0 = inst.src[0];
    src0.field = OperandField::VectorRegister;
    src0.code = d & 0xFF;
    src0.abs = Bit(d, 21);
    src0.neg = Bit(d, 20);
    inst.src[1].abs = Bit(d, 23);
    inst.src[1].neg = Bit(d, 22);

    const u32 control = Bits(d, 8, 9);
    DppCtrl kind = DppCtrl::DppQuadPerm;
    u32 value = 0;
    if (control <= 0xFF) {
        // Four 2-bit lane numbers, lowest lane first: 0xE4 is 3, 2, 1, 0 from the top and leaves
        // each lane in place.
        value = control;
    } else if (control >= 0x101 && control <= 0x10F) {
        kind = DppCtrl::DppRowShl;
        // The low 4 bits are the distance, 1 to 15: 0x103 shifts by 3. A distance of 0 (0x100,
        // 0x110, 0x120) falls through to the malformed case.
        value = control & 0xF;
    } else if (control >= 0x111 && control <= 0x11F) {
        kind = DppCtrl::DppRowShr;
        value = control & 0xF;
    } else if (control >= 0x121 && control <= 0x12F) {
        kind = DppCtrl::DppRowRor;
        value = control & 0xF;
    } else if (control == 0x140) {
        kind = DppCtrl::DppRowMirror;
    } else if (control == 0x141) {
        kind = DppCtrl::DppRowHalfMirror;
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    const u32 bound_ctrl = Bits(d, 19, 1);
    const u32 row_mask = Bits(d, 28, 4);
    const u32 bank_mask = Bits(d, 24, 4);
    // Logged for each DPP instruction with a known control value; the fields are stored all the
    // same and decoding goes on.
    LOG_ERROR("Render.Recompiler", "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
              DppCtrlName(kind), static_cast<u32>(kind), value, bound_ctrl, row_mask, bank_mask);
    src0.dpp_ctrl = kind;
    src0.dpp_value = static_cast<u16>(value);
    src0.bound_ctrl = static_cast<u8>(bound_ctrl);
    src0.row_mask = static_cast<u8>(row_mask);
    src0.bank_mask = static_cast<u8>(bank_mask);
    src0.has_dpp = true;
}

// The format table has one type for all sources of an opcode, so a source that differs is
// corrected here: the 64-bit carry mask of V_ADDC_U32, the 64-bit addend of the wide
// multiply-adds, and the address operand of the two compare gathers.
void GcnDecodeContext::repairOperandType() {
    GcnInst& inst = m_instruction;
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.src[2].type = OperandType::Unsigned64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.src[2].type = OperandType::Signed64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.src[0].type = OperandType::Any;
        break;
    default:
        break;
    }
}

} // namespace Shader::Gcn
