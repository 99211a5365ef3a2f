// The emit context's types and resources, the binding counters and the push
// block, and the helper functions run on the device.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "compile_failure.h"
#include "emit_context_fixture.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_test_support.h"

namespace {
namespace emit_context {

using namespace Shader;
using namespace Shader::Backend::SPIRV;

std::array<u32, 16> no_user_data{};

// Builds an Info with a fixed hash-like third argument and no user data unless the caller passes
// some. Only a span goes in, so callers keep the array behind it alive as long as the Info.
Info MakeInfo(HwStage stage, SwStage l_stage, std::span<const u32> user_data = no_user_data) {
    return Info(stage, l_stage, 0x1234, 0, user_data);
}

// Describes a buffer whose descriptor is held inline. The memory type is placed from bit 27 of the
// last dword, so 3 becomes 0x18000000; the binding test uses it to get a coherent buffer. The used
// types form a bit set, and each one asks for a view of its own.
BufferResource Buffer(BufferType type, IR::Type used, bool written, u32 memory_type = 0) {
    BufferResource buffer{};
    buffer.buffer_type = type;
    buffer.used_types = used;
    buffer.is_written = written;
    buffer.inline_sharp = {0x1000, 0, 64, memory_type << 27};
    buffer.sharp_dw = {0, 0, 0, 0};
    return buffer;
}

// A T# of the given type, levels and formats, held inline.
ImageResource Image(AmdGpu::ImageType type, u32 base_level = 0, u32 last_level = 0) {
    ImageResource image{};
    image.inline_sharp[1] = (10u << 20) | (0u << 26); // Format8_8_8_8, Unorm
    // The base level starts at bit 12 and the last level at bit 16, so a base level above 15 would
    // spill into its neighbour. Levels 2 to 5 give 0x2000 | 0x50000 = 0x52000, with the type added
    // from bit 28.
    image.inline_sharp[3] = (base_level << 12) | (last_level << 16) | (static_cast<u32>(type) << 28);
    image.sharp_dw = {0, 0, 0, 0, 0, 0, 0, 0};
    return image;
}

// Finishes the module with a compute entry point, even for the fragment Info of the image test,
// which checks resources and not stage interfaces. Without a body the entry point gets no code
// from the test.
std::vector<u32> FinishCompute(EmitContext& ctx, const std::function<void(EmitContext&)>& body = {}) {
    return SpirvTest::FinishModule(ctx, spv::ExecutionModel::GLCompute, body);
}

// Each binding owns one byte, starting at byte 80 of the block: binding 17 lands on 80 + 17 = 97
// and binding 39, the last one, on 119. An offset of 256 no longer fits a byte and binding 40 has
// none, so both must assert.
TEST(SpirvBindingsTest, AddOffsetWritesItsBlockByteAndChecksItsRange) {
    PushData push{};
    push.AddOffset(17, 0xAB);
    push.AddOffset(39, 255);
    const auto* bytes = reinterpret_cast<const u8*>(&push);
    EXPECT_EQ(bytes[97], 0xAB);
    EXPECT_EQ(bytes[119], 255);
    ExpectCompileFailure(FailInCompile([&] { push.AddOffset(0, 256); }), "bindings.h", "AddOffset",
                         "Assertion Failed!");
    ExpectCompileFailure(FailInCompile([&] { push.AddOffset(40, 0); }), "bindings.h", "AddOffset",
                         "Assertion Failed!");
}

// The mask selects which user data words a stage pushes, and the shared counter makes the next
// stage continue where the last one stopped. The fragment stage puts word 0 in slot 0; the vertex
// stage then puts words 2 and 5 in slots 1 and 2. Swapping the calls would swap the slots.
TEST(SpirvBindingsTest, StagesPackTheirUserDataWithoutGaps) {
    const std::array<u32, 16> fs_data{0xF0};
    const std::array<u32, 16> vs_data{0, 1, 0xA2, 3, 4, 0xA5};
    Info fs = MakeInfo(HwStage::Fragment, SwStage::Fragment, fs_data);
    fs.ud_mask = 1u << 0;
    Info vs = MakeInfo(HwStage::Vertex, SwStage::Vertex, vs_data);
    vs.ud_mask = (1u << 2) | (1u << 5);
    Backend::Bindings bindings{};
    PushData push{};
    Backend::PushUd(fs, bindings, push);
    Backend::PushUd(vs, bindings, push);
    EXPECT_EQ(bindings.user_data, 3u);
    EXPECT_EQ(push.ud_regs[0], 0xF0u);
    EXPECT_EQ(push.ud_regs[1], 0xA2u);
    EXPECT_EQ(push.ud_regs[2], 0xA5u);
}

TEST(SpirvEmitContextTest, EveryModuleHasThePushBlockAndNoSamplerTypeWithoutSamplers) {
    Info info = MakeInfo(HwStage::Compute, SwStage::Compute);
    Profile profile{};
    Backend::Bindings bindings{};
    EmitContext ctx(profile, RuntimeInfo(HwStage::Compute), info, bindings);
    const std::vector<u32> words = FinishCompute(ctx);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("%push_data = OpVariable %_ptr_PushConstant_AuxData PushConstant"), std::string::npos)
        << text;
    // Offset 96 lies inside the bytes 80 to 119 that AddOffset fills, so the SPIR-V layout of the
    // block and the C++ struct have to change together.
    EXPECT_NE(text.find("OpMemberDecorate %AuxData 9 Offset 96"), std::string::npos);
    EXPECT_NE(text.find("OpMemberName %AuxData 12 \"scene_size\""), std::string::npos);
    EXPECT_EQ(text.find("OpTypeSampler"), std::string::npos);
    // The push block is not a bound resource, so a module without buffers, images or samplers
    // leaves the counters untouched.
    EXPECT_EQ(bindings, (Backend::Bindings{0, 0, 0}));
}

// Starts from counters that are not zero, as for a later stage, to show that numbering continues.
// Four buffers move both counters by four, from 2 and 5 to 6 and 9, although the first buffer has
// two views.
TEST(SpirvEmitContextTest, BuffersTakeOneBindingWithAViewPerUsedType) {
    Info info = MakeInfo(HwStage::Compute, SwStage::Compute);
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::U32 | IR::Type::F32, false));
    // This buffer and the next differ only in memory type, 3 against 1, so the Coherent checks
    // below isolate that field.
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::U32, true, 3));
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::U32, true, 1));
    info.buffers.push_back(Buffer(BufferType::Flatbuf, IR::Type::U32, false));
    Profile profile{};
    Backend::Bindings bindings{2, 5, 0};
    EmitContext ctx(profile, RuntimeInfo(HwStage::Compute), info, bindings);
    const std::vector<u32> words = FinishCompute(ctx);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    EXPECT_EQ(bindings, (Backend::Bindings{6, 9, 0}));
    ASSERT_EQ(ctx.buffers.size(), 4u);
    EXPECT_EQ(ctx.buffers[0].buffer_index, 5u);
    EXPECT_TRUE(ctx.buffers[0][BufferAlias::U32].id && ctx.buffers[0][BufferAlias::F32].id);
    EXPECT_FALSE(ctx.buffers[0][BufferAlias::U64].id);
    // The flat buffer is an ordinary entry of the list: it is found by its position, 3, and takes
    // binding 2 + 3 = 5 like the others.
    EXPECT_EQ(ctx.flatbuf_index, 3);
    const std::string text = SpirvTest::Disassemble(words);
    // Two views of the first buffer, u32 then f32, both on binding 2.
    EXPECT_NE(text.find("OpDecorate %ssbo_6 Binding 2"), std::string::npos) << text;
    // Both views carry the same debug name, and the disassembler appends _0 to keep the second id
    // distinct.
    EXPECT_NE(text.find("OpDecorate %ssbo_6_0 Binding 2"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %ssbo_6 NonWritable"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %ssbo_6_0 NonWritable"), std::string::npos);
    EXPECT_NE(text.find("%ssbo_6_0 = OpVariable %_ptr_StorageBuffer__struct_"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %ssbo_7 Coherent"), std::string::npos);
    EXPECT_EQ(text.find("OpDecorate %ssbo_8 Coherent"), std::string::npos);
    EXPECT_EQ(text.find("OpDecorate %ssbo_8 NonWritable"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %srt_flatbuf Binding 5"), std::string::npos);
    // The shared u32 array type is decorated once.
    EXPECT_EQ(SpirvTest::Count(text, "OpDecorate %_runtimearr_u32_id ArrayStride 4"), 1u);
}

TEST(SpirvEmitContextTest, ImagesAndSamplersTakeTheirBindings) {
    Info info = MakeInfo(HwStage::Fragment, SwStage::Fragment);
    // Dynamic mip storage gives each level its own descriptor. Levels 2 to 5 are 5 - 2 + 1 = 4
    // descriptors on bindings 0 to 3, so the cube follows at 4 and the sampler at 5, and the
    // counter ends at 6.
    ImageResource per_mip = Image(AmdGpu::ImageType::Color2D, 2, 5);
    per_mip.mip_storage = MipStorage::Dynamic;
    per_mip.is_written = true;
    info.images.push_back(per_mip);
    info.images.push_back(Image(AmdGpu::ImageType::Cube));
    info.samplers.push_back(SamplerResource{});
    Profile profile{};
    Backend::Bindings bindings{};
    EmitContext ctx(profile, RuntimeInfo(HwStage::Fragment), info, bindings);
    EXPECT_EQ(bindings.binding, 6u);
    ASSERT_EQ(ctx.images.size(), 2u);
    EXPECT_TRUE(ctx.images[0].is_mip_array);
    EXPECT_TRUE(ctx.images[0].is_storage);
    // A cube is viewed as a 2D array, so code that uses the image must go by view_type and not by
    // the type in the descriptor.
    EXPECT_EQ(ctx.images[1].view_type, AmdGpu::ImageType::Color2DArray);
    const std::vector<u32> words = FinishCompute(ctx);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %fs_img0 Binding 0"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %fs_img1 Binding 4"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %fs_samp0 Binding 5"), std::string::npos);
    // The operands after the dimension are depth, arrayed, multisampled and sampled. The final 2
    // marks a storage image, where the cube below has 1 for a sampled one and 1 for arrayed.
    EXPECT_NE(text.find("OpTypeImage %f32_id 2D 0 0 0 2 Unknown"), std::string::npos);
    // The cube: a sampled 2D arrayed image.
    EXPECT_NE(text.find("OpTypeImage %f32_id 2D 0 1 0 1 Unknown"), std::string::npos);
    EXPECT_NE(text.find("OpTypeSampler"), std::string::npos);
}

TEST(SpirvEmitContextTest, InvalidTextureTypeFailsTheCompile) {
    Info info = MakeInfo(HwStage::Fragment, SwStage::Fragment);
    ImageResource msaa_array = Image(AmdGpu::ImageType::Color2DMsaaArray);
    msaa_array.is_array = true;
    info.images.push_back(msaa_array);
    Profile profile{};
    Backend::Bindings bindings{};
    const RuntimeInfo runtime_info(HwStage::Fragment);
    // The failure comes while the context declares its images, so no module needs to be finished.
    // The message includes the type's name, which ties the error to the descriptor built by Image.
    ExpectCompileFailure(FailInCompile([&] { EmitContext ctx(profile, runtime_info, info, bindings); }),
                         "spirv_emit_context_resources.cpp", "ShapeOf",
                         "Unreachable code!\nInvalid texture type Color2DMsaaArray");
}

// Each view width needs the offset in its own unit, and only the widths in use are computed. F32
// counts as a dword view; U16 and U64 give buffer 1 word and qword offsets but no dword one.
TEST(SpirvEmitContextTest, BufferOffsetsComeFromThePushBlockForEveryDwordView) {
    Info info = MakeInfo(HwStage::Compute, SwStage::Compute);
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::F32, false));
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::U16 | IR::Type::U64, false));
    Profile profile{};
    profile.needs_buffer_offsets = true;
    Backend::Bindings bindings{};
    EmitContext ctx(profile, RuntimeInfo(HwStage::Compute), info, bindings);
    // The offsets are computed by instructions, so DefineBufferProperties has to run inside the
    // function body, not straight after construction.
    const std::vector<u32> words = FinishCompute(ctx, [](EmitContext& c) { c.DefineBufferProperties(); });
    EXPECT_EQ(SpirvTest::Validate(words), "");
    EXPECT_TRUE(ctx.buffers[0].offset_dwords);
    EXPECT_FALSE(ctx.buffers[0].offset_words);
    EXPECT_TRUE(ctx.buffers[1].offset_words && ctx.buffers[1].offset_qwords);
    EXPECT_FALSE(ctx.buffers[1].offset_dwords);
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("%buf0_dword_off = OpShiftRightLogical %u32_id %buf0_off"), std::string::npos)
        << text;
    EXPECT_NE(text.find("%buf1_qword_off"), std::string::npos);
}

// The helpers of one module, called from main, their results stored to
// buffer 0 in order.
SpirvTest::ComputeRun RunHelpers(Info& info, const Profile& profile,
                                 const std::function<std::vector<Id>(EmitContext&)>& calls,
                                 std::vector<std::vector<u32>> buffers) {
    Backend::Bindings bindings{};
    EmitContext ctx(profile, RuntimeInfo(HwStage::Compute), info, bindings);
    const std::vector<u32> words = FinishCompute(ctx, [&](EmitContext& c) {
        // Results go to the last buffer of the list, so a test pushes its output buffer last and
        // gives it a U32 view. That is index 0 in the packing test and index 2 in the address
        // test.
        const BufferDefinition::View& out = c.buffers.back()[BufferAlias::U32];
        const std::vector<Id> results = calls(c);
        for (u32 i = 0; i < results.size(); ++i) {
            // The zero selects the array inside the block and i the element. Each result must
            // already be a u32 id, and the host buffer must have at least as many words as there
            // are results.
            c.OpStore(c.OpAccessChain(out.pointer_type, out.id, c.u32_zero_value, c.ConstU32(i)), results[i]);
        }
    });
    EXPECT_EQ(SpirvTest::Validate(words), "");
    return SpirvTest::RunCompute(words, 1, buffers);
}

// The 11-bit form has five exponent bits above six mantissa bits, the 10-bit form five above five;
// neither has a sign. So 1.0 packs to 15 << 6 = 0x3C0 and 0.5 in ten bits to 14 << 5 = 0x1C0.
// Negative input becomes 0, finite input too large saturates, while infinity and NaN keep the top
// exponent.
TEST(SpirvEmitContextTest, UnsignedFloatPackingOnTheDevice) {
    Info info = MakeInfo(HwStage::Compute, SwStage::Compute);
    info.uses_pack_10_11_11 = true;
    info.uses_unpack_10_11_11 = true;
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::U32, true));
    struct Row {
        f32 input;
        bool ten_bits;
        u32 expected;
    };
    const Row rows[]{
        {1.0f, false, 0x3C0},
        {-2.0f, false, 0},
        {0.0f, false, 0},
        {-0.0f, false, 0},
        {0.5f, true, 0x1C0},
        {65000.0f, false, 0x7BF}, // rounds to the largest finite value
        {70000.0f, false, 0x7BF}, // above it: saturates
        {1.0e6f, false, 0x7BF},
        {1.0e6f, true, 0x3DF},
        {std::bit_cast<f32>(0x7F800000u), false, 0x7C0},
        {std::bit_cast<f32>(0x7FC00000u), false, 0x7C1},
        {std::bit_cast<f32>(0xFF800000u), false, 0},
        {std::ldexp(1.0f, -15), false, 0x20}, // a denormal: half the smallest normal
    };
    // The output starts with a filler word in each slot, so a store that never happened would not
    // match an expected value. It has three words more than there are rows, for the unpacking
    // results.
    const SpirvTest::ComputeRun run = RunHelpers(
        info, Profile{},
        [&](EmitContext& c) {
            std::vector<Id> results;
            for (const Row& row : rows) {
                results.push_back(c.OpFunctionCall(c.U32[1], row.ten_bits ? c.f32_to_uf10 : c.f32_to_uf11,
                                                   c.ConstF32(row.input)));
            }
            // The unpacking helpers return floats, while the output view holds u32, so their bits
            // are stored unchanged. The three inputs are 1.0, the largest ten-bit value and a
            // denormal.
            results.push_back(c.OpBitcast(c.U32[1], c.OpFunctionCall(c.F32[1], c.uf11_to_f32, c.ConstU32(0x3C0))));
            results.push_back(c.OpBitcast(c.U32[1], c.OpFunctionCall(c.F32[1], c.uf10_to_f32, c.ConstU32(0x3DF))));
            results.push_back(c.OpBitcast(c.U32[1], c.OpFunctionCall(c.F32[1], c.uf11_to_f32, c.ConstU32(0x20))));
            return results;
        },
        {std::vector<u32>(std::size(rows) + 3, 0xDEADBEEF)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    for (u32 i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(run.buffers[0][i], rows[i].expected) << "row " << i << " input " << rows[i].input;
    }
    EXPECT_EQ(run.buffers[0][std::size(rows)], 0x3F800000u);
    // The largest ten-bit value, 0x3DF, has exponent 30 and a full mantissa: (1 + 31/32) * 2^15 =
    // 64512.
    EXPECT_EQ(std::bit_cast<f32>(run.buffers[0][std::size(rows) + 1]), 64512.0f);
    EXPECT_EQ(std::bit_cast<f32>(run.buffers[0][std::size(rows) + 2]), std::ldexp(1.0f, -15));
}

// With 12 page bits, address 0x3005 is on page 3 and 0x1010 on page 1 at offset 0x10. The table's
// 64-bit entries are given low word first, so entry 1 is 0x12ABCD0000 and entry 3 is zero, which
// means missing.
TEST(SpirvEmitContextTest, DeviceAddressLookupMarksMissingPages) {
    Info info = MakeInfo(HwStage::Compute, SwStage::Compute);
    info.uses_dma = true;
    info.buffers.push_back(Buffer(BufferType::BdaPagetable, IR::Type::U64, false));
    info.buffers.push_back(Buffer(BufferType::FaultBuffer, IR::Type::U32, true));
    info.buffers.push_back(Buffer(BufferType::Guest, IR::Type::U32, true));
    Profile profile{};
    profile.page_bits = 12;
    const SpirvTest::ComputeRun run = RunHelpers(
        info, profile,
        [](EmitContext& c) {
            const Id missing = c.OpFunctionCall(c.U64, c.get_bda_pointer, c.Constant(c.U64, u64{0x3005}));
            const Id present = c.OpFunctionCall(c.U64, c.get_bda_pointer, c.Constant(c.U64, u64{0x1010}));
            const Id shift = c.ConstU32(32);
            // The output view is 32 bits wide, so the 64-bit pointer is stored as a low and a high
            // word.
            return std::vector<Id>{c.OpUConvert(c.U32[1], missing), c.OpUConvert(c.U32[1], present),
                                   c.OpUConvert(c.U32[1], c.OpShiftRightLogical(c.U64, present, shift))};
        },
        {{0, 0, 0xABCD0000, 0x12, 0, 0, 0, 0}, {0, 0}, {7, 7, 7}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 3u);
    // The missing page yields 0, which differs from the filler 7, so it was really written. The
    // present one yields its entry plus the page offset, 0x12ABCD0010, split in two.
    EXPECT_EQ(run.buffers[2], (std::vector<u32>{0, 0xABCD0010, 0x12}));
    // The lookup records a missing page as one bit, here bit 3 of word 0. The page that was found
    // must leave no mark.
    EXPECT_EQ(run.buffers[1], (std::vector<u32>{1u << 3, 0}));
}

} // namespace emit_context
} // namespace
