// Typed views of the Liverpool registers: unions over their 32-bit words with
// every bit named. The register list in registers.h places them.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

// ---- Depth and stencil -------------------------------------------------------

union DepthRenderControl {
    // The fields below split this word from bit 0 upwards, so a field's place is the sum of the
    // widths before it: copy_sample follows eight one-bit fields and sits in bits 8..11.
    u32 raw;
    struct {
        u32 depth_clear_enable : 1;
        u32 stencil_clear_enable : 1;
        u32 depth_copy : 1;
        u32 stencil_copy : 1;
        u32 resummarize_enable : 1;
        u32 stencil_compress_disable : 1;
        u32 depth_compress_disable : 1;
        u32 copy_centroid : 1;
        u32 copy_sample : 4;
        u32 _reserved0 : 20;
    };
};
// Catches widths that add up to more than 32 and would spill into a second word. A sum below 32 or
// two swapped fields still pass, so the _reserved gaps have to stay exact.
static_assert(sizeof(DepthRenderControl) == 4);

union DepthView {
    u32 raw;
    struct {
        u32 slice_start : 11;
        u32 _reserved0 : 2;
        u32 slice_max : 11;
        u32 z_read_only : 1;
        u32 stencil_read_only : 1;
        u32 _reserved1 : 6;
    };
    // Counts from slice 0 and leaves slice_start out: raw 0xA002 holds slice_start 2 and slice_max
    // 5, and gives 6.
    u32 NumSlices() const { return slice_max + 1u; }
};
static_assert(sizeof(DepthView) == 4);

union DepthRenderOverride {
    u32 raw;
    struct {
        u32 _reserved0 : 16;
        u32 disable_viewport_clamp : 1;
        u32 _reserved1 : 2;
        u32 force_z_limit_summ : 2;
        u32 _reserved2 : 6;
        u32 force_z_dirty : 1;
        u32 force_stencil_dirty : 1;
        u32 force_z_valid : 1;
        u32 force_stencil_valid : 1;
        u32 _reserved3 : 1;
    };
};
static_assert(sizeof(DepthRenderOverride) == 4);

// Each value is a mask of the outcomes that pass: 1 less, 2 equal, 4 greater. LessEqual is 1 + 2 =
// 3 and NotEqual is 1 + 4 = 5. The eight values fill a three-bit field, so a cast from one has a
// name, and they equal Vulkan's VkCompareOp numbers.
enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// Raw 0x36, for example, has bits 1 and 2 set (depth test and depth write) and 3 in bits 4..6,
// which is LessEqual. The back-face function sits apart from the front one, in bits 20..22.
union DepthControl {
    u32 raw;
    struct {
        u32 stencil_enable : 1;
        u32 depth_enable : 1;
        u32 depth_write_enable : 1;
        u32 depth_bounds_enable : 1;
        u32 depth_func : 3; // CompareFunc
        u32 backface_enable : 1;
        u32 stencil_ref_func : 3; // CompareFunc
        u32 _reserved0 : 9;
        u32 stencil_bf_func : 3; // CompareFunc
        u32 _reserved1 : 7;
        u32 enable_color_writes_on_depth_fail : 1;
        u32 disable_color_writes_on_depth_pass : 1;
    };
};
static_assert(sizeof(DepthControl) == 4);

// The stencil operations of STENCIL_CONTROL, four bits each.
enum class StencilFunc : u32 {
    // Sixteen values fill the four-bit fields. Past Zero the numbers part from Vulkan's
    // VkStencilOp, and some, such as Nand, have no counterpart there, so they need a translation
    // and not a cast.
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};

// The back-face operations repeat the front ones twelve bits higher. Raw 0x30030 puts ReplaceTest
// into both zpass fields and leaves the other four at Keep.
union StencilControl {
    u32 raw;
    struct {
        u32 stencil_fail_front : 4;
        u32 stencil_zpass_front : 4;
        u32 stencil_zfail_front : 4;
        u32 stencil_fail_back : 4;
        u32 stencil_zpass_back : 4;
        u32 stencil_zfail_back : 4;
        u32 _reserved0 : 8;
    };
};
static_assert(sizeof(StencilControl) == 4);

// One byte per field: raw 0x01FFFF80 gives a test value of 0x80, both masks 0xFF and an operation
// value of 1.
union StencilRefMask {
    u32 raw;
    struct {
        u32 stencil_test_val : 8;
        u32 stencil_mask : 8;
        u32 stencil_write_mask : 8;
        u32 stencil_op_val : 8;
    };
};
static_assert(sizeof(StencilRefMask) == 4);

// DB_Z_INFO .. DB_DEPTH_SLICE, eight consecutive registers.
struct DepthBuffer {
    // Value 2 fits the two-bit field but has no name here, so a switch over GetZFormat needs a
    // path for it.
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z32Float = 3,
    };
    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    union ZInfo {
        u32 raw;
        struct {
            u32 format : 2; // ZFormat
            u32 num_samples : 2; // log2
            u32 _reserved0 : 16;
            u32 tile_mode_index : 3;
            u32 _reserved1 : 4;
            u32 allow_expclear : 1;
            u32 read_size : 1;
            u32 tile_surface_enable : 1;
            u32 clear_disallowed : 1;
            u32 zrange_precision : 1;
        };
    } z_info;
    union StencilInfo {
        u32 raw;
        struct {
            u32 format : 1; // StencilFormat
            u32 _reserved0 : 12;
            u32 tile_mode_index : 3;
            u32 _reserved1 : 11;
            u32 allow_expclear : 1;
            u32 _reserved2 : 1;
            u32 tile_stencil_disable : 1;
            u32 _reserved3 : 2;
        };
    } stencil_info;
    // Dropping the low 8 bits means surfaces start at multiples of 256 bytes and 32 bits reach a
    // 40-bit address. Widen to 64 bits before shifting back, or the top 8 bits are lost.
    u32 z_read_base;       // address >> 8
    u32 stencil_read_base; // address >> 8
    u32 z_write_base;      // address >> 8
    u32 stencil_write_base; // address >> 8
    // Sizes count 8x8 tiles, less one. A 1920x1088 surface has 1920 / 8 - 1 = 239 and 1088 / 8 - 1
    // = 135; a field of 0 means 8 texels, not an empty surface.
    union DepthSize {
        u32 raw;
        struct {
            u32 pitch_tile_max : 11;  // pitch / 8 - 1
            u32 height_tile_max : 11; // height / 8 - 1
            u32 _reserved0 : 10;
        };
    } depth_size;
    // For the same 1920x1088 surface this is 2088960 / 64 - 1 = 32639.
    union DepthSlice {
        u32 raw;
        struct {
            u32 slice_tile_max : 22; // pitch * height / 64 - 1
            u32 _reserved0 : 10;
        };
    } depth_slice;

    ZFormat GetZFormat() const { return static_cast<ZFormat>(z_info.format); }
    StencilFormat GetStencilFormat() const { return static_cast<StencilFormat>(stencil_info.format); }
    // The field is a power of two: 0 gives 1 sample, 2 gives 4, and the largest value, 3, gives 8.
    u32 NumSamples() const { return 1u << z_info.num_samples; }
};
static_assert(sizeof(DepthBuffer) == 8 * 4);

// ---- Colour targets ------------------------------------------------------------

// CB_COLORn_BASE .. the 15th register of colour target n.
struct ColorBuffer {
    // Four values for the two bits of info.comp_swap, so each bit pattern has a name.
    enum class SwapMode : u32 {
        Standard = 0,
        Alternate = 1,
        StandardReverse = 2,
        AlternateReverse = 3,
    };

    u32 base_address; // address >> 8
    union Pitch {
        u32 raw;
        struct {
            u32 tile_max : 11; // pitch / 8 - 1
            u32 _reserved0 : 9;
            u32 fmask_tile_max : 11;
            u32 _reserved1 : 1;
        };
    } pitch;
    union Slice {
        u32 raw;
        struct {
            u32 tile_max : 22; // pitch * height / 64 - 1
            u32 _reserved0 : 10;
        };
    } slice;
    // Same slice layout as DepthView: the start in bits 0..10, the last slice in bits 13..23.
    union View {
        u32 raw;
        struct {
            // The low 8 bits are also the low address byte of a
            // linear-general target.
            u32 slice_start : 11;
            u32 _reserved0 : 2;
            u32 slice_max : 11;
            u32 _reserved1 : 8;
        };
    } view;
    union Info {
        u32 raw;
        struct {
            u32 endian : 2;
            // Five bits, so a data format numbered above 31 cannot be expressed in a colour
            // target.
            u32 format : 5; // DataFormat; 0 means no colour buffer
            u32 linear_general : 1;
            u32 number_type : 3; // 0 unorm .. 5 sint, 6 srgb, 7 float
            u32 comp_swap : 2;   // SwapMode
            u32 fast_clear : 1;
            u32 compression : 1;
            u32 blend_clamp : 1;
            u32 blend_bypass : 1;
            u32 simple_float : 1;
            u32 round_mode : 1;
            u32 cmask_is_linear : 1;
            u32 blend_opt_dont_rd_dst : 3;
            u32 blend_opt_discard_pixel : 3;
            u32 fmask_compression_disable : 1;
            u32 fmask_compress_1frag_only : 1;
            u32 dcc_enable : 1;
            u32 cmask_addr_type : 2;
            u32 alt_tile_mode : 1;
        };
    } info;
    // Samples and fragments are separate counts, so a target may store fewer fragments than it has
    // coverage samples; NumSamples below reads the fragment field.
    union Attrib {
        u32 raw;
        struct {
            u32 tile_mode_index : 5;
            u32 fmask_tile_mode_index : 5;
            u32 fmask_bank_height : 2;
            u32 num_samples : 3;   // log2
            u32 num_fragments : 2; // log2
            u32 force_dst_alpha_1 : 1;
            u32 _reserved0 : 14;
        };
    } attrib;
    u32 dcc_control;
    // The eighth register of a target. UpdateExtentHints refers to this member by name to
    // recognise setup packets that start here, so moving it changes which packets match.
    u32 cmask_base_address; // address >> 8
    u32 cmask_slice;
    u32 fmask_base_address; // address >> 8
    u32 fmask_slice;
    std::array<u32, 2> clear_word; // CLEAR_WORD0, CLEAR_WORD1
    u32 dcc_base_address; // address >> 8
    // Unused, but it keeps the distance between targets at 15 registers.
    u32 _reserved0;

    DataFormat GetDataFormat() const { return static_cast<DataFormat>(info.format); }
    // The linear_general bit wins over the tile mode index, which is then ignored. Otherwise the
    // five-bit index is cast without a range check.
    TileMode GetTileMode() const {
        return info.linear_general ? TileMode::DisplayLinearGeneral : static_cast<TileMode>(attrib.tile_mode_index);
    }
    // Uses num_fragments, unlike the depth buffer's method: num_samples 3 with num_fragments 1
    // yields 2, not 8.
    u32 NumSamples() const { return 1u << attrib.num_fragments; }
};
// Must agree with kColorStride in register_packets.cpp, which divides register offsets by 15 to
// find the target's index.
static_assert(sizeof(ColorBuffer) == 15 * 4);

// Four bits (red, green, blue, alpha) per colour target.
union ColorTargetMask {
    u32 raw;
    struct {
        u32 target0 : 4;
        u32 target1 : 4;
        u32 target2 : 4;
        u32 target3 : 4;
        u32 target4 : 4;
        u32 target5 : 4;
        u32 target6 : 4;
        u32 target7 : 4;
    };
    // The target must be 0..7, since 8 would shift a 32-bit value by 32 bits, which C++ leaves
    // undefined. With raw 0xF3, target 0 gives 3 (red and green) and target 1 gives 0xF (all four
    // channels).
    u32 GetMask(u32 target) const { return (raw >> (target * 4)) & 0xFu; }
};
static_assert(sizeof(ColorTargetMask) == 4);

union BlendControl {
    // The numbering skips 11 and 12, and the five-bit fields can hold values up to 31, so a lookup
    // table needs entries or a check for the unnamed ones. From 4 on the order differs from
    // VkBlendFactor, where 4 is the destination colour.
    enum class BlendFactor : u32 {
        Zero = 0,
        One = 1,
        SrcColor = 2,
        OneMinusSrcColor = 3,
        SrcAlpha = 4,
        OneMinusSrcAlpha = 5,
        DstAlpha = 6,
        OneMinusDstAlpha = 7,
        DstColor = 8,
        OneMinusDstColor = 9,
        SrcAlphaSaturate = 10,
        ConstantColor = 13,
        OneMinusConstantColor = 14,
        Src1Color = 15,
        InvSrc1Color = 16,
        Src1Alpha = 17,
        InvSrc1Alpha = 18,
        ConstantAlpha = 19,
        OneMinusConstantAlpha = 20,
    };
    // Not in VkBlendOp's order: 2 is Min here but reverse subtract in Vulkan, so a plain cast
    // would pick the wrong operation.
    enum class BlendFunc : u32 {
        Add = 0,
        Subtract = 1,
        Min = 2,
        Max = 3,
        ReverseSubtract = 4,
    };

    u32 raw;
    // Ordinary alpha blending reads as raw 0x40000504: enable in bit 30, source factor 4
    // (SrcAlpha), function 0 (Add) and destination factor 5 (OneMinusSrcAlpha) in bits 8..12. The
    // alpha fields repeat the colour layout 16 bits higher.
    struct {
        u32 color_src_factor : 5;
        u32 color_func : 3;
        u32 color_dst_factor : 5;
        u32 _reserved0 : 3;
        u32 alpha_src_factor : 5;
        u32 alpha_func : 3;
        u32 alpha_dst_factor : 5;
        u32 separate_alpha_blend : 1;
        u32 enable : 1;
        u32 disable_rop3 : 1;
    };
};
static_assert(sizeof(BlendControl) == 4);

union ColorControl {
    // The eight-bit raster-operation code (source 0xCC, destination 0xAA).
    enum class LogicOp : u32 {
        // Apply the operation to the two operand codes to get the value: And is 0xCC & 0xAA =
        // 0x88, AndReverse is 0xCC & ~0xAA = 0x44. Both hex digits are equal in each code listed,
        // because no third operand takes part.
        Clear = 0x00,
        Nor = 0x11,
        AndInverted = 0x22,
        CopyInverted = 0x33,
        AndReverse = 0x44,
        Invert = 0x55,
        Xor = 0x66,
        Nand = 0x77,
        And = 0x88,
        Equiv = 0x99,
        Noop = 0xAA,
        OrInverted = 0xBB,
        Copy = 0xCC,
        OrReverse = 0xDD,
        Or = 0xEE,
        Set = 0xFF,
    };

    u32 raw;
    struct {
        u32 disable_dual_quad : 1;
        u32 _reserved0 : 2;
        u32 degamma_enable : 1;
        u32 mode : 3;
        u32 _reserved1 : 9;
        // Eight bits can also hold codes whose two hex digits differ; those depend on a third
        // operand and have no LogicOp name.
        u32 rop3 : 8; // ROP3 code, 0xCC copy
        u32 _reserved2 : 8;
    };
};
static_assert(sizeof(ColorControl) == 4);

// ---- Primitive assembly and clipping -----------------------------------------

union ClipControl {
    // The near and far planes have a disable bit each (26 and 27), while Vulkan's depth clip state
    // has one switch for both, so a translation has to decide what to do when they differ.
    u32 raw;
    struct {
        u32 user_clip_plane_enable : 6;
        u32 _reserved0 : 7;
        u32 ucp_cull_only_enable : 1;
        u32 _reserved1 : 2;
        u32 clip_disable : 1;
        u32 _reserved2 : 2;
        u32 dx_clip_space_def : 1;
        u32 dis_clip_err_detect : 1;
        u32 vtx_kill_or : 1;
        u32 dx_rasterization_kill : 1;
        u32 _reserved3 : 1;
        u32 dx_linear_attr_clip_enable : 1;
        u32 _reserved4 : 1;
        u32 zclip_near_disable : 1;
        u32 zclip_far_disable : 1;
        u32 _reserved5 : 4;
    };
};
static_assert(sizeof(ClipControl) == 4);

// Runs opposite to Vulkan's VkPolygonMode, where 0 is fill and 2 is point; Line alone keeps its
// number.
enum class PolygonMode : u32 {
    Point = 0,
    Line = 1,
    Fill = 2,
};

// The value is bit 0 for front plus bit 1 for back, the same as the two low bits of PolygonControl
// and as Vulkan's cull mode flags.
enum class CullMode : u32 {
    None = 0,
    Front = 1,
    Back = 2,
    FrontAndBack = 3,
};

enum class FrontFace : u32 {
    CounterClockwise = 0,
    Clockwise = 1,
};

// Raw 0x6 sets cull_back and front_face, which reads as CullMode::Back with FrontFace::Clockwise.
union PolygonControl {
    u32 raw;
    struct {
        u32 cull_front : 1;
        u32 cull_back : 1;
        u32 front_face : 1; // 1: clockwise
        // Read this along with the two mode fields: a register of all zeros has Point in both of
        // them while this is 0.
        u32 enable_polygon_mode : 2;
        u32 polygon_mode_front : 3;
        u32 polygon_mode_back : 3;
        u32 enable_polygon_offset_front : 1;
        u32 enable_polygon_offset_back : 1;
        u32 enable_polygon_offset_para : 1;
        u32 _reserved0 : 2;
        u32 enable_window_offset : 1;
        u32 _reserved1 : 2;
        u32 provoking_vtx_last : 1;
        u32 persp_corr_dis : 1;
        u32 multi_prim_ib_ena : 1;
        u32 _reserved2 : 10;
    };
};
static_assert(sizeof(PolygonControl) == 4);

// Bits 0..5 switch the six values of ViewportTransform one by one, in that struct's order. Raw
// 0x43F enables all six and sets w_transformed, bit 10.
union ViewportControl {
    u32 raw;
    struct {
        u32 xscale_enable : 1;
        u32 xoffset_enable : 1;
        u32 yscale_enable : 1;
        u32 yoffset_enable : 1;
        u32 zscale_enable : 1;
        u32 zoffset_enable : 1;
        u32 _reserved0 : 2;
        u32 xy_transformed : 1;
        u32 z_transformed : 1;
        u32 w_transformed : 1;
        u32 perfcounter_ref : 1;
        u32 _reserved1 : 20;
    };
};
static_assert(sizeof(ViewportControl) == 4);

// PA_CL_VPORT_XSCALE .. PA_CL_VPORT_ZOFFSET of one viewport.
struct ViewportTransform {
    // Each axis maps as value * scale + offset: xscale 960 with xoffset 960 takes -1..1 to
    // 0..1920. A negative yscale turns the image upside down.
    f32 xscale;
    f32 xoffset;
    f32 yscale;
    f32 yoffset;
    f32 zscale;
    f32 zoffset;
};
static_assert(sizeof(ViewportTransform) == 6 * 4);

// PA_CL_UCP_0_X .. PA_CL_UCP_5_W.
struct UserClipPlanes {
    // Indexed by plane, then by x, y, z, w, so planes[5][3] is dword 5 * 4 + 3 = 23, the last
    // register of the block.
    std::array<std::array<f32, 4>, 6> planes;
};
static_assert(sizeof(UserClipPlanes) == 24 * 4);

// A (x, y) corner of a scissor rectangle; bit 31 of a top-left corner
// disables the window offset.
union ScissorCorner {
    // Coordinates are unsigned and end at 32767. Raw 0x84380780 is x 1920, y 1080 with the window
    // offset disabled.
    u32 raw;
    struct {
        u32 x : 15;
        u32 _reserved0 : 1;
        u32 y : 15;
        u32 window_offset_disable : 1;
    };
};
static_assert(sizeof(ScissorCorner) == 4);

struct Scissor {
    ScissorCorner top_left;
    ScissorCorner bottom_right;
};
static_assert(sizeof(Scissor) == 8);

struct ViewportDepth {
    f32 zmin;
    f32 zmax;
};
static_assert(sizeof(ViewportDepth) == 8);

// ---- Shader stages -----------------------------------------------------------

union PsInputControl {
    // One enable bit per pixel shader input. The position components are bits 8..11, so (raw >> 8)
    // & 0xF extracts them together; raw 0x302 asks for perspective centre, x and y.
    u32 raw;
    struct {
        u32 persp_sample_ena : 1;
        u32 persp_center_ena : 1;
        u32 persp_centroid_ena : 1;
        u32 persp_pull_model_ena : 1;
        u32 linear_sample_ena : 1;
        u32 linear_center_ena : 1;
        u32 linear_centroid_ena : 1;
        u32 line_stipple_tex_ena : 1;
        u32 pos_x_float_ena : 1;
        u32 pos_y_float_ena : 1;
        u32 pos_z_float_ena : 1;
        u32 pos_w_float_ena : 1;
        u32 front_face_ena : 1;
        u32 ancillary_ena : 1;
        u32 sample_coverage_ena : 1;
        u32 pos_fixed_pt_ena : 1;
        u32 _reserved0 : 16;
    };
};
static_assert(sizeof(PsInputControl) == 4);

// Four bits per colour target: the pixel shader's export format.
union ShaderExportFormat {
    u32 raw;
    struct {
        u32 col0 : 4;
        u32 col1 : 4;
        u32 col2 : 4;
        u32 col3 : 4;
        u32 col4 : 4;
        u32 col5 : 4;
        u32 col6 : 4;
        u32 col7 : 4;
    };
    // The target must be 0..7, as in ColorTargetMask::GetMask. Raw 0x49 gives format 9 for target
    // 0 and 4 for target 1.
    u32 GetFormat(u32 target) const { return (raw >> (target * 4)) & 0xFu; }
};
static_assert(sizeof(ShaderExportFormat) == 4);

// The ls, es and vs fields are two bits wide and can hold more than on and off, so compare their
// values instead of testing them as flags.
union ShaderStageEnable {
    u32 raw;
    struct {
        u32 ls_en : 2;
        u32 hs_en : 1;
        u32 es_en : 2;
        u32 gs_en : 1;
        u32 vs_en : 2;
        u32 dynamic_hs : 1;
        u32 _reserved0 : 23;
    };
};
static_assert(sizeof(ShaderStageEnable) == 4);

// Raw 0xC340 decodes to 64 patches (0x40) with 3 input control points (bits 8..13) and 3 output
// control points (bits 14..19).
union LsHsConfig {
    u32 raw;
    struct {
        u32 num_patches : 8;
        u32 hs_input_control_points : 6;
        u32 hs_output_control_points : 6;
        u32 _reserved0 : 12;
    };
};
static_assert(sizeof(LsHsConfig) == 4);

union GsMode {
    u32 raw;
    struct {
        u32 mode : 3;
        u32 _reserved0 : 18;
        u32 onchip : 2;
        u32 _reserved1 : 9;
    };
};
static_assert(sizeof(GsMode) == 4);

// SPI_SHADER_PGM_LO_xx .. SPI_SHADER_USER_DATA_xx_15 of one hardware stage.
struct ShaderProgram {
    u32 address_lo; // program address >> 8, low 32 bits
    u32 address_hi; // bits 0..7: the next 8 bits
    union Rsrc1 {
        u32 raw;
        struct {
            // A stored 5 means (5 + 1) * 4 = 24 vector registers, and num_sgprs 3 means (3 + 1) *
            // 8 = 32 scalar ones. Zero still stands for one unit.
            u32 num_vgprs : 6; // in units of 4, minus 1
            u32 num_sgprs : 4; // in units of 8, minus 1
            u32 priority : 2;
            u32 float_mode : 8;
            u32 priv : 1;
            u32 dx10_clamp : 1;
            u32 debug_mode : 1;
            u32 ieee_mode : 1;
            u32 vgpr_comp_cnt : 2;
            u32 cu_group_enable : 1;
            u32 _reserved0 : 5;
        };
    } rsrc1;
    union Rsrc2 {
        u32 raw;
        struct {
            u32 scratch_en : 1;
            // Five bits reach 31 but user_data has 16 entries, so bound this count before using it
            // to index them.
            u32 user_sgpr : 5;
            u32 trap_present : 1;
            u32 _reserved0 : 25; // stage-specific fields
        };
    } rsrc2;
    std::array<u32, 16> user_data;

    // The cast has to precede the shift by 32, which would be undefined on a 32-bit value. With
    // address_hi 1 and address_lo 0x23456789 the result is 0x12345678900; bits 8 and up of
    // address_hi are masked off.
    u64 Address() const { return ((u64(address_hi & 0xFFu) << 32) | address_lo) << 8; }
};
static_assert(sizeof(ShaderProgram) == 20 * 4);

// The hardware stages, indexing SPI_SHADER_PGM_LO.
enum class HwStage : u32 {
    // The numbers are positions in the register list, starting at the pixel stage, and not the
    // order in which stages run.
    Ps = 0,
    Vs = 1,
    Gs = 2,
    Es = 3,
    Hs = 4,
    Ls = 5,
};

// The 80 compute registers 0x2E00..0x2E4F. The command processor keeps one
// copy per queue instead of storing them in the register file.
struct ComputeProgram {
    // Member n lies over register 0x2E00 + n, counted in dwords, so the reserved arrays below are
    // what keeps the later members in place.
    union DispatchInitiator {
        u32 raw;
        struct {
            u32 compute_shader_en : 1;
            u32 partial_tg_en : 1;
            u32 force_start_at_000 : 1;
            u32 ordered_append_enbl : 1;
            u32 ordered_append_mode : 1;
            u32 use_thread_dimensions : 1;
            u32 order_mode : 1;
            u32 dispatch_cache_cntl : 3;
            u32 scalar_l1_inv_vol : 1;
            u32 vector_l1_inv_vol : 1;
            u32 data_atc : 1;
            u32 _reserved0 : 1;
            u32 restore : 1;
            u32 _reserved1 : 17;
        };
    } dispatch_initiator;
    std::array<u32, 3> dim;          // COMPUTE_DIM_X/Y/Z: work-group counts
    std::array<u32, 3> start;        // COMPUTE_START_X/Y/Z
    // Mask with 0xFFFF before use, because the upper half of each word is not part of the group
    // size.
    std::array<u32, 3> num_thread;   // COMPUTE_NUM_THREAD_X/Y/Z: bits 0..15 the group size
    u32 _reserved0[2];               // 0x2E0A, 0x2E0B
    u32 address_lo;                  // COMPUTE_PGM_LO: program address >> 8
    u32 address_hi;                  // COMPUTE_PGM_HI
    u32 _reserved1[4];               // 0x2E0E..0x2E11: trap handler addresses
    // Shares the graphics stages' layout; the second resource word does not, so it has its own
    // type.
    ShaderProgram::Rsrc1 rsrc1;      // COMPUTE_PGM_RSRC1
    union Rsrc2 {
        u32 raw;
        struct {
            u32 scratch_en : 1;
            u32 user_sgpr : 5;
            u32 trap_present : 1;
            u32 tgid_x_en : 1;
            u32 tgid_y_en : 1;
            u32 tgid_z_en : 1;
            u32 tg_size_en : 1;
            u32 tidig_comp_cnt : 2;
            u32 excp_en_msb : 2;
            u32 lds_size : 9; // in units of 512 bytes
            u32 excp_en : 7;
            u32 _reserved0 : 1;
        };
    } rsrc2;                         // COMPUTE_PGM_RSRC2
    // 44 dwords, from 0x2E14 to 0x2E3F, which put user_data at 0x2E40.
    u32 _reserved2[0x2C];            // 0x2E14..0x2E3F
    std::array<u32, 16> user_data;   // COMPUTE_USER_DATA_0..15

    u64 Address() const { return ((u64(address_hi & 0xFFu) << 32) | address_lo) << 8; }
    // The 512 units are bytes, not dwords: lds_size 8 gives 4096, and the nine-bit maximum of 511
    // gives 261632.
    u32 LdsSizeBytes() const { return rsrc2.lds_size * 512u; }
};
// ApplyGraphicsRegisterPacket skips the register writes of SET_SH_REG packets that start in this
// window, so read these values from the queue's copy and not from Regs.
static_assert(sizeof(ComputeProgram) == 80 * 4);

// ---- Vertex grouper -----------------------------------------------------------

enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

union PrimitiveTypeReg {
    u32 raw;
    struct {
        u32 prim_type : 5; // 17 rectangle list
        u32 _reserved0 : 27;
    };
};
static_assert(sizeof(PrimitiveTypeReg) == 4);

union IndexTypeReg {
    u32 raw;
    struct {
        // The index size in bytes is 2 << index_type for these two values: 2 for type 0 and 4 for
        // type 1.
        u32 index_type : 2; // 0 16-bit, 1 32-bit
        u32 swap_mode : 2;
        u32 _reserved0 : 28;
    };
};
static_assert(sizeof(IndexTypeReg) == 4);

// The draw packets carry this word as their last dword, and ApplyGraphicsRegisterPacket stores it
// whole, so the fields show the most recent draw applied.
union DrawInitiator {
    u32 raw;
    struct {
        u32 source_select : 2;
        u32 major_mode : 2;
        u32 sprite_en : 1;
        u32 not_eop : 1;
        u32 use_opaque : 1;
        u32 _reserved0 : 25;
    };
};
static_assert(sizeof(DrawInitiator) == 4);

// Bit 0 reports the stream-out offset update as done; a stream-out flush
// event sets it and the game polls it.
union StreamoutControl {
    u32 raw;
    struct {
        // ApplyGraphicsRegisterPacket sets this by or-ing 1 into the raw register, which keeps the
        // other bits; the field therefore has to stay at bit 0.
        u32 offset_update_done : 1;
        u32 _reserved0 : 31;
    };
};
static_assert(sizeof(StreamoutControl) == 4);

} // namespace AmdGpu
