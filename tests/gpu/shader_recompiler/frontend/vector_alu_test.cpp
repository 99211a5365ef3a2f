// The vector ALU, compares and carries, through the evaluator: lanes hold
// different inputs, so one run checks a whole table.
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <random>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "translated_wave.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using ShaderTest::WaveSize;
using ShaderTest::WaveState;

// Each row is one instruction run on a fresh wave. Names with a count show the shift masking: 33 &
// 31 is 1, so 5 becomes 10. In the 24-bit rows 0xFFFFFF is -1, so -1 x 5 + 1 gives 0xFFFFFFFC. The
// rev forms swap operands: subrev of 5 and 2 is 2 - 5. cvt_rpi is floor(x + 0.5), so 2.5 gives 3
// and -2.5 gives -2.
TEST(VectorAlu, PlainOperations) {
    RunWaveCases({
        Vop2("lshlrev by 33 is by 1", Opcode::V_LSHLREV_B32, 33, 5, 10),
        Vop2("lshrrev", Opcode::V_LSHRREV_B32, 36, 0x100, 0x10),
        Vop2("ashrrev", Opcode::V_ASHRREV_I32, 4, 0x80000000, 0xF8000000),
        Vop2("lshl", Opcode::V_LSHL_B32, 1, 32, 1),
        Vop2("mul_u32_u24 drops bit 24", Opcode::V_MUL_U32_U24, (1u << 24) + 3, 2, 6),
        Vop2("mul_i32_i24 sign-extends", Opcode::V_MUL_I32_I24, 0xFFFFFF, 2, 0xFFFFFFFE),
        Vop2("sub_f32", Opcode::V_SUB_F32, F(5.0f), F(2.0f), F(3.0f)),
        Vop2("subrev_f32", Opcode::V_SUBREV_F32, F(5.0f), F(2.0f), F(-3.0f)),
        Vop2("min_i32", Opcode::V_MIN_I32, 0xFFFFFFFF, 1, 0xFFFFFFFF),
        Vop2("max_u32", Opcode::V_MAX_U32, 0xFFFFFFFF, 1, 0xFFFFFFFF),
        Vop2("bcnt adds", Opcode::V_BCNT_U32_B32, 0xFF, 2, 10),
        Vop1("cvt_rpi 2.5", Opcode::V_CVT_RPI_I32_F32, F(2.5f), 3),
        Vop1("cvt_rpi -2.5", Opcode::V_CVT_RPI_I32_F32, F(-2.5f), 0xFFFFFFFE),
        Vop1("cvt_flr -0.5", Opcode::V_CVT_FLR_I32_F32, F(-0.5f), 0xFFFFFFFF),
        Vop1("cvt_f32_ubyte2", Opcode::V_CVT_F32_UBYTE2, 0xFFAB00FFu, F(171.0f)),
        Vop1("cvt_f32_i32", Opcode::V_CVT_F32_I32, 0xFFFFFFFD, F(-3.0f)),
        Vop1("cvt_i32_f32", Opcode::V_CVT_I32_F32, F(-7.9f), 0xFFFFFFF9),
        Vop1("not", Opcode::V_NOT_B32, 0, 0xFFFFFFFF),
        Vop1("bfrev", Opcode::V_BFREV_B32, 3, 0xC0000000),
        Vop1("ffbl of 0", Opcode::V_FFBL_B32, 0, 0xFFFFFFFF),
        Vop1("floor", Opcode::V_FLOOR_F32, F(-1.5f), F(-2.0f)),
        Vop3("mad_u32_u24", Opcode::V_MAD_U32_U24, (1u << 24) + 2, 3, 4, 10),
        Vop3("mad_i32_i24", Opcode::V_MAD_I32_I24, 0xFFFFFF, 5, 1, 0xFFFFFFFC),
        Vop3("mul_hi_u32", Opcode::V_MUL_HI_U32, 0x80000000, 4, 2, 2),
        Vop3("mul_hi_i32", Opcode::V_MUL_HI_I32, 0xFFFFFFFF, 4, 2, 0xFFFFFFFF),
        Vop3("med3_i32", Opcode::V_MED3_I32, 0xFFFFFFFF, 5, 2, 2),
        Vop3("max3_u32", Opcode::V_MAX3_U32, 0xFFFFFFFF, 5, 2, 0xFFFFFFFF),
        Vop3("add3", Opcode::V_ADD3_U32, 1, 2, 3, 6),
        Vop3("lshl_add by 33", Opcode::V_LSHL_ADD_U32, 1, 33, 5, 7),
        Vop3("add_lshl", Opcode::V_ADD_LSHL_U32, 1, 2, 4, 48),
        Vop3("lshl_or", Opcode::V_LSHL_OR_B32, 1, 4, 1, 17),
        Vop3("and_or", Opcode::V_AND_OR_B32, 0xF0, 0x3C, 1, 0x31),
        Vop3("or3", Opcode::V_OR3_B32, 1, 2, 4, 7),
        Vop3("mad_f32 not fused", Opcode::V_MAD_F32, F(2.0f), F(3.0f), F(1.0f), F(7.0f)),
        Vop3("fma_f32", Opcode::V_FMA_F32, F(2.0f), F(3.0f), F(-1.0f), F(5.0f)),
        {"mac reads its destination", Assemble({vop2(Opcode::V_MAC_F32, 2, V(0), 1)}),
         [](WaveState& w) {
             w.vgpr[0][0] = F(2.0f);
             w.vgpr[1][0] = F(3.0f);
             // The destination is also the addend, so v2 must hold a value beforehand: 2 x 3 + 1 =
             // 7.
             w.vgpr[2][0] = F(1.0f);
         },
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[2][0]), 7.0f); }},
        {"madmk is src0 x K + src1", Assemble({vop2(Opcode::V_MADMK_F32, 2, V(0), 1) + F(4.0f)}),
         [](WaveState& w) {
             // The constant 4.0 follows the instruction as a literal word: 2 x 4 + 1 = 9. Swapping
             // the roles of K and v1 would give 2 x 1 + 4 = 6.
             w.vgpr[0][0] = F(2.0f);
             w.vgpr[1][0] = F(1.0f);
         },
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[2][0]), 9.0f); }},
        {"madak is src0 x src1 + K", Assemble({vop2(Opcode::V_MADAK_F32, 2, V(0), 1) + F(4.0f)}),
         [](WaveState& w) {
             // Here the literal is the addend: 2 x 3 + 4 = 10.
             w.vgpr[0][0] = F(2.0f);
             w.vgpr[1][0] = F(3.0f);
         },
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[2][0]), 10.0f); }},
        {"lshl_b64 by 65 is by 1", Assemble({vop3(Opcode::V_LSHL_B64, {.vdst = 4, .src0 = V(0), .src1 = V(2)})}),
         [](WaveState& w) {
             // The 64-bit source is v1:v0 with the low half in v0. The count 65 & 63 is 1, so bit
             // 31 moves into bit 0 of the high half, leaving v4 at 0 and v5 at 1.
             w.vgpr[0][0] = 0x80000000;
             w.vgpr[1][0] = 0;
             w.vgpr[2][0] = 65;
             w.vgpr[3][0] = 0;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.vgpr[4][0], 0u);
             EXPECT_EQ(w.vgpr[5][0], 1u);
         }},
        {"output modifiers of a float result",
         Assemble({vop3(Opcode::V_ADD_F32, {.vdst = 2, .src0 = V(0), .src1 = V(1), .clamp = true, .omod = 2.0f})}),
         [](WaveState& w) {
             // The sum 0.75 is doubled to 1.5 and then clamped to 1.0. Clamping before the
             // multiplier would leave 1.5, so the row fixes the order of the two.
             w.vgpr[0][0] = F(0.25f);
             w.vgpr[1][0] = F(0.5f);
         },
         [](const WaveState& w) { EXPECT_EQ(Fl(w.vgpr[2][0]), 1.0f); }},
    });
}

// A denormal as the modes that flush it see it: a zero of its sign.
u32 Flushed(u32 bits) { return (bits & 0x7F800000u) == 0 ? bits & 0x80000000u : bits; }

// Any NaN matches any other, whatever its sign or payload. Everything else must match bit for bit,
// so +0 and -0 count as different.
bool SameFloat(u32 x, u32 y) { return x == y || (std::isnan(Fl(x)) && std::isnan(Fl(y))); }

// Inputs of v_fma_f32: edge values (zeros, denormals, infinities, NaN, the
// largest float) mixed with random bits of every exponent range, and addends
// that nearly cancel the product, where a second rounding shows most.
std::vector<std::array<u32, 3>> FmaInputs() {
    const std::array<u32, 14> edges{0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u,
                                    0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                                    0x3F800000u, 0xBF800001u, 0x3F800001u, 0x1F800000u};
    // The fixed seed gives the same inputs on every run, so a failing triple can be reproduced.
    // Adding or reordering draws changes all the inputs after them.
    std::mt19937 rng{114};
    const auto random = [&] {
        const u32 bits = rng();
        switch (rng() % 6) {
        case 0:
            return bits & 0x807FFFFFu; // denormal
        case 1:
            // Keeps the sign, the mantissa and the lowest exponent bit, so the exponent field is
            // 126 or 127 and the magnitude lies from 0.5 up to 2.
            return (bits & 0x80FFFFFFu) | 0x3F000000u; // near 1
        case 2:
            // The exponent field becomes 252 to 255. The last of these makes infinities and NaNs
            // as well as huge values.
            return (bits & 0x81FFFFFFu) | 0x7E000000u; // near the largest
        case 3:
            // Three exponent bits survive, giving fields 0 to 7, so denormals are among the
            // results.
            return bits & 0x83FFFFFFu; // near the smallest normals
        default:
            return bits;
        }
    };
    // (1 - 2^-46) 2^-24 + (1 + 2^-23) lies just below a midpoint of floats
    // and rounds to the midpoint itself as a double.
    std::vector<std::array<u32, 3>> inputs{
        {F((1.0f - 0x1p-23f) * 0x1p-12f), F((1.0f + 0x1p-23f) * 0x1p-12f), F(1.0f + 0x1p-23f)}};
    for (const u32 a : edges) {
        // Each edge value is the first factor twice, once with another edge and once with a random
        // second factor. That makes 28 triples after the one above.
        for (const u32 b : {edges[rng() % edges.size()], random()}) {
            inputs.push_back({a, b, edges[rng() % edges.size()]});
        }
    }
    // Fills up to exactly 30 whole waves, so no lane is left unused in the test's last batch.
    while (inputs.size() < 30 * WaveSize) {
        const u32 a = random();
        const u32 b = random();
        u32 c = random();
        if (rng() % 3 == 0) {
            // Negates the rounded product and moves its bit pattern by -2 to +2 steps, so the sum
            // nearly cancels and what remains depends on the product's low bits. The arithmetic is
            // unsigned and wraps: a pattern of 0 moved by -2 becomes 0xFFFFFFFE, a NaN, which is a
            // valid input too.
            c = F(-(Fl(a) * Fl(b))) + rng() % 5 - 2;
        }
        inputs.push_back({a, b, c});
    }
    return inputs;
}

// v_fma_f32 rounds once, on the double path and on the integer one, in the
// rounding and denormal modes the hardware has; v_mad_f32 rounds twice.
TEST(VectorAlu, FusedMultiplyAddRoundsOnce) {
    const std::vector<std::array<u32, 3>> inputs = FmaInputs();
    // The settings one pass runs under. float64 picks between the double path and the integer one.
    // The expected value below treats denorm_mode 0 as flushing and round_mode 3 as rounding
    // toward zero.
    struct Mode {
        const char* name;
        bool float64;
        u32 denorm_mode;
        u32 round_mode;
    };
    for (const Mode mode : {Mode{"doubles", true, 3, 0}, Mode{"integers", false, 3, 0},
                            Mode{"integers, denormals flushed", false, 0, 0},
                            Mode{"integers, toward zero", false, 3, 3}}) {
        SCOPED_TRACE(mode.name);
        for (std::size_t first = 0; first < inputs.size(); first += WaveSize) {
            TranslatedWave wave;
            // The settings go in before TranslateAndRun because they shape the IR that is emitted,
            // not how the evaluator runs it.
            wave.profile.support_float64 = mode.float64;
            wave.runtime_info.fp_denorm_mode32 = mode.denorm_mode;
            wave.runtime_info.fp_round_mode32 = mode.round_mode;
            const std::size_t lanes = std::min<std::size_t>(WaveSize, inputs.size() - first);
            for (std::size_t l = 0; l < lanes; ++l) {
                // Operand i of the triple goes to register vi, so each lane computes v0 x v1 + v2
                // on its own inputs.
                for (u32 i = 0; i < 3; ++i) {
                    wave.state.vgpr[i][l] = inputs[first + l][i];
                }
            }
            wave.TranslateAndRun(Assemble({vop3(Opcode::V_FMA_F32, {.vdst = 3, .src0 = V(0), .src1 = V(1), .src2 = V(2)})}));
            for (std::size_t l = 0; l < lanes; ++l) {
                const auto [a, b, c] = inputs[first + l];
                u32 expected;
                // Denormals are flushed on the way in and again in the result, since normal inputs
                // can still give a denormal sum. This branch is tested first and rounds to
                // nearest, so a mode that both flushes and rounds toward zero would need a branch
                // of its own.
                if (mode.denorm_mode == 0) {
                    expected = Flushed(F(std::fma(Fl(Flushed(a)), Fl(Flushed(b)), Fl(Flushed(c)))));
                } else if (mode.round_mode == 3) {
                    // The rounding mode belongs to the host thread and outlives the call. It is
                    // set back right after the one std::fma, so the other lanes and the next
                    // wave's evaluation still round to nearest.
                    std::fesetround(FE_TOWARDZERO);
                    expected = F(std::fma(Fl(a), Fl(b), Fl(c)));
                    std::fesetround(FE_TONEAREST);
                } else {
                    expected = F(std::fma(Fl(a), Fl(b), Fl(c)));
                }
                const u32 got = wave.state.vgpr[3][l];
                EXPECT_TRUE(SameFloat(got, expected)) << std::hex << a << " * " << b << " + " << c << ": " << got
                                                      << ", not " << expected;
            }
        }
    }
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: rounded on its own the last term
    // is lost to the tie.
    const u32 a = F(1.0f + 0x1p-12f);
    // The negated square without its last term. Adding it cancels everything the rounded product
    // holds, so fma leaves exactly 2^-24 and mad leaves 0.
    const u32 c = F(-(1.0f + 0x1p-11f));
    RunWaveCases({Vop3("fma keeps 2^-24", Opcode::V_FMA_F32, a, a, c, F(0x1p-24f)),
                  Vop3("mad rounds the product", Opcode::V_MAD_F32, a, a, c, F(0.0f))});
}

// Both instructions leave the block empty, so only the failure flag tells a deliberate no-op from
// an opcode without a translation.
TEST(VectorAlu, NopEmitsNothingAndMissingOpcodesFail) {
    TranslatedWave nop;
    nop.Translate(Assemble({vop1(Opcode::V_NOP, 0, 0)}));
    EXPECT_TRUE(nop.Insts().empty());
    EXPECT_FALSE(nop.info.translation_failed);

    TranslatedWave missing;
    // Keeps the expected error message out of the test output. The captured text is dropped, as
    // the flag is what counts here.
    testing::internal::CaptureStderr();
    missing.Translate(Assemble({vop3(Opcode::V_SAD_U8, {.vdst = 0, .src0 = V(1), .src1 = V(2), .src2 = V(3)})}));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(missing.Insts().empty());
    EXPECT_TRUE(missing.info.translation_failed);
}

TEST(VectorCarries, AddAndSubtractWithCarries) {
    // Lane 0 overflows, lane 1 does not.
    const auto inputs = [](u32 a0, u32 b0, u32 a1, u32 b1) {
        // The returned closures capture by value because they run inside RunWaveCases, long after
        // this call's parameters are gone.
        return [=](WaveState& w) {
            w.vgpr[0][0] = a0;
            w.vgpr[1][0] = b0;
            w.vgpr[0][1] = a1;
            w.vgpr[1][1] = b1;
            // Two lanes are active while VCC starts with bits 4 to 7 set, all in inactive lanes.
            // Rows that write VCC must clear those stale bits, and rows that name another pair
            // must leave 0xF0 in place.
            w.exec = 0x3;
            w.vcc = 0xF0;
        };
    };
    // Compares the whole of VCC, not just the two active bits, so leftovers in inactive lanes make
    // a row fail.
    const auto expect = [](u32 d0, u32 d1, u64 vcc) {
        return [=](const WaveState& w) {
            EXPECT_EQ(w.vgpr[2][0], d0);
            EXPECT_EQ(w.vgpr[2][1], d1);
            EXPECT_EQ(w.vcc, vcc);
        };
    };
    RunWaveCases({
        {"add_i32 vop2 carry to vcc", Assemble({vop2(Opcode::V_ADD_I32, 2, V(0), 1)}), inputs(0xFFFFFFFF, 1, 1, 2),
         expect(0, 3, 0x1)},
        {"sub_i32 borrow", Assemble({vop2(Opcode::V_SUB_I32, 2, V(0), 1)}), inputs(1, 2, 2, 1),
         expect(0xFFFFFFFF, 1, 0x1)},
        {"subrev_i32", Assemble({vop2(Opcode::V_SUBREV_I32, 2, V(0), 1)}), inputs(1, 2, 2, 1),
         expect(1, 0xFFFFFFFF, 0x2)},
        {"addc with vcc carry-in",
         Assemble({vop2(Opcode::V_ADDC_U32, 2, V(0), 1)}),
         [&](WaveState& w) {
             // The shared setup also stores 0xF0 in VCC, so the carry-in has to be set after it.
             // Lane 0 gives 0xFFFFFFFF + 0 + 1, which wraps to 0 and carries; lane 1 gives 5 + 6 =
             // 11.
             inputs(0xFFFFFFFF, 0, 5, 6)(w);
             w.vcc = 0x1; // carry into lane 0 only
         },
         expect(0, 11, 0x1)},
        {"subb with vcc borrow-in",
         Assemble({vop2(Opcode::V_SUBB_U32, 2, V(0), 1)}),
         [&](WaveState& w) {
             // Lane 0 computes 4 - 4 - 1, which wraps to 0xFFFFFFFF and borrows. Lane 1 has no
             // borrow coming in and gives 9 - 4 = 5.
             inputs(4, 4, 9, 4)(w);
             w.vcc = 0x1;
         },
         expect(0xFFFFFFFF, 5, 0x1)},
        {"subbrev",
         Assemble({vop2(Opcode::V_SUBBREV_U32, 2, V(0), 1)}),
         [&](WaveState& w) {
             // The operands are reversed and both lanes borrow: lane 0 is 4 - 4 - 1 and wraps,
             // lane 1 is 9 - 4 - 1 = 4.
             inputs(4, 4, 4, 9)(w);
             w.vcc = 0x3;
         },
         expect(0xFFFFFFFF, 4, 0x1)},
        // The VOP3 form with an explicit pair leaves VCC as it was.
        {"add_i32 vop3 carry to pair",
         Assemble({vop3(Opcode::V_ADD_I32, {.vdst = 2, .src0 = V(0), .src1 = V(1), .sdst = 10})}),
         inputs(0xFFFFFFFF, 1, 1, 2),
         [](const WaveState& w) {
             EXPECT_EQ(w.vgpr[2][0], 0u);
             // The carry mask is 64 bits over s10 and s11, with lanes 0 to 31 in s10. Only lane 0
             // carries, so the upper half must be written as zero.
             EXPECT_EQ(w.sgpr[10], 0x1u);
             EXPECT_EQ(w.sgpr[11], 0u);
             EXPECT_EQ(w.vcc, 0xF0u);
         }},
        {"addc vop3 carry-in from src2 pair",
         Assemble({vop3(Opcode::V_ADDC_U32, {.vdst = 2, .src0 = V(0), .src1 = V(1), .src2 = S(12), .sdst = 10})}),
         [&](WaveState& w) {
             // Both lanes take their carry from s12, while VCC has their two bits clear. Lane 1
             // gives 1 + 1 + 1 = 3, where a carry-in read from VCC by mistake would give 2.
             inputs(0xFFFFFFFF, 0, 1, 1)(w);
             w.sgpr[12] = 0x3;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.vgpr[2][0], 0u);
             EXPECT_EQ(w.vgpr[2][1], 3u);
             EXPECT_EQ(w.sgpr[10], 0x1u);
             EXPECT_EQ(w.vcc, 0xF0u);
         }},
        // 0xFFFFFFFF x 0xFFFFFFFF + 0xFFFFFFFFFFFFFFFF wraps: the carry goes
        // to the named pair and VCC keeps its value.
        {"mad_u64_u32 carry to sdst",
         Assemble({vop3(Opcode::V_MAD_U64_U32, {.vdst = 4, .src0 = V(0), .src1 = V(1), .src2 = V(2), .sdst = 10})}),
         [](WaveState& w) {
             w.exec = 0x3;
             w.vcc = 0xF0;
             // In lane 0 the product is 0xFFFFFFFE00000001. Adding the all-ones value in v3:v2
             // takes one off it modulo 2^64, so v5:v4 is 0xFFFFFFFE00000000 with a carry. Lane 1
             // is 3 x 5 + 1 = 16 without one.
             w.vgpr[0] = {0xFFFFFFFF, 3};
             w.vgpr[1] = {0xFFFFFFFF, 5};
             w.vgpr[2] = {0xFFFFFFFF, 1};
             w.vgpr[3] = {0xFFFFFFFF, 0};
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.vgpr[4][0], 0u);
             EXPECT_EQ(w.vgpr[5][0], 0xFFFFFFFEu);
             EXPECT_EQ(w.vgpr[4][1], 16u);
             EXPECT_EQ(w.vgpr[5][1], 0u);
             EXPECT_EQ(w.sgpr[10], 0x1u);
             EXPECT_EQ(w.sgpr[11], 0u);
             EXPECT_EQ(w.vcc, 0xF0u);
         }},
    });
}

TEST(VectorCarries, CndmaskAndCmpx) {
    RunWaveCases({
        {"cndmask by vcc", Assemble({vop2(Opcode::V_CNDMASK_B32, 2, V(0), 1)}),
         [](WaveState& w) {
             w.exec = 0x3;
             // A set bit picks src1 and a clear one src0, so lane 0 keeps 10 and lane 1 takes 20.
             w.vcc = 0x2;
             w.vgpr[0] = {10, 10};
             w.vgpr[1] = {20, 20};
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.vgpr[2][0], 10u);
             EXPECT_EQ(w.vgpr[2][1], 20u);
         }},
        {"cndmask by src2 pair",
         Assemble({vop3(Opcode::V_CNDMASK_B32, {.vdst = 2, .src0 = V(0), .src1 = V(1), .src2 = S(6)})}),
         [](WaveState& w) {
             w.exec = 0x3;
             // VCC holds the opposite of the mask in s6, so an instruction that read VCC instead
             // of the named pair would swap the two results.
             w.vcc = 0x2;
             w.sgpr[6] = 0x1;
             w.vgpr[0] = {10, 10};
             w.vgpr[1] = {20, 20};
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.vgpr[2][0], 20u);
             EXPECT_EQ(w.vgpr[2][1], 10u);
         }},
        // Lanes 0..3 active, 4 inactive: lanes with v0 > v1 stay.
        {"cmpx_gt_u32 narrows exec", Assemble({vopc(Opcode::V_CMPX_GT_U32, V(0), 1)}),
         [](WaveState& w) {
             // Lane 0 passes with 5 > 1, lane 2 fails on equality, and lane 3 passes only because
             // 0xFFFFFFFF is compared unsigned. Lane 4 would pass too, but it is inactive and must
             // stay clear, which leaves 0x9.
             w.exec = 0xF;
             w.vgpr[0] = {5, 1, 7, 0xFFFFFFFF, 9};
             w.vgpr[1] = {1, 5, 7, 0, 1};
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.exec, 0x9u);
             EXPECT_EQ(w.vcc, 0x9u);
         }},
        {"cmpx_tru keeps exec", Assemble({vopc(Opcode::V_CMPX_TRU_F32, V(0), 1)}), [](WaveState& w) { w.exec = 0x5; },
         [](const WaveState& w) {
             // An always-true compare keeps the old exec and doesn't wake inactive lanes: 0x5
             // stays 0x5 and VCC gets the same mask.
             EXPECT_EQ(w.exec, 0x5u);
             EXPECT_EQ(w.vcc, 0x5u);
         }},
        {"cmp_lt_i32 into a pair",
         Assemble({vop3(Opcode::V_CMP_LT_I32, {.vdst = 8, .src0 = V(0), .src1 = Zero})}),
         [](WaveState& w) {
             // Compared as signed, 0xFFFFFFFF is -1 and below zero, so only lane 0 passes. The
             // result goes to the scalar pair that vdst names, s9:s8.
             w.exec = 0x3;
             w.vgpr[0] = {0xFFFFFFFF, 1};
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[8], 0x1u);
             EXPECT_EQ(w.sgpr[9], 0u);
         }},
        {"cmp_le_u64", Assemble({vopc(Opcode::V_CMP_LE_U64, V(0), 2)}),
         [](WaveState& w) {
             w.exec = 0x3;
             // Each operand is a register pair with its high half in the second register. Lane 0
             // compares 0x100000000 with 0x100000005 and passes; lane 1 compares 0x100000001 with
             // 0x100000000 and fails.
             w.vgpr[0] = {0, 1};
             w.vgpr[1] = {1, 1};
             w.vgpr[2] = {5, 0};
             w.vgpr[3] = {1, 1};
         },
         [](const WaveState& w) { EXPECT_EQ(w.vcc, 0x1u); }},
    });
}

// Every float compare kind against its definition, for pairs of ordinary
// values, infinities, zeros and NaNs spread over the lanes.
TEST(VectorCompares, FloatKindsAgreeWithTheirDefinitions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values{1.0f, 2.0f, nan, -inf, inf, 0.0f, -0.0f};
    using Ref = bool (*)(float, float);
    // The N kinds are written as negations, not as the opposite compare, because they differ on
    // NaN: NLT of NaN and 1 is true while GE is false.
    const std::vector<std::pair<Opcode, Ref>> kinds{
        {Opcode::V_CMP_F_F32, [](float, float) { return false; }},
        {Opcode::V_CMP_LT_F32, [](float a, float b) { return a < b; }},
        {Opcode::V_CMP_EQ_F32, [](float a, float b) { return a == b; }},
        {Opcode::V_CMP_LE_F32, [](float a, float b) { return a <= b; }},
        {Opcode::V_CMP_GT_F32, [](float a, float b) { return a > b; }},
        {Opcode::V_CMP_LG_F32, [](float a, float b) { return a < b || a > b; }},
        {Opcode::V_CMP_GE_F32, [](float a, float b) { return a >= b; }},
        {Opcode::V_CMP_O_F32, [](float a, float b) { return !std::isnan(a) && !std::isnan(b); }},
        {Opcode::V_CMP_U_F32, [](float a, float b) { return std::isnan(a) || std::isnan(b); }},
        {Opcode::V_CMP_NGE_F32, [](float a, float b) { return !(a >= b); }},
        {Opcode::V_CMP_NLG_F32, [](float a, float b) { return !(a < b || a > b); }},
        {Opcode::V_CMP_NGT_F32, [](float a, float b) { return !(a > b); }},
        {Opcode::V_CMP_NLE_F32, [](float a, float b) { return !(a <= b); }},
        {Opcode::V_CMP_NEQ_F32, [](float a, float b) { return !(a == b); }},
        {Opcode::V_CMP_NLT_F32, [](float a, float b) { return !(a < b); }},
        {Opcode::V_CMP_TRU_F32, [](float, float) { return true; }},
    };
    for (const auto& [op, ref] : kinds) {
        for (const bool cmpx : {false, true}) {
            // Each exec-writing compare has an opcode value 16 above its plain form, so the one
            // table serves both.
            const Opcode opcode = cmpx ? static_cast<Opcode>(static_cast<u32>(op) + 16) : op;
            SCOPED_TRACE(std::string{Gcn::GetOpcodeName(opcode)});
            TranslatedWave wave;
            u64 expected = 0;
            for (u32 i = 0; i < values.size(); ++i) {
                for (u32 j = 0; j < values.size(); ++j) {
                    // Every ordered pair of the seven values gets a lane of its own: i = 2 and j =
                    // 1, NaN against 2.0, is lane 15. The 49 pairs fit in one wave.
                    const u32 lane = i * static_cast<u32>(values.size()) + j;
                    wave.state.vgpr[0][lane] = F(values[i]);
                    wave.state.vgpr[1][lane] = F(values[j]);
                    expected |= u64{ref(values[i], values[j])} << lane;
                }
            }
            // Activates just the lanes that hold a pair. The list can't grow past seven values:
            // eight would need a shift by 64, which is undefined for a 64-bit integer.
            wave.state.exec = (u64{1} << (values.size() * values.size())) - 1;
            wave.TranslateAndRun(Assemble({vopc(opcode, V(0), 1)}));
            EXPECT_FALSE(wave.info.translation_failed);
            EXPECT_EQ(wave.state.vcc, expected);
            // Both forms write VCC, but only the cmpx form also replaces exec with the result.
            if (cmpx) {
                EXPECT_EQ(wave.state.exec, expected);
            }
        }
    }
}

// The class of a float as the ISA numbers it: 0 signalling NaN, 1 quiet NaN,
// 2 -inf, 3 -normal, 4 -denormal, 5 -0, 6 +0, 7 +denormal, 8 +normal, 9 +inf.
u32 ClassOf(u32 bits) {
    const float x = Fl(bits);
    // The sign is read from the bit because a comparison with zero can't tell -0 from +0.
    const bool neg = bits >> 31;
    switch (std::fpclassify(x)) {
    case FP_NAN:
        // Bit 22, the top mantissa bit, marks a quiet NaN; the NaN's sign plays no part in its
        // class.
        return (bits & 0x00400000u) ? 1 : 0;
    case FP_INFINITE:
        return neg ? 2 : 9;
    case FP_NORMAL:
        return neg ? 3 : 8;
    case FP_SUBNORMAL:
        return neg ? 4 : 7;
    // Zero is the one kind left for the default.
    default:
        return neg ? 5 : 6;
    }
}

TEST(VectorCompares, ClassMasksAgreeWithTheIsa) {
    const std::vector<u32> values{
        0x7F800001, 0x7FBFFFFF, 0xFF800001,             // signalling NaNs
        0x7FC00000, 0xFFFFFFFF, 0x7FC00001,             // quiet NaNs
        0xFF800000, 0x7F800000,                         // infinities
        F(-1.0f), F(-3e38f), 0x80800000, F(1.0f), 0x7F7FFFFF, 0x00800000,
        0x80000001, 0x807FFFFF, 0x00000001, 0x007FFFFF, // denormals
        0x80000000, 0x00000000,
    };
    // Every mask of the ten class bits, with a bit above them set as well:
    // the immediate is given to the handler directly, as a literal.
    for (u32 mask = 0; mask < 0x400; ++mask) {
        SCOPED_TRACE(mask);
        TranslatedWave wave;
        u64 expected = 0;
        for (u32 lane = 0; lane < values.size(); ++lane) {
            wave.state.vgpr[0][lane] = values[lane];
            // A lane is expected to pass when the mask bit of its value's class is set. Mask 0x60
            // holds bits 5 and 6, the two zeros, which sit in lanes 18 and 19, so the expected VCC
            // is 0xC0000.
            expected |= u64{(mask >> ClassOf(values[lane])) & 1} << lane;
        }
        wave.state.exec = (u64{1} << values.size()) - 1;
        Gcn::GcnInst inst = TranslatorFixture::Decode(Assemble({vopc(Opcode::V_CMP_CLASS_F32, V(0), 1)}));
        // Replaces the decoded register operand with the mask itself. Bit 10 lies above the ten
        // classes and must not change the result, so expected is computed from the mask without
        // it.
        inst.src[1] = {.field = Gcn::OperandField::LiteralConstant, .code = mask | 0x400};
        // TranslateInstruction is called directly, without the Translate call that other tests
        // use, so the emitter has to be pointed at the block by hand first.
        wave.translator.emitter = IR::IREmitter{*wave.block};
        wave.translator.TranslateInstruction(inst);
        wave.Run();
        // Stops at the first mask that disagrees, so one wrong class doesn't report hundreds of
        // failures; the trace gives the mask.
        ASSERT_EQ(wave.state.vcc, expected);
    }
}

} // namespace
