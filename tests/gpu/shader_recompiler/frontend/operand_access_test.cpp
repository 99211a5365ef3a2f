// Operand access through the wave evaluator: the instruction words are
// decoded, their operands read and written through the translator, and the
// IR is run to compare register values.
#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "../ir/compile_failure.h"
#include "gcn_words.h"
#include "translator_fixture.h"
#include "wave_evaluator.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using Gcn::Translator;

// Ties a translator to one IR block and one simulated wave. Tests call GetSrc and SetDst on the
// translator, which emits IR; nothing is computed until Run. Register values may therefore be
// seeded before or after emission, but before Run, and results are read from state afterwards.
struct OperandFixture : TranslatorFixture {
    Translator translator{info, runtime_info, profile};
    ShaderTest::WaveState state;

    OperandFixture() { translator.emitter = IR::IREmitter{*block}; }

    void Run() {
        ShaderTest::WaveEvaluator evaluator{state};
        const std::vector<IR::Inst*> insts = Insts();
        evaluator.Run(insts);
    }
};

// Register contents are compared as raw bits, so float expectations go through this; F(1.0f) is
// 0x3F800000.
constexpr u32 F(float f) { return std::bit_cast<u32>(f); }

// v_mov_b32 v1, <src>: the source read as U32 and as F32.
struct Src32Case {
    std::vector<u32> words;
    u32 as_u32;
    // Kept as bits rather than a float because 0xFFFFFFFF is a NaN pattern, which would not
    // compare equal to itself.
    u32 as_f32_bits;
};

TEST(OperandAccess, ThirtyTwoBitSourcesThroughTheEvaluator) {
    // Both expectations agree in each row because an F32 read reinterprets the bits and does not
    // convert: integer 1 stays 0x00000001. Negative inline integers are encoded as 192 minus the
    // value, so -1 is 193 and -16 is 208.
    const std::vector<Src32Case> cases{
        {Assemble({vop1(Opcode::V_MOV_B32, 1, Int(-1))}), 0xFFFFFFFFu, 0xFFFFFFFFu},  // code 193
        {Assemble({vop1(Opcode::V_MOV_B32, 1, Int(-16))}), 0xFFFFFFF0u, 0xFFFFFFF0u}, // code 208
        {Assemble({vop1(Opcode::V_MOV_B32, 1, Int(1))}), 1u, 1u},                     // not 1.0
        {Assemble({vop1(Opcode::V_MOV_B32, 1, One)}), F(1.0f), F(1.0f)},
        {Assemble({vop1(Opcode::V_MOV_B32, 1, Lit) + 0x12345678u}), 0x12345678u, 0x12345678u},
        {Assemble({vop1(Opcode::V_MOV_B32, 1, S(5))}), 0xDEAD0005u, 0xDEAD0005u},
        {Assemble({vop1(Opcode::V_MOV_B32, 1, VccHi)}), 0x0000BEEFu, 0x0000BEEFu},
        {Assemble({vop1(Opcode::V_MOV_B32, 1, ExecHi)}), 0x80000000u, 0x80000000u},
    };
    for (const Src32Case& c : cases) {
        OperandFixture f;
        const Gcn::GcnInst inst = TranslatorFixture::Decode(c.words);
        f.state.sgpr[5] = 0xDEAD0005u;
        f.state.vcc = u64{0xBEEF} << 32;
        // Bit 63 makes EXEC_HI read 0x80000000, and it also leaves lane 63 as the one active lane.
        // Vector writes land there alone, which is why the checks below index lane 63.
        f.state.exec = u64{1} << 63;
        f.translator.SetDst({.field = Gcn::OperandField::VectorRegister, .code = 1},
                            f.translator.GetSrc<IR::U32>(inst.src[0]));
        f.translator.SetDst({.field = Gcn::OperandField::VectorRegister, .code = 2},
                            f.translator.GetSrc<IR::F32>(inst.src[0]));
        f.Run();
        EXPECT_EQ(f.state.vgpr[1][63], c.as_u32) << std::hex << c.words[0];
        EXPECT_EQ(f.state.vgpr[2][63], c.as_f32_bits) << std::hex << c.words[0];
    }
}

TEST(OperandAccess, InputModifiersOfThirtyTwoBitSources) {
    // v_add_f32 (VOP3) v0, |-v1|, -v2: abs before neg on src0.
    OperandFixture f;
    // The modifier fields are bit masks by source: abs = 1 covers src0, neg = 3 covers src0 and
    // src1.
    const Gcn::GcnInst inst = TranslatorFixture::Decode(
        Assemble({vop3(Opcode::V_ADD_F32, {.vdst = 0, .src0 = V(1), .src1 = V(2), .abs = 1, .neg = 3})}));
    // With abs first, -3.0 becomes 3.0 and then -3.0; negating first would end at +3.0.
    f.state.vgpr[1].fill(F(-3.0f));
    f.state.vgpr[2].fill(F(2.0f));
    f.translator.SetDst(inst.dst[0], f.translator.GetSrc<IR::F32>(inst.src[0]));
    f.translator.SetDst({.field = Gcn::OperandField::VectorRegister, .code = 3},
                        f.translator.GetSrc<IR::U32>(inst.src[0]));
    f.translator.SetDst({.field = Gcn::OperandField::VectorRegister, .code = 4},
                        f.translator.GetSrc<IR::F32>(inst.src[1]));
    f.Run();
    EXPECT_EQ(f.state.vgpr[0][0], F(-3.0f));
    EXPECT_EQ(f.state.vgpr[3][0], F(-3.0f)); // bit 31 set either way
    EXPECT_EQ(f.state.vgpr[4][0], F(-2.0f));
}

TEST(OperandAccess, SixtyFourBitSources) {
    // v_cvt_f32_f64 v0, lit: the F64 view of literal 0x3FF00000 is 1.0.
    OperandFixture f;
    const Gcn::GcnInst inst =
        TranslatorFixture::Decode(Assemble({vop1(Opcode::V_CVT_F32_F64, 0, Lit) + 0x3FF00000u}));
    f.state.sgpr[4] = 0;
    f.state.sgpr[5] = 0x40000000u; // 2.0
    // SetDst64 writes a register pair with the low word in the lower register, so the three
    // results take v0:v1, v2:v3 and v4:v5. For F64 the literal is the high word over a zero low
    // word, 0x3FF0000000000000.
    f.translator.SetDst64({.field = Gcn::OperandField::VectorRegister, .code = 0},
                          f.translator.GetSrc64<IR::F64>(inst.src[0]));
    // This operand is built by hand to get neg on a 64-bit source: s4:s5 hold 2.0, and flipping
    // bit 63 turns the high word 0x40000000 into 0xC0000000.
    f.translator.SetDst64(
        {.field = Gcn::OperandField::VectorRegister, .code = 2},
        f.translator.GetSrc64<IR::F64>({.field = Gcn::OperandField::ScalarRegister, .neg = true, .code = 4}));
    // The same literal read as an integer lands in the low word, the reverse of the F64 read
    // above.
    f.translator.SetDst64({.field = Gcn::OperandField::VectorRegister, .code = 4},
                          f.translator.GetSrc64<IR::U64>(inst.src[0]));
    f.Run();
    EXPECT_EQ(f.state.vgpr[0][0], 0u);
    EXPECT_EQ(f.state.vgpr[1][0], 0x3FF00000u);
    EXPECT_EQ(f.state.vgpr[3][0], 0xC0000000u); // -2.0
    EXPECT_EQ(f.state.vgpr[4][0], 0x3FF00000u); // the U64 literal is zero-extended
    EXPECT_EQ(f.state.vgpr[5][0], 0u);

    const Gcn::InstOperand inv_two_pi{.field = Gcn::OperandField::ConstFloatInvTwoPi, .code = 248};
    ExpectFails("operand.cpp", "UnexpectedOperand", "Unreachable code!\nUnexpected operand: 248",
                [&] { (void)f.translator.GetSrc64<IR::U64>(inv_two_pi); });
}

TEST(OperandAccess, SixteenBitSourcesWithOpSel) {
    // v_mad_i16-like read: the signed view of each half of 0x8000FFFF.
    for (const bool op_sel : {true, false}) {
        OperandFixture f;
        const Gcn::GcnInst inst = TranslatorFixture::Decode(Assemble(
            {vop3(Opcode::V_MAD_I16, {.vdst = 0, .src0 = V(1), .src1 = V(1), .src2 = V(1), .op_sel = op_sel ? 1u : 0u})}));
        ASSERT_EQ(inst.src[0].op_sel, op_sel);
        // Both halves are negative as 16-bit values, so each pass also proves sign extension:
        // 0x8000 gives 0xFFFF8000 and 0xFFFF gives 0xFFFFFFFF.
        f.state.vgpr[1].fill(0x8000FFFFu);
        f.translator.SetDst({.field = Gcn::OperandField::VectorRegister, .code = 2},
                            f.translator.GetSrc16<IR::U32, true>(inst.src[0]));
        f.Run();
        EXPECT_EQ(f.state.vgpr[2][0], op_sel ? 0xFFFF8000u : 0xFFFFFFFFu);
    }
}

TEST(OperandAccess, OutputModifiers) {
    // v_mul_f32 (VOP3) v0, ... with omod 0.5 and clamp: 3.0 * 0.5 saturates to 1.0.
    OperandFixture f;
    const Gcn::GcnInst inst = TranslatorFixture::Decode(
        Assemble({vop3(Opcode::V_MUL_F32, {.vdst = 0, .src0 = V(1), .src1 = V(1), .clamp = true, .omod = 0.5f})}));
    ASSERT_EQ(inst.dst[0].multiplier, 0.5f);
    f.state.vgpr[1].fill(F(3.0f));
    f.state.vgpr[2].fill(F(1.5f));
    // The multiplier applies before the clamp: 3.0 * 0.5 = 1.5, then 1.0. In the other order the
    // result would be 0.5.
    f.translator.SetDst(inst.dst[0], f.translator.GetSrc<IR::F32>(inst.src[0]));
    Gcn::InstOperand no_clamp = inst.dst[0];
    no_clamp.clamp = false;
    no_clamp.code = 3;
    f.translator.SetDst(no_clamp, f.translator.GetSrc<IR::F32>({.field = Gcn::OperandField::VectorRegister, .code = 2}));
    // A U32 result ignores both.
    no_clamp.code = 4;
    f.translator.SetDst(no_clamp, f.translator.GetSrc<IR::U32>({.field = Gcn::OperandField::VectorRegister, .code = 1}));
    f.Run();
    EXPECT_EQ(f.state.vgpr[0][0], F(1.0f));
    EXPECT_EQ(f.state.vgpr[3][0], F(0.75f));
    EXPECT_EQ(f.state.vgpr[4][0], F(3.0f));
}

TEST(OperandAccess, SixteenBitAndPackedDestinations) {
    OperandFixture f;
    f.state.vgpr[0].fill(0xAAAA5555u);
    // Clamped to 0xFFFF into the high half; the low half stays.
    f.translator.SetDst16<false>({.field = Gcn::OperandField::VectorRegister, .clamp = true, .op_sel = true, .code = 0},
                                 f.translator.emitter.Imm32(0x12345u));
    f.translator.SetDst16<false>({.field = Gcn::OperandField::VectorRegister, .code = 1}, f.translator.emitter.Imm32(1.0f));
    // op_sel and op_sel_hi choose the half for the first and second component. The constant is the
    // half 0x3C00 with zero above it, so low then high gives (1.0, 0).
    const auto pk = f.translator.GetSrcPk<IR::F32>(
        {.field = Gcn::OperandField::ConstFloatPos_1_0, .op_sel = false, .op_sel_hi = true, .code = 242});
    f.translator.SetDstPk<IR::F32>({.field = Gcn::OperandField::VectorRegister, .code = 2}, pk);
    f.Run();
    // Plain truncation of 0x12345 would have left 0x2345 in the high half.
    EXPECT_EQ(f.state.vgpr[0][0], 0xFFFF5555u);
    EXPECT_EQ(f.state.vgpr[1][0], 0x00003C00u); // half 1.0 in the low half
    EXPECT_EQ(f.state.vgpr[2][0], 0x00003C00u); // (1.0, 0)
}

TEST(OperandAccess, SixtyFourBitScalarWritesHighWordFirst) {
    OperandFixture f;
    f.translator.SetDst64({.field = Gcn::OperandField::ScalarRegister, .code = 4},
                          f.translator.emitter.Imm64(u64{0x1111222233334444}));
    std::vector<u32> order;
    // The order is read from the emitted IR, since the final register values are the same
    // whichever word is written first.
    for (const IR::Inst* inst : f.Insts()) {
        if (inst->GetOpcode() == IR::Opcode::SetScalarRegister) {
            order.push_back(static_cast<u32>(inst->Arg(0).GetScalarReg()));
        }
    }
    EXPECT_EQ(order, (std::vector<u32>{5, 4}));
    f.Run();
    EXPECT_EQ(f.state.sgpr[4], 0x33334444u);
    EXPECT_EQ(f.state.sgpr[5], 0x11112222u);
}

TEST(OperandAccess, RefusedOperandsFailTheCompile) {
    OperandFixture f;
    // The readers are templates: their logged names depend on the compiler.
    const auto what = [](auto&& body) { return FailInCompile(body).what; };
    EXPECT_EQ(what([&] { (void)f.translator.GetSrc<IR::F32>({.field = Gcn::OperandField::SccBit, .code = 253}); }),
              "Unreachable code!\nSCC as a float operand");
    EXPECT_EQ(
        what([&] { (void)f.translator.GetSrc64<IR::F64>({.field = Gcn::OperandField::ExecLow, .code = 126}); }),
        "Unreachable code!\nEXEC as a 64-bit float operand");
    EXPECT_EQ(what([&] { (void)f.translator.GetSrc<IR::U32>({.field = Gcn::OperandField::SdwaMarker, .code = 249}); }),
              "Unreachable code!\nunhandled SDWA");
    // SetDst's logged name is fixed, so file and function are checked too. EXEC is not among the
    // fields it accepts as a destination.
    ExpectFails("operand.cpp", "SetDst", "Unreachable code!\nUnknown field 126", [&] {
        f.translator.SetDst({.field = Gcn::OperandField::ExecLow, .code = 126}, f.translator.emitter.Imm32(0u));
    });
}

TEST(OperandAccess, ScratchVgprsFollowTheAllocatedOnes) {
    // The plain fixture is used because OperandFixture builds its translator on construction,
    // before the register count could be set.
    TranslatorFixture f;
    f.runtime_info.num_allocated_vgprs = 24;
    Translator translator{f.info, f.runtime_info, f.profile};
    // Scratch registers are handed out by order of first request, not by id: 7 gets v24, 9 gets
    // v25, and asking for 7 again returns v24.
    EXPECT_EQ(static_cast<u32>(translator.GetScratchVgpr(7)), 24u);
    EXPECT_EQ(static_cast<u32>(translator.GetScratchVgpr(9)), 25u);
    EXPECT_EQ(static_cast<u32>(translator.GetScratchVgpr(7)), 24u);

    f.runtime_info.num_allocated_vgprs = 255;
    // A new translator starts with no scratch registers assigned. v255 is the last of the 256
    // VGPRs, so one request fits and a second id fails.
    Translator full{f.info, f.runtime_info, f.profile};
    EXPECT_EQ(static_cast<u32>(full.GetScratchVgpr(0)), 255u);
    ExpectFails("operand.cpp", "GetScratchVgpr", "Assertion Failed!\nOut of VGPRs",
                [&] { (void)full.GetScratchVgpr(1); });
}

} // namespace
