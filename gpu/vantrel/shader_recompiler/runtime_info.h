// What the pipeline cache knows of a stage from the GPU registers at draw
// time and the recompiler needs: the hardware and logical stages, float
// modes, the logical stage's tessellation or vertex parameters and the
// hardware stage's exports, inputs or workgroup. Shader permutations are
// matched by these records and the shader cache stores them raw, so the
// 280-byte layout is a file format.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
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

// ---- Logical-stage parts (bytes 36 to 63) ------------------------------------

struct TessControlRuntimeInfo {
    // Words 1, 0 and 3 of the tessellation constants; filled by the
    // permutation key and the hull-shader pass in their own copies.
    u32 hs_output_cp_stride;
    u32 num_input_cp;
    u32 num_output_cp;
    u32 tess_type;
    bool offchip_lds_enable;
    std::array<u8, 3> _pad0;
    u32 ls_stride;
    u32 tess_constant3;
};
static_assert(sizeof(TessControlRuntimeInfo) == 28);

struct TessEvalRuntimeInfo {
    u32 hs_output_cp_stride;
    u32 tess_type;
    u32 tess_topology;
    u32 tess_partitioning;
    std::array<u8, 12> _pad0;
};
static_assert(sizeof(TessEvalRuntimeInfo) == 28);

struct VertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    // SH register offsets of the user-data registers an indirect draw fills
    // with the base vertex and base instance; 0 for none.
    u16 vertex_offset_sh;
    u16 instance_offset_sh;
    // Rectangle or quad list.
    u8 rect_or_quad_list;
    std::array<u8, 15> _pad0;
};
static_assert(sizeof(VertexRuntimeInfo) == 28);

// ---- Hardware-stage parts (bytes 64 to 279) ----------------------------------

// What each component of Position1 to Position3 carries.
using OutputMap = std::array<Output, 4>;

struct HwVertexRuntimeInfo {
    using OutputMap = Shader::OutputMap;
    // The position-export vectors present, and their components.
    u32 num_outputs;
    std::array<OutputMap, 3> outputs;
    bool convert_depth_mode;
    bool convert_position_to_clip_space;
    std::array<u8, 2> _pad0;
    u32 clip_plane_mask;
    bool object_motion;
    std::array<u8, 3> _pad1;
};
static_assert(sizeof(HwVertexRuntimeInfo) == 28);

struct HwGeometryRuntimeInfo {
    // The copy shader's position exports, as for the vertex stage.
    u32 num_outputs;
    std::array<OutputMap, 3> outputs;
    u32 num_invocations;
    u32 output_vertices;
    u32 esgs_itemsize;
    u32 gs_vert_itemsize;
    // The guest's primitive type numbering (4 triangle list, 12 triangle
    // list with adjacency, ...).
    u32 in_primitive;
    std::array<u32, 4> out_primitive;
    u32 mode;
    // The copy shader: its address and length in dwords, and its hash.
    u64 copy_code_address;
    u64 copy_code_dwords;
    u64 copy_hash;
};
static_assert(sizeof(HwGeometryRuntimeInfo) == 80);
static_assert(offsetof(HwGeometryRuntimeInfo, num_invocations) == 16 &&
              offsetof(HwGeometryRuntimeInfo, in_primitive) == 32 &&
              offsetof(HwGeometryRuntimeInfo, copy_code_address) == 56 &&
              offsetof(HwGeometryRuntimeInfo, copy_hash) == 72);

struct HwExportRuntimeInfo {
    u32 esgs_itemsize;
};

struct HwLocalRuntimeInfo {
    u32 ls_stride;
};

struct HwComputeRuntimeInfo {
    // Bytes.
    u32 shared_memory_size;
    std::array<u32, 3> workgroup_size;
    // Workgroup-id SGPRs the hardware loads, x, y, z.
    std::array<bool, 3> tgid_enable;
};
static_assert(offsetof(HwComputeRuntimeInfo, tgid_enable) == 16);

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

    // SPI_PS_INPUT_ENA and SPI_PS_INPUT_ADDR; the bytes views are their low
    // 16 bits, which is all the hardware defines.
    union {
        u32 ps_input_ena;
        std::array<u8, 2> input_enable;
    };
    union {
        u32 ps_input_addr;
        std::array<u8, 2> input_addr;
    };
    u32 num_inputs; // 0 to 32
    std::array<PsInput, 32> inputs;
    std::array<PsColorBuffer, 8> color_buffers;
    u32 z_export_format;
    u8 num_samples;
    // Bit 0 depth, bit 1 stencil, bit 2 sample mask, bit 3 coverage to mask.
    u8 export_flags;
    // The front-face input is read as an integer (1 or 0) instead of a
    // float (1.0 or -1.0).
    u8 int_front_face;
    u8 dual_source_blend;
    u8 clip_distance_emulation;
    u8 object_motion;
    std::array<u8, 2> _pad0;

    // Fields that cannot change the generated code (the unused bits of the
    // colour exports, inputs past num_inputs, the high halves of the input
    // registers) are not compared.
    [[nodiscard]] bool operator==(const HwFragmentRuntimeInfo& other) const noexcept;
};
static_assert(sizeof(HwFragmentRuntimeInfo) == 216);
static_assert(offsetof(HwFragmentRuntimeInfo, num_inputs) == 8 && offsetof(HwFragmentRuntimeInfo, inputs) == 12 &&
              offsetof(HwFragmentRuntimeInfo, color_buffers) == 140 &&
              offsetof(HwFragmentRuntimeInfo, z_export_format) == 204 &&
              offsetof(HwFragmentRuntimeInfo, num_samples) == 208 &&
              offsetof(HwFragmentRuntimeInfo, object_motion) == 213);
static_assert(std::is_trivially_copyable_v<HwFragmentRuntimeInfo>);

// The stage-specific information of one shader permutation: a common part,
// the logical stage's part at byte 36 and the hardware stage's part at byte
// 64. Every byte not filled is 0.
struct RuntimeInfo {
    SwStage l_stage;
    HwStage stage;
    u32 fp_denorm_mode32;
    u32 fp_denorm_mode16_64;
    u32 fp_round_mode32;
    u32 fp_round_mode16_64;
    // User-data SGPRs the hardware preloads, 0..16.
    u32 num_user_data;
    // Input VGPRs the hardware loads after the first, 0..3.
    u32 vgpr_comp_cnt;
    // VGPRs the shader was given; registers past them are free for scratch.
    u32 num_allocated_vgprs;
    union {
        TessControlRuntimeInfo hs_info;
        TessEvalRuntimeInfo tes_info;
        VertexRuntimeInfo vertex_info;
    };
    union {
        HwFragmentRuntimeInfo fs_info;
        HwVertexRuntimeInfo vs_info;
        HwGeometryRuntimeInfo gs_info;
        HwExportRuntimeInfo es_info;
        HwLocalRuntimeInfo ls_info;
        HwComputeRuntimeInfo cs_info;
    };

    RuntimeInfo() noexcept : RuntimeInfo(HwStage::Vertex) {}
    explicit RuntimeInfo(HwStage stage_) noexcept {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        stage = stage_;
    }
};
static_assert(sizeof(RuntimeInfo) == 280);
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);
static_assert(std::is_standard_layout_v<RuntimeInfo>);
static_assert(offsetof(RuntimeInfo, stage) == 4 && offsetof(RuntimeInfo, fp_denorm_mode32) == 8 &&
              offsetof(RuntimeInfo, fp_round_mode16_64) == 20 && offsetof(RuntimeInfo, num_user_data) == 24 &&
              offsetof(RuntimeInfo, vgpr_comp_cnt) == 28 && offsetof(RuntimeInfo, num_allocated_vgprs) == 32 &&
              offsetof(RuntimeInfo, hs_info) == 36 && offsetof(RuntimeInfo, fs_info) == 64);

} // namespace Shader
