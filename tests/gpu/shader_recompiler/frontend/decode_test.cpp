// Decoding of GCN code words. The words are the assembler's encodings of the
// instruction in each comment (llvm-mc -arch=amdgcn -mcpu=bonaire; SDWA and
// DPP words come from -mcpu=tonga or gfx900, whose VOP1/VOPC layouts are the
// same).
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

using F = OperandField;
using Ty = OperandType;

// Decodes the first instruction only. consumed receives the slice's position afterwards in bytes,
// which the tests compare with inst.length to see that literal and extension dwords were really
// read. A refusal leaves as a CompileError, before consumed is written.
GcnInst Decode(std::initializer_list<u32> words, u32* consumed = nullptr) {
    const std::vector<u32> code(words);
    GcnCodeSlice slice(code);
    CompileScope scope;
    GcnDecodeContext decoder;
    const GcnInst inst = decoder.decodeInstruction(slice);
    if (consumed) {
        *consumed = slice.offset();
    }
    return inst;
}

// The report of a refused instruction.
std::string Refusal(std::initializer_list<u32> words) {
    // Returning the plain word "decoded" makes a test that expects a report fail with a readable
    // difference when the instruction is accepted after all.
    try {
        Decode(words);
    } catch (const CompileError& e) {
        return e.what();
    }
    return "decoded";
}

TEST(GcnDecode, ScalarInstructions) {
    // s_mov_b32 vcc_hi, 0x1234
    u32 consumed = 0;
    // Source code 0xFF in the low byte announces the literal dword, and the destination field,
    // bits 16 to 22, is 0x6B = 107, vcc_hi.
    GcnInst inst = Decode({0xBEEB03FF, 0x00001234}, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::S_MOV_B32);
    // Opcodes are numbered across all encodings: s_mov_b32 is op 3 within SOP1 and 70 here, so the
    // SOP1 block starts at 67.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 70u);
    EXPECT_EQ(inst.encoding, InstEncoding::SOP1);
    EXPECT_EQ(inst.inst_class, 3u);
    EXPECT_EQ(inst.category, InstCategory::ScalarALU);
    EXPECT_EQ(inst.dst[0].field, F::VccHigh);
    EXPECT_EQ(inst.dst[0].code, 107u);
    EXPECT_EQ(inst.dst[0].type, Ty::Unsigned32);
    EXPECT_EQ(inst.src[0].field, F::LiteralConstant);
    EXPECT_EQ(inst.src[0].code, 0x1234u);
    // Lengths are in bytes and include the literal: 4 + 4.
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 8u);
    EXPECT_EQ(inst.control, 0u);

    // s_endpgm
    inst = Decode({0xBF810000}, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(inst.category, InstCategory::FlowControl);
    EXPECT_EQ(inst.control, 0u);
    EXPECT_EQ(inst.src_count, 0u);
    EXPECT_EQ(inst.dst_count, 0u);
    EXPECT_EQ(inst.length, 4u);
    EXPECT_EQ(consumed, 4u);

    // s_add_u32 s0, 0x1234, 0x1234: one literal dword shared by both sources
    inst = Decode({0x8000FFFF, 0x00001234}, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::S_ADD_U32);
    EXPECT_EQ(inst.src[0].code, 0x1234u);
    EXPECT_EQ(inst.src[1].field, F::LiteralConstant);
    EXPECT_EQ(inst.src[1].code, 0x1234u);
    // Both source fields hold 255, yet the literal is taken from the stream once. Reading it per
    // source would give 12 and swallow the next instruction.
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 8u);

    // s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0xabcd: the literal is an added source
    inst = Decode({0xBA80F801, 0x0000ABCD});
    EXPECT_EQ(inst.opcode, Opcode::S_SETREG_IMM32_B32);
    // control keeps the 16-bit immediate, the low half of 0xBA80F801, which holds the hwreg
    // operand.
    EXPECT_EQ(inst.control, 0xF801u);
    ASSERT_EQ(inst.src_count, 1u);
    EXPECT_EQ(inst.src[0].field, F::LiteralConstant);
    EXPECT_EQ(inst.src[0].code, 0xABCDu);
    EXPECT_EQ(inst.src[0].type, Ty::Unsigned32);
    EXPECT_EQ(inst.length, 8u);
}

TEST(GcnDecode, ScalarMemory) {
    // s_load_dwordx8 s[0:7], s[2:3], 0x1: immediate offset, dword count 8 in bits 9..13
    GcnInst inst = Decode({0xC0C00301});
    EXPECT_EQ(inst.opcode, Opcode::S_LOAD_DWORDX8);
    EXPECT_EQ(inst.inst_class, 50u);
    EXPECT_EQ(inst.src[0].field, F::ScalarRegister);
    EXPECT_EQ(inst.src[0].code, 1u); // SBASE in register pairs
    // With the immediate bit set there is no offset operand. The offset stays in the low byte of
    // control, so code that uses the instruction must look there.
    EXPECT_EQ(inst.src[1].field, F::Undefined);
    // In the raw word bits 9 to 13 belong to SBASE, which is already in src[0]. The decoder puts
    // the dword count in their place, so control is not the plain instruction word here.
    EXPECT_EQ((inst.control >> 9) & 0x1F, 8u);
    EXPECT_EQ(inst.control & 0xFF, 1u);

    // s_buffer_load_dword s0, s[4:7], s9
    inst = Decode({0xC2000409});
    EXPECT_EQ(inst.opcode, Opcode::S_BUFFER_LOAD_DWORD);
    // With the immediate bit clear the same offset byte, 0x09, names a register, s9.
    EXPECT_EQ(inst.src[1].field, F::ScalarRegister);
    EXPECT_EQ(inst.src[1].code, 9u);
    EXPECT_EQ(inst.src[1].type, Ty::Unsigned32);
    EXPECT_EQ(inst.dst[0].type, Ty::Float32);
    EXPECT_EQ((inst.control >> 9) & 0x1F, 1u);

    // s_buffer_load_dword s0, s[4:7], 0x1234: an offset code of 255 draws a literal
    inst = Decode({0xC20004FF, 0x00001234});
    EXPECT_EQ(inst.src[1].field, F::LiteralConstant);
    EXPECT_EQ(inst.src[1].code, 0x1234u);
    EXPECT_EQ(inst.length, 8u);
}

TEST(GcnDecode, Vop3RemapsOntoTheFlatOpcodes) {
    struct Case {
        u32 lo, hi;
        Opcode opcode;
        const char* assembly;
    };
    // The VOP3 op sits in bits 17 to 25 of the low dword. These words hold 1, 256 and 320: a
    // compare, the first of the VOP2 operations and a VOP3-only operation. Each must come out as
    // the same opcode its short form would have, if it has one.
    const Case cases[] = {
        {0xD0020004, 0x00020501, Opcode::V_CMP_LT_F32, "v_cmp_lt_f32_e64 s[4:5], v1, v2"},
        {0xD2000000, 0x00020501, Opcode::V_CNDMASK_B32, "v_cndmask_b32_e64 v0, v1, v2, s[0:1]"},
        {0xD2800000, 0x040E0501, Opcode::V_MAD_LEGACY_F32, "v_mad_legacy_f32 v0, v1, v2, v3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assembly);
        const GcnInst inst = Decode({c.lo, c.hi});
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.encoding, InstEncoding::VOP3);
        EXPECT_EQ(inst.length, 8u);
        // For VOP3 control is the whole 64-bit instruction, first dword in the low half.
        EXPECT_EQ(inst.control, u64{c.lo} | (u64{c.hi} << 32));
    }
    // v_nop_e64 remaps to V_NOP, whose VOP3 row is typeless: refused, naming the flat opcode.
    EXPECT_EQ(Refusal({0xD3000000, 0x00000000}),
              "Assertion Failed!\nInstruction format table incomplete for opcode V_NOP (473, encoding = 0xd0000000)");
    // Compares start at 165, so op 1 is 166.
    EXPECT_EQ(static_cast<u32>(Opcode::V_CMP_LT_F32), 165u + 1);
    EXPECT_EQ(static_cast<u32>(Opcode::V_MAD_LEGACY_F32), 879u);

    // The compare's destination is an SGPR pair.
    GcnInst inst = Decode({0xD0020004, 0x00020501});
    // The count is 1, yet the pair sits in dst[1] and not in dst[0], because a compare writes no
    // vector register. Code that walks dst by dst_count alone would miss it.
    EXPECT_EQ(inst.dst_count, 1u);
    EXPECT_EQ(inst.dst[1].field, F::ScalarRegister);
    EXPECT_EQ(inst.dst[1].code, 4u);
    EXPECT_EQ(inst.dst[1].type, Ty::Unsigned64);
    EXPECT_EQ(inst.src_count, 2u);
    // The source field holds 0x101 = 256 + 1. The 256 that marks a vector register moves into
    // field, and code keeps the bare index.
    EXPECT_EQ(inst.src[0].code, 1u);
    EXPECT_EQ(inst.src[1].field, F::VectorRegister);
    EXPECT_EQ(inst.src[1].code, 2u);

    // A VOP3-only operation above 511 (bit 16 set): V_LSHL_OR_B32 is VOP3 op 879.
    inst = Decode({0xD2DE0000 | (1u << 16), 0x040E0501});
    EXPECT_EQ(inst.opcode, Opcode::V_LSHL_OR_B32);
}

TEST(GcnDecode, Vop3Modifiers) {
    struct Case {
        u32 lo, hi;
        f32 multiplier;
        bool clamp, neg0, abs1;
        const char* assembly;
    };
    // The output modifier is in bits 27 and 28 of the high dword: 3 halves the result and 1
    // doubles it. In the second row 0x0A00 sets bit 9, the absolute value of the second source,
    // and bit 11, the clamp, while bit 29 of the high dword negates the first source.
    const Case cases[] = {
        {0xD2060000, 0x18020501, 0.5f, false, false, false, "v_add_f32_e64 v0, v1, v2 div:2"},
        {0xD2060A00, 0x28020501, 2.0f, true, true, true, "v_add_f32_e64 v0, -v1, |v2| clamp mul:2"},
        {0xD2060000, 0x00020501, 0.0f, false, false, false, "v_add_f32_e64 v0, v1, v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assembly);
        const GcnInst inst = Decode({c.lo, c.hi});
        EXPECT_EQ(inst.opcode, Opcode::V_ADD_F32);
        EXPECT_EQ(inst.src_count, 2u);
        // A multiplier of 0.0 means that no output modifier is present, as the third row shows. It
        // must not be applied as a factor.
        EXPECT_EQ(inst.dst[0].multiplier, c.multiplier);
        EXPECT_EQ(inst.dst[0].clamp, c.clamp);
        EXPECT_EQ(inst.src[0].neg, c.neg0);
        EXPECT_EQ(inst.src[1].abs, c.abs1);
        EXPECT_EQ(inst.src[0].type, Ty::Float32);
    }
}

TEST(GcnDecode, CarryDestinations) {
    // v_add_i32_e32 v0, vcc, v1, v2
    GcnInst inst = Decode({0x4A000501});
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_I32);
    // The short form has no field for the carry, so the decoder fills in vcc as an implied 64-bit
    // destination.
    EXPECT_EQ(inst.dst[1].field, F::VccLow);
    EXPECT_EQ(inst.dst[1].code, 106u);
    EXPECT_EQ(inst.dst[1].type, Ty::Unsigned64);

    // v_add_i32_e64 v0, s[6:7], v1, v2
    inst = Decode({0xD24A0600, 0x00020501});
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(inst.dst_count, 2u);
    // In this form bits 8 to 14 of the low dword name the carry pair, here 6. Other VOP3
    // instructions keep their absolute-value and clamp bits there, so the two layouts must be told
    // apart by opcode.
    EXPECT_EQ(inst.dst[1].field, F::ScalarRegister);
    EXPECT_EQ(inst.dst[1].code, 6u);
    EXPECT_EQ(inst.dst[1].type, Ty::Unsigned64);
    // The count is 3 although the assembly names two sources, unlike v_add_f32_e64, which counts
    // 2.
    EXPECT_EQ(inst.src_count, 3u);

    // v_addc_u32_e64 v0, s[6:7], v1, v2, s[8:9]: the carry-in is 64 bits
    inst = Decode({0xD2500600, 0x00220501});
    EXPECT_EQ(inst.opcode, Opcode::V_ADDC_U32);
    EXPECT_EQ(inst.src[2].field, F::ScalarRegister);
    EXPECT_EQ(inst.src[2].code, 8u);
    EXPECT_EQ(inst.src[2].type, Ty::Unsigned64);

    // v_mad_u64_u32 v[0:1], s[2:3], v2, v3, v[4:5]
    inst = Decode({0xD2EC0200, 0x04120702});
    EXPECT_EQ(inst.opcode, Opcode::V_MAD_U64_U32);
    EXPECT_EQ(inst.dst[1].code, 2u);
    // The widths differ within one instruction: two 32-bit factors, a 64-bit addend and a 64-bit
    // result, so no single type can be applied to all operands.
    EXPECT_EQ(inst.dst[0].type, Ty::Unsigned64);
    EXPECT_EQ(inst.src[0].type, Ty::Unsigned32);
    EXPECT_EQ(inst.src[2].type, Ty::Unsigned64);
}

TEST(GcnDecode, VectorOperandsAndLiterals) {
    // v_madak_f32 v0, v1, v2, 0x41200000
    GcnInst inst = Decode({0x42000501, 0x41200000});
    // Neither source field holds 255 here, as both name vector registers. The opcode alone says
    // that a literal follows, and it becomes the third source.
    EXPECT_EQ(inst.opcode, Opcode::V_MADAK_F32);
    ASSERT_EQ(inst.src_count, 3u);
    EXPECT_EQ(inst.src[2].field, F::LiteralConstant);
    EXPECT_EQ(inst.src[2].code, 0x41200000u);
    EXPECT_EQ(inst.src[2].type, Ty::Float32);
    EXPECT_EQ(inst.length, 8u);

    // v_readfirstlane_b32 s5, v1
    inst = Decode({0x7E0A0501});
    EXPECT_EQ(inst.opcode, Opcode::V_READFIRSTLANE_B32);
    // The destination bits hold a bare 5, which would be v5 for a v_mov_b32. This opcode turns it
    // into a scalar register.
    EXPECT_EQ(inst.dst[0].field, F::ScalarRegister);
    EXPECT_EQ(inst.dst[0].code, 5u);
    EXPECT_EQ(inst.src[0].field, F::VectorRegister);
    EXPECT_EQ(inst.src[0].code, 1u);

    // v_readlane_b32 s7, v1, s2
    inst = Decode({0x020E0501});
    EXPECT_EQ(inst.opcode, Opcode::V_READLANE_B32);
    // The second source field of a VOP2 word holds a plain index that normally means a vector
    // register. For v_readlane_b32 it selects s2, the register holding the lane number, and the
    // destination is scalar as well.
    EXPECT_EQ(inst.src[1].field, F::ScalarRegister);
    EXPECT_EQ(inst.src[1].code, 2u);
    EXPECT_EQ(inst.dst[0].field, F::ScalarRegister);
    EXPECT_EQ(inst.dst[0].code, 7u);

    // v_cmp_eq_u32_e32 vcc, s1, v2
    inst = Decode({0x7D840401});
    EXPECT_EQ(inst.opcode, Opcode::V_CMP_EQ_U32);
    EXPECT_EQ(inst.src[0].field, F::ScalarRegister);
    EXPECT_EQ(inst.src[0].code, 1u);
    EXPECT_EQ(inst.dst[1].field, F::VccLow);
    // The implied vcc is present in dst[1] but not counted, whereas the VOP3 form of a compare
    // counts its explicit pair.
    EXPECT_EQ(inst.dst_count, 0u);

    struct Inline {
        u32 word;
        F field;
        u32 code;
        const char* assembly;
    };
    // code keeps the raw operand code, not the constant it stands for. The value follows from it:
    // 208 gives 192 - 208 = -16, and 192 gives 192 - 128 = 64.
    const Inline inlines[] = {
        {0x7E0002F2, F::ConstFloatPos_1_0, 242, "v_mov_b32_e32 v0, 1.0"},
        {0x7E0002D0, F::InlineNegativeInt, 208, "v_mov_b32_e32 v0, -16"},
        {0x7E0002C0, F::InlinePositiveInt, 192, "v_mov_b32_e32 v0, 64"},
    };
    for (const Inline& c : inlines) {
        SCOPED_TRACE(c.assembly);
        inst = Decode({c.word});
        EXPECT_EQ(inst.src[0].field, c.field);
        EXPECT_EQ(inst.src[0].code, c.code);
    }

    // v_interp_p2_f32 v3, v4, attr1.y
    inst = Decode({0xC80D0504});
    EXPECT_EQ(inst.opcode, Opcode::V_INTERP_P2_F32);
    EXPECT_EQ(inst.src[0].code, 4u);
    EXPECT_EQ(inst.dst[0].code, 3u);
    // Attribute and channel have no operand of their own and stay in control: bits 10 to 15 of
    // 0xC80D0504 hold 1 and bits 8 and 9 hold 1, for attr1.y.
    EXPECT_EQ(inst.control, 0xC80D0504u);
}

TEST(GcnDecode, SubDwordAddressing) {
    // v_mov_b32_sdwa v1, v2 dst_sel:WORD_1 dst_unused:UNUSED_PRESERVE src0_sel:BYTE_1
    u32 consumed = 0;
    // A source byte of 0xF9 announces the SDWA dword, whose own low byte then names the real
    // source register, v2.
    GcnInst inst = Decode({0x7E0202F9, 0x00011502}, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::V_MOV_B32);
    EXPECT_EQ(inst.src[0].field, F::VectorRegister);
    EXPECT_EQ(inst.src[0].code, 2u);
    // Selectors 0 to 3 pick a byte, 4 and 5 a word and 6 the whole dword.
    EXPECT_EQ(inst.src[0].sdwa_sel, 1u);
    // The second byte, 0x15, splits into selector 5, the upper word, and 2 in the two bits above
    // it, which keeps the rest of the destination.
    EXPECT_EQ(inst.dst[0].sdwa_sel, 5u);
    EXPECT_EQ(inst.dst[0].sdwa_dst_unused, 2u);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 8u);

    // v_mov_b32_sdwa v1, sext(v2) dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:WORD_1
    inst = Decode({0x7E0202F9, 0x000D0602});
    // The third byte is 0x0D: its low three bits are selector 5 and bit 3 asks for sign extension.
    EXPECT_TRUE(inst.src[0].sext);
    EXPECT_EQ(inst.src[0].sdwa_sel, 5u);

    // v_cvt_f32_f16_sdwa v1, -|v2| dst_sel:DWORD dst_unused:UNUSED_PRESERVE src0_sel:WORD_1
    inst = Decode({0x7E0216F9, 0x00351602});
    EXPECT_EQ(inst.opcode, Opcode::V_CVT_F32_F16);
    // Here the third byte is 0x35, selector 5 with the two bits for negation and absolute value
    // above the sign extension bit.
    EXPECT_TRUE(inst.src[0].neg);
    EXPECT_TRUE(inst.src[0].abs);
    EXPECT_EQ(inst.src[0].type, Ty::Float16);

    // gfx900 v_cmp_lt_f32_sdwa s[6:7], v1, v2 src0_sel:DWORD src1_sel:WORD_0 (op 65 is V_CMPS_LT_F32 here)
    inst = Decode({0x7C8204F9, 0x04068601});
    EXPECT_EQ(inst.opcode, Opcode::V_CMPS_LT_F32);
    // The second byte of the SDWA dword is 0x86. Its top bit says that an explicit scalar
    // destination follows, and the rest gives 6. The pair lands in dst[0], not in dst[1] as for
    // the VOP3 compare.
    EXPECT_EQ(inst.dst[0].field, F::ScalarRegister);
    EXPECT_EQ(inst.dst[0].code, 6u);
    EXPECT_EQ(inst.src[1].sdwa_sel, 4u);
    // gfx900 v_cmp_lt_f32_sdwa vcc, v1, v2 src0_sel:BYTE_2 src1_sel:DWORD
    inst = Decode({0x7C8204F9, 0x06020001});
    // With that top bit clear the result goes to vcc.
    EXPECT_EQ(inst.dst[0].field, F::VccLow);
    EXPECT_EQ(inst.src[0].sdwa_sel, 2u);
}

TEST(GcnDecode, DataParallelPrimitives) {
    struct Case {
        u32 lo, hi;
        DppCtrl ctrl;
        u16 value;
        u8 row_mask, bank_mask, bound_ctrl;
        const char* assembly;
    };
    // Source byte 0xFA announces the DPP dword. Its nine control bits start at bit 8, with
    // bound_ctrl at bit 19 and the bank and row masks in the top byte. 0x113 is a right shift by
    // 3, the operation in the upper bits and the amount in the low four, while 0xB1 is a quad
    // permutation holding two bits per lane: 1, 0, 3, 2.
    const Case cases[] = {
        {0x7E0202FA, 0xF308B102, DppCtrl::DppQuadPerm, 0xB1, 0xF, 0x3, 1,
         "v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xf bank_mask:0x3 bound_ctrl:1"},
        {0x7E0202FA, 0xAF011302, DppCtrl::DppRowShr, 3, 0xA, 0xF, 0, "v_mov_b32_dpp v1, v2 row_shr:3 row_mask:0xa bank_mask:0xf"},
        {0x7E0202FA, 0xFF014002, DppCtrl::DppRowMirror, 0, 0xF, 0xF, 0, "v_mov_b32_dpp v1, v2 row_mirror row_mask:0xf bank_mask:0xf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assembly);
        u32 consumed = 0;
        const GcnInst inst = Decode({c.lo, c.hi}, &consumed);
        EXPECT_EQ(inst.opcode, Opcode::V_MOV_B32);
        EXPECT_EQ(inst.src[0].field, F::VectorRegister);
        EXPECT_EQ(inst.src[0].code, 2u);
        EXPECT_TRUE(inst.src[0].has_dpp);
        EXPECT_EQ(inst.src[0].dpp_ctrl, c.ctrl);
        EXPECT_EQ(inst.src[0].dpp_value, c.value);
        EXPECT_EQ(inst.src[0].row_mask, c.row_mask);
        EXPECT_EQ(inst.src[0].bank_mask, c.bank_mask);
        EXPECT_EQ(inst.src[0].bound_ctrl, c.bound_ctrl);
        EXPECT_EQ(inst.length, 8u);
        EXPECT_EQ(consumed, 8u);
    }
    // DPP_CTRL 0x150 is no operation.
    EXPECT_EQ(Refusal({0x7E0202FA, 0xFF015002}), "Unreachable code!\nmalformed dpp_ctrl");
}

TEST(GcnDecode, MemoryControlFields) {
    // ds_read2st64_b32 v[0:1], v1 offset1:1
    GcnInst inst = Decode({0xD8E00100, 0x00000001});
    EXPECT_EQ(inst.opcode, Opcode::DS_READ2ST64_B32);
    // Bits 18 to 25 hold the op in the raw word. control replaces them with decoded facts: bit 21
    // is set for the form whose offsets count in units of 64 elements, and bits 22 to 25 give the
    // element size in bytes.
    EXPECT_TRUE(inst.control & (1u << 21));
    EXPECT_FALSE(inst.control & (1u << 18));
    EXPECT_EQ((inst.control >> 22) & 0xF, 4u);
    EXPECT_EQ(inst.control & 0xFFFF, 0x0100u); // offsets stay
    // ds_read_u16 v0, v1
    inst = Decode({0xD8F00000, 0x00000001});
    EXPECT_EQ(inst.opcode, Opcode::DS_READ_U16);
    EXPECT_EQ((inst.control >> 22) & 0xF, 2u);
    // ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2
    inst = Decode({0xD9380201, 0x00040201});
    EXPECT_EQ(inst.opcode, Opcode::DS_WRITE2_B64);
    // Bit 18 is set for this write with two data registers, and clear for the paired read above
    // although that also has two offsets.
    EXPECT_TRUE(inst.control & (1u << 18));
    EXPECT_EQ((inst.control >> 22) & 0xF, 8u);
    EXPECT_EQ(inst.src[1].code, 2u);
    EXPECT_EQ(inst.src[2].code, 4u);
    // ds_min_i32 v1, v2: signed
    inst = Decode({0xD8140000, 0x00000201});
    // Bit 19 tells the signed minimum from the unsigned one, which the access size alone could
    // not.
    EXPECT_TRUE(inst.control & (1u << 19));

    // buffer_load_dwordx4 v[0:3], v4, s[8:11], s12 offen
    inst = Decode({0xE0381000, 0x0C020004});
    EXPECT_EQ(inst.opcode, Opcode::BUFFER_LOAD_DWORDX4);
    // The top byte of control is SOFFSET in the raw instruction. As that operand is already in
    // src[3], the byte is reused: the low three bits for the component count, 4, and the upper
    // five for the size in bytes, 16.
    EXPECT_EQ((inst.control >> 56) & 7, 4u);
    EXPECT_EQ(inst.control >> 59, 16u);
    EXPECT_EQ(inst.src[2].code, 2u); // SRSRC in units of four registers
    EXPECT_EQ(inst.src[3].field, F::ScalarRegister);
    EXPECT_EQ(inst.src[3].code, 12u);
    // buffer_store_short v0, off, s[0:3], 0
    inst = Decode({0xE0680000, 0x80000000});
    EXPECT_EQ(inst.opcode, Opcode::BUFFER_STORE_SHORT);
    EXPECT_EQ((inst.control >> 56) & 7, 1u);
    // A short is one component of 2 bytes.
    EXPECT_EQ(inst.control >> 59, 2u);
    EXPECT_EQ(inst.src[3].field, F::InlineZero);
    // tbuffer_load_format_xy v[0:1], off, s[0:3], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT]
    inst = Decode({0xEBA10000, 0x80000000});
    EXPECT_EQ(inst.opcode, Opcode::TBUFFER_LOAD_FORMAT_XY);
    EXPECT_EQ((inst.control >> 56) & 7, 2u);
    // For typed buffers only the component count is replaced. The upper five bits still come from
    // SOFFSET 0x80, so the 16 found here is not a size.
    EXPECT_EQ(inst.control >> 59, 0x80u >> 3); // raw bits stay

    // image_sample_c_lz v0, v[0:3], s[0:7], s[8:11] dmask:0x1
    inst = Decode({0xF0BC0100, 0x00400000});
    EXPECT_EQ(inst.opcode, Opcode::IMAGE_SAMPLE_C_LZ);
    // The modifier flags are laid over control from bit 26 upwards, across the boundary between
    // the two dwords. 0x60 combines the compare flag 0x40 with the level-zero flag 0x20.
    EXPECT_EQ((inst.control >> 26) & 0xFFFFFFFF, 0x60u);
    EXPECT_EQ(inst.src[3].code, 2u);
    EXPECT_EQ(inst.src[1].field, F::Undefined);
    // image_gather4_c v[0:3], v[0:3], s[4:11], s[12:15] dmask:0x1
    inst = Decode({0xF1200100, 0x00610000});
    EXPECT_EQ(inst.opcode, Opcode::IMAGE_GATHER4_C);
    EXPECT_EQ(inst.src[0].type, Ty::Any);
    // Resource and sampler both count in groups of four registers: 1 is s4 and 3 is s12.
    EXPECT_EQ(inst.src[2].code, 1u);
    EXPECT_EQ(inst.src[3].code, 3u);

    // exp mrt0 v0, v1, v2, v3
    inst = Decode({0xF800000F, 0x03020100});
    EXPECT_EQ(inst.opcode, Opcode::EXP);
    EXPECT_EQ(inst.category, InstCategory::Export);
    EXPECT_EQ(inst.src[3].code, 3u);
    EXPECT_EQ(inst.src[3].type, Ty::Float32);
}

TEST(GcnDecode, RefusedInstructionsFailTheCompile) {
    // The second dword is there so that the refusal comes from the encoding and not from the end
    // of the code.
    EXPECT_EQ(Refusal({0xE4000000, 0}), "Assertion Failed!\nillegal encoding: 0xe4000000");
    // SOP2 op 12 has no operation.
    EXPECT_EQ(Refusal({0x86000000}),
              "Assertion Failed!\nInstruction format table incomplete for opcode  (12, encoding = 0x80000000)");
    // v_log_legacy_f32_e32 v0, v1: a typeless row
    EXPECT_EQ(Refusal({0x7E008B01}),
              "Assertion Failed!\nInstruction format table incomplete for opcode V_LOG_LEGACY_F32 (542, encoding = "
              "0x7e000000)");
    // VOP3 op 900 lies beyond the VOP3 rows.
    EXPECT_NE(Refusal({0xD3080000 | (1u << 16), 0}).find("Instruction format table incomplete"), std::string::npos);
}

// Code placed against a page without access: any read past it faults.
class GuardedCode {
public:
    // Maps two pages, closes the second and copies the words so that the last one ends exactly at
    // the border. With 4096-byte pages, two words start at byte 4088, and reading a third touches
    // the closed page. The words must fit in one page.
    explicit GuardedCode(std::initializer_list<u32> words) {
        page_ = static_cast<u32>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<u8*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        // Counting back from the border, in dwords, is what makes the very first read past the end
        // fault.
        begin_ = reinterpret_cast<u32*>(base_ + page_) - words.size();
        std::memcpy(begin_, words.begin(), words.size() * 4);
        end_ = begin_ + words.size();
    }
    ~GuardedCode() { munmap(base_, 2 * page_); }
    // The object owns the mapping, and a copy would unmap the same pages a second time.
    GuardedCode(const GuardedCode&) = delete;
    GuardedCode& operator=(const GuardedCode&) = delete;

    // Decodes to the end or to the first refusal. A decoder that reads too far does not return a
    // wrong text here but faults.
    std::string Refusal() const {
        GcnCodeSlice slice(begin_, end_);
        CompileScope scope;
        GcnDecodeContext decoder;
        try {
            while (!slice.atEnd()) {
                decoder.decodeInstruction(slice);
            }
        } catch (const CompileError& e) {
            return e.what();
        }
        return "decoded";
    }

private:
    u32 page_ = 0;
    u8* base_ = nullptr;
    u32* begin_ = nullptr;
    // One past the last word, which is also the first address of the closed page.
    u32* end_ = nullptr;
};

TEST(GcnDecode, InstructionsRunningPastTheEndAreRefused) {
    struct Case {
        std::initializer_list<u32> words;
        const char* report;
        const char* assembly;
    };
    // Byte 0x4 is where the missing dword would begin. In the first row s_endpgm decodes, then the
    // 8-byte instruction finds one dword of the two it needs and is refused. In the other rows the
    // first dword is complete and the one it announces is missing.
    const Case cases[] = {
        {{0xBF810000, 0xD2060000}, "Assertion Failed!\nread past the end of the code at byte 0x4 (1 of 2 dwords left)",
         "s_endpgm; the first dword of v_add_f32_e64 v0, v1, v2"},
        {{0xBEEB03FF}, "Assertion Failed!\nread past the end of the code at byte 0x4 (0 of 1 dwords left)",
         "s_mov_b32 vcc_hi, <literal missing>"},
        {{0x42000501}, "Assertion Failed!\nread past the end of the code at byte 0x4 (0 of 1 dwords left)",
         "v_madak_f32 v0, v1, v2, <literal missing>"},
        {{0x7E0202F9}, "Assertion Failed!\nread past the end of the code at byte 0x4 (0 of 1 dwords left)",
         "v_mov_b32_sdwa v1, v2 <SDWA dword missing>"},
        {{0x7E0202FA}, "Assertion Failed!\nread past the end of the code at byte 0x4 (0 of 1 dwords left)",
         "v_mov_b32_dpp v1, v2 <DPP dword missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assembly);
        const GuardedCode code(c.words);
        EXPECT_EQ(code.Refusal(), c.report);
    }
    // The process lives on and decodes the next shader.
    EXPECT_EQ(Decode({0xBF810000}).opcode, Opcode::S_ENDPGM);
}

TEST(GcnDecode, ContextKeepsNothingBetweenInstructions) {
    // s_mov_b32 vcc_hi, 0x1234; s_endpgm
    const std::vector<u32> code{0xBEEB03FF, 0x00001234, 0xBF810000};
    // One context decodes both instructions in turn, unlike Decode, which builds a new one for
    // each call. The literal, vcc_hi and the length of the first must not show up in the second.
    GcnCodeSlice slice(code);
    CompileScope scope;
    GcnDecodeContext decoder;
    decoder.decodeInstruction(slice);
    const GcnInst end = decoder.decodeInstruction(slice);
    EXPECT_TRUE(slice.atEnd());
    EXPECT_EQ(end.opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(end.src[0].field, F::Undefined);
    EXPECT_EQ(end.dst[0].field, F::Undefined);
    // The code of an operand that was never filled in. Zero could not serve, as it is a valid
    // register index.
    EXPECT_EQ(end.dst[0].code, 0xFFFFFFFFu);
    EXPECT_EQ(end.length, 4u);
}

TEST(GcnDecode, HelperTables) {
    // Goes the other way from decoding, from the flat opcode back to the op within an encoding. In
    // VOP3 the compares begin at 0, the VOP2 operations at 256 and the VOP1 operations at 384,
    // with VOP3-only ones such as 320 between them.
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_CMP_LT_F32), 1u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_CNDMASK_B32), 256u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_NOP), 384u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_MAD_LEGACY_F32), 320u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::MIMG, Opcode::IMAGE_GATHER4_C), 72u);
    // Each suffix has one bit, and they add up: compare 0x40, bias 0x02, clamp 0x04 and offset
    // 0x80 make 0xC6.
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_B_CL_O), 0xC6);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_GATHER4_LZ_O), 0xA0);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_CD_CL), 0x54);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_GATHER4), 0);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_LOAD), 0);
    // 104 is the first code past s103 and maps to itself. Codes from 256 on all mean vector
    // registers, and 511 is the last of them, v255.
    EXPECT_EQ(GcnDecodeContext::getOperandField(104), static_cast<F>(104));
    EXPECT_EQ(GcnDecodeContext::getOperandField(511), F::VectorRegister);
    // An illegal encoding has length 0, so a caller must refuse it before stepping on by the
    // length.
    EXPECT_EQ(GcnDecodeContext::getEncodingLength(InstEncoding::ILLEGAL), 0u);
    // Tells which opcodes carry a scalar destination in the bits that others use for absolute
    // value and clamp.
    EXPECT_TRUE(IsVop3BEncoding(Opcode::V_DIV_SCALE_F64));
    EXPECT_FALSE(IsVop3BEncoding(Opcode::V_ADD_F32));
}

} // namespace
} // namespace Shader::Gcn
