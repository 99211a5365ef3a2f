// Cube-map, legacy, bit and relative-move operations and the 16-bit, packed
// and mixed-precision forms, through the evaluator.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "translated_wave.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using ShaderTest::WaveState;

// Feeds vector instructions with chosen bit patterns and compares element 0 of the result
// registers with the expected words. The short cases give just operands and a result; the longer
// ones add assembled code, a setup step that fills the wave state before the run and a check that
// reads it afterwards. The relative moves drive a TranslatedWave directly, because they need M0
// and a limit on the allocated registers. Most results are compared as raw bits, so the sign of a
// zero and the untouched half of a register count too.
const u32 NaN = F(std::numeric_limits<float>::quiet_NaN());
const u32 Inf = F(std::numeric_limits<float>::infinity());

// The legacy forms differ from ordinary float arithmetic at zero and NaN: zero times infinity
// gives +0, and min_legacy falls back to its second operand when the comparison fails, so NaN in
// first place yields 1.0 and NaN in second place stays NaN. A cube face number is two per axis
// plus one for a negative sign: x = -2 gives 1, y = -3 gives 3, and a three-way tie goes to z, 4.
TEST(VectorSpecial, CubeLegacyAndBitOperations) {
    // Offset 33 is masked to 1, so bfe_u32 takes the low four bits of 0xF0 >> 1 = 0x78, which is
    // 8. The signed form reads the field 8 and extends its top bit to 0xFFFFFFF8. Alignbyte
    // reduces 5 to 1 byte and so matches alignbit by 8. cvt_pk_u8 replaces just the byte picked by
    // the second operand: 300 saturates to 0xFF in byte 2 of the third.
    RunWaveCases({
        Vop3("cubeid tie goes to z", Opcode::V_CUBEID_F32, F(1), F(1), F(1), F(4.0f)),
        Vop3("cubeid negative x", Opcode::V_CUBEID_F32, F(-2), F(1), F(1), F(1.0f)),
        Vop3("cubeid negative y", Opcode::V_CUBEID_F32, F(0.5f), F(-3), F(1), F(3.0f)),
        Vop3("cubesc x major negative", Opcode::V_CUBESC_F32, F(-2), F(0), F(1), F(1.0f)),
        Vop3("cubetc z major", Opcode::V_CUBETC_F32, F(0), F(0), F(-2), F(-0.0f)),
        Vop3("cubema keeps the sign", Opcode::V_CUBEMA_F32, F(0), F(0), F(-2), F(-4.0f)),
        Vop2("mul_legacy 0 x inf", Opcode::V_MUL_LEGACY_F32, F(0.0f), Inf, F(0.0f)),
        Vop2("mul_legacy -0 x 5", Opcode::V_MUL_LEGACY_F32, F(-0.0f), F(5.0f), F(0.0f)),
        Vop1("rcp_legacy +0", Opcode::V_RCP_LEGACY_F32, F(0.0f), F(0.0f)),
        Vop1("rcp_legacy -0", Opcode::V_RCP_LEGACY_F32, F(-0.0f), F(-0.0f)),
        Vop1("rcp_legacy 2", Opcode::V_RCP_LEGACY_F32, F(2.0f), F(0.5f)),
        Vop2("min_legacy NaN first", Opcode::V_MIN_LEGACY_F32, NaN, F(1.0f), F(1.0f)),
        Vop2("min_legacy NaN second", Opcode::V_MIN_LEGACY_F32, F(1.0f), NaN, NaN),
        Vop2("max_legacy NaN first", Opcode::V_MAX_LEGACY_F32, NaN, F(1.0f), F(1.0f)),
        Vop2("min_f32", Opcode::V_MIN_F32, F(3.0f), F(-1.0f), F(-1.0f)),
        Vop1("ffbh_u32 of 0", Opcode::V_FFBH_U32, 0, 0xFFFFFFFF),
        Vop1("ffbh_u32 of 1", Opcode::V_FFBH_U32, 1, 31),
        Vop1("ffbh_u32 of top", Opcode::V_FFBH_U32, 0x80000000, 0),
        Vop1("ffbh_i32 of -1", Opcode::V_FFBH_I32, 0xFFFFFFFF, 0xFFFFFFFF),
        Vop1("ffbh_i32 of 0", Opcode::V_FFBH_I32, 0, 0xFFFFFFFF),
        Vop1("ffbh_i32 of 1", Opcode::V_FFBH_I32, 1, 31),
        Vop1("ffbh_i32 of -2", Opcode::V_FFBH_I32, 0xFFFFFFFE, 31),
        Vop3("bfe_u32 vgpr offset 33", Opcode::V_BFE_U32, 0xF0, 33, 4, 0x8),
        Vop3("bfe_i32", Opcode::V_BFE_I32, 0x80, 4, 4, 0xFFFFFFF8),
        Vop3("bfi", Opcode::V_BFI_B32, 0xFF00FF00, 0x12345678, 0xABCDEF01, 0x12CD5601),
        Vop2("bfm zero width", Opcode::V_BFM_B32, 0, 4, 0),
        Vop2("bfm", Opcode::V_BFM_B32, 8, 4, 0xFF0),
        Vop3("alignbit 0", Opcode::V_ALIGNBIT_B32, 0x11223344, 0x55667788, 0, 0x55667788),
        Vop3("alignbit 8", Opcode::V_ALIGNBIT_B32, 0x11223344, 0x55667788, 8, 0x44556677),
        Vop3("alignbyte 1", Opcode::V_ALIGNBYTE_B32, 0x11223344, 0x55667788, 5, 0x44556677),
        Vop3("sad_u32", Opcode::V_SAD_U32, 3, 10, 1, 8),
        Vop3("cvt_pk_u8 300 clamps", Opcode::V_CVT_PK_U8_F32, F(300.0f), 2, 0x11223344, 0x11FF3344),
        Vop3("cvt_pk_u8 NaN", Opcode::V_CVT_PK_U8_F32, NaN, 0, 0x11223344, 0x11223300),
        Vop3("cvt_pk_u8 2.5 to even", Opcode::V_CVT_PK_U8_F32, F(2.5f), 1, 0, 0x200),
    });
    // The immediate forms: the bit-field immediates are masked, the nibble
    // table takes the low four bits.
    RunWaveCases({
        {"bfe immediate offset 33", Assemble({vop3(Opcode::V_BFE_U32, {.vdst = 3, .src0 = V(0), .src1 = Int(33), .src2 = Int(36)})}),
         [](WaveState& w) { w.vgpr[0][0] = 0xF0; },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[3][0], 0x8u); }},
        {"cvt_off of 9", Assemble({vop1(Opcode::V_CVT_OFF_F32_I4, 2, Int(9))}), nullptr,
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[2][0]), -0.4375f); }},
        {"cvt_off of 0x17", Assemble({vop1(Opcode::V_CVT_OFF_F32_I4, 2, Lit) + 0x17u}), nullptr,
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[2][0]), 0.4375f); }},
        {"sad with an immediate zero", Assemble({vop3(Opcode::V_SAD_U32, {.vdst = 3, .src0 = Zero, .src1 = V(1), .src2 = V(2)})}),
         [](WaveState& w) {
             // The immediate zero still takes part in the difference: |0 - 7| + 1 = 8.
             w.vgpr[1][0] = 7;
             w.vgpr[2][0] = 1;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[3][0], 8u); }},
    });
}

// M0 is added to the source number for MOVRELS, to the destination number for MOVRELD and to both
// for MOVRELSD.
TEST(VectorSpecial, RelativeMovesByM0) {
    const auto registers = [](u32 m0) {
        return [=](WaveState& w) {
            for (u32 r = 0; r < 8; ++r) {
                // Each register holds 100 plus its own number, so a result tells which register
                // was read.
                w.vgpr[r][0] = 100 + r;
            }
            w.m0 = m0;
        };
    };
    const auto run = [](std::vector<u32> code, std::function<void(WaveState&)> setup) {
        TranslatedWave wave;
        // The limit matches the eight registers filled above and has to be in place before
        // translation; it makes V8 the first index out of range.
        wave.runtime_info.num_allocated_vgprs = 8;
        setup(wave.state);
        wave.TranslateAndRun(code);
        // The wave is local to the lambda, so the caller gets a copy of the final state.
        return wave.state;
    };
    // V4 plus M0 = 2 reads V6, hence 106. With M0 = 4 the index would be 8, one past the end.
    EXPECT_EQ(run(Assemble({vop1(Opcode::V_MOVRELS_B32, 1, V(4))}), registers(2)).vgpr[1][0], 106u);
    // Past the last VGPR: VGPR 0's value.
    EXPECT_EQ(run(Assemble({vop1(Opcode::V_MOVRELS_B32, 1, V(4))}), registers(4)).vgpr[1][0], 100u);
    // The destination is V2 + 3 = V5, which receives the 100 held by V0.
    const WaveState d = run(Assemble({vop1(Opcode::V_MOVRELD_B32, 2, V(0))}), registers(3));
    EXPECT_EQ(d.vgpr[5][0], 100u);
    // The encoded destination is just a base: V2 keeps its value, as does V6 next to the real
    // target.
    EXPECT_EQ(d.vgpr[2][0], 102u);
    EXPECT_EQ(d.vgpr[6][0], 106u);
    // Both numbers move by 1, so V3 is copied to V2 and the encoded destination V1 stays 101.
    const WaveState sd = run(Assemble({vop1(Opcode::V_MOVRELSD_B32, 1, V(2))}), registers(1));
    EXPECT_EQ(sd.vgpr[2][0], 103u);
    EXPECT_EQ(sd.vgpr[1][0], 101u);
}

TEST(VectorPacked, HalvesPacksAndMixes) {
    RunWaveCases({
        // dst op_sel (bit 3) writes the high half and keeps the low one.
        {"add_f16 into the high half",
         Assemble({vop3(Opcode::V_ADD_F16, {.vdst = 2, .src0 = V(0), .src1 = V(1), .op_sel = 0x8})}),
         [](WaveState& w) {
             // The sum 3.0 is 0x4200 as a half float; it lands in the upper 16 bits while 0xABCD
             // survives below.
             w.vgpr[0][0] = 0x3C00; // 1.0
             w.vgpr[1][0] = 0x4000; // 2.0
             w.vgpr[2][0] = 0x1234ABCD;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[2][0], 0x4200ABCDu); }},
        {"lshlrev_b16 by 17 is by 1", Assemble({vop3(Opcode::V_LSHLREV_B16, {.vdst = 2, .src0 = V(0), .src1 = V(1)})}),
         [](WaveState& w) {
             // The count uses its low four bits here, 17 & 15 = 1, so 3 becomes 6, unlike the
             // packed shift further down.
             w.vgpr[0][0] = 17;
             w.vgpr[1][0] = 0x0003;
             // A nonzero upper half shows that the 16-bit write leaves it alone.
             w.vgpr[2][0] = 0xAAAA0000;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[2][0], 0xAAAA0006u); }},
        {"ashrrev_i16", Assemble({vop3(Opcode::V_ASHRREV_I16, {.vdst = 2, .src0 = V(0), .src1 = V(1)})}),
         [](WaveState& w) {
             // Shifting by 15 spreads the sign bit of 0x8000 over the whole half, giving 0xFFFF.
             w.vgpr[0][0] = 15;
             w.vgpr[1][0] = 0x8000;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[2][0] & 0xFFFF, 0xFFFFu); }},
        Vop1("cvt_f16_f32 of 1.0", Opcode::V_CVT_F16_F32, F(1.0f), 0x3C00),
        Vop1("cvt_f32_f16 ignores the high half", Opcode::V_CVT_F32_F16, 0x1234C000, F(-2.0f)),
        Vop2("cvt_pknorm_u16 (1, 0)", Opcode::V_CVT_PKNORM_U16_F32, F(1.0f), F(0.0f), 0x0000FFFF),
        Vop2("cvt_pkrtz", Opcode::V_CVT_PKRTZ_F16_F32, F(1.0f), F(-2.0f), 0xC0003C00),
        Vop2("cvt_pk_u16_u32", Opcode::V_CVT_PK_U16_U32, 5, 7, 0x00070005),
        {"pk_add_u16", Assemble({vop3p(Opcode::V_PK_ADD_U16, {.vdst = 2, .src0 = V(0), .src1 = V(1)})}),
         [](WaveState& w) {
             // The low halves wrap, 0xFFFF + 1 = 0, and no carry may reach the high halves, where
             // 1 + 2 = 3.
             w.vgpr[0][0] = 0x0001FFFF;
             w.vgpr[1][0] = 0x00020001;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[2][0], 0x00030000u); }},
        // The packed shift count is not masked: 17 shifts everything out.
        {"pk_lshlrev_b16 by 17", Assemble({vop3p(Opcode::V_PK_LSHLREV_B16, {.vdst = 2, .src0 = V(0), .src1 = V(1)})}),
         [](WaveState& w) {
             // Each half has its own count: 0x11 = 17 clears the low half, and 1 in the high half
             // turns 3 into 6.
             w.vgpr[0][0] = 0x00010011;
             w.vgpr[1][0] = 0x00030003;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[2][0], 0x00060000u); }},
        {"pk_mul_f16", Assemble({vop3p(Opcode::V_PK_MUL_F16, {.vdst = 2, .src0 = V(0), .src1 = V(1)})}),
         [](WaveState& w) {
             w.vgpr[0][0] = 0x40003C00; // (1, 2)
             w.vgpr[1][0] = 0x42004000; // (2, 3)
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[2][0], 0x46004000u); }}, // (2, 6)
        {"mad_mix_f32 of halves",
         Assemble({vop3p(Opcode::V_MAD_MIX_F32, {.vdst = 3, .src0 = V(0), .src1 = V(1), .src2 = V(2), .op_sel = 0x1, .op_sel_hi = 0x3})}),
         [](WaveState& w) {
             // op_sel_hi = 0x3 marks the first two sources as half floats, and bit 0 of op_sel
             // picks the upper half of the first. The third source has its bit clear and is read
             // as a full float: 2 * 3 + 1 = 7.
             w.vgpr[0][0] = 0x40000000; // high half 2.0
             w.vgpr[1][0] = 0x00004200; // low half 3.0
             w.vgpr[2][0] = F(1.0f);    // a 32-bit addend
         },
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[3][0]), 7.0f); }},
        {"mad_mixlo keeps the high half",
         Assemble({vop3p(Opcode::V_MAD_MIXLO_F16, {.vdst = 3, .src0 = V(0), .src1 = V(1), .src2 = V(2), .op_sel_hi = 0})}),
         [](WaveState& w) {
             // With op_sel_hi at 0, all three sources are full floats; only the result is
             // narrowed, 7.0 becoming 0x4700.
             w.vgpr[0][0] = F(2.0f);
             w.vgpr[1][0] = F(3.0f);
             w.vgpr[2][0] = F(1.0f);
             w.vgpr[3][0] = 0xBEEF1111;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[3][0], 0xBEEF4700u); }},
        {"mad_mixhi keeps the low half",
         Assemble({vop3p(Opcode::V_MAD_MIXHI_F16, {.vdst = 3, .src0 = V(0), .src1 = V(1), .src2 = V(2), .op_sel_hi = 0})}),
         [](WaveState& w) {
             w.vgpr[0][0] = F(2.0f);
             w.vgpr[1][0] = F(3.0f);
             w.vgpr[2][0] = F(1.0f);
             // The same 7.0 now replaces 0xBEEF, and 0x1111 must remain.
             w.vgpr[3][0] = 0xBEEF1111;
         },
         [](const WaveState& w) { EXPECT_EQ(w.vgpr[3][0], 0x47001111u); }},
    });
}

// Repeats two conversions from the test above with float16 support switched on in the profile; the
// result bits must be the same.
TEST(VectorPacked, HalfConversionsWithSixteenBitFloats) {
    for (const auto& [op, input, result] : std::vector<std::tuple<Opcode, u32, u32>>{
             {Opcode::V_CVT_F16_F32, F(1.0f), 0x3C00}, {Opcode::V_CVT_F32_F16, 0x1234C000, F(-2.0f)}}) {
        TranslatedWave wave;
        // Set before TranslateAndRun, since the profile has to be known when the code is
        // translated.
        wave.profile.support_float16 = true;
        wave.state.vgpr[0][0] = input;
        wave.TranslateAndRun(Assemble({vop1(op, 2, V(0))}));
        // For the second entry, the 0x1234 in the upper half is ignored and 0xC000 widens to -2.0.
        EXPECT_EQ(wave.state.vgpr[2][0], result);
    }
}

} // namespace
