// What the pipeline cache knows of a stage from the GPU registers at draw
// time and the recompiler needs: the hardware and logical stages, the
// vertex stage's position-export layout and the fragment stage's inputs and
// colour exports. Shader permutations are matched by these records.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "common/types.h"

namespace Shader {

// The hardware stage a program runs as.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};
inline constexpr u32 NumHwStages = 7;

// The logical stage.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};
inline constexpr u32 NumSwStages = 6;

// What one component of a Position1 to Position3 export carries.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist1 = 8,
    CullDist2 = 9,
    CullDist3 = 10,
    CullDist4 = 11,
    CullDist5 = 12,
    CullDist6 = 13,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist1 = 16,
    ClipDist2 = 17,
    ClipDist3 = 18,
    ClipDist4 = 19,
    ClipDist5 = 20,
    ClipDist6 = 21,
    ClipDist7 = 22,
};

struct HwVertexRuntimeInfo {
    // Rows for Position1 to Position3, one entry per component.
    using OutputMap = std::array<Output, 4>;
    std::array<OutputMap, 3> outputs{};
    // Input VGPRs the hardware loads after the vertex index, 0..3.
    u32 num_input_vgprs = 0;
    u32 step_rate_0 = 0;
    u32 step_rate_1 = 0;
    // SH register offsets of the user-data registers an indirect draw fills
    // with the base vertex and base instance; 0 for none.
    u16 vertex_offset_sh = 0;
    u16 instance_offset_sh = 0;
    // Rect and quad lists are drawn through an emulating stage, which takes
    // no point size, layer or viewport index.
    bool emulate_primitive = false;
    // Bytes per control point: of the hull stage's output (domain stage),
    // of this stage's output to the hull stage (local stage).
    u32 hs_output_cp_stride = 0;
    u32 ls_stride = 0;
    // Domain stage: 0 isolines, 1 triangles, 2 quads; 0 equal, 1 pow2,
    // 2 fractional odd, 3 fractional even; 3 counter-clockwise output.
    u32 tess_type = 0;
    u32 tess_partitioning = 0;
    u32 tess_topology = 0;
};

struct HwHullRuntimeInfo {
    bool offchip_lds_enable = false;
    u32 num_input_cp = 0;
    u32 num_output_cp = 0;
    // Bytes per output and per input control point.
    u32 hs_output_cp_stride = 0;
    u32 ls_stride = 0;
    // Word 3 of the tessellation constants.
    u32 tess_constant3 = 0;
};

struct HwGeometryRuntimeInfo {
    // The guest's primitive type numbering (4 triangle list, 12 triangle
    // list with adjacency, ...).
    u32 in_primitive = 0;
    // Dwords of one vertex in the ES-GS ring.
    u32 esgs_itemsize = 0;
    // 0 points, 1 line strip, 2 triangle strip.
    u32 out_primitive = 0;
    u32 output_vertices = 0;
    u32 num_invocations = 1;
};

struct HwComputeRuntimeInfo {
    // Workgroup-id SGPRs the hardware loads, x, y, z.
    std::array<bool, 3> tgid_enable{};
    // Bytes of shared memory the dispatch allocates.
    u32 shared_memory_size = 0;
    std::array<u32, 3> workgroup_size{1, 1, 1};
};

struct HwFragmentRuntimeInfo {
    // One interpolated input, from its input-control register.
    struct PsInput {
        u8 param_index; // bits 0-4
        u8 is_default;  // bit 5: the default value is used
        u8 is_flat;     // bit 10
        u8 default_value; // bits 8-9
    };
    static_assert(sizeof(PsInput) == 4);

    // One render target's export: the packed description in bits 0-17 (bits
    // 18-23 are not part of it), the component order in bytes 3-6; byte 7 is
    // not compared.
    struct PsColorBuffer {
        u32 data_format : 6;
        u32 num_format : 4;
        u32 num_conversion : 3;
        u32 export_format : 4;
        u32 needs_unorm_fixup : 1;
        u32 _unused : 6;
        u32 swizzle_r : 8;
        u8 swizzle_g;
        u8 swizzle_b;
        u8 swizzle_a;
        u8 _unused_byte;
    };
    static_assert(sizeof(PsColorBuffer) == 8);

    // Low 16 bits of the input-enable and input-address registers.
    std::array<u8, 2> input_enable{};
    std::array<u8, 2> input_addr{};
    u32 num_inputs = 0; // 0 to 32
    std::array<PsInput, 32> inputs{};
    std::array<PsColorBuffer, 8> color_buffers{};
    // A register copied from the draw state.
    u32 draw_state_reg = 0;
    // Sample and blend state, compared as three 16-bit pairs.
    u8 num_samples = 0;
    u8 sample_flags = 0;
    u8 alpha_to_coverage = 0;
    u8 dual_source_blending = 0;
    std::array<u8, 2> blend_flags{};
    // The front-face input is read as an integer (1 or 0) instead of a
    // float (1.0 or -1.0).
    u8 int_front_face = 0;
    // The depth target's export format and which of depth (bit 0), stencil
    // (1), sample mask (2) and the fourth channel (3) it takes.
    u8 z_export_format = 0;
    u8 z_export_mask = 0;
    // Clip distances reach the fragment stage in an attribute at location
    // 0, the interpolants one location up.
    u8 clip_distance_emulation = 0;

    // Fields that cannot change the generated code (the unused bits of the
    // colour exports, inputs past num_inputs) are not compared.
    [[nodiscard]] bool operator==(const HwFragmentRuntimeInfo& other) const noexcept;
};
static_assert(offsetof(HwFragmentRuntimeInfo, num_inputs) == 4);
static_assert(offsetof(HwFragmentRuntimeInfo, color_buffers) == 136);
static_assert(offsetof(HwFragmentRuntimeInfo, draw_state_reg) == 200);
static_assert(offsetof(HwFragmentRuntimeInfo, num_samples) == 204);
static_assert(std::is_trivially_copyable_v<HwFragmentRuntimeInfo>);

// The stage-specific information of one shader permutation. The parts of the
// other stages are built and compared by the pipeline cache.
struct RuntimeInfo {
    HwStage stage = HwStage::Vertex;
    // User-data SGPRs the hardware preloads, 0..16.
    u32 num_user_data = 0;
    // VGPRs the shader was given; registers past them are free for scratch.
    u32 num_allocated_vgprs = 0;
    // The guest's float mode, 2 bits each: denormals 0 flush, 3 preserve;
    // rounding 0 nearest even, 1 +inf, 2 -inf, 3 toward zero.
    u8 fp_denorm_mode32 = 0;
    u8 fp_denorm_mode16_64 = 0;
    u8 fp_round_mode32 = 0;
    u8 fp_round_mode16_64 = 0;
    HwVertexRuntimeInfo vs_info{};
    HwHullRuntimeInfo hs_info{};
    HwGeometryRuntimeInfo gs_info{};
    HwComputeRuntimeInfo cs_info{};
    HwFragmentRuntimeInfo fs_info{};

    RuntimeInfo() = default;
    explicit RuntimeInfo(HwStage stage_) : stage{stage_} {}
};

} // namespace Shader
