// The first triangle and the first dispatch as a game would submit them:
// their registers, PM4 command buffers and the results they must leave in
// guest memory.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "end_to_end_fixture.h"
#include "guest_tsharp.h"
#include "shader_recompiler/runtime_info.h"
#include "triangle_cover.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/image_info.h"

namespace e2e {

inline constexpr u64 kLabelValue = 0x1122334455667788ull;
inline constexpr u64 kVsHash = 0xe2e0000000000001ull;
inline constexpr u64 kPsHash = 0xe2e0000000000002ull;
inline constexpr u64 kCsHash = 0xe2e0000000000003ull;
inline constexpr u64 kSampledPsHash = 0xe2e0000000000004ull;

// The target: linear, 64x64, R8G8B8A8 unorm.
inline constexpr u32 kSize = 64;
// The pixel shader's colour (0.25, 0.5, 0.75, 1.0) in unorm8, R in the low byte.
inline constexpr u32 kColor = 0xFFBF8040u;
// triangle_vs.s's vertices in clip space.
inline constexpr std::array<std::array<float, 2>, 3> kVertices{{
    {-103.0f / 128, -95.0f / 128},
    {97.0f / 128, -79.0f / 128},
    {-15.0f / 128, 109.0f / 128},
}};

// The number of pixel centres lying exactly on an edge: where the fill rule
// would decide, which the vertices avoid.
inline u32 CentresOnEdges() {
    return kwtest::TriangleCover(kVertices, kSize, kSize).CentresOnEdges();
}

// The image the draw leaves: the colour where a centre lies inside the
// triangle, the target's zeroed guest bytes elsewhere.
inline std::vector<u32> ExpectedTriangle() {
    const kwtest::TriangleCover cover(kVertices, kSize, kSize);
    std::vector<u32> image(kSize * kSize, 0);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            image[y * kSize + x] = cover.Covers(x, y) ? kColor : 0;
        }
    }
    return image;
}

inline AmdGpu::Scissor FullScissor() {
    AmdGpu::Scissor s{};
    s.top_left.window_offset_disable = 1;
    s.bottom_right.x = kSize;
    s.bottom_right.y = kSize;
    return s;
}

inline void SetProgram(AmdGpu::Regs& regs, Shader::HwStage stage, u64 address) {
    auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(stage));
    program.address_lo = static_cast<u32>(address >> 8);
    program.address_hi = static_cast<u32>(address >> 40);
    program.rsrc1.num_vgprs = 1; // 8
    program.rsrc1.num_sgprs = 1; // 16
}

// The V# of `bytes` bytes at `address` read as 32-bit words (stride 0,
// identity swizzle) of number format `num_format`.
inline AmdGpu::Buffer DwordBuffer(u64 address, u32 bytes, u32 num_format) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.num_records = bytes;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = 4; // 32
    sharp.num_format = num_format;
    return sharp;
}

// Registers of the draw: both shaders, colour target 0 at `target`, one
// viewport and every scissor over the target, no culling, triangle lists.
inline std::unique_ptr<AmdGpu::Regs> TriangleRegs(u64 vs, u64 ps, u64 target) {
    using AmdGpu::Reg;
    auto regs = std::make_unique<AmdGpu::Regs>();
    std::memset(regs.get(), 0, sizeof(AmdGpu::Regs));
    SetProgram(*regs, Shader::HwStage::Vertex, vs);
    SetProgram(*regs, Shader::HwStage::Fragment, ps);

    auto& cb = regs->Get<Reg::CB_COLOR_BASE>(0);
    cb.base_address = static_cast<u32>(target >> 8);
    cb.pitch.tile_max = kSize / 8 - 1;
    cb.slice.tile_max = kSize * kSize / 64 - 1;
    cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    cb.info.number_type = 0; // unorm
    cb.attrib.tile_mode_index = static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned);
    regs->Get<Reg::CB_TARGET_MASK>().raw = 0xF;
    regs->Get<Reg::CB_SHADER_MASK>().raw = 0xF;
    regs->Get<Reg::SPI_SHADER_COL_FORMAT>().raw = 9; // 32_ABGR
    regs->Get<Reg::CB_COLOR_CONTROL>().mode = 1;
    regs->Get<Reg::CB_COLOR_CONTROL>().rop3 = 0xCC;

    AmdGpu::ViewportTransform& viewport = regs->Get<Reg::PA_CL_VPORT_XSCALE>(0);
    viewport = {kSize / 2.0f, kSize / 2.0f, kSize / 2.0f, kSize / 2.0f, 1.0f, 0.0f};
    regs->Get<Reg::PA_SC_VPORT_ZMIN_MAX>(0) = {0.0f, 1.0f};
    regs->Get<Reg::PA_CL_VTE_CNTL>().raw = 0x3F; // scale and offset of x, y and z
    regs->Get<Reg::PA_CL_CLIP_CNTL>().dx_clip_space_def = 1;
    regs->Get<Reg::PA_SC_SCREEN_SCISSOR>() = FullScissor();
    regs->Get<Reg::PA_SC_WINDOW_SCISSOR>() = FullScissor();
    regs->Get<Reg::PA_SC_GENERIC_SCISSOR>() = FullScissor();
    regs->Get<Reg::PA_SC_VPORT_SCISSOR>(0) = FullScissor();
    regs->Get<Reg::SPI_PS_INPUT_ENA>().persp_center_ena = 1;
    regs->Get<Reg::SPI_PS_INPUT_ADDR>().persp_center_ena = 1;
    regs->Get<Reg::VGT_PRIMITIVE_TYPE>().prim_type = 4; // triangle list
    regs->Get<Reg::VGT_NUM_INSTANCES>() = 1;
    return regs;
}

struct Triangle {
    const u32* target;
    const u64* label;
};

// The draw's registers, DRAW_INDEX_AUTO of 3 and the end-of-pipe label.
inline Triangle SubmitTriangle(World& world) {
    const u64 vs = world.Place(LoadShader("triangle_vs"), kVsHash);
    const u64 ps = world.Place(LoadShader("constant_ps"), kPsHash);
    const u32* target = reinterpret_cast<const u32*>(world.Alloc(kSize * kSize * 4));
    const u64* label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    Pm4 pm4;
    pm4.SetGraphicsState(*TriangleRegs(vs, ps, World::Address(target)));
    pm4.DrawIndexAuto(3);
    pm4.EndOfPipe(World::Address(label), kLabelValue);
    world.Submit(pm4);
    return {target, label};
}

// The texture sampled_ps.s reads: 64x64, linear, 8_8_8_8 unorm, every texel
// this colour (R in the low byte), so any texel it samples is the colour.
inline constexpr u32 kTexel = 0xFF3070C0u;

// The triangle drawn `draws` times in one command buffer, its pixel shader
// sampling the texture through the T# and S# in user data 0 to 11.
inline Triangle SubmitTexturedTriangle(World& world, u32 draws) {
    const u64 vs = world.Place(LoadShader("triangle_vs"), kVsHash);
    const u64 ps = world.Place(LoadShader("sampled_ps"), kSampledPsHash);
    u32* texels = reinterpret_cast<u32*>(world.Alloc(kSize * kSize * 4));
    std::fill_n(texels, kSize * kSize, kTexel);
    const u32* target = reinterpret_cast<const u32*>(world.Alloc(kSize * kSize * 4));
    const u64* label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    std::unique_ptr<AmdGpu::Regs> regs = TriangleRegs(vs, ps, World::Address(target));
    auto& program = regs->Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(Shader::HwStage::Fragment));
    program.rsrc2.user_sgpr = 12;
    // sampled_ps.s reads the fragment position after the barycentrics.
    regs->Get<AmdGpu::Reg::SPI_PS_INPUT_ENA>().raw |= 3u << 8;
    regs->Get<AmdGpu::Reg::SPI_PS_INPUT_ADDR>().raw |= 3u << 8;
    const AmdGpu::Image image = kwtest::LinearTsharp(World::Address(texels), kSize, kSize);
    const AmdGpu::Sampler sampler{}; // point sampling, wrapping
    std::memcpy(program.user_data.data(), &image, sizeof(image));
    std::memcpy(program.user_data.data() + 8, &sampler, sizeof(sampler));
    Pm4 pm4;
    pm4.SetGraphicsState(*regs);
    for (u32 i = 0; i < draws; ++i) {
        pm4.DrawIndexAuto(3);
    }
    pm4.EndOfPipe(World::Address(label), kLabelValue);
    world.Submit(pm4);
    return {target, label};
}

// The 4x4 texture of sampled_ps.s: 16 distinct opaque texels, R in the low
// byte, row 0 first.
inline constexpr u32 kTexSize = 4;
inline constexpr u32 Texel(u32 i) {
    return 0xFF000000u | (i << 20) | ((15 - i) << 12) | (i * 17);
}

// The textured triangle: where a centre lies inside, the texel the pixel's
// 16x16 block of the target stretches, point-sampled; zeros elsewhere.
inline std::vector<u32> ExpectedTexturedTriangle() {
    std::vector<u32> image = ExpectedTriangle();
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            u32& pixel = image[y * kSize + x];
            const u32 block = kSize / kTexSize;
            pixel = pixel != 0 ? Texel((y / block) * kTexSize + x / block) : 0;
        }
    }
    return image;
}

struct TexturedTriangles {
    std::array<const u32*, 2> targets;
    const u64* label;
};

// The 4x4 texture in guest memory in its linear layout, the texture's T# and
// a point-sampling S# (all zeros: wrap, point filters, one level) in the
// pixel shader's user data, then two draws of the triangle that differ only
// in their colour target, so the second binds the same textures again.
inline TexturedTriangles SubmitTexturedTriangles(World& world) {
    // Its address is known once the layout has sized the allocation.
    AmdGpu::Image tsharp = kwtest::LinearTsharp(0, kTexSize, kTexSize);
    // The guest layout pads rows: the texture cache's own description says
    // by how much. The texture has its page to itself.
    const VideoCore::ImageInfo layout{tsharp, Shader::ImageResource{}};
    const u32 pitch = layout.mips_layout[0].pitch;
    u32* texels = reinterpret_cast<u32*>(world.Alloc(std::max<u64>(layout.guest_size, 0x1000), 0x1000));
    for (u32 y = 0; y < kTexSize; ++y) {
        for (u32 x = 0; x < kTexSize; ++x) {
            texels[y * pitch + x] = Texel(y * kTexSize + x);
        }
    }
    tsharp.base_address = World::Address(texels) >> 8;

    const u64 vs = world.Place(LoadShader("triangle_vs"), kVsHash);
    const u64 ps = world.Place(LoadShader("sampled_ps"), kSampledPsHash);
    TexturedTriangles scene{};
    Pm4 pm4;
    for (const u32*& target : scene.targets) {
        target = reinterpret_cast<const u32*>(world.Alloc(kSize * kSize * 4));
        std::unique_ptr<AmdGpu::Regs> regs = TriangleRegs(vs, ps, World::Address(target));
        auto& program = regs->Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(Shader::HwStage::Fragment));
        program.rsrc2.user_sgpr = 12;
        std::memcpy(program.user_data.data(), &tsharp, 32);
        // The fragment position after the perspective barycentrics.
        regs->Get<AmdGpu::Reg::SPI_PS_INPUT_ENA>().raw |= 3u << 8;
        regs->Get<AmdGpu::Reg::SPI_PS_INPUT_ADDR>().raw |= 3u << 8;
        pm4.SetGraphicsState(*regs);
        pm4.DrawIndexAuto(3);
    }
    scene.label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    pm4.EndOfPipe(World::Address(scene.label), kLabelValue);
    world.Submit(pm4);
    return scene;
}

// Draws reading their colour from constants: the first colour is kColor's,
// the second (0.75, 0.25, 0.5, 1.0), and the game's overwrite (1, 1, 1, 1)
// matches neither.
inline constexpr u64 kColorPsHash = 0xe2e0000000000005ull;
inline constexpr std::array<float, 4> kFirstColor{0.25f, 0.5f, 0.75f, 1.0f};
inline constexpr std::array<float, 4> kSecondColor{0.75f, 0.25f, 0.5f, 1.0f};
inline constexpr u32 kSecondColorUnorm = 0xFF8040BFu;
inline constexpr std::array<float, 4> kOverwrite{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr u32 kOverwriteUnorm = 0xFFFFFFFFu;

// The first draw covers the triangle, the second only its left half.
inline std::vector<u32> ExpectedTwoColourTriangle() {
    std::vector<u32> image = ExpectedTriangle();
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize / 2; ++x) {
            u32& pixel = image[y * kSize + x];
            pixel = pixel == kColor ? kSecondColorUnorm : pixel;
        }
    }
    return image;
}

struct ConstantColourState {
    const u32* target;
    float* constants; // 16 bytes the pixel shader reads
};

// The triangle's registers with constant_color_ps, whose V# over the 16
// constant bytes is in its user data 0 to 3, and the vertex count that
// DRAW_INDEX_AUTO would set; no draw.
inline ConstantColourState SubmitConstantColourState(World& world) {
    using AmdGpu::Reg;
    const u64 vs = world.Place(LoadShader("triangle_vs"), kVsHash);
    const u64 ps = world.Place(LoadShader("constant_color_ps"), kColorPsHash);
    const u32* target = reinterpret_cast<const u32*>(world.Alloc(kSize * kSize * 4));
    float* constants = reinterpret_cast<float*>(world.Alloc(16, 0x1000));
    auto regs = TriangleRegs(vs, ps, World::Address(target));
    auto& program = regs->Get<Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(Shader::HwStage::Fragment));
    program.rsrc2.user_sgpr = 4;
    const AmdGpu::Buffer sharp = DwordBuffer(World::Address(constants), 16, 7); // float
    std::memcpy(program.user_data.data(), &sharp, sizeof(sharp));
    regs->Get<Reg::VGT_NUM_INDICES>() = 3;
    regs->Get<Reg::VGT_DRAW_INITIATOR>().raw = 2; // auto-index
    Pm4 pm4;
    pm4.SetGraphicsState(*regs);
    world.Submit(pm4);
    return {target, constants};
}

// Four groups of 64 threads.
inline constexpr u32 kThreads = 256;

struct ThreadIndices {
    const u32* values;
    const u64* label;
};

// The compute registers with the buffer's V# at `values` in user data 0 to 3.
inline AmdGpu::ComputeProgram ThreadIndexProgram(u64 cs_address, u64 values) {
    AmdGpu::ComputeProgram cs{};
    cs.address_lo = static_cast<u32>(cs_address >> 8);
    cs.address_hi = static_cast<u32>(cs_address >> 40);
    cs.num_thread = {64, 1, 1};
    cs.rsrc1.num_vgprs = 1;
    cs.rsrc1.num_sgprs = 1;
    cs.rsrc2.user_sgpr = 4;
    cs.rsrc2.tgid_x_en = 1;
    const AmdGpu::Buffer sharp = DwordBuffer(values, kThreads * 4, 4); // uint
    std::memcpy(cs.user_data.data(), &sharp, sizeof(sharp));
    return cs;
}

// The thread-index program, DISPATCH_DIRECT of four groups and the
// end-of-pipe label.
inline ThreadIndices SubmitThreadIndices(World& world) {
    const u64 cs_address = world.Place(LoadShader("thread_index_cs"), kCsHash);
    const u32* values = reinterpret_cast<const u32*>(world.Alloc(kThreads * 4));
    const u64* label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    Pm4 pm4;
    pm4.SetCompute(ThreadIndexProgram(cs_address, World::Address(values)));
    pm4.DispatchDirect(kThreads / 64, 1, 1);
    pm4.EndOfPipe(World::Address(label), kLabelValue);
    world.Submit(pm4);
    return {values, label};
}

struct Stream {
    const u32* target;
    const u32* values;
    const u64* label;
};

// A longer stream in one command buffer: the triangle drawn directly and
// through an indirect record, the thread-index dispatch directly and
// through an indirect record; the records are read from guest memory.
inline Stream SubmitStream(World& world) {
    const u64 vs = world.Place(LoadShader("triangle_vs"), kVsHash);
    const u64 ps = world.Place(LoadShader("constant_ps"), kPsHash);
    const u64 cs_address = world.Place(LoadShader("thread_index_cs"), kCsHash);
    const u32* target = reinterpret_cast<const u32*>(world.Alloc(kSize * kSize * 4));
    const u32* values = reinterpret_cast<const u32*>(world.Alloc(kThreads * 4));
    // Draw record {vertices, instances, first vertex, first instance} at 0,
    // dispatch record {x, y, z} at 16.
    u32* args = reinterpret_cast<u32*>(world.Alloc(32, 0x1000));
    const std::array<u32, 7> records{3, 1, 0, 0, kThreads / 64, 1, 1};
    std::memcpy(args, records.data(), sizeof(records));
    const u64* label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    Pm4 pm4;
    pm4.SetGraphicsState(*TriangleRegs(vs, ps, World::Address(target)));
    pm4.DrawIndexAuto(3);
    pm4.SetBase(World::Address(args));
    pm4.DrawIndirect(0);
    pm4.SetCompute(ThreadIndexProgram(cs_address, World::Address(values)));
    pm4.DispatchDirect(kThreads / 64, 1, 1);
    pm4.DispatchIndirect(16);
    pm4.EndOfPipe(World::Address(label), kLabelValue);
    world.Submit(pm4);
    return {target, values, label};
}

} // namespace e2e
