// Three whole shaders through the driver, from code words to the final IR:
// a vertex shader fetching its vertex through a typed buffer load and
// exporting position and parameter, a pixel shader interpolating, sampling
// and exporting compressed colour, and a compute shader of buffers, shared
// memory, a barrier and a loop. The words are the assembler's encodings of
// the lines beside them (llvm-mc -arch=amdgcn -mcpu=bonaire -show-encoding);
// the evaluator runs the final IR over inputs the test sets up.
#include <bit>
#include <cmath>
#include <cstring>

#include "pass_fixture.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/amdgpu/resource.h"

namespace PassTest {
namespace {

using IR::Attribute;
using Shader::HwStage;
using Shader::SwStage;

// clang-format off
const std::vector<u32> kVertexShader = {
    0xBEEB03FFu, 0x00001234u, // s_mov_b32 vcc_hi, 0x1234
    0xE00C2000u, 0x80000100u, // buffer_load_format_xyzw v[1:4], v0, s[0:3], 0 idxen
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0x7E0A02F2u,              // v_mov_b32_e32 v5, 1.0
    0xF80008CFu, 0x05030201u, // exp pos0 v1, v2, v3, v5 done
    0xF800020Fu, 0x05040404u, // exp param0 v4, v4, v4, v5
    0xBF810000u,              // s_endpgm
};

const std::vector<u32> kPixelShader = {
    0xBEEB03FFu, 0x00001234u, // s_mov_b32 vcc_hi, 0x1234
    0xC8080000u,              // v_interp_p1_f32 v2, v0, attr0.x
    0xC8090001u,              // v_interp_p2_f32 v2, v1, attr0.x
    0xC80C0100u,              // v_interp_p1_f32 v3, v0, attr0.y
    0xC80D0101u,              // v_interp_p2_f32 v3, v1, attr0.y
    0xF0800F00u, 0x00400402u, // image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0x5E000B04u,              // v_cvt_pkrtz_f16_f32_e32 v0, v4, v5
    0x5E020F06u,              // v_cvt_pkrtz_f16_f32_e32 v1, v6, v7
    0xF8001C0Fu, 0x00000100u, // exp mrt0 v0, v0, v1, v1 done compr vm
    0xBF810000u,              // s_endpgm
};

const std::vector<u32> kComputeShader = {
    0xBEEB03FFu, 0x00001234u, // s_mov_b32 vcc_hi, 0x1234
    0xE0302000u, 0x80000100u, // buffer_load_dword v1, v0, s[0:3], 0 idxen
    0xBF8C0F70u,              // s_waitcnt vmcnt(0)
    0x34040082u,              // v_lshlrev_b32_e32 v2, 2, v0
    0xD8340000u, 0x00000102u, // ds_write_b32 v2, v1
    0xBF8C007Fu,              // s_waitcnt lgkmcnt(0)
    0xBF8A0000u,              // s_barrier
    0x3A060484u,              // v_xor_b32_e32 v3, 4, v2
    0xD8D80000u, 0x04000003u, // ds_read_b32 v4, v3
    0xBF8C007Fu,              // s_waitcnt lgkmcnt(0)
    0xBE880383u,              // s_mov_b32 s8, 3
    0x4A080304u,              // loop: v_add_i32_e32 v4, vcc, v4, v1
    0x80888108u,              // s_sub_u32 s8, s8, 1
    0xBF078008u,              // s_cmp_lg_u32 s8, 0
    0xBF85FFFCu,              // s_cbranch_scc1 loop
    0xE0702100u, 0x80000400u, // buffer_store_dword v4, v0, s[0:3], 0 idxen offset:256
    0xBF810000u,              // s_endpgm
};
// clang-format on

std::array<u32, 4> VSharp(u32 stride, AmdGpu::DataFormat data, AmdGpu::NumberFormat number,
                          std::array<u32, 4> selects) {
    AmdGpu::Buffer buffer{};
    buffer.base_address = 0x10000;
    buffer.stride = stride;
    buffer.num_records = 128;
    buffer.data_format = static_cast<u32>(data);
    buffer.num_format = static_cast<u32>(number);
    buffer.dst_sel_x = selects[0];
    buffer.dst_sel_y = selects[1];
    buffer.dst_sel_z = selects[2];
    buffer.dst_sel_w = selects[3];
    return std::bit_cast<std::array<u32, 4>>(buffer);
}

struct WholeShader {
    WholeShader(HwStage hw, SwStage sw) : info(hw, sw, 0x77, 0, user_data), runtime_info(hw) {
        runtime_info.num_user_data = 16;
        profile.max_shared_memory_size = 65536;
    }
    void Compile(const std::vector<u32>& code) {
        info.user_data = user_data;
        program.emplace(Shader::TranslateProgram(code, pools, info, runtime_info, profile));
        EXPECT_EQ(IR::FindProgramFault(*program), "");
    }
    WaveState Run(WaveState state) {
        state.element_addresses = true;
        state.user_data = user_data;
        ShaderTest::WaveEvaluator wave{state};
        wave.Run(*program);
        return state;
    }
    static void SetLanes(WaveState& state, Attribute attribute, u32 component, auto&& value) {
        auto& lanes = state.attributes[{static_cast<u64>(attribute), component}];
        for (u32 l = 0; l < WaveSize; ++l) {
            lanes[l] = value(l);
        }
    }
    static f32 Out(const WaveState& state, Attribute attribute, u32 component, u32 lane) {
        return state.attributes.at({static_cast<u64>(attribute), component})[lane];
    }
    static void SetBuffer(WaveState& state, const std::vector<u32>& dwords) {
        auto& bytes = state.buffers[0];
        bytes.resize(dwords.size() * 4);
        std::memcpy(bytes.data(), dwords.data(), bytes.size());
    }

    std::array<u32, 16> user_data{};
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile;
    std::optional<IR::Program> program;
};

std::vector<Shader::BufferType> BufferTypes(const Shader::Info& info) {
    std::vector<Shader::BufferType> types;
    for (const Shader::BufferResource& buffer : info.buffers) {
        types.push_back(buffer.buffer_type);
    }
    return types;
}

u8 Mask(const Shader::Info& info, Attribute attribute, bool load) {
    return (load ? info.loads : info.stores)[static_cast<std::size_t>(attribute)];
}

TEST(WholeShaders, VertexFetchAndExports) {
    WholeShader s{HwStage::Vertex, SwStage::Vertex};
    // Unorm bytes read as (B, G, R, A).
    const auto sharp = VSharp(4, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, {6, 5, 4, 7});
    std::copy(sharp.begin(), sharp.end(), s.user_data.begin());
    s.Compile(kVertexShader);

    const Shader::Info& info = s.info;
    // The vertex stage always binds the clip planes after the guest buffers.
    ASSERT_EQ(BufferTypes(info),
              (std::vector<Shader::BufferType>{Shader::BufferType::Guest, Shader::BufferType::ClipPlanes}));
    EXPECT_TRUE(info.buffers[0].is_formatted);
    EXPECT_FALSE(info.buffers[0].is_written);
    EXPECT_EQ(info.images.size(), 0u);
    EXPECT_EQ(info.samplers.size(), 0u);
    // The descriptor is bound from the flat buffer: no user-data read survives.
    EXPECT_EQ(info.ud_mask, 0u);
    EXPECT_EQ(Mask(info, Attribute::VertexId, true), 1u);
    EXPECT_EQ(Mask(info, Attribute::Position0, false), 0xFu);
    EXPECT_EQ(Mask(info, Attribute::Param0, false), 0xFu);
    EXPECT_EQ(CountOpcode(*s.program, IR::Opcode::LoadBufferFormatF32), 0u);

    WaveState state;
    WholeShader::SetLanes(state, Attribute::VertexId, 0, [](u32 l) { return std::bit_cast<f32>(l); });
    std::vector<u32> vertices(128);
    for (u32 v = 0; v < vertices.size(); ++v) {
        vertices[v] = (v & 0xFF) | ((2 * v & 0xFF) << 8) | ((3 * v & 0xFF) << 16) | (0xFFu << 24);
    }
    WholeShader::SetBuffer(state, vertices);
    state = s.Run(state);
    for (u32 l = 0; l < WaveSize; ++l) {
        EXPECT_FLOAT_EQ(WholeShader::Out(state, Attribute::Position0, 0, l), (3 * l & 0xFF) / 255.0f) << l;
        EXPECT_FLOAT_EQ(WholeShader::Out(state, Attribute::Position0, 1, l), (2 * l & 0xFF) / 255.0f) << l;
        EXPECT_FLOAT_EQ(WholeShader::Out(state, Attribute::Position0, 2, l), l / 255.0f) << l;
        EXPECT_EQ(WholeShader::Out(state, Attribute::Position0, 3, l), 1.0f) << l;
        EXPECT_EQ(WholeShader::Out(state, Attribute::Param0, 0, l), 1.0f) << l;
    }
}

TEST(WholeShaders, PixelInterpolationSampleAndCompressedExport) {
    WholeShader s{HwStage::Fragment, SwStage::Fragment};
    AmdGpu::Image image{};
    image.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    image.width = 15;
    image.height = 15;
    image.dst_sel_x = 4;
    image.dst_sel_y = 5;
    image.dst_sel_z = 6;
    image.dst_sel_w = 7;
    image.type = static_cast<u32>(AmdGpu::ImageType::Color2D);
    const auto t = std::bit_cast<std::array<u32, 8>>(image);
    std::copy(t.begin(), t.end(), s.user_data.begin());
    s.user_data[8] = 0x1234; // S# dword 0: no forced behaviour
    auto& fs = s.runtime_info.fs_info;
    fs.input_addr = {0x02, 0}; // perspective centre barycentrics in v0, v1
    fs.input_enable = {0x02, 0};
    fs.num_inputs = 1;
    fs.color_buffers[0].export_format = 4; // 16-bit float channels, compressed
    fs.color_buffers[0].data_format = static_cast<u32>(AmdGpu::DataFormat::Format16_16_16_16);
    fs.color_buffers[0].num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    fs.color_buffers[0].swizzle_r = 0;
    fs.color_buffers[0].swizzle_g = 1;
    fs.color_buffers[0].swizzle_b = 2;
    fs.color_buffers[0].swizzle_a = 3;
    s.Compile(kPixelShader);

    const Shader::Info& info = s.info;
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_FALSE(info.images[0].is_written);
    EXPECT_EQ(info.images[0].sharp_mask, 0xFF);
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].sharp_dw[0], 8u);
    EXPECT_EQ(info.buffers.size(), 0u);
    EXPECT_EQ(info.ud_mask, 0u);
    EXPECT_EQ(Mask(info, Attribute::Param0, true), 0x3u);
    EXPECT_EQ(info.mrt_mask, 1u);
    EXPECT_EQ(CountOpcode(*s.program, IR::Opcode::ImageSampleRaw), 0u);
    EXPECT_EQ(CountOpcode(*s.program, IR::Opcode::ImageSampleImplicitLod), 1u);

    WaveState state;
    WholeShader::SetLanes(state, Attribute::Param0, 0, [](u32 l) { return 0.25f * static_cast<f32>(l % 4); });
    WholeShader::SetLanes(state, Attribute::Param0, 1, [](u32 l) { return 0.125f * static_cast<f32>(l / 8); });
    // The texel is a function of the coordinates the shader passes.
    state.sample = [](u32 handle, const std::array<f32, 4>& c) {
        EXPECT_EQ(handle, 0u);
        return std::array<f32, 4>{c[0], c[1], c[0] + c[1], 0.5f};
    };
    state = s.Run(state);
    for (u32 l = 0; l < WaveSize; ++l) {
        const f32 u = 0.25f * static_cast<f32>(l % 4);
        const f32 v = 0.125f * static_cast<f32>(l / 8);
        EXPECT_EQ(WholeShader::Out(state, Attribute::RenderTarget0, 0, l), u) << l;
        EXPECT_EQ(WholeShader::Out(state, Attribute::RenderTarget0, 1, l), v) << l;
        EXPECT_EQ(WholeShader::Out(state, Attribute::RenderTarget0, 2, l), u + v) << l;
        EXPECT_EQ(WholeShader::Out(state, Attribute::RenderTarget0, 3, l), 0.5f) << l;
    }
}

TEST(WholeShaders, ComputeBuffersSharedMemoryBarrierAndLoop) {
    WholeShader s{HwStage::Compute, SwStage::Compute};
    const auto sharp = VSharp(4, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint, {4, 5, 6, 7});
    std::copy(sharp.begin(), sharp.end(), s.user_data.begin());
    s.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    s.runtime_info.cs_info.shared_memory_size = 256;
    s.Compile(kComputeShader);

    const Shader::Info& info = s.info;
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::Guest);
    EXPECT_TRUE(info.buffers[0].is_written);
    EXPECT_FALSE(info.buffers[0].is_formatted);
    EXPECT_EQ(info.buffers[0].used_types, IR::Type::U32);
    EXPECT_EQ(info.images.size(), 0u);
    EXPECT_EQ(info.ud_mask, 0u);
    EXPECT_EQ(info.shared_types, IR::Type::U32);
    EXPECT_EQ(Mask(info, Attribute::LocalInvocationId, true) & 1u, 1u);
    EXPECT_EQ(CountOpcode(*s.program, IR::Opcode::Barrier), 1u);

    WaveState state;
    for (u32 k = 0; k < 3; ++k) {
        WholeShader::SetLanes(state, Attribute::LocalInvocationId, k,
                              [k](u32 l) { return std::bit_cast<f32>(k == 0 ? l : 0u); });
    }
    std::vector<u32> memory(128);
    for (u32 i = 0; i < 64; ++i) {
        memory[i] = 3 * i + 1;
    }
    WholeShader::SetBuffer(state, memory);
    state.lds.resize(256);
    state = s.Run(state);
    std::vector<u32> out(128);
    std::memcpy(out.data(), state.buffers.at(0).data(), 512);
    for (u32 l = 0; l < WaveSize; ++l) {
        // The neighbour's value through shared memory plus three times its own.
        EXPECT_EQ(out[64 + l], memory[l ^ 1] + 3 * memory[l]) << l;
    }
}

} // namespace
} // namespace PassTest
