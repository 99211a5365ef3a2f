// Image instructions, atomics and barriers: the image lowerings checked on
// the validated module's text, the atomics and barriers run on the device.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "emit_context_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/pools.h"
#include "spirv_test_support.h"

namespace {
namespace emit_image_atomic {

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using SpirvTest::FinishModule;


// Image lowerings are checked by building a module, validating it and searching its disassembly,
// in some tests together with the captured log; buffer and shared-memory atomics and the compute
// barriers are also run and their memory compared. Each test fills a stage's resources and
// profile, then hands a body to Build or Run, both of which leave the module text in the stage.
// Resources must be set before that call, because the emit context is created from them inside it.
// Where an emitter reads flags or offsets from the IR, the test first appends real instructions to
// the stage's block. The two constants are number formats for the image descriptors below.
constexpr u32 FormatUnorm = 0;
constexpr u32 FormatUint = 4;

// Writes only the descriptor fields these tests need: the data and number formats in word 1, the
// last level and the type in word 3. A uint image gets word 1 = (10 << 20) | (4 << 26) =
// 0x10A00000. Flags such as is_array, is_written or is_atomic keep their defaults until a test
// sets them.
ImageResource Image(AmdGpu::ImageType type, u32 number_format = FormatUnorm, u32 last_level = 0) {
    ImageResource image{};
    image.inline_sharp[1] = (10u << 20) | (number_format << 26); // Format8_8_8_8
    image.inline_sharp[3] = (last_level << 16) | (static_cast<u32>(type) << 28);
    image.sharp_dw = {0, 0, 0, 0, 0, 0, 0, 0};
    return image;
}

BufferResource GuestBuffer(IR::Type used) {
    BufferResource buffer{};
    buffer.used_types = used;
    // Marked as written in all cases, since the tests store results or run atomics through these
    // buffers.
    buffer.is_written = true;
    buffer.inline_sharp = {0x1000, 0, 64, 0};
    buffer.sharp_dw = {0, 0, 0, 0};
    return buffer;
}

// A stage whose body is built by hand, with IR instructions where the
// emitters read them (flags, offsets).
struct Stage : SpirvTest::HandBuiltStage {
    // The block is created in the constructor body because it comes from the pools, a member that
    // is ready only by then.
    explicit Stage(HwStage hw = HwStage::Compute, SwStage sw = SwStage::Compute) : HandBuiltStage(hw, sw) {
        block = pools.block_pool.Create(pools.inst_pool);
    }

    // Appends to the block and returns a plain pointer, so the result can be wrapped in an
    // IR::Value as an argument of a later instruction or passed to an emitter. The flags are set
    // as raw bits, in whatever layout the emitter reads.
    IR::Inst* Inst(IR::Opcode op, std::initializer_list<IR::Value> args, u32 flags = 0) {
        IR::Inst* inst = &*block->AppendNewInst(op, args);
        inst->SetFlags(flags);
        return inst;
    }

    // Build has to run first: it fills `words`, which is then dispatched, and `text`, which a test
    // can still search after the run.
    SpirvTest::ComputeRun Run(const std::function<void(EmitContext&)>& body, const std::vector<std::vector<u32>>& buffers,
                              const std::vector<u32>& push = {}) {
        Build(spv::ExecutionModel::GLCompute, body);
        SpirvTest::ComputeRun run = SpirvTest::RunCompute(words, 1, buffers, push);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        return run;
    }

    // The line of the first instruction of `op`.
    std::string Line(const std::string& op) const {
        // Matches any text, not just opcodes, so a test can also look up a named result such as
        // "%dims = ". A missing match gives an empty string, which makes a later search in the
        // line fail as well.
        const std::size_t at = text.find(op);
        if (at == std::string::npos) {
            return {};
        }
        // On the first line rfind returns npos, and adding 1 wraps it to 0, the start of the text.
        // The newline at the end is not part of the result.
        const std::size_t begin = text.rfind('\n', at) + 1;
        return text.substr(begin, text.find('\n', at) - begin);
    }

    // Supplies the storage for the block and its instructions, so the raw pointers from Inst are
    // only good while the stage exists.
    Pools pools;
    IR::Block* block;
};

Id Coords2(EmitContext& ctx, f32 x, f32 y) {
    return ctx.ConstantComposite(ctx.F32[2], ctx.ConstF32(x), ctx.ConstF32(y));
}

// Stores to element `index` of the U32 view of buffer `handle`.
void Store(EmitContext& ctx, u32 handle, u32 index, Id value) {
    // Adds no buffer offset even when the profile asks for one, so `index` counts dwords from the
    // start of the binding.
    const BufferDefinition::View& out = ctx.buffers[handle][BufferAlias::U32];
    ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, ctx.ConstU32(index)), value);
}

// An offset made of immediates must become a signed constant, here (1, -1), and be attached as
// ConstOffset. An offset with a non-immediate part stays a runtime Offset on the gather, but on
// the sample it is dropped with a log message.
TEST(SpirvImageTest, GatherOffsetsAreConstantOrRuntimeAndSamplesDropRuntimeOffsets) {
    Stage stage(HwStage::Fragment, SwStage::Fragment);
    stage.info.images.push_back(Image(AmdGpu::ImageType::Color2D));
    stage.info.samplers.push_back(SamplerResource{});
    IR::Inst* constant = stage.Inst(IR::Opcode::CompositeConstructU32x2, {IR::Value{1u}, IR::Value{0xFFFFFFFFu}});
    // The lane is not an immediate, which keeps the composite built from it from being folded to a
    // constant.
    IR::Inst* lane = stage.Inst(IR::Opcode::LaneId, {});
    IR::Inst* runtime = stage.Inst(IR::Opcode::CompositeConstructU32x2, {IR::Value{lane}, IR::Value{0u}});
    IR::Inst* gather = stage.Inst(IR::Opcode::Void, {}, 2u << 6); // carries the gather's flags: component 2
    // Starts before Build because the message is written while the module is emitted; the capture
    // is read back right after.
    testing::internal::CaptureStderr();
    stage.Build(spv::ExecutionModel::Fragment, [&](EmitContext& ctx) {
        const Id offset = ctx.OpCopyObject(ctx.U32[2], ctx.ConstantComposite(ctx.U32[2], ctx.u32_one_value,
                                                                             ctx.u32_zero_value));
        // The emitter takes a runtime offset from the instruction's definition, so the SPIR-V id
        // has to be attached before the first use. It can only be done here, where the id exists.
        runtime->SetDefinition(offset.value);
        const Id coords = Coords2(ctx, 0.5f, 0.5f);
        EmitImageGather(ctx, gather, 0, coords, IR::Value{constant});
        EmitImageGather(ctx, gather, 0, coords, IR::Value{runtime});
        EmitImageSampleImplicitLod(ctx, nullptr, 0, coords, Id{}, IR::Value{runtime});
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(stage.text.find("OpConstantComposite %i32vec2_id %i32_id_1 %i32_id_n1"), std::string::npos) << stage.text;
    EXPECT_NE(stage.Line("OpImageGather").find("%u32_id_2 ConstOffset"), std::string::npos) << stage.text;
    // The leading space keeps ConstOffset from matching, so the count of one covers the second
    // gather alone and shows that the sample has no offset.
    EXPECT_EQ(SpirvTest::Count(stage.text, " Offset %"), 1u) << stage.text;
    EXPECT_NE(stage.Line("OpImageSampleImplicitLod").find(" None"), std::string::npos) << stage.text;
    EXPECT_EQ(SpirvTest::Count(log, "Runtime offset provided to unsupported image sample instruction"), 1u) << log;
}

TEST(SpirvImageTest, DepthCompareAnswersInTheFirstComponentUnlessLightingTestIsSet) {
    for (const bool lighting : {false, true}) {
        Stage stage(HwStage::Fragment, SwStage::Fragment);
        stage.profile.lighting_test_dref = lighting;
        stage.info.images.push_back(Image(AmdGpu::ImageType::Color2D));
        stage.info.samplers.push_back(SamplerResource{});
        stage.Build(spv::ExecutionModel::Fragment, [&](EmitContext& ctx) {
            const Id r = EmitImageSampleDrefExplicitLod(ctx, nullptr, 0, Coords2(ctx, 0.5f, 0.5f), ctx.ConstF32(0.5f),
                                                        ctx.f32_zero_value, IR::Value{});
            // The name turns up in the disassembly as %result, which lets the check find this
            // composite among others.
            ctx.Name(r, "result");
        });
        const std::string line = stage.Line("%result = OpCompositeConstruct");
        // Without this, the lighting case would pass on a missing line, since an empty string also
        // contains no zeros.
        ASSERT_FALSE(line.empty()) << stage.text;
        // With the setting off, the comparison result is followed by three zero components; with
        // it on, no component is the zero constant.
        EXPECT_EQ(SpirvTest::Count(line, "%f32_id_0"), lighting ? 0u : 3u) << line;
        EXPECT_NE(stage.Line("OpImageSampleDrefExplicitLod").find("Lod %f32_id_0"), std::string::npos) << stage.text;
    }
}

TEST(SpirvImageTest, FetchesWrapTheSampleIndexAndDropItOnSingleSampledImages) {
    Stage stage;
    stage.info.images.push_back(Image(AmdGpu::ImageType::Color2DMsaa));
    stage.info.images.push_back(Image(AmdGpu::ImageType::Color2D, FormatUint));
    testing::internal::CaptureStderr();
    stage.Build(spv::ExecutionModel::GLCompute, [&](EmitContext& ctx) {
        const Id coords = ctx.ConstantComposite(ctx.U32[2], ctx.u32_zero_value, ctx.u32_zero_value);
        EmitImageRead(ctx, nullptr, 0, coords, Id{}, ctx.ConstU32(5));
        // Passes both a level and a sample. The image has a single sample, so the sample operand
        // is dropped with a message and the module ends up with one Sample operand, from the first
        // read.
        const Id integer = EmitImageRead(ctx, nullptr, 1, coords, ctx.u32_one_value, ctx.ConstU32(5));
        ctx.Name(integer, "integer_texel");
    });
    const std::string log = testing::internal::GetCapturedStderr();
    // The sample is 5 modulo the image's sample count: sample 1 of four.
    EXPECT_NE(stage.text.find("OpUMod %u32_id %u32_id_5"), std::string::npos) << stage.text;
    EXPECT_NE(stage.Line("OpImageQuerySamples"), "");
    EXPECT_NE(stage.Line("OpImageFetch").find("Sample %"), std::string::npos) << stage.text;
    EXPECT_EQ(SpirvTest::Count(log, "image is not MS but ms operand is provided"), 1u) << log;
    EXPECT_EQ(SpirvTest::Count(stage.text, " Sample "), 1u) << stage.text;
    // Integer texels are handed on as a float vector with their bits unchanged, hence a bitcast
    // and not a conversion.
    EXPECT_NE(stage.Line("%integer_texel = OpBitcast %f32vec4_id"), "") << stage.text;
}

TEST(SpirvImageTest, DimensionQueriesByViewType) {
    struct Case {
        AmdGpu::ImageType type;
        bool has_levels;
        const char* size;
        const char* levels;
    };
    // `levels` is either an opcode expected somewhere in the module or the constant expected as
    // the last operand of the result. The size query of the multisampled view has no Lod form, as
    // SPIR-V allows OpImageQuerySizeLod only on single-sampled images.
    const Case cases[]{
        {AmdGpu::ImageType::Color2DArray, false, "OpImageQuerySizeLod %u32vec3_id", "%u32_id_0\n"},
        {AmdGpu::ImageType::Color1D, true, "OpImageQuerySizeLod %u32_id ", "OpImageQueryLevels"},
        // A multisampled view has one level.
        {AmdGpu::ImageType::Color2DMsaa, true, "OpImageQuerySize %u32vec2_id", "%u32_id_1\n"},
    };
    for (const Case& c : cases) {
        Stage stage;
        ImageResource image = Image(c.type);
        image.is_array = c.type == AmdGpu::ImageType::Color2DArray;
        stage.info.images.push_back(image);
        stage.Build(spv::ExecutionModel::GLCompute, [&](EmitContext& ctx) {
            ctx.Name(EmitImageQueryDimensions(ctx, nullptr, 0, ctx.u32_zero_value, c.has_levels), "dims");
        });
        EXPECT_NE(stage.text.find(c.size), std::string::npos) << stage.text;
        // Line strips the newline; adding it back pins the expected constant to the last operand,
        // where the level count sits.
        const std::string dims = stage.Line("%dims = ") + "\n";
        if (std::string{c.levels}.starts_with("Op")) {
            EXPECT_NE(stage.text.find(c.levels), std::string::npos) << stage.text;
        } else {
            EXPECT_NE(dims.find(c.levels), std::string::npos) << dims;
        }
        // Just the 1D case queries levels. The multisampled case asks for them too but gets the
        // constant 1.
        EXPECT_EQ(SpirvTest::Count(stage.text, "OpImageQueryLevels"), c.has_levels && c.levels[0] == 'O' ? 1u : 0u);
    }
}

TEST(SpirvImageTest, LevelWritesWithoutLevelAccessUseTheMipArray) {
    Stage stage;
    ImageResource storage = Image(AmdGpu::ImageType::Color2D, FormatUint, 3);
    storage.is_written = true;
    // The levels are bound as an array of images, so the level becomes an array index: writing
    // level 2 must show as an access chain ending in 2 and an image write without a Lod operand.
    // Level 2 lies within the last level, 3.
    storage.mip_storage = MipStorage::Dynamic;
    stage.info.images.push_back(storage);
    testing::internal::CaptureStderr();
    stage.Build(spv::ExecutionModel::GLCompute, [&](EmitContext& ctx) {
        const Id coords = ctx.ConstantComposite(ctx.U32[2], ctx.u32_zero_value, ctx.u32_zero_value);
        const Id color = ctx.ConstantComposite(ctx.F32[4], ctx.f32_zero_value, ctx.f32_zero_value, ctx.f32_zero_value,
                                               ctx.f32_zero_value);
        EmitImageWrite(ctx, nullptr, 0, coords, ctx.ConstU32(2), Id{}, color);
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(stage.Line("OpAccessChain").find("%u32_id_2"), std::string::npos) << stage.text;
    EXPECT_NE(stage.Line("OpImageWrite").find(" None"), std::string::npos) << stage.text;
    EXPECT_NE(log.find("Fallback for ImageWrite with LOD"), std::string::npos) << log;
}

TEST(SpirvImageTest, WrappingImageAtomicsAndCubeFacesValidate) {
    Stage stage;
    ImageResource atomic = Image(AmdGpu::ImageType::Color2D, FormatUint);
    // Replaces the four-component format from the helper, because image atomics work on a single
    // 32-bit component.
    atomic.inline_sharp[1] = (4u << 20) | (FormatUint << 26); // Format32
    atomic.is_atomic = true;
    stage.info.images.push_back(atomic);
    stage.profile.supports_amd_gcn_shader = true;
    stage.Build(spv::ExecutionModel::GLCompute, [&](EmitContext& ctx) {
        const Id coords = ctx.ConstantComposite(ctx.U32[2], ctx.u32_zero_value, ctx.u32_zero_value);
        // With one image bound, index 0 is the only one available, so the upper half of this
        // handle must not take part in the lookup.
        EmitImageAtomicInc32(ctx, 0x00030000, coords, ctx.ConstU32(7));
        EmitImageAtomicDec32(ctx, 0, coords, ctx.ConstU32(7));
        EmitImageAtomicCmpSwap32(ctx, 0, coords, ctx.ConstU32(1), ctx.ConstU32(2));
        EmitImageAtomicFMax32(ctx, 0, coords, ctx.ConstF32(1.0f));
        EmitCubeFaceIndex(ctx, ctx.ConstantComposite(ctx.F32[3], ctx.f32_zero_value, ctx.f32_zero_value,
                                                     ctx.ConstF32(1.0f)));
    });
    // SPIR-V has no increment or decrement that wraps at a given limit, so each becomes a
    // compare-exchange loop. The plain compare-swap adds the third exchange without a loop, which
    // leaves neither for the float maximum.
    EXPECT_EQ(SpirvTest::Count(stage.text, "OpLoopMerge"), 2u);
    EXPECT_EQ(SpirvTest::Count(stage.text, "OpAtomicCompareExchange"), 3u);
    EXPECT_NE(stage.text.find("CubeFaceIndexAMD"), std::string::npos);
}

// Float minimum and maximum without native float atomics.
TEST(SpirvAtomicTest, FloatMinMaxFallbackAndBitwiseCompareSwap) {
    struct Case {
        f32 memory;
        f32 value;
        bool is_max;
        f32 left;
    };
    // The pairs cover both orders, mixed signs and two negatives. The negatives catch a comparison
    // of raw bits: -1.0 is 0xBF800000 and -3.0 is 0xC0400000, so as integers -1.0 would look like
    // the smaller one.
    const Case cases[]{
        {2.0f, 1.0f, false, 1.0f},   {1.0f, 2.0f, false, 1.0f},  {-1.0f, -3.0f, false, -3.0f},
        {-3.0f, 1.0f, false, -3.0f}, {-3.0f, -1.0f, true, -1.0f}, {1.0f, -1.0f, true, 1.0f},
        {-1.0f, 2.0f, true, 2.0f},   {1.0f, -1.0f, false, -1.0f},
    };
    constexpr u32 n = std::size(cases);
    Stage stage;
    // Buffer 0 needs both a float and an integer view of the same memory; buffer 1 only collects
    // the returned old values.
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32 | IR::Type::F32));
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32));
    std::vector<u32> memory;
    for (const Case& c : cases) {
        memory.push_back(std::bit_cast<u32>(c.memory));
    }
    // An extra element after the cases, at index n, reserved for the compare-swap.
    memory.push_back(std::bit_cast<u32>(-0.0f));
    const SpirvTest::ComputeRun run = stage.Run(
        [&](EmitContext& ctx) {
            for (u32 i = 0; i < n; ++i) {
                const auto emit = cases[i].is_max ? EmitBufferAtomicFMax32 : EmitBufferAtomicFMin32;
                const Id old = emit(ctx, 0, ctx.ConstU32(i), ctx.ConstF32(cases[i].value));
                Store(ctx, 1, i, ctx.OpBitcast(ctx.U32[1], old));
            }
            // The new value is 5.0 and the comparand 0.0. As floats, -0.0 and 0.0 are equal and
            // 5.0 would be stored; as bits, 0x80000000 and 0 differ.
            const Id old = EmitBufferAtomicFCmpSwap32(ctx, 0, ctx.ConstU32(n), ctx.ConstF32(5.0f), ctx.ConstF32(0.0f));
            Store(ctx, 1, n, ctx.OpBitcast(ctx.U32[1], old));
        },
        {memory, std::vector<u32>(n + 1, 0xDEAD)});
    ASSERT_EQ(run.buffers.size(), 2u);
    for (u32 i = 0; i < n; ++i) {
        EXPECT_EQ(std::bit_cast<f32>(run.buffers[0][i]), cases[i].left) << "case " << i;
        // The atomic returns what was in memory before it ran, whether or not the value changed.
        EXPECT_EQ(std::bit_cast<f32>(run.buffers[1][i]), cases[i].memory) << "case " << i;
    }
    // -0.0 is not the bit pattern of 0.0: nothing is stored.
    EXPECT_EQ(run.buffers[0][n], std::bit_cast<u32>(-0.0f));
    EXPECT_EQ(run.buffers[1][n], std::bit_cast<u32>(-0.0f));
}

TEST(SpirvAtomicTest, SharedAtomicsAddressTheirWidthsElementAndBufferAtomicsAddTheOffset) {
    Stage stage;
    stage.info.shared_types = IR::Type::U64;
    stage.runtime_info.cs_info.shared_memory_size = 32;
    stage.info.uses_shared_int64_atomics = true;
    stage.profile.needs_buffer_offsets = true;
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32 | IR::Type::U64));
    std::vector<u32> push(32, 0);
    push[20] = 24; // buffer 0 starts 24 bytes (3 qwords) into its binding
    std::vector<u32> memory(24, 0);
    memory[16] = 40; // qword 8, low half
    const SpirvTest::ComputeRun run = stage.Run(
        [&](EmitContext& ctx) {
            // Needed for the module to validate with 64-bit atomics.
            ctx.AddCapability(spv::Capability::Int64Atomics);
            ctx.DefineBufferProperties();
            for (u32 i = 0; i < 3; ++i) {
                // Shared addresses are in bytes, so the steps of 8 fill elements 0 to 2 with 100,
                // 200 and 300.
                EmitWriteSharedU64(ctx, ctx.ConstU32(i * 8), ctx.Constant(ctx.U64, u64{100} * (i + 1)));
            }
            // Byte 10 is inside element 1, since 10 / 8 = 1. The loads that follow show that this
            // element changed and element 0 did not.
            const Id old = EmitSharedAtomicIAdd64(ctx, ctx.ConstU32(10), ctx.Constant(ctx.U64, u64{5}));
            Store(ctx, 0, 0, ctx.OpUConvert(ctx.U32[1], old));
            Store(ctx, 0, 1, ctx.OpUConvert(ctx.U32[1], EmitLoadSharedU64(ctx, ctx.ConstU32(8))));
            Store(ctx, 0, 2, ctx.OpUConvert(ctx.U32[1], EmitLoadSharedU64(ctx, ctx.ConstU32(0))));
            // A buffer address counts elements, not bytes: 5 + 3 = 8, and qword 8 begins at dword
            // 16, where the 40 was placed. The results stored in dwords 0 to 3 stay clear of it.
            const Id buffer_old = EmitBufferAtomicIAdd64(ctx, 0, ctx.ConstU32(5), ctx.Constant(ctx.U64, u64{2}));
            Store(ctx, 0, 3, ctx.OpUConvert(ctx.U32[1], buffer_old));
        },
        {memory}, push);
    ASSERT_EQ(run.buffers.size(), 1u);
    // The 64-bit element 1 holds bytes 8 to 15: 200 before, 205 after.
    EXPECT_EQ(run.buffers[0][0], 200u);
    EXPECT_EQ(run.buffers[0][1], 205u);
    EXPECT_EQ(run.buffers[0][2], 100u);
    // Element 5 past the 3-qword offset is qword 8.
    EXPECT_EQ(run.buffers[0][3], 40u);
    EXPECT_EQ(run.buffers[0][16], 42u);
}

TEST(SpirvAtomicTest, BarriersByStage) {
    Stage compute;
    compute.info.buffers.push_back(GuestBuffer(IR::Type::U32));
    compute.info.shared_types = IR::Type::U32;
    compute.runtime_info.cs_info.shared_memory_size = 16;
    const SpirvTest::ComputeRun run = compute.Run(
        [&](EmitContext& ctx) {
            EmitWriteSharedU32(ctx, &SpirvTest::kLdsAccess, ctx.ConstU32(8), ctx.ConstU32(9));
            EmitBarrier(ctx);
            EmitWorkgroupMemoryBarrier(ctx);
            EmitDeviceMemoryBarrier(ctx);
            // Byte 10 falls in the same 32-bit element as the write at byte 8, so the atomic
            // returns 9 and the load after it reads 10.
            Store(ctx, 0, 0, EmitSharedAtomicIAdd32(ctx, &SpirvTest::kLdsAccess, ctx.ConstU32(10), ctx.ConstU32(1)));
            Store(ctx, 0, 1, EmitLoadSharedU32(ctx, &SpirvTest::kLdsAccess, ctx.ConstU32(8)));
        },
        {{0, 0}});
    // Execution and memory scope 2 is Workgroup, and 264 = 0x100 + 0x8 is workgroup memory with
    // acquire-release.
    EXPECT_NE(compute.text.find("OpControlBarrier %u32_id_2 %u32_id_2 %u32_id_264"), std::string::npos) << compute.text;
    // 3400 = 2048 + 1024 + 256 + 64 + 8: image, atomic counter, workgroup and uniform memory with
    // acquire-release. The two memory barriers differ only in scope, 2 for Workgroup and 1 for
    // Device.
    EXPECT_NE(compute.text.find("OpMemoryBarrier %u32_id_2 %u32_id_3400"), std::string::npos) << compute.text;
    EXPECT_NE(compute.text.find("OpMemoryBarrier %u32_id_1 %u32_id_3400"), std::string::npos) << compute.text;
    ASSERT_EQ(run.buffers.size(), 1u);
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{9, 10}));

    Stage hull(HwStage::Hull, SwStage::TessellationControl);
    hull.Build(spv::ExecutionModel::TessellationControl, [](EmitContext& ctx) { EmitBarrier(ctx); });
    // In a hull stage the same emitter still synchronises execution across the workgroup, but with
    // memory scope 4, Invocation, and no memory semantics. This module is validated without being
    // run.
    EXPECT_NE(hull.text.find("OpControlBarrier %u32_id_2 %u32_id_4 %u32_id_0"), std::string::npos) << hull.text;
}

} // namespace emit_image_atomic
} // namespace
