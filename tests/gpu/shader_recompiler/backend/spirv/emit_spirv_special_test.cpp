// The special instructions (prologue and epilogue steps, discards, debug
// printing, the clock) and the auxiliary shaders, validated and drawn on the
// device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "compile_failure.h"
#include "emit_context_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/pools.h"
#include "spirv_test_support.h"

namespace {

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using SpirvTest::FinishModule;


// Sets all four component bits of one attribute's mask, in the store table or the load table.
// Fragment calls it before Build, so the masks are complete when the module is emitted.
void Mark(Info& info, IR::Attribute attribute, bool store) {
    (store ? info.stores : info.loads)[static_cast<std::size_t>(attribute)] = 0xF;
}

using Module = SpirvTest::HandBuiltStage;

// Two nested selects pick the value without branches or an array variable: index 0 gives
// values[0], 1 gives values[1], and any other index falls through to values[2]. Callers draw
// exactly three vertices, so the fall-through stands for index 2.
Id Select3(EmitContext& ctx, Id index, const std::array<f32, 3>& values) {
    const auto is = [&](u32 k) { return ctx.OpIEqual(ctx.U1[1], index, ctx.ConstU32(k)); };
    return ctx.OpSelect(ctx.F32[1], is(0), ctx.ConstF32(values[0]),
                        ctx.OpSelect(ctx.F32[1], is(1), ctx.ConstF32(values[1]), ctx.ConstF32(values[2])));
}

// A vertex stage placing its three vertices at (x[k], y[k], z, 1).
std::vector<u32> Triangle(const std::array<f32, 3>& x, const std::array<f32, 3>& y, f32 z,
                          const std::function<void(Module&)>& setup = {}) {
    Module vs(HwStage::Vertex, SwStage::Vertex);
    // The setup hook runs before Build, so changes to the runtime info or the profile are in place
    // when emission starts.
    if (setup) {
        setup(vs);
    }
    return vs.Build(spv::ExecutionModel::Vertex, [&](EmitContext& ctx) {
        const Id index = ctx.OpLoad(ctx.U32[1], ctx.vertex_index);
        ctx.OpStore(ctx.output_position, ctx.OpCompositeConstruct(ctx.F32[4], Select3(ctx, index, x),
                                                                  Select3(ctx, index, y), ctx.ConstF32(z),
                                                                  ctx.ConstF32(1.0f)));
        // The epilogue comes after the position store because its steps, such as the depth remap
        // and the motion capture, work on the position already written.
        EmitEpilogue(ctx);
    });
}

// A fragment stage writing (r, 0, 0, 1) to target 0; `r` by default the
// fragment's depth.
std::vector<u32> Fragment(const std::function<Id(EmitContext&)>& red = {},
                          const std::function<void(EmitContext&)>& after = {}) {
    Module fs(HwStage::Fragment, SwStage::Fragment);
    // The body below loads frag_coord and stores a colour, so both attributes are marked first,
    // the coordinate as a load and the target as a store.
    Mark(fs.info, IR::Attribute::FragCoord, false);
    Mark(fs.info, IR::Attribute::RenderTarget0, true);
    return fs.Build(spv::ExecutionModel::Fragment, [&](EmitContext& ctx) {
        // Component 2 of the fragment coordinate is the depth. A caller's `red` is emitted at this
        // point, ahead of the colour store, so instructions it adds, such as a discard, take
        // effect before the colour is written.
        const Id r = red ? red(ctx)
                         : ctx.OpCompositeExtract(ctx.F32[1], ctx.OpLoad(ctx.F32[4], ctx.frag_coord), 2);
        // The colour output is the entry just past the NumParams parameter slots, hence the index.
        // It takes a four-component vector whose alpha is fixed at 1.
        ctx.OpStore(ctx.output_params[NumParams].id,
                    ctx.OpCompositeConstruct(ctx.F32[4], r, ctx.f32_zero_value, ctx.f32_zero_value,
                                             ctx.ConstF32(1.0f)));
        if (after) {
            after(ctx);
        }
    });
}

// Pixels come back as raw 32-bit words, one per channel, so the first word is reinterpreted as a
// float and not converted.
f32 Red(const std::array<u32, 4>& pixel) {
    return std::bit_cast<f32>(pixel[0]);
}

TEST(SpirvSpecialTest, HalfViewportExtents) {
    // The halving is an integer one, so 8191 gives 4095 and not 4095.5, and the result stops at
    // 8192. The row for 16386 tells the cap from plain halving, which would give 8193; 16385 would
    // give 8192 either way.
    const std::pair<u32, f32> cases[]{{16384, 8192.0f}, {16385, 8192.0f}, {32768, 8192.0f},
                                      {8192, 4096.0f},  {8191, 4095.0f},  {16386, 8192.0f}};
    for (const auto& [extent, half] : cases) {
        EXPECT_EQ(ClipSpaceHalfExtent(extent), half) << extent;
    }
}

// Depth is remapped first, (z + w) / 2; the clip-space conversion then maps
// screen positions through the push block's scale and offset and leaves z.
TEST(SpirvSpecialTest, DepthRemapThenScreenToClipSpace) {
    // Through the conversion the x values 2 and 34 become -1 and 7, as (2 * 34 - 4) / 8 - 1 = 7,
    // and the y values 1 and 33 become the same pair. The clip-space triangle (-1, -1), (7, -1),
    // (-1, 7) then covers the whole target, so every pixel can be checked.
    const std::vector<u32> vertex = Triangle({2.0f, 34.0f, 2.0f}, {1.0f, 1.0f, 33.0f}, 0.5f, [](Module& vs) {
        vs.runtime_info.vs_info.convert_depth_mode = true;
        vs.runtime_info.vs_info.convert_position_to_clip_space = true;
        vs.profile.max_viewport_width = 16;
        vs.profile.max_viewport_height = 17; // halves to 8
    });
    // The first four words of the push block are the offsets and scales as float bits; the rest
    // stay zero.
    std::vector<u32> push(32, 0);
    push[0] = std::bit_cast<u32>(-4.0f); // xoffset
    push[1] = std::bit_cast<u32>(-2.0f); // yoffset
    push[2] = std::bit_cast<u32>(2.0f);  // xscale
    push[3] = std::bit_cast<u32>(2.0f);  // yscale
    // x' = (2x - 4) / 8 - 1: -1 at x = 2; y' = (2y - 2) / 8 - 1: -1 at y = 1.
    const SpirvTest::FragmentRun run = SpirvTest::RunFragment(vertex, Fragment(), 8, 8, push);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.pixels.size(), 64u);
    for (const auto& pixel : run.pixels) {
        // With z = 0.5 and w = 1 the remap gives (0.5 + 1) / 2 = 0.75. The unremapped depth would
        // read back as 0.5.
        EXPECT_FLOAT_EQ(Red(pixel), 0.75f);
    }
}

TEST(SpirvSpecialTest, ConditionalDiscardDemotesAndEmissionGoesOnInTheMergeBlock) {
    // One oversized triangle covers the whole clip square, since its long edge runs from (3, -1)
    // to (-1, 3) through the corner (1, 1). A missing pixel therefore comes from the discard and
    // not from coverage.
    const std::vector<u32> vertex = Triangle({-1.0f, 3.0f, -1.0f}, {-1.0f, -1.0f, 3.0f}, 0.0f);
    const std::vector<u32> fragment = Fragment(
        [](EmitContext& ctx) {
            const Id x = ctx.OpCompositeExtract(ctx.F32[1], ctx.OpLoad(ctx.F32[4], ctx.frag_coord), 0);
            // Fragment coordinates lie at pixel centres: 0.5, 1.5, 2.5 and 3.5 across the four
            // columns. Comparing with 2 discards the first two and keeps the last two.
            EmitDiscardCond(ctx, ctx.OpFOrdLessThan(ctx.U1[1], x, ctx.ConstF32(2.0f)));
            // This value and the colour store that follows are emitted after the conditional
            // discard, so they must land in its merge block. The kept pixels reading 1 show that
            // emission went on there.
            return ctx.ConstF32(1.0f);
        });
    const SpirvTest::FragmentRun run = SpirvTest::RunFragment(vertex, fragment, 4, 1);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.pixels.size(), 4u);
    // A demoted fragment writes no colour, so these pixels still hold the target's initial 0.
    EXPECT_EQ(Red(run.pixels[0]), 0.0f);
    EXPECT_EQ(Red(run.pixels[1]), 0.0f);
    EXPECT_EQ(Red(run.pixels[2]), 1.0f);
    EXPECT_EQ(Red(run.pixels[3]), 1.0f);
}

TEST(SpirvSpecialTest, ClockWithoutSupportIsOneAndDebugPrintPassesItsCount) {
    Module cs(HwStage::Compute, SwStage::Compute);
    // A single written U32 buffer at index 0 receives the clock values, so they can be read back
    // after the run.
    BufferResource buffer{};
    buffer.used_types = IR::Type::U32;
    buffer.is_written = true;
    buffer.inline_sharp = {0x1000, 0, 64, 0};
    cs.info.buffers.push_back(buffer);
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    // The debug print takes its argument count from an instruction's flags. A Void instruction
    // from the pools is enough to carry that number; the instruction itself is not part of the
    // emitted body.
    IR::Inst* print = &*block->AppendNewInst(IR::Opcode::Void, {});
    print->SetFlags(2u);
    cs.Build(spv::ExecutionModel::GLCompute, [&](EmitContext& ctx) {
        EmitPrologue(ctx);
        const BufferDefinition::View& out = ctx.buffers[0][BufferAlias::U32];
        for (u32 k = 0; k < 2; ++k) {
            // The clock value is narrowed to 32 bits before it is stored, because the buffer view
            // holds U32 elements. Dwords 0 and 1 get one read each.
            ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, ctx.ConstU32(k)),
                        ctx.OpUConvert(ctx.U32[1], EmitMemtime(ctx)));
        }
        // Four arguments are passed but the flags say 2, so only 7 and 8 may reach the printf
        // instruction.
        EmitDebugPrint(ctx, print, ctx.String("%u %u"), ctx.ConstU32(7), ctx.ConstU32(8), ctx.ConstU32(9),
                       ctx.ConstU32(10));
    });
    // The buffer starts as 0xDEAD, so the ones found afterwards must have been written by the
    // shader.
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(cs.words, 1, {{0xDEAD, 0xDEAD}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{1, 1}));
    // The newline straight after the second operand is part of the check: it shows that the
    // instruction ends there and that 9 and 10 were dropped.
    EXPECT_NE(cs.text.find("%u32_id_7 %u32_id_8\n"), std::string::npos) << cs.text;
    EXPECT_EQ(cs.text.find("OpReadClockKHR"), std::string::npos);
}

TEST(SpirvSpecialTest, MotionCaptureStaysInsideThePositionBuffer) {
    // These settings are global state that is read while a vertex stage is being emitted. They
    // must be set before Build, and they are cleared once the text is copied out, so that stages
    // built later in the same process do not pick them up.
    MotionVectors::params_address = 0x10000;
    MotionVectors::positions_address = 0x20000;
    MotionVectors::positions_capacity = 96;
    std::string text;
    {
        Module vs(HwStage::Vertex, SwStage::Vertex);
        vs.runtime_info.vs_info.object_motion = true;
        vs.Build(spv::ExecutionModel::Vertex, [](EmitContext& ctx) {
            // The epilogue needs a written position to capture; a constant one is enough, as this
            // module is inspected as text and not drawn.
            ctx.OpStore(ctx.output_position, ctx.ConstantComposite(ctx.F32[4], ctx.f32_zero_value, ctx.f32_zero_value,
                                                                   ctx.f32_zero_value, ctx.ConstF32(1.0f)));
            EmitEpilogue(ctx);
        });
        text = vs.text;
    }
    MotionVectors::params_address = 0;
    MotionVectors::positions_address = 0;
    MotionVectors::positions_capacity = 0;
    // Four exchanges match the four words that one position takes in the buffer, as the device
    // test below lays it out.
    EXPECT_EQ(SpirvTest::Count(text, "OpAtomicExchange"), 4u);
    // Both the write and the read are bounded by the capacity.
    EXPECT_NE(text.find("%u32_id_96 = OpConstant %u32_id 96"), std::string::npos) << text;
    // The constant's own definition contributes one match, so a count of three means at least two
    // uses, one for each bounds check.
    EXPECT_GE(SpirvTest::Count(text, "%u32_id_96"), 3u) << text;
    EXPECT_NE(text.find("OpDecorate %motion_cur Location 28"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %motion_prev Location 29"), std::string::npos);

    // The fragment stage is built after the globals were cleared, so its motion code depends on
    // the runtime info flag alone. Its inputs must sit at locations 28 and 29, the same as the
    // vertex outputs checked above, or the two stages would not link.
    Module fs(HwStage::Fragment, SwStage::Fragment);
    fs.runtime_info.fs_info.object_motion = 1;
    fs.Build(spv::ExecutionModel::Fragment, [](EmitContext& ctx) { EmitEpilogue(ctx); });
    EXPECT_NE(fs.text.find("OpDecorate %motion_vector Location 7"), std::string::npos) << fs.text;
    EXPECT_NE(fs.text.find("OpDecorate %motion_cur_in Location 28"), std::string::npos) << fs.text;
    EXPECT_NE(fs.text.find("OpDecorate %motion_prev_in Location 29"), std::string::npos) << fs.text;
    EXPECT_EQ(SpirvTest::Count(fs.text, "OpFOrdGreaterThan"), 2u) << fs.text;
}

// On the device: a record with flags 1 whose base leaves room for two of the
// triangle's three slots writes those two positions and skips the third,
// which would reach the capacity; slots outside the record stay untouched.
TEST(SpirvSpecialTest, MotionCaptureWritesInsideTheCapacityOnTheDevice) {
    // Marker addresses the run replaces with the buffers' device addresses.
    constexpr u64 params_marker = 0x7E57'0001'0000'0000;
    constexpr u64 positions_marker = 0x7E57'0002'0000'0000;
    constexpr u32 capacity = 4;
    constexpr u32 sentinel = 0xDEADBEEF;
    // The globals hold the markers only while Triangle emits the vertex stage. They can be cleared
    // right after it, because the returned words already contain the addresses and the capacity.
    MotionVectors::params_address = params_marker;
    MotionVectors::positions_address = positions_marker;
    MotionVectors::positions_capacity = capacity;
    const std::vector<u32> vertex = Triangle({-1.0f, 3.0f, -1.0f}, {-1.0f, -1.0f, 3.0f}, 0.0f,
                                             [](Module& vs) { vs.runtime_info.vs_info.object_motion = true; });
    MotionVectors::params_address = 0;
    MotionVectors::positions_address = 0;
    MotionVectors::positions_capacity = 0;

    // Record 1 (32 bytes each): base_cur 2, base_prev 0, 3 vertices, flags 1
    // (write only); first vertex 0, first instance 0, one instance.
    std::vector<u32> params(16, 0);
    const std::array<u32, 8> record{2, 0, 3, 1, 0, 0, 1, 0};
    // Each record is eight words, so offset 8 is the start of record 1. Record 0 stays zero, and
    // push word 30 selects record 1.
    std::copy(record.begin(), record.end(), params.begin() + 8);
    std::vector<u32> push(32, 0);
    push[30] = 1; // motion_param
    // Two slots past the capacity show that nothing is written there.
    const std::vector<u32> positions((capacity + 2) * 4, sentinel);
    const SpirvTest::FragmentRun run = SpirvTest::RunAddressed(
        vertex, Fragment([](EmitContext& ctx) { return ctx.ConstF32(1.0f); }), 4, 4, push,
        {{params_marker, params}, {positions_marker, positions}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 2u);
    // The parameter buffer must come back as it was given: the capture reads the record and writes
    // nothing to it.
    EXPECT_EQ(run.buffers[0], params);
    // Builds the four raw words of a captured position. The z and w are fixed at 0 and 1, as
    // Triangle is called with depth 0.
    const auto bits = [](f32 x, f32 y) {
        return std::array<u32, 4>{std::bit_cast<u32>(x), std::bit_cast<u32>(y), 0u, std::bit_cast<u32>(1.0f)};
    };
    std::vector<std::array<u32, 4>> slots(capacity + 2, {sentinel, sentinel, sentinel, sentinel});
    // The slot is base_cur plus the vertex index: 2 + 0 and 2 + 1 lie below the capacity of 4,
    // while 2 + 2 = 4 does not. Slots 0 and 1, before the base, keep the sentinel as well.
    slots[2] = bits(-1.0f, -1.0f); // vertex 0
    slots[3] = bits(3.0f, -1.0f);  // vertex 1; vertex 2 would land on slot 4
    std::vector<u32> expected;
    for (const auto& slot : slots) {
        expected.insert(expected.end(), slot.begin(), slot.end());
    }
    EXPECT_EQ(run.buffers[1], expected);
    // The draw itself is unchanged by the capture.
    ASSERT_EQ(run.pixels.size(), 16u);
    for (const auto& pixel : run.pixels) {
        EXPECT_EQ(Red(pixel), 1.0f);
    }
}

// A rectangle list drawn through the generated stages fills the whole
// rectangle whatever corner its vertices start at and in either winding.
TEST(SpirvAuxShaderTest, RectListFillsTheRectangleInEveryVertexOrder) {
    // With no fragment inputs declared, the generated stages have only positions to hand on.
    const HwFragmentRuntimeInfo fs_info{};
    const std::vector<u32> control = EmitAuxilaryTessShader(AuxShaderType::RectListTCS, fs_info);
    const std::vector<u32> evaluation = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs_info);
    EXPECT_EQ(SpirvTest::Validate(control), "") << SpirvTest::Disassemble(control);
    EXPECT_EQ(SpirvTest::Validate(evaluation), "") << SpirvTest::Disassemble(evaluation);
    const std::vector<u32> fragment = Fragment([](EmitContext& ctx) { return ctx.ConstF32(1.0f); });
    // The right angle at (-1, -1), the other corners at (1, -1) and (-1, 1).
    const std::array<std::array<f32, 2>, 3> corners{{{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}}};
    // The first three orders are rotations, which put the right angle first, last and in the
    // middle. The fourth swaps two vertices and so reverses the winding.
    const std::array<std::array<u32, 3>, 4> orders{{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}}};
    for (const auto& order : orders) {
        std::array<f32, 3> x{};
        std::array<f32, 3> y{};
        for (u32 k = 0; k < 3; ++k) {
            x[k] = corners[order[k]][0];
            y[k] = corners[order[k]][1];
        }
        const SpirvTest::FragmentRun run =
            SpirvTest::RunTessellated(Triangle(x, y, 0.0f), control, evaluation, fragment, 8, 8, 3, 3);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        ASSERT_EQ(run.pixels.size(), 64u);
        u32 covered = 0;
        for (const auto& pixel : run.pixels) {
            covered += Red(pixel) == 1.0f ? 1 : 0;
        }
        // The three vertices alone would span just half of the 8 by 8 target. All 64 pixels are
        // reached only if the derived corner is right and neither winding is culled.
        EXPECT_EQ(covered, 64u) << order[0] << order[1] << order[2];
    }
}

TEST(SpirvAuxShaderTest, PassedThroughAttributesAndQuadLists) {
    HwFragmentRuntimeInfo fs_info{};
    fs_info.num_inputs = 3;
    fs_info.inputs[0] = {4, 0, 0, 0};
    fs_info.inputs[1] = {5, 1, 0, 0}; // a default value: not passed
    fs_info.inputs[2] = {6, 1, 1, 0}; // flat and default: passed
    // The same inputs go to the control and the evaluation kinds, since what one stage writes the
    // next must read at the same location.
    for (const AuxShaderType type :
         {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS, AuxShaderType::PassthroughTES}) {
        const std::vector<u32> words = EmitAuxilaryTessShader(type, fs_info);
        const std::string text = SpirvTest::Disassemble(words);
        EXPECT_EQ(SpirvTest::Validate(words), "") << text;
        // A passed attribute is declared twice, once as an input and once as an output at the same
        // location. The newline in the search text keeps location 4 from matching a longer number
        // such as 40.
        EXPECT_EQ(SpirvTest::Count(text, "Location 4\n"), 2u) << text;
        EXPECT_EQ(SpirvTest::Count(text, "Location 5\n"), 0u) << text;
        EXPECT_EQ(SpirvTest::Count(text, "Location 6\n"), 2u) << text;
    }
}

TEST(SpirvAuxShaderTest, DiscardShaderReadsTheClipDistanceVectors) {
    // Each map describes the four components of one output vector. Maps 0 and 2 hold clip
    // distances, while map 1 holds just a point size and needs no input in the discard shader.
    std::array<OutputMap, 3> outputs{};
    outputs[0] = {Output::ClipDist0, Output::ClipDist1, Output::None, Output::None};
    outputs[1] = {Output::PointSize, Output::None, Output::None, Output::None};
    outputs[2] = {Output::None, Output::ClipDist5, Output::None, Output::None};
    const std::vector<u32> words = EmitDiscardFragmentShader(outputs);
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_EQ(SpirvTest::Validate(words), "") << text;
    EXPECT_NE(text.find("OpDecorate %ccdist0_in Location 0"), std::string::npos) << text;
    // The second clip vector takes the location of its map, 2, although it is the second one read.
    EXPECT_NE(text.find("OpDecorate %ccdist1_in Location 2"), std::string::npos) << text;
    // The plane number is 4 * 2 + 1 = 9, from map 2 and component 1. It does not follow the 5 in
    // ClipDist5.
    EXPECT_NE(text.find("%plane9 = OpCompositeExtract %float %ccdist1 1"), std::string::npos) << text;
    // One demotion for each clip distance in the maps: components 0 and 1 of map 0 and component 1
    // of map 2. The point size and the empty components add none.
    EXPECT_EQ(SpirvTest::Count(text, "OpDemoteToHelperInvocation"), 3u);

    // Without clip distances the shader must still be a valid module, with nothing to discard.
    const std::vector<u32> none = EmitDiscardFragmentShader({});
    EXPECT_EQ(SpirvTest::Validate(none), "");
    EXPECT_EQ(SpirvTest::Count(SpirvTest::Disassemble(none), "OpDemoteToHelperInvocation"), 0u);

    // Putting a clip distance into map 1 makes a third vector, one more than the shader accepts.
    // This changes the shared array, so it comes after the checks that rely on two vectors.
    outputs[1][3] = Output::ClipDist7;
    const CompileFailure failure = FailInCompile([&] { (void)EmitDiscardFragmentShader(outputs); });
    ExpectCompileFailure(failure, "emit_spirv_discard_shader.cpp", "EmitDiscardShader",
                         "Assertion Failed!\nmore than 2 clip planes locations");
}

} // namespace
