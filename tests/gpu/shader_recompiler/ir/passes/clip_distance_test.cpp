// User clip planes lowered into clip-distance writes of the vertex stage,
// and the fragment-stage discard on emulated clip distances.
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/clip_distance_pass.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using namespace PassTest;
using IR::Opcode;
using Shader::HwStage;
using Shader::SwStage;

// A program of a single block together with the runtime info the passes read. The block joins the
// program while still empty; tests append instructions to it afterwards and the passes edit it in
// place.
struct Shader1 {
    explicit Shader1(HwStage hw, SwStage sw) : runtime_info(hw) {
        b.info.stage = hw;
        b.info.l_stage = sw;
        block = b.NewBlock();
        b.Code(block);
        b.Return();
    }
    void WritePosition(u32 component, f32 value) {
        // Arguments are the attribute, the value and the component, in that order; the checks
        // below read them back by these positions.
        block->AppendNewInst(Opcode::SetAttribute,
                             {IR::Value{IR::Attribute::Position0}, IR::Value{value}, IR::Value{component}});
    }
    // Returns the matches in block order, so the first element is the earliest instruction in the
    // program.
    std::vector<IR::Inst*> Insts(Opcode op) {
        std::vector<IR::Inst*> found;
        for (IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
        return found;
    }

    ProgramBuilder b;
    IR::Block* block;
    Shader::RuntimeInfo runtime_info;
};

TEST(UserClipPlanes, EnabledPlanesBecomeTheirClipDistances) {
    Shader1 s(HwStage::Vertex, SwStage::Vertex);
    // Bits 0 and 2 are set, so planes 0 and 2 are enabled and plane 1 is not.
    s.runtime_info.vs_info.clip_plane_mask = 0b000101;
    for (u32 c = 0; c < 4; ++c) {
        s.WritePosition(c, 1.0f);
    }
    // The last writes count: x is written again.
    s.WritePosition(0, 5.0f);
    // Kept by pointer so the end of the test can check that this same instruction is still the
    // last one.
    IR::Inst* tail = &*s.block->AppendNewInst(Opcode::Epilogue, {});
    s.b.Seal();
    Shader::Optimization::LowerUserClipPlanes(s.b.program, s.runtime_info);

    ASSERT_EQ(s.b.info.buffers.size(), 1u);
    EXPECT_EQ(s.b.info.buffers[0].buffer_type, Shader::BufferType::ClipPlanes);
    EXPECT_EQ(s.b.info.buffers[0].used_types, IR::Type::F32);
    const std::vector<IR::Inst*> loads = s.Insts(Opcode::LoadBufferF32x4);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]->Arg(0).GetU32(), 0u);
    EXPECT_EQ(loads[0]->Arg(1).GetU32(), 0u);
    // Each plane takes four floats, so plane 2 starts at index 2 * 4 = 8. The offset follows the
    // plane's number, not how many planes are enabled before it.
    EXPECT_EQ(loads[1]->Arg(1).GetU32(), 8u);
    std::vector<u32> components;
    for (IR::Inst* write : s.Insts(Opcode::SetAttribute)) {
        if (write->Arg(0).GetAttribute() == IR::Attribute::ClipDistance) {
            components.push_back(write->Arg(2).GetU32());
        }
    }
    // A plane writes the clip distance with its own number; the results are not packed into 0 and
    // 1.
    EXPECT_EQ(components, (std::vector<u32>{0, 2}));
    // x * a first, with the last x; the new code sits before the epilogue.
    const IR::Inst* mul = s.Insts(Opcode::FPMul32).front();
    EXPECT_EQ(mul->Arg(1).GetF32(), 5.0f);
    // Each plane takes one multiply for x and three fused multiply-adds for the other terms, so
    // two planes give six.
    EXPECT_EQ(s.Insts(Opcode::FPFma32).size(), 6u);
    EXPECT_EQ(&*std::prev(s.block->end()), tail);
}

TEST(UserClipPlanes, IncompletePositionsOwnDistancesAndOtherStagesAreLeftAlone) {
    Shader1 partial(HwStage::Vertex, SwStage::Vertex);
    partial.runtime_info.vs_info.clip_plane_mask = 1;
    // Leaves out component 3, and without a full position no distance can be computed. The buffer
    // resource is added all the same; only the loads are missing.
    for (u32 c = 0; c < 3; ++c) {
        partial.WritePosition(c, 1.0f);
    }
    Shader::Optimization::LowerUserClipPlanes(partial.b.program, partial.runtime_info);
    EXPECT_EQ(partial.b.info.buffers.size(), 1u);
    EXPECT_TRUE(partial.Insts(Opcode::LoadBufferF32x4).empty());

    Shader1 own(HwStage::Vertex, SwStage::Vertex);
    own.runtime_info.vs_info.clip_plane_mask = 1;
    // A single clip distance anywhere in the output map is enough to stop the lowering. The
    // position written below is complete, so nothing else can be the cause.
    own.runtime_info.vs_info.outputs[1][2] = Shader::Output::ClipDist3;
    for (u32 c = 0; c < 4; ++c) {
        own.WritePosition(c, 1.0f);
    }
    testing::internal::CaptureStderr();
    Shader::Optimization::LowerUserClipPlanes(own.b.program, own.runtime_info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skipping user clip plane lowering: shader 0x0 exports its own clip distances"),
              std::string::npos)
        << log;
    EXPECT_TRUE(own.Insts(Opcode::LoadBufferF32x4).empty());

    Shader1 pixel(HwStage::Fragment, SwStage::Fragment);
    // Neither pass may touch this shader: the first does not act on the fragment stage, and clip
    // distance emulation was not turned on for the second. The block stays empty.
    Shader::Optimization::LowerUserClipPlanes(pixel.b.program, pixel.runtime_info);
    Shader::InjectClipDistanceAttributes(pixel.b.program, pixel.runtime_info);
    EXPECT_TRUE(pixel.b.info.buffers.empty());
    EXPECT_TRUE(pixel.block->begin() == pixel.block->end());
}

TEST(ClipDistanceEmulation, FragmentsDiscardOnTheInputAfterTheirOwn) {
    Shader1 s(HwStage::Fragment, SwStage::Fragment);
    s.runtime_info.fs_info.clip_distance_emulation = 1;
    // Inputs 0 to 3 are taken, so the emulated distances arrive in the next one, Param4, and the
    // count grows to 5.
    s.runtime_info.fs_info.num_inputs = 4;
    s.block->AppendNewInst(Opcode::Prologue, {});
    s.block->AppendNewInst(Opcode::Void, {});
    IR::Inst* body = &*s.block->AppendNewInst(Opcode::Epilogue, {});
    Shader::InjectClipDistanceAttributes(s.b.program, s.runtime_info);
    EXPECT_EQ(s.runtime_info.fs_info.num_inputs, 5u);
    const std::vector<IR::Inst*> reads = s.Insts(Opcode::GetAttribute);
    ASSERT_EQ(reads.size(), 4u);
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(reads[c]->Arg(0).GetAttribute(), IR::Attribute::Param4);
        EXPECT_EQ(reads[c]->Arg(1).GetU32(), c);
    }
    const std::vector<IR::Inst*> discards = s.Insts(Opcode::DiscardCond);
    // One discard for each of the four components read.
    ASSERT_EQ(discards.size(), 4u);
    // The condition is an ordered comparison, which is false for NaN, so a NaN distance does not
    // discard the fragment.
    EXPECT_EQ(discards[0]->Arg(0).InstRef()->GetOpcode(), Opcode::FPOrdLessThan32);
    // The epilogue must stay last, so that the reads and discards run before it.
    EXPECT_EQ(&*std::prev(s.block->end()), body);
}

} // namespace
