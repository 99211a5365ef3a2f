// Guest shaders in host memory and the registers of a vertex and pixel
// draw, as the pipeline cache's probe and benchmark set them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/types.h"
#include "gcn_words.h"
#include "guest_binary_info.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"

namespace kwtest {

// Guest code with its binary-info record behind it, 256-byte aligned as
// program addresses are.
struct GuestShader {
    static constexpr u32 kHeaderMove = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
    GuestShader(u64 hash, u32 code_bytes) : GuestShader(hash, std::vector<u32>{0xBF810000}, code_bytes) {}
    GuestShader(u64 hash, const std::vector<u32>& code) : GuestShader(hash, code, u32(code.size() * 4)) {}
    GuestShader(u64 hash, const std::vector<u32>& code, u32 code_bytes) {
        words = static_cast<u32*>(std::aligned_alloc(256, 4096));
        std::memset(words, 0, 4096);
        PlaceGuestCode(words, code, code_bytes, hash);
    }
    ~GuestShader() { std::free(words); }
    GuestShader(const GuestShader&) = delete;
    GuestShader& operator=(const GuestShader&) = delete;
    u64 Address() const { return reinterpret_cast<u64>(words); }
    u32* words;
};

// Code as the guest compiler emits it: the header move into vcc_hi first.
inline std::vector<u32> GuestCode(std::initializer_list<GcnWords::Words> body) {
    using namespace GcnWords;
    std::vector<u32> code = Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u});
    const std::vector<u32> rest = Assemble(body);
    code.insert(code.end(), rest.begin(), rest.end());
    return code;
}

// A vertex shader placing vertex 0 at (-1, -1), 1 at (3, -1) and 2 at
// (-1, 3), and a pixel shader that ends at once: what a stage reads and
// writes besides its position is not collected from its code, so a colour
// export would have no output to go to.
inline std::vector<u32> VertexCode() {
    using namespace GcnWords;
    return GuestCode({vop1(Opcode::V_MOV_B32, 3, Lit) + 0x40400000u, vopc(Opcode::V_CMP_EQ_U32, Int(1), 0),
                      vop2(Opcode::V_CNDMASK_B32, 1, NegOne, 3), vopc(Opcode::V_CMP_EQ_U32, Int(2), 0),
                      vop2(Opcode::V_CNDMASK_B32, 2, NegOne, 3), vop1(Opcode::V_MOV_B32, 4, Zero),
                      vop1(Opcode::V_MOV_B32, 5, One), exp({.target = 12, .vsrc = {1, 2, 4, 5}, .done = true}),
                      sopp(Opcode::S_ENDPGM)});
}
// The same, with z loaded from dword 0 of the buffer whose V# is in user
// data 8 to 11.
inline std::vector<u32> BufferVertexCode() {
    using namespace GcnWords;
    return GuestCode({smrd(Opcode::S_BUFFER_LOAD_DWORD, 12, 8, 0), sopp(Opcode::S_WAITCNT, 0x7F),
                      vop1(Opcode::V_MOV_B32, 3, Lit) + 0x40400000u, vopc(Opcode::V_CMP_EQ_U32, Int(1), 0),
                      vop2(Opcode::V_CNDMASK_B32, 1, NegOne, 3), vopc(Opcode::V_CMP_EQ_U32, Int(2), 0),
                      vop2(Opcode::V_CNDMASK_B32, 2, NegOne, 3), vop1(Opcode::V_MOV_B32, 4, S(12)),
                      vop1(Opcode::V_MOV_B32, 5, One), exp({.target = 12, .vsrc = {1, 2, 4, 5}, .done = true}),
                      sopp(Opcode::S_ENDPGM)});
}
inline std::vector<u32> PixelCode() {
    using namespace GcnWords;
    return GuestCode({sopp(Opcode::S_ENDPGM)});
}

// Writes opaque white to colour target 0.
inline std::vector<u32> ColorPixelCode() {
    using namespace GcnWords;
    return GuestCode({vop1(Opcode::V_MOV_B32, 0, One), exp({.target = 0, .vsrc = {0, 0, 0, 0}, .done = true}),
                      sopp(Opcode::S_ENDPGM)});
}

inline void BindStage(AmdGpu::Regs& regs, Shader::HwStage stage, const GuestShader& shader) {
    auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(stage));
    program.address_lo = u32(shader.Address() >> 8);
    program.address_hi = u32(shader.Address() >> 40);
}

// A hull shader storing to output control point (invocation index) at
// word 3 + index * word 1 of the tessellation constants whose V# is in
// user data 8 to 11.
inline std::vector<u32> HullCode() {
    using namespace GcnWords;
    return GuestCode({smrd(Opcode::S_BUFFER_LOAD_DWORD, 12, 8, 3), smrd(Opcode::S_BUFFER_LOAD_DWORD, 13, 8, 1),
                      sopp(Opcode::S_WAITCNT, 0x7F),
                      vop3(Opcode::V_BFE_U32, {.vdst = 2, .src0 = V(1), .src1 = Int(8), .src2 = Int(5)}),
                      vop3(Opcode::V_MUL_LO_U32, {.vdst = 3, .src0 = V(2), .src1 = S(13)}),
                      vop2(Opcode::V_ADD_I32, 3, S(12), 3), vop1(Opcode::V_MOV_B32, 4, Zero),
                      ds(Opcode::DS_WRITE_B32, {.addr = 3, .data0 = 4}), sopp(Opcode::S_ENDPGM)});
}

// A domain shader placing its vertex by dword 0 of output control point 0,
// read at word 3 of the same constants.
inline std::vector<u32> DomainCode() {
    using namespace GcnWords;
    return GuestCode({smrd(Opcode::S_BUFFER_LOAD_DWORD, 12, 8, 3), sopp(Opcode::S_WAITCNT, 0x7F),
                      vop1(Opcode::V_MOV_B32, 2, S(12)), ds(Opcode::DS_READ_B32, {.vdst = 3, .addr = 2}),
                      sopp(Opcode::S_WAITCNT, 0x7F), vop1(Opcode::V_MOV_B32, 4, Zero), vop1(Opcode::V_MOV_B32, 5, One),
                      exp({.target = 12, .vsrc = {3, 3, 4, 5}, .done = true}), sopp(Opcode::S_ENDPGM)});
}

// The V# of tessellation constants at `constants` (below 2^40, where a V#
// base reaches) in user data 8 to 11, and triangle patches of three
// control points in and out with 12 user SGPRs for the hull stage.
inline void SetHullState(AmdGpu::Regs& regs, std::span<u32, 16> user_data, const u32* constants) {
    const u64 base = reinterpret_cast<u64>(constants);
    user_data[8] = u32(base);
    user_data[9] = u32(base >> 32);
    user_data[10] = 0xFFFFFFFFu;
    user_data[11] = 0;
    auto& ls_hs = regs.Get<AmdGpu::Reg::VGT_LS_HS_CONFIG>();
    ls_hs.hs_input_control_points = 3;
    ls_hs.hs_output_control_points = 3;
    regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Hull)).rsrc2.user_sgpr = 12;
}

// Colour target j of four 32-bit float channels, every channel enabled.
inline void SetTarget(AmdGpu::Regs& regs, u32 j) {
    auto& cb = regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(j);
    cb.base_address = 0x1000 * (j + 1);
    cb.info.format = u32(AmdGpu::DataFormat::Format32_32_32_32);
    cb.info.number_type = u32(AmdGpu::NumberFormat::Float);
    regs.Get<AmdGpu::Reg::CB_TARGET_MASK>().raw |= 0xFu << (4 * j);
    regs.Get<AmdGpu::Reg::SPI_SHADER_COL_FORMAT>().raw |= 9u << (4 * j); // 32_ABGR
}

// Both shaders bound, triangles, and colour targets 0 and 1.
inline void SetDrawState(AmdGpu::Regs& regs, const GuestShader& vs, const GuestShader& ps) {
    BindStage(regs, Shader::HwStage::Vertex, vs);
    BindStage(regs, Shader::HwStage::Fragment, ps);
    regs.Get<AmdGpu::Reg::CB_COLOR_CONTROL>().mode = 1;
    regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 4;
    regs.Get<AmdGpu::Reg::CB_SHADER_MASK>().raw = 0xFF;
    SetTarget(regs, 0);
    SetTarget(regs, 1);
}

} // namespace kwtest
