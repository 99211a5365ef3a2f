// The whole recompiler, from GCN words through the driver's passes to the
// emitted module, validated and drawn on the device. The shader's stage
// interface (what it reads and writes) is filled by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include "gcn_compiled.h"
#include "gcn_words.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_test_support.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

namespace {

using namespace GcnCompiled;

// A vertex shader placing vertex 0 at (-1, -1), 1 at (3, -1) and 2 at
// (-1, 3), and a pixel shader exporting (1, 0.5, 0.5, 1) to target 0.
TEST(GcnToSpirv, VertexAndPixelPairDrawsItsPixels) {
    Compiled vs(HwStage::Vertex, SwStage::Vertex);
    const std::vector<u32> vertex = vs.Run(
        Program({vop1(Opcode::V_MOV_B32, 3, Lit) + std::bit_cast<u32>(3.0f),
                 vopc(Opcode::V_CMP_EQ_U32, Int(1), 0),
                 vop2(Opcode::V_CNDMASK_B32, 1, NegOne, 3), vopc(Opcode::V_CMP_EQ_U32, Int(2), 0),
                 vop2(Opcode::V_CNDMASK_B32, 2, NegOne, 3), vop1(Opcode::V_MOV_B32, 4, Zero),
                 vop1(Opcode::V_MOV_B32, 5, One), exp({.target = 12, .vsrc = {1, 2, 4, 5}, .done = true}),
                 sopp(Opcode::S_ENDPGM)}),
        {IR::Attribute::Position0});
    Compiled ps(HwStage::Fragment, SwStage::Fragment);
    auto& target = ps.runtime_info.fs_info.color_buffers[0];
    target.export_format = 9; // 32_ABGR
    target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    const std::vector<u32> pixel = ps.Run(Program({vop1(Opcode::V_MOV_B32, 0, One), vop1(Opcode::V_MOV_B32, 1, Half),
                                                   exp({.target = 0, .vsrc = {0, 1, 1, 0}, .done = true, .vm = true}),
                                                   sopp(Opcode::S_ENDPGM)}),
                                          {IR::Attribute::RenderTarget0});
    const SpirvTest::FragmentRun run = SpirvTest::RunFragment(vertex, pixel, 4, 4);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.pixels.size(), 16u);
    for (const auto& p : run.pixels) {
        EXPECT_EQ(std::bit_cast<f32>(p[0]), 1.0f);
        EXPECT_EQ(std::bit_cast<f32>(p[1]), 0.5f);
        EXPECT_EQ(std::bit_cast<f32>(p[2]), 0.5f);
        EXPECT_EQ(std::bit_cast<f32>(p[3]), 1.0f);
    }
}

// The graphics milestone as the assembler encodes it (llvm-mc
// -arch=amdgcn -mcpu=bonaire -show-encoding of the lines beside the words).
// clang-format off
// Position and colour from two vertex buffers, each through its V#.
const std::vector<u32> kFetchingVertexShader = {
    0xBEEB03FFu, 0x00001234u, // s_mov_b32 vcc_hi, 0x1234
    0xE00C2000u, 0x80000100u, // buffer_load_format_xyzw v[1:4], v0, s[0:3], 0 idxen
    0xE00C2000u, 0x80010500u, // buffer_load_format_xyzw v[5:8], v0, s[4:7], 0 idxen
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0xF80008CFu, 0x04030201u, // exp pos0 v1, v2, v3, v4 done
    0xF800020Fu, 0x08070605u, // exp param0 v5, v6, v7, v8
    0xBF810000u,              // s_endpgm
};

// The colour's first two channels interpolated into v2 and v3.
const std::vector<u32> kInterpolatedXy = {
    0xBEEB03FFu, 0x00001234u, // s_mov_b32 vcc_hi, 0x1234
    0xC8080000u,              // v_interp_p1_f32 v2, v0, attr0.x
    0xC8090001u,              // v_interp_p2_f32 v2, v1, attr0.x
    0xC80C0100u,              // v_interp_p1_f32 v3, v0, attr0.y
    0xC80D0101u,              // v_interp_p2_f32 v3, v1, attr0.y
};

// The interpolated colour.
const std::vector<u32> kInterpolatingTail = {
    0xC8100200u,              // v_interp_p1_f32 v4, v0, attr0.z
    0xC8110201u,              // v_interp_p2_f32 v4, v1, attr0.z
    0xC8140300u,              // v_interp_p1_f32 v5, v0, attr0.w
    0xC8150301u,              // v_interp_p2_f32 v5, v1, attr0.w
    0xF800180Fu, 0x05040302u, // exp mrt0 v2, v3, v4, v5 done vm
    0xBF810000u,              // s_endpgm
};

// The texture through the T# in s[0:7] and the S# in s[8:11], at the
// interpolated colour's first two channels.
const std::vector<u32> kSamplingTail = {
    0xF0800F00u, 0x00400402u, // image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0xF800180Fu, 0x07060504u, // exp mrt0 v4, v5, v6, v7 done vm
    0xBF810000u,              // s_endpgm
};
// clang-format on

AmdGpu::Buffer VertexBuffer(u32 stride, AmdGpu::DataFormat data, AmdGpu::NumberFormat number) {
    AmdGpu::Buffer buffer{};
    buffer.base_address = 0x10000;
    buffer.stride = stride;
    buffer.num_records = 3;
    buffer.data_format = static_cast<u32>(data);
    buffer.num_format = static_cast<u32>(number);
    buffer.dst_sel_x = 4;
    buffer.dst_sel_y = 5;
    buffer.dst_sel_z = 6;
    buffer.dst_sel_w = 7;
    return buffer;
}

// The milestone pair on the device: the vertex shader places vertex 0 at
// (-1, -1) in blue, 1 at (3, -1) in red and 2 at (-1, 3) in green over a
// 4 x 4 target, so pixel (x, y) sees red (x + 0.5) / 8 and green
// (y + 0.5) / 8. Both pixel shaders read that colour; the sampling one
// uses it as coordinates into an 8 x 8 texture, hitting texel (x, y).
class GraphicsMilestone : public testing::Test {
protected:
    static constexpr u32 kSize = 4;

    void SetUp() override {
        Put<4>(vs.user_data, 0,
               VertexBuffer(16, AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float));
        Put<4>(vs.user_data, 4, VertexBuffer(4, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm));
        vs.runtime_info.num_user_data = 8;
        vertex = vs.Run(kFetchingVertexShader, {IR::Attribute::Position0, IR::Attribute::Param0}, {}, bindings);
    }

    // A pixel shader reading one interpolated parameter and exporting
    // 32-bit float channels.
    std::vector<u32> Pixel(Compiled& ps, const std::vector<u32>& code) {
        auto& fs = ps.runtime_info.fs_info;
        fs.input_addr = {0x02, 0}; // perspective centre barycentrics in v0, v1
        fs.input_enable = {0x02, 0};
        fs.num_inputs = 1;
        auto& target = fs.color_buffers[0];
        target.export_format = 9; // 32_ABGR
        target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        return ps.Run(code, {IR::Attribute::RenderTarget0}, {}, bindings);
    }

    // The vertex buffers and the clip planes the vertex stage binds, in its
    // binding order.
    std::vector<SpirvTest::BoundResource> VertexResources() const {
        using Kind = SpirvTest::BoundResource::Kind;
        const std::vector<f32> positions{-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
        std::vector<u32> position_words(positions.size());
        std::transform(positions.begin(), positions.end(), position_words.begin(),
                       [](f32 f) { return std::bit_cast<u32>(f); });
        EXPECT_EQ(vs.info.buffers.size(), 3u);
        return {{Kind::Storage, position_words},
                {Kind::Storage, {0xFFFF0000u, 0xFF0000FFu, 0xFF00FF00u}},
                {Kind::Storage, std::vector<u32>(64, 0)}};
    }

    using Expected = std::function<std::array<f32, 4>(u32, u32)>;

    // The colour interpolated from the three vertices at pixel (x, y).
    static std::array<f32, 4> Interpolated(u32 x, u32 y) {
        const f32 red = (static_cast<f32>(x) + 0.5f) / 8.0f;
        const f32 green = (static_cast<f32>(y) + 0.5f) / 8.0f;
        return {red, green, 1.0f - red - green, 1.0f};
    }

    // Draws the pair with the vertex resources and `extra` after them and
    // compares every pixel's channels with `expected` (x, y).
    void ExpectPixels(const std::vector<u32>& pixel, const std::vector<SpirvTest::BoundResource>& extra,
                      const Expected& expected, f32 tolerance) const {
        std::vector<SpirvTest::BoundResource> resources = VertexResources();
        resources.insert(resources.end(), extra.begin(), extra.end());
        ExpectRun(SpirvTest::RunBound(vertex, pixel, kSize, kSize, resources), expected, tolerance);
    }

    static void ExpectRun(const SpirvTest::FragmentRun& run, const Expected& expected, f32 tolerance) {
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        ASSERT_EQ(run.pixels.size(), kSize * kSize);
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const std::array<f32, 4> want = expected(x, y);
                for (std::size_t c = 0; c < 4; ++c) {
                    EXPECT_NEAR(std::bit_cast<f32>(run.pixels[y * kSize + x][c]), want[c], tolerance)
                        << x << "," << y << " channel " << c;
                }
            }
        }
    }

    Compiled vs{HwStage::Vertex, SwStage::Vertex};
    Backend::Bindings bindings{};
    std::vector<u32> vertex;
};

TEST_F(GraphicsMilestone, VertexFetchAndInterpolatedColour) {
    ASSERT_EQ(vs.info.buffers.size(), 3u);
    EXPECT_EQ(vs.info.buffers[0].buffer_type, BufferType::Guest);
    EXPECT_TRUE(vs.info.buffers[0].is_formatted);
    EXPECT_EQ(vs.info.buffers[2].buffer_type, BufferType::ClipPlanes);
    Compiled ps(HwStage::Fragment, SwStage::Fragment);
    const std::vector<u32> pixel = Pixel(ps, Concat(kInterpolatedXy, kInterpolatingTail));
    EXPECT_EQ(bindings.binding, 3u) << "the pixel shader binds nothing";
    ExpectPixels(pixel, {}, Interpolated, 1e-5f);
}

// The subroutine a guest vertex shader calls for its inputs: three V# from
// the table at user data s[2:3] (position, colour, colour offset), a format
// load of each, the offset indexed by v1 (the instance index divided by
// step rate 0), and the return to the caller's s[6:7].
std::vector<u32> FetchSubroutine() {
    return Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 0), smrd(Opcode::S_LOAD_DWORDX4, 12, 2, 4),
                     smrd(Opcode::S_LOAD_DWORDX4, 16, 2, 8),
                     mubuf(Opcode::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 1, .vaddr = 0, .srsrc = 8, .idxen = true}),
                     mubuf(Opcode::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 5, .vaddr = 0, .srsrc = 12, .idxen = true}),
                     mubuf(Opcode::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 9, .vaddr = 1, .srsrc = 16, .idxen = true}),
                     sopp(Opcode::S_WAITCNT), sop1(Opcode::S_SETPC_B64, 0, S(6))});
}

// The milestone pair fed by vertex buffers: the vertex shader calls the
// subroutine through user data s[0:1], adds the offset to the colour and
// exports position and colour. Three instances with step rate 2: the last
// one, drawn over the others, reads offset 1, (1, 2, 0, 3) as 8-bit
// scaled integers; a divisor of 1 would read offset 2, a per-vertex read
// would not give every vertex the same offset.
TEST_F(GraphicsMilestone, VertexInputsThroughTheFetchSubroutine) {
    Compiled fetching(HwStage::Vertex, SwStage::Vertex);
    std::vector<u32> subroutine = FetchSubroutine();
    // The parser reads guest code up to the end of its page: a page of
    // words keeps that read inside the allocation.
    subroutine.resize(1024);
    const std::array<AmdGpu::Buffer, 3> table{
        VertexBuffer(16, AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float),
        VertexBuffer(4, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm),
        VertexBuffer(4, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Uscaled)};
    const auto code = reinterpret_cast<std::uintptr_t>(subroutine.data());
    const auto sharps = reinterpret_cast<std::uintptr_t>(table.data());
    fetching.user_data[0] = static_cast<u32>(code);
    fetching.user_data[1] = static_cast<u32>(code >> 32);
    fetching.user_data[2] = static_cast<u32>(sharps);
    fetching.user_data[3] = static_cast<u32>(sharps >> 32);
    fetching.runtime_info.num_user_data = 4;
    fetching.runtime_info.vertex_info.step_rate_0 = 2;
    Backend::Bindings vertex_bindings{};
    const std::vector<u32> fetched = fetching.Run(
        Program({sop1(Opcode::S_SWAPPC_B64, 6, S(0)), sopp(Opcode::S_WAITCNT),
                 vop2(Opcode::V_ADD_F32, 5, V(5), 9), vop2(Opcode::V_ADD_F32, 6, V(6), 10),
                 vop2(Opcode::V_ADD_F32, 7, V(7), 11), vop2(Opcode::V_ADD_F32, 8, V(8), 12),
                 exp({.target = 12, .vsrc = {1, 2, 3, 4}, .done = true}), exp({.target = 32, .vsrc = {5, 6, 7, 8}}),
                 sopp(Opcode::S_ENDPGM)}),
        {IR::Attribute::Position0, IR::Attribute::Param0}, {}, vertex_bindings);
    const std::string text = SpirvTest::Disassemble(fetched);
    EXPECT_NE(text.find("OpDecorate %vs_in_attr0 Location 0"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %vs_in_attr1 Location 1"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %vs_instance_attr2 Location 2"), std::string::npos);
    EXPECT_NE(text.find("%vs_instance_attr2 = OpVariable %_ptr_Input_u32vec4_id Input"), std::string::npos)
        << "scaled integers arrive as integers";

    // The vertex inputs as the graphics pipeline describes them.
    const std::optional<Gcn::FetchShaderData> fetch = Gcn::ParseFetchShader(fetching.info);
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->attributes.size(), 3u);
    const std::vector<f32> positions{-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
    std::vector<u32> position_words(positions.size());
    std::transform(positions.begin(), positions.end(), position_words.begin(),
                   [](f32 f) { return std::bit_cast<u32>(f); });
    const std::array<std::vector<u32>, 3> contents{
        position_words, std::vector<u32>{0xFFFF0000u, 0xFF0000FFu, 0xFF00FF00u},
        std::vector<u32>{0x09090909u, 0x03000201u, 0x07070707u}};
    std::vector<SpirvTest::VertexBinding> inputs;
    for (std::size_t i = 0; i < 3; ++i) {
        const Gcn::VertexAttribute& attribute = fetch->attributes[i];
        const Vulkan::FetchVertexInput input = Vulkan::DescribeVertexInput(
            attribute, attribute.GetSharp(fetching.info), fetching.runtime_info.vertex_info.step_rate_0,
            fetching.runtime_info.vertex_info.step_rate_1, false);
        EXPECT_EQ(input.location, i);
        EXPECT_EQ(input.rate, i == 2 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex);
        inputs.push_back({input.location, static_cast<u32>(input.format), input.stride,
                          input.rate == vk::VertexInputRate::eInstance ? input.divisor : 0, contents[i]});
    }
    EXPECT_EQ(inputs[2].divisor, 2u);

    using Kind = SpirvTest::BoundResource::Kind;
    std::vector<SpirvTest::BoundResource> resources;
    for (const BufferResource& buffer : fetching.info.buffers) {
        EXPECT_NE(buffer.buffer_type, BufferType::Guest) << "vertex buffers are vertex inputs, not descriptors";
        resources.push_back({Kind::Storage, std::vector<u32>(64, 0)});
    }
    Compiled ps(HwStage::Fragment, SwStage::Fragment);
    const std::vector<u32> pixel = Pixel(ps, Concat(kInterpolatedXy, kInterpolatingTail));
    ExpectRun(SpirvTest::RunBound(fetched, pixel, kSize, kSize, resources, inputs, 3), [](u32 x, u32 y) {
        std::array<f32, 4> colour = Interpolated(x, y);
        colour[0] += 1.0f;
        colour[1] += 2.0f;
        colour[3] += 3.0f;
        return colour;
    }, 1e-5f);
}

TEST_F(GraphicsMilestone, SampledTexture) {
    Compiled ps(HwStage::Fragment, SwStage::Fragment);
    Put<8>(ps.user_data, 0, Image8x8(AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm));
    Put<4>(ps.user_data, 8, AmdGpu::Sampler{});
    ps.runtime_info.num_user_data = 12;
    const std::vector<u32> pixel = Pixel(ps, Concat(kInterpolatedXy, kSamplingTail));
    ASSERT_EQ(ps.info.images.size(), 1u);
    ASSERT_EQ(ps.info.samplers.size(), 1u);
    EXPECT_EQ(bindings.binding, 5u) << "image and sampler after the vertex buffers";

    // Texel (i, j): red 30i, green 30j, blue 255 - 20i - 10j, alpha 128.
    std::vector<u32> texels(64);
    for (u32 j = 0; j < 8; ++j) {
        for (u32 i = 0; i < 8; ++i) {
            texels[j * 8 + i] = (30 * i) | (30 * j) << 8 | (255 - 20 * i - 10 * j) << 16 | 128u << 24;
        }
    }
    using Kind = SpirvTest::BoundResource::Kind;
    ExpectPixels(pixel, {{Kind::Texture, texels, 8, 8}, {Kind::Sampler, {}}}, [&](u32 x, u32 y) {
        std::array<f32, 4> unorm{};
        for (u32 c = 0; c < 4; ++c) {
            unorm[c] = static_cast<f32>((texels[y * 8 + x] >> (8 * c)) & 0xFF) / 255.0f;
        }
        return unorm;
    }, 1e-6f);
}

// A compute shader with 64 threads: its V# read from a table that user data
// s[0:1] points to (so flattening and its walker bind the buffer), each
// thread's id written to LDS, a barrier, the mirrored thread's id read back,
// the own id added four times in a scalar loop, and the sum stored at the
// thread's dword. Thread t writes (63 - t) + 4t.
TEST(GcnToSpirv, ComputeShaderWritesItsBuffer) {
    Compiled cs(HwStage::Compute, SwStage::Compute);
    const u64 base = 0x40000;
    const std::array<u32, 4> sharp{static_cast<u32>(base), static_cast<u32>(base >> 32), 256, 0x27FAC};
    cs.user_data[0] = static_cast<u32>(reinterpret_cast<std::uintptr_t>(sharp.data()));
    cs.user_data[1] = static_cast<u32>(reinterpret_cast<std::uintptr_t>(sharp.data()) >> 32);
    cs.runtime_info.num_user_data = 2;
    cs.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    cs.runtime_info.cs_info.shared_memory_size = 256;
    cs.info.shared_types = IR::Type::U32;
    // The device's limit: the LDS stays workgroup memory.
    cs.profile.max_shared_memory_size = 32768;
    const std::vector<u32> compute = cs.Run(
        Program({smrd(Opcode::S_LOAD_DWORDX4, 4, 0, 0),                       // 8
                 sop1(Opcode::S_MOV_B32, 8, Int(4)),                          // 12
                 vop2(Opcode::V_LSHLREV_B32, 1, Int(2), 0),                   // 16
                 ds(Opcode::DS_WRITE_B32, {.addr = 1, .data0 = 0}),           // 20
                 sopp(Opcode::S_WAITCNT), sopp(Opcode::S_BARRIER),            // 28, 32
                 vop2(Opcode::V_SUB_I32, 2, Int(63), 0),                      // 36
                 vop2(Opcode::V_LSHLREV_B32, 2, Int(2), 2),                   // 40
                 ds(Opcode::DS_READ_B32, {.vdst = 3, .addr = 2}),             // 44
                 sopp(Opcode::S_WAITCNT),                                     // 52
                 vop2(Opcode::V_ADD_I32, 3, V(3), 0),                         // 56: loop
                 sop2(Opcode::S_SUB_U32, 8, 8, Int(1)),                       // 60
                 sopc(Opcode::S_CMP_LG_U32, 8, Zero),                         // 64
                 branch(Opcode::S_CBRANCH_SCC1, 68, 56),                      // 68
                 mubuf(Opcode::BUFFER_STORE_DWORD, {.vdata = 3, .vaddr = 1, .srsrc = 4, .offen = true}), // 72
                 sopp(Opcode::S_ENDPGM)}),
        {}, {IR::Attribute::LocalInvocationId});
    ASSERT_EQ(cs.info.buffers.size(), 1u);
    EXPECT_EQ(cs.info.buffers[0].sharp_dw, (std::array<u16, 4>{16, 17, 18, 19})) << "read from the flat buffer";
    EXPECT_TRUE(cs.info.buffers[0].is_written);
    EXPECT_EQ(cs.info.flattened_ud_buf.size(), 20u);
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(compute, 1, {std::vector<u32>(64, 0)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    std::vector<u32> expected(64);
    for (u32 t = 0; t < 64; ++t) {
        expected[t] = 63 + 3 * t;
    }
    EXPECT_EQ(run.buffers[0], expected);
}

// Kernels from LLVM's code generator for the console's GPU (llc
// -march=amdgcn -mcpu=bonaire on amdgpu_cs functions taking the V# in
// s[0:3], the workgroup id in s4 and the thread id in v0), its float mode
// 0xF0: denormals kept.
// clang-format off
// A tree reduction of 128 ints per workgroup in shared memory: each round
// thread t < s adds element t + s to element t, s = 64, 32, .., 1, with a
// barrier after every round; thread 0 stores the sum at byte 2048 + 4 x
// group. The loop's `if (t < s)` is an s_and_saveexec with its
// s_cbranch_execz, which a whole wave takes (the second wave always).
const std::vector<u32> kTreeReduction = {
    0x8F058704u,              // s_lshl_b32 s5, s4, 7
    0x4A020005u,              // v_add_i32_e32 v1, vcc, s5, v0
    0x34020282u,              // v_lshlrev_b32_e32 v1, 2, v1
    0xE0301000u, 0x80000201u, // buffer_load_dword v2, v1, s[0:3], 0 offen
    0x34020082u,              // v_lshlrev_b32_e32 v1, 2, v0
    0xBEFC03C1u,              // s_mov_b32 m0, -1
    0xBE8503C0u,              // s_mov_b32 s5, 64
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0xD8340000u, 0x00000201u, // ds_write_b32 v1, v2
    0xBF8C007Fu,              // s_waitcnt lgkmcnt(0)
    0xBF8A0000u,              // s_barrier
    0xBF820006u,              // s_branch .LBB0_2
                              // .LBB0_1:
    0x88FE067Eu,              // s_or_b64 exec, exec, s[6:7]
    0x90058105u,              // s_lshr_b32 s5, s5, 1
    0xBF078005u,              // s_cmp_lg_u32 s5, 0
    0xBF8C007Fu,              // s_waitcnt lgkmcnt(0)
    0xBF8A0000u,              // s_barrier
    0xBF84000Eu,              // s_cbranch_scc0 .LBB0_4
                              // .LBB0_2:
    0x7D880005u,              // v_cmp_gt_u32_e32 vcc, s5, v0
    0xBE86246Au,              // s_and_saveexec_b64 s[6:7], vcc
    0xBF88FFF7u,              // s_cbranch_execz .LBB0_1
    0x8F088205u,              // s_lshl_b32 s8, s5, 2
    0x4A040208u,              // v_add_i32_e32 v2, vcc, s8, v1
    0xD8D80000u, 0x03000001u, // ds_read_b32 v3, v1
    0xD8D80000u, 0x02000002u, // ds_read_b32 v2, v2
    0xBF8C007Fu,              // s_waitcnt lgkmcnt(0)
    0x4A040503u,              // v_add_i32_e32 v2, vcc, v3, v2
    0xD8340000u, 0x00000201u, // ds_write_b32 v1, v2
    0xBF82FFECu,              // s_branch .LBB0_1
                              // .LBB0_4:
    0x7D840080u,              // v_cmp_eq_u32_e32 vcc, 0, v0
    0xBE86246Au,              // s_and_saveexec_b64 s[6:7], vcc
    0xBF880008u,              // s_cbranch_execz .LBB0_6
    0x7E000280u,              // v_mov_b32_e32 v0, 0
    0xD8D80000u, 0x00000000u, // ds_read_b32 v0, v0
    0x8F048204u,              // s_lshl_b32 s4, s4, 2
    0x7E020204u,              // v_mov_b32_e32 v1, s4
    0xBF8C007Fu,              // s_waitcnt lgkmcnt(0)
    0xE0701800u, 0x80000001u, // buffer_store_dword v0, v1, s[0:3], 0 offen offset:2048
                              // .LBB0_6:
    0xBF810000u,              // s_endpgm
};

// llvm.sqrt.f32, correctly rounded: v_sqrt_f32's result s is moved one
// unit down or up by the signs of the residuals x - (s -/+ 1 ulp) s, each
// one v_fma_f32. Reads float 64 x group + t, writes it at byte 1024 on.
const std::vector<u32> kCorrectlyRoundedSqrt = {
    0x8F048604u,              // s_lshl_b32 s4, s4, 6
    0x4A000004u,              // v_add_i32_e32 v0, vcc, s4, v0
    0x34000082u,              // v_lshlrev_b32_e32 v0, 2, v0
    0xE0301000u, 0x80000100u, // buffer_load_dword v1, v0, s[0:3], 0 offen
    0xBE8403FFu, 0x0F800000u, // s_mov_b32 s4, 0xf800000
    0x7E0602FFu, 0x00000260u, // v_mov_b32_e32 v3, 0x260
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0x100402FFu, 0x4F800000u, // v_mul_f32_e32 v2, 0x4f800000, v1
    0x7C080204u,              // v_cmp_gt_f32_e32 vcc, s4, v1
    0x00020501u,              // v_cndmask_b32_e32 v1, v1, v2, vcc
    0x7E046701u,              // v_sqrt_f32_e32 v2, v1
    0xD24A0404u, 0x000204C1u, // v_add_i32_e64 v4, s[4:5], -1, v2
    0xD24A0405u, 0x00020481u, // v_add_i32_e64 v5, s[4:5], 1, v2
    0xD2960006u, 0x24060504u, // v_fma_f32 v6, -v4, v2, v1
    0xD2960007u, 0x24060505u, // v_fma_f32 v7, -v5, v2, v1
    0xD00C0004u, 0x00020C80u, // v_cmp_ge_f32_e64 s[4:5], 0, v6
    0xD2000002u, 0x00120902u, // v_cndmask_b32_e64 v2, v2, v4, s[4:5]
    0xD0020004u, 0x00020E80u, // v_cmp_lt_f32_e64 s[4:5], 0, v7
    0xD2000002u, 0x00120B02u, // v_cndmask_b32_e64 v2, v2, v5, s[4:5]
    0x100804FFu, 0x37800000u, // v_mul_f32_e32 v4, 0x37800000, v2
    0x00040902u,              // v_cndmask_b32_e32 v2, v2, v4, vcc
    0x7D100701u,              // v_cmp_class_f32_e32 vcc, v1, v3
    0x00020302u,              // v_cndmask_b32_e32 v1, v2, v1, vcc
    0xB0040400u,              // s_movk_i32 s4, 0x400
    0xE0701000u, 0x04000100u, // buffer_store_dword v1, v0, s[0:3], s4 offen
    0xBF810000u,              // s_endpgm
};
// clang-format on

// A compute stage with the V# of `words` dwords at base 0x40000 in user
// data s[0:3] and the workgroup id x in s4.
void SetUpKernel(Compiled& cs, u32 workgroup_size, u32 words) {
    const u64 base = 0x40000;
    cs.user_data = {static_cast<u32>(base), static_cast<u32>(base >> 32), 4 * words, 0x27FACu};
    cs.runtime_info.num_user_data = 4;
    cs.runtime_info.fp_denorm_mode32 = 3;
    cs.runtime_info.fp_denorm_mode16_64 = 3;
    cs.runtime_info.cs_info.workgroup_size = {workgroup_size, 1, 1};
    cs.runtime_info.cs_info.tgid_enable = {true, false, false};
    cs.profile.max_shared_memory_size = 32768;
}

TEST(GcnToSpirv, TreeReductionOverTwoWavesSumsEachWorkgroup) {
    Compiled cs(HwStage::Compute, SwStage::Compute);
    SetUpKernel(cs, 128, 1024);
    cs.runtime_info.cs_info.shared_memory_size = 512;
    cs.info.shared_types = IR::Type::U32;
    const std::vector<u32> module = cs.Run(kTreeReduction, {}, {IR::Attribute::LocalInvocationId});
    std::vector<u32> data(1024, 0);
    std::array<u32, 2> sums{};
    for (u32 i = 0; i < 256; ++i) {
        data[i] = i * 2654435761u;
        sums[i / 128] += data[i];
    }
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(module, 2, {data});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    EXPECT_EQ(run.buffers[0][512], sums[0]);
    EXPECT_EQ(run.buffers[0][513], sums[1]);
}

// 256 inputs: the first half those where residuals from an unfused
// multiply-add pick the wrong neighbour, the rest over every range,
// denormals and the scaled small inputs included.
std::vector<u32> SqrtInputs() {
    std::mt19937 rng{114};
    const auto unfused_is_off = [](f32 x) {
        const f32 s = std::sqrt(x);
        const f32 down = std::bit_cast<f32>(std::bit_cast<u32>(s) - 1);
        const f32 up = std::bit_cast<f32>(std::bit_cast<u32>(s) + 1);
        volatile f32 down_product = down * s;
        volatile f32 up_product = up * s;
        return x - down_product <= 0.0f || x - up_product > 0.0f;
    };
    std::vector<u32> inputs;
    while (inputs.size() < 128) {
        const u32 bits = (rng() & 0x00FFFFFFu) | 0x3F000000u;
        if (unfused_is_off(std::bit_cast<f32>(bits))) {
            inputs.push_back(bits);
        }
    }
    while (inputs.size() < 256) {
        const u32 bits = rng() & 0x7FFFFFFFu;
        inputs.push_back(inputs.size() % 8 == 0 ? bits & 0x007FFFFFu : bits % 0x7F800000u);
    }
    return inputs;
}

// On both of the exact multiply-add's forms.
TEST(GcnToSpirv, CorrectlyRoundedSquareRootIsExactThroughFmaResiduals) {
    const std::vector<u32> inputs = SqrtInputs();
    for (const bool float64 : {true, false}) {
        SCOPED_TRACE(float64 ? "doubles" : "integers");
        Compiled cs(HwStage::Compute, SwStage::Compute);
        SetUpKernel(cs, 64, 512);
        cs.profile.support_float64 = float64;
        const std::vector<u32> module = cs.Run(kCorrectlyRoundedSqrt, {}, {IR::Attribute::LocalInvocationId});
        std::vector<u32> data(512, 0);
        std::copy(inputs.begin(), inputs.end(), data.begin());
        const SpirvTest::ComputeRun run = SpirvTest::RunCompute(module, 4, {data});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        ASSERT_EQ(run.buffers.size(), 1u);
        for (u32 i = 0; i < 256; ++i) {
            const u32 expected = std::bit_cast<u32>(std::sqrt(std::bit_cast<f32>(inputs[i])));
            EXPECT_EQ(run.buffers[0][256 + i], expected) << std::hex << "sqrt of " << inputs[i];
        }
    }
}

// Thread t reads a, b and c at dwords t, 64 + t and 128 + t and writes
// v_fma_f32 at 192 + t and v_mad_f32 at 256 + t.
TEST(GcnToSpirv, FmaRoundsOnceAndMadTwice) {
    const std::array<std::array<f32, 3>, 3> cases{{
        // (1 + 2^-12)^2 - (1 + 2^-11) = 2^-24, lost to the product's tie.
        {1.0f + 0x1p-12f, 1.0f + 0x1p-12f, -(1.0f + 0x1p-11f)},
        // Just below a midpoint of floats; the product alone rounds to it.
        {(1.0f - 0x1p-23f) * 0x1p-12f, (1.0f + 0x1p-23f) * 0x1p-12f, 1.0f + 0x1p-23f},
        {3.0f, 1.0f / 3.0f, -1.0f},
    }};
    for (const bool float64 : {true, false}) {
        SCOPED_TRACE(float64 ? "doubles" : "integers");
        Compiled cs(HwStage::Compute, SwStage::Compute);
        SetUpKernel(cs, 64, 512);
        cs.profile.support_float64 = float64;
        const std::vector<u32> module = cs.Run(
            Program({vop2(Opcode::V_LSHLREV_B32, 0, Int(2), 0),
                     mubuf(Opcode::BUFFER_LOAD_DWORD, {.vdata = 1, .vaddr = 0, .offen = true}),
                     mubuf(Opcode::BUFFER_LOAD_DWORD, {.vdata = 2, .vaddr = 0, .offset = 256, .offen = true}),
                     mubuf(Opcode::BUFFER_LOAD_DWORD, {.vdata = 3, .vaddr = 0, .offset = 512, .offen = true}),
                     sopp(Opcode::S_WAITCNT),
                     vop3(Opcode::V_FMA_F32, {.vdst = 4, .src0 = V(1), .src1 = V(2), .src2 = V(3)}),
                     vop3(Opcode::V_MAD_F32, {.vdst = 5, .src0 = V(1), .src1 = V(2), .src2 = V(3)}),
                     mubuf(Opcode::BUFFER_STORE_DWORD, {.vdata = 4, .vaddr = 0, .offset = 768, .offen = true}),
                     mubuf(Opcode::BUFFER_STORE_DWORD, {.vdata = 5, .vaddr = 0, .offset = 1024, .offen = true}),
                     sopp(Opcode::S_ENDPGM)}),
            {}, {IR::Attribute::LocalInvocationId});
        std::vector<u32> data(512, 0);
        for (u32 t = 0; t < 64; ++t) {
            for (u32 i = 0; i < 3; ++i) {
                data[64 * i + t] = std::bit_cast<u32>(cases[t % cases.size()][i]);
            }
        }
        const SpirvTest::ComputeRun run = SpirvTest::RunCompute(module, 1, {data});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        ASSERT_EQ(run.buffers.size(), 1u);
        for (u32 t = 0; t < 64; ++t) {
            const auto [a, b, c] = cases[t % cases.size()];
            volatile f32 product = a * b;
            EXPECT_EQ(std::bit_cast<f32>(run.buffers[0][192 + t]), std::fma(a, b, c)) << t;
            EXPECT_EQ(std::bit_cast<f32>(run.buffers[0][256 + t]), product + c) << t;
        }
    }
}

} // namespace
