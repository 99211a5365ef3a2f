// The guest's resource descriptors as shaders read them from user data:
// buffers (V#), images (T#) and samplers (S#), little-endian words.
#pragma once

#include <type_traits>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

// V#: 128 bits.
struct Buffer {
    u64 base_address : 40;
    u64 _reserved0 : 8;
    u64 stride : 14; // bytes
    u64 cache_swizzle : 1;
    u64 swizzle_enable : 1;
    u32 num_records;
    u32 dst_sel_x : 3; // CompSwizzle
    u32 dst_sel_y : 3;
    u32 dst_sel_z : 3;
    u32 dst_sel_w : 3;
    u32 num_format : 3;   // 0 unorm .. 5 sint, 7 float
    u32 data_format : 4;  // DataFormat 0..15
    u32 element_size : 2; // 2 << n bytes
    u32 index_stride : 2; // 8 << n
    u32 add_tid_enable : 1;
    u32 _reserved1 : 1;
    u32 hash_enable : 1;
    u32 heap : 1;
    u32 memory_type : 3;
    u32 type : 2; // 0 for a buffer; otherwise not a buffer descriptor

    // The descriptor of no buffer: base address 1, every other bit 0.
    static Buffer Null() {
        Buffer b{};
        b.base_address = 1;
        return b;
    }
    // Bytes covered: records times stride, or records alone for a stride of 0.
    u64 GetSize() const { return stride == 0 ? u64{num_records} : u64{num_records} * stride; }
};
static_assert(sizeof(Buffer) == 16);
static_assert(std::is_trivially_copyable_v<Buffer>);

enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// T#: 256 bits (the first 128 form the short descriptor).
struct Image {
    u64 base_address : 38; // address >> 8
    u64 mtype_l2 : 2;
    u64 min_lod : 12; // unsigned 4.8 fixed point
    u64 data_format : 6; // DataFormat
    u64 num_format : 4;  // NumberFormat
    u64 mtype : 2;

    u64 width : 14;  // width - 1
    u64 height : 14; // height - 1
    u64 perf_mod : 3;
    u64 interlaced : 1;
    u64 dst_sel_x : 3; // CompSwizzle; 0xFAC over the four is the identity
    u64 dst_sel_y : 3;
    u64 dst_sel_z : 3;
    u64 dst_sel_w : 3;
    u64 base_level : 4;
    u64 last_level : 4; // log2 of the sample count for multisampled types
    u64 tiling_index : 5; // TileMode
    u64 pow2pad : 1;
    u64 mtype2 : 1;
    u64 atc : 1;
    u64 type : 4; // ImageType

    u64 depth : 13; // depth - 1; last array index for arrays, cubes - 1 for cubes
    u64 pitch : 14; // pitch - 1
    u64 _reserved0 : 5;
    u64 base_array : 13;
    u64 last_array : 13;
    u64 _reserved1 : 6;

    u64 min_lod_warn : 12;
    u64 counter_bank_id : 8;
    u64 lod_hw_cnt_en : 1;
    u64 _reserved2 : 3;
    u64 alt_tile_mode : 1;
    u64 _reserved3 : 7;
    u64 metadata_address : 32;

    u64 Address() const { return u64{base_address} << 8; }
    DataFormat GetDataFormat() const { return static_cast<DataFormat>(data_format); }
    NumberFormat GetNumberFormat() const { return static_cast<NumberFormat>(num_format); }
    ImageType GetType() const { return static_cast<ImageType>(type); }
    TileMode GetTileMode() const { return static_cast<TileMode>(tiling_index); }
    u32 Width() const { return static_cast<u32>(width) + 1; }
    u32 Height() const { return static_cast<u32>(height) + 1; }
};
static_assert(sizeof(Image) == 32);
static_assert(std::is_trivially_copyable_v<Image>);

// The four component selectors of an image view (red, green, blue, alpha).
struct CompMapping {
    CompSwizzle r;
    CompSwizzle g;
    CompSwizzle b;
    CompSwizzle a;
};
static_assert(sizeof(CompMapping) == 4);

// Fields of the sampler descriptor.
enum class ClampMode : u32 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

// The sampler compares with the numbering of the depth test.
using DepthCompare = CompareFunc;

enum class Filter : u32 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

// Reduction of the filtered texels.
enum class FilterMode : u32 {
    Blend = 0,
    Min = 1,
    Max = 2,
};

enum class MipFilter : u32 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u32 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    OpaqueWhite = 2,
    Custom = 3,
};

// S#: 128 bits.
struct Sampler {
    u32 clamp_x : 3; // 0 wrap, 2 clamp to the last texel
    u32 clamp_y : 3;
    u32 clamp_z : 3;
    u32 max_aniso : 3;
    u32 depth_compare_func : 3;
    u32 force_unnormalized : 1;
    u32 aniso_threshold : 3;
    u32 mc_coord_trunc : 1;
    u32 force_degamma : 1;
    u32 aniso_bias : 6;
    u32 trunc_coord : 1;
    u32 disable_cube_wrap : 1;
    u32 filter_mode : 2;
    u32 compat_mode : 1;

    u32 min_lod : 12; // unsigned 4.8 fixed point
    u32 max_lod : 12; // unsigned 4.8 fixed point
    u32 perf_mip : 4;
    u32 perf_z : 4;

    u32 lod_bias : 14; // signed, 8 fraction bits
    u32 lod_bias_sec : 6;
    u32 xy_mag_filter : 2;
    u32 xy_min_filter : 2;
    u32 z_filter : 2;
    u32 mip_filter : 2;
    u32 mip_point_preclamp : 1;
    u32 disable_lsb_ceil : 1;
    u32 filter_prec_fix : 1;
    u32 _reserved0 : 1;

    u32 border_color_ptr : 12;
    u32 _reserved1 : 18;
    u32 border_color_type : 2;
};
static_assert(sizeof(Sampler) == 16);
static_assert(std::is_trivially_copyable_v<Sampler>);

// The custom border-colour table: its guest address / 256 in the low 40
// bits; 16-byte entries of four floats (red, green, blue, alpha).
union BorderColorBuffer {
    u64 raw;
    struct {
        u64 base_address : 40;
        u64 _reserved0 : 24;
    };
    u64 Address() const { return base_address << 8; }
};
static_assert(sizeof(BorderColorBuffer) == 8);

} // namespace AmdGpu
