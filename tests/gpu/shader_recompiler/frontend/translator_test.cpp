/*
 * Checks what a translator emits for stage prologues, block ends and bad input. Most tests fill in
 * a TranslatorFixture, build a Translator from its info, runtime info and profile, let it emit
 * into the fixture's block and then inspect that block. Prologues are compared as the text
 * RegisterWrites makes of them, so the order of the writes counts as well as their values. Compile
 * failures are matched by source file, function and message through ExpectFails, while an unknown
 * opcode is expected to set a flag and leave a log line instead.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ir/compile_failure.h"
#include "gcn_words.h"
#include "translator_fixture.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using Gcn::Translator;
using IR::Attribute;

// One prologue to check. The software and hardware stages are separate because a vertex shader may
// run as the Local stage. The setup is a plain function pointer, so its lambdas can't capture. The
// name becomes the test's suffix, so it must be unique and made of letters, digits or underscores.
struct PrologueCase {
    const char* name;
    SwStage sw_stage;
    HwStage hw_stage;
    void (*setup)(RuntimeInfo&, Profile&);
    std::vector<std::string> writes;
};

class Prologue : public testing::TestWithParam<PrologueCase> {};

TEST_P(Prologue, LoadsTheStageInputs) {
    const PrologueCase& c = GetParam();
    TranslatorFixture f;
    f.info.l_stage = c.sw_stage;
    f.info.stage = c.hw_stage;
    f.runtime_info.stage = c.hw_stage;
    // The setup has to come before the translator is built: the constructor already derives the
    // fragment input attributes from the runtime info.
    c.setup(f.runtime_info, f.profile);
    Translator translator{f.info, f.runtime_info, f.profile};
    translator.EmitPrologue(f.block);
    // Stops the test before front() could be called on an empty block. Two is the least that holds
    // the Prologue instruction and one register write.
    ASSERT_GE(f.block->size(), 2u);
    EXPECT_EQ(f.block->front().GetOpcode(), IR::Opcode::Prologue);
    EXPECT_EQ(RegisterWrites(*f.block), c.writes);
}

// Fragment address and enable bits: 1 (smooth, 2 VGPRs), 4 (no-perspective
// sample, 2 VGPRs), 8 and 9 (FragCoord x and y, y not enabled), 12 (front face).
void FragmentInputs(RuntimeInfo& ri, Profile&) {
    // An address bit reserves VGPRs and an enable bit fills them. Bits 1 and 4 take v0 to v3, x
    // takes v4, y takes v5 and the front face v6. Because y is addressed but not enabled, v5 is
    // written as zero, and v6 keeps its place.
    ri.fs_info.input_addr = {0x12, 0x13};
    ri.fs_info.input_enable = {0x12, 0x11};
}

INSTANTIATE_TEST_SUITE_P(
    Stages, Prologue,
    testing::Values(
        PrologueCase{"FragmentWithoutBarycentrics", SwStage::Fragment, HwStage::Fragment, FragmentInputs,
                     {"v4=BitCastU32F32(FragCoord.0)", "v5=BitCastU32F32(0f)",
                      "v6=BitCastU32F32(SelectF32(GetAttributeU1(IsFrontFace, 0), 1f, -1f))"}},
        PrologueCase{"FragmentWithBarycentrics", SwStage::Fragment, HwStage::Fragment,
                     [](RuntimeInfo& ri, Profile& p) {
                         FragmentInputs(ri, p);
                         // Turns the front face value in v6 from the floats 1 and -1 into the
                         // integers 1 and 0.
                         ri.fs_info.int_front_face = 1;
                         ri.num_user_data = 1;
                         // With barycentrics supported, v0 to v3 are written too. In the case
                         // above they get no write, yet the later inputs still start at v4.
                         p.supports_fragment_shader_barycentric = true;
                     },
                     {"s0=GetUserData(SGPR0)", "v0=BitCastU32F32(BaryCoordSmooth.0)",
                      "v1=BitCastU32F32(BaryCoordSmooth.1)", "v2=BitCastU32F32(BaryCoordNoPerspSample.0)",
                      "v3=BitCastU32F32(BaryCoordNoPerspSample.1)", "v4=BitCastU32F32(FragCoord.0)",
                      "v5=BitCastU32F32(0f)",
                      "v6=SelectU32(GetAttributeU1(IsFrontFace, 0), 1, 0)"}},
        PrologueCase{"FragmentSampleCoverage", SwStage::Fragment, HwStage::Fragment,
                     [](RuntimeInfo& ri, Profile&) {
                         // 0x40 in the second byte is bit 14, the sample coverage input. As the
                         // only addressed input it lands in v0.
                         ri.fs_info.input_addr = {0x00, 0x40};
                         ri.fs_info.input_enable = {0x00, 0x40};
                         // For 32 samples the expected mask is still 65535, sixteen bits wide.
                         ri.fs_info.num_samples = 32;
                     },
                     {"v0=SelectU32(GetAttributeU1(IsHelperInvocation, 0), 0, BitwiseAnd32(65535, SampleMask.0))"}},
        PrologueCase{"VertexWithBaseVertex", SwStage::Vertex, HwStage::Vertex,
                     [](RuntimeInfo& ri, Profile&) {
                         // Places the base vertex in s3, the register three past the vertex
                         // stage's first offset of 0x4C. The prologue then writes s3 and takes the
                         // base vertex off the vertex id in v0.
                         ri.vertex_info.vertex_offset_sh = 0x4C + 3;
                         ri.vgpr_comp_cnt = 3;
                         // The step rate divides the instance id in v1, while v3 receives the
                         // undivided id.
                         ri.vertex_info.step_rate_0 = 2;
                     },
                     {"s3=BaseVertex.0", "v0=ISub32(VertexId.0, BaseVertex.0)", "v1=UDiv32(InstanceId.0, 2)",
                      "v2=0", "v3=InstanceId.0"}},
        PrologueCase{"LocalVertexTwoComponents", SwStage::Vertex, HwStage::Local,
                     [](RuntimeInfo& ri, Profile&) { ri.vgpr_comp_cnt = 2; },
                     {"v0=VertexId.0", "v1=0"}},
        PrologueCase{"GeometryTrianglesWithAdjacency", SwStage::Geometry, HwStage::Geometry,
                     [](RuntimeInfo& ri, Profile&) { ri.gs_info.in_primitive = 12; },
                     {"v6=5", "v5=4", "v4=3", "v3=2", "v1=1", "v0=0", "v2=PrimitiveId.0"}},
        PrologueCase{"ComputeWorkgroupY", SwStage::Compute, HwStage::Compute,
                     [](RuntimeInfo& ri, Profile&) {
                         // The four user data registers fill s0 to s3, so the next scalar input
                         // goes to s4. With only the middle flag set below, that is workgroup id
                         // y, and no register is kept for x.
                         ri.num_user_data = 4;
                         ri.cs_info.tgid_enable = {false, true, false};
                     },
                     {"s0=GetUserData(SGPR0)", "s1=GetUserData(SGPR1)", "s2=GetUserData(SGPR2)",
                      "s3=GetUserData(SGPR3)", "v0=LocalInvocationId.0", "v1=LocalInvocationId.1",
                      "v2=LocalInvocationId.2", "s4=WorkgroupId.1"}},
        PrologueCase{"HullWithOffChipLds", SwStage::TessellationControl, HwStage::Hull,
                     [](RuntimeInfo& ri, Profile&) { ri.hs_info.offchip_lds_enable = true; },
                     {"v0=PrimitiveId.0", "v1=PackedHullInvocationInfo.0", "s0=OffChipLdsBase.0",
                      "s1=TessFactorsBufferBase.0"}}),
    [](const testing::TestParamInfo<PrologueCase>& param_info) { return std::string{param_info.param.name}; });

// The table is indexed by VGPR and is ready once the translator is constructed, with no prologue
// emitted. Bits 1 and 4 fill two slots each; slot 4, which belongs to FragCoord x, keeps the
// default value.
TEST(Translator, FragmentInputAttributesFollowTheAddressBits) {
    TranslatorFixture f;
    f.runtime_info.stage = HwStage::Fragment;
    FragmentInputs(f.runtime_info, f.profile);
    const Translator translator{f.info, f.runtime_info, f.profile};
    const auto& attrs = translator.FragmentInputAttributes();
    EXPECT_EQ(attrs[0], Attribute::BaryCoordSmooth);
    EXPECT_EQ(attrs[1], Attribute::BaryCoordSmooth);
    EXPECT_EQ(attrs[2], Attribute::BaryCoordNoPerspSample);
    EXPECT_EQ(attrs[3], Attribute::BaryCoordNoPerspSample);
    EXPECT_EQ(attrs[4], Attribute{});
}

TEST(Translator, BaseRegistersOutsideTheUserDataFailTheCompile) {
    // A zero offset means no register and gives 0xFF. Otherwise the result is the distance from
    // the stage's first offset, so 0xCC + 15 gives 15 for Export.
    EXPECT_EQ(Gcn::UdRegFromShOffset(0, HwStage::Vertex), 0xFF);
    EXPECT_EQ(Gcn::UdRegFromShOffset(0xCC + 15, HwStage::Export), 15);
    // The two offsets lie just outside the sixteen vertex registers: 0x5C is one past the last and
    // 0x4B is one before the first.
    for (const u32 offset : {0x4Cu + 16, 0x4Bu}) {
        ExpectFails("translate.cpp", "UdRegFromShOffset", "Assertion Failed!\nOut of bounds indirect SGPR copy",
                    [&] { (void)Gcn::UdRegFromShOffset(offset, HwStage::Vertex); });
    }
}

TEST(Translator, FetchSubroutineWithTheWrongBaseVertexFailsTheCompile) {
    TranslatorFixture f;
    f.info.l_stage = SwStage::Vertex;
    f.info.stage = HwStage::Vertex;
    f.runtime_info.vertex_info.vertex_offset_sh = 0x4C + 3;
    Translator translator{f.info, f.runtime_info, f.profile};
    // Set before the prologue, which reads it to choose v0. Register 3 agrees with the offset 0x4C
    // + 3, so v0 is the plain vertex id with no base vertex taken off.
    translator.SetFetchData({.code_size = 0, .vertex_offset_sgpr = 3, .instance_offset_sgpr = 0xFF});
    translator.EmitPrologue(f.block);
    EXPECT_EQ(RegisterWrites(*f.block)[1], "v0=VertexId.0");

    TranslatorFixture g;
    g.info = f.info;
    g.runtime_info = f.runtime_info;
    Translator wrong{g.info, g.runtime_info, g.profile};
    // Register 4 disagrees with the s3 that the copied runtime info gives, and the prologue has to
    // refuse the mismatch.
    wrong.SetFetchData({.code_size = 0, .vertex_offset_sgpr = 4, .instance_offset_sgpr = 0xFF});
    ExpectFails("translate.cpp", "AdjustedIndex",
                "Assertion Failed!\nFetch shader in indirect draw uses wrong base vertex",
                [&] { wrong.EmitPrologue(g.block); });
}

TEST(Translator, UnknownOpcodeIsLoggedAndTranslationGoesOn) {
    TranslatorFixture f;
    Translator translator{f.info, f.runtime_info, f.profile};
    const std::vector<Gcn::GcnInst> insts{
        TranslatorFixture::Decode(Assemble({sop1(Opcode::S_SEXT_I32_I8, S(1), S(2))})),
        TranslatorFixture::Decode(Assemble({sopp(Opcode::S_SLEEP, 1)})),
    };
    // Capture covers the Translate call alone and is ended before the checks, so their own failure
    // output still reaches the console.
    testing::internal::CaptureStderr();
    translator.Translate(f.block, 0, IR::Condition::Scc1, insts);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.info.translation_failed);
    const std::string first = "Unknown opcode S_SEXT_I32_I8 (" + std::to_string(static_cast<u32>(Opcode::S_SEXT_I32_I8)) +
                              ", category = ScalarALU)";
    // Equal first and last positions mean the message doesn't appear twice. They are also equal
    // when it is absent, so the next check is needed to prove it was logged.
    EXPECT_EQ(log.find(first), log.rfind(first)) << log;
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown opcode S_SLEEP"), std::string::npos) << log;
    EXPECT_NE(log.find("GPU [Render.Recompiler] <Error>"), std::string::npos) << log;
    // The pc has passed both instructions and the end condition was placed.
    EXPECT_EQ(translator.pc, 8u);
    ASSERT_FALSE(f.block->empty());
    EXPECT_EQ(f.block->back().GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(f.block->Cond().InstRef(), &f.block->back());
}

// A block split off ahead of masked work may hold no instruction and still
// branch on its condition; an unconditional end gets none.
TEST(Translator, EmptyConditionalBlocksKeepTheirConditionAndUnconditionalEndsGetNone) {
    TranslatorFixture f;
    Translator translator{f.info, f.runtime_info, f.profile};
    // With no instructions at all, the Execnz condition still has to produce a ConditionRef over a
    // read of exec.
    translator.Translate(f.block, 0, IR::Condition::Execnz, {});
    ASSERT_TRUE(f.block->Cond());
    const IR::Inst* const cond = f.block->Cond().InstRef();
    ASSERT_EQ(cond->GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(cond->Arg(0).InstRef()->GetOpcode(), IR::Opcode::GetExec);
    TranslatorFixture g;
    Translator unconditional{g.info, g.runtime_info, g.profile};
    // A trace instruction emits no IR and is no failure, so any instruction left in the block
    // would have come from the unconditional end.
    const std::vector<Gcn::GcnInst> nop{TranslatorFixture::Decode(Assemble({sopp(Opcode::S_TTRACEDATA)}))};
    ASSERT_EQ(nop[0].category, Gcn::InstCategory::DebugProfile);
    unconditional.Translate(g.block, 0, IR::Condition::True, nop);
    EXPECT_TRUE(g.block->empty());
    EXPECT_FALSE(g.block->Cond());
    EXPECT_FALSE(g.info.translation_failed);
}

// S_SWAPPC_B64 is taken as the call to the fetch shader, which a fragment stage can't have, so
// Translate itself asserts.
TEST(Translator, FetchCallOutsideTheVertexStagesFailsTheCompile) {
    TranslatorFixture f;
    f.info.stage = HwStage::Fragment;
    Translator translator{f.info, f.runtime_info, f.profile};
    const std::vector<Gcn::GcnInst> call{TranslatorFixture::Decode(Assemble({sop1(Opcode::S_SWAPPC_B64, S(0), S(2))}))};
    ExpectFails("translate.cpp", "Translate", "Assertion Failed!",
                [&] { translator.Translate(f.block, 0, IR::Condition::True, call); });
}

} // namespace
