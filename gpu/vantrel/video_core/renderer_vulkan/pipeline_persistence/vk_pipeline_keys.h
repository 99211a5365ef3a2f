// The pipeline keys: the graphics key (352 bytes, stored raw in the pipeline
// records on disk, so its layout is a file format) and the compute key. The
// pipeline cache finds its pipelines by them and the persistent cache names
// and saves its pipeline records by them.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/types.h"

namespace Vulkan {

// One colour target of a graphics key: the packed format in the first word
// (the same packing as a fragment runtime info's colour buffer), the
// component swizzle in bytes 3 to 6 (codes 0 zero, 4 red .. 7 alpha).
struct ColorTargetKey {
    u32 data_format : 6;
    u32 num_format : 4;     // AmdGpu::NumberFormat
    u32 num_conversion : 3; // AmdGpu::NumberConversion
    u32 export_format : 4;
    u32 _unused : 7;
    u32 swizzle_r : 8;
    u8 swizzle_g;
    u8 swizzle_b;
    u8 swizzle_a;
    u8 _zero;
};
static_assert(sizeof(ColorTargetKey) == 8);
static_assert(std::is_trivially_copyable_v<ColorTargetKey>);

// depth_flags bits.
inline constexpr u8 kDepthFormatMask = 0x3;
inline constexpr u8 kDepthStencilPresent = 1u << 2;
inline constexpr u8 kDepthClamp = 1u << 3;

// raster_flags bits.
inline constexpr u16 kRasterPrimitiveMask = 0x1F;
inline constexpr u32 kRasterPolygonModeShift = 5;
inline constexpr u16 kRasterZeroToOne = 1u << 7;
inline constexpr u16 kRasterProvokingLast = 1u << 8;
inline constexpr u16 kRasterDepthClip = 1u << 9;

inline constexpr u32 kMaxVertexAttributes = 32;
inline constexpr u32 kNumColorTargets = 8;
inline constexpr u32 kNumStageSlots = 6;

struct GraphicsPipelineKey {
    // Per logical stage slot; 0 for an absent stage; slot 5 stays 0.
    std::array<u64, kNumStageSlots> stage_hashes;
    // vk::Format per fetch attribute; all 0 with dynamic vertex input.
    std::array<u32, kMaxVertexAttributes> vertex_formats;
    u32 patch_control_points;
    u32 num_color_attachments;
    std::array<ColorTargetKey, kNumColorTargets> color_targets;
    std::array<u32, kNumColorTargets> blend_controls;
    std::array<u32, kNumColorTargets> write_masks;
    u32 cb_shader_mask;
    u32 logic_op;
    u8 max_samples;
    u8 depth_samples;
    std::array<u8, kNumColorTargets> color_samples;
    std::array<u8, 2> _reserved0;
    u32 mrt_mask;
    u32 object_motion;
    u8 depth_flags;
    std::array<u8, 3> _reserved1;
    u16 raster_flags;
    std::array<u8, 6> _reserved2;

    void Clear() noexcept { std::memset(this, 0, sizeof(*this)); }
    [[nodiscard]] bool operator==(const GraphicsPipelineKey& other) const noexcept {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
    // XXH3-64 over the 352 bytes.
    [[nodiscard]] u64 Hash() const noexcept;
};
static_assert(sizeof(GraphicsPipelineKey) == 352);
static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(std::is_standard_layout_v<GraphicsPipelineKey>);
static_assert(offsetof(GraphicsPipelineKey, stage_hashes) == 0 && offsetof(GraphicsPipelineKey, vertex_formats) == 48 &&
              offsetof(GraphicsPipelineKey, patch_control_points) == 176 &&
              offsetof(GraphicsPipelineKey, num_color_attachments) == 180 &&
              offsetof(GraphicsPipelineKey, color_targets) == 184 &&
              offsetof(GraphicsPipelineKey, blend_controls) == 248 &&
              offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312 && offsetof(GraphicsPipelineKey, logic_op) == 316 &&
              offsetof(GraphicsPipelineKey, max_samples) == 320 && offsetof(GraphicsPipelineKey, depth_samples) == 321 &&
              offsetof(GraphicsPipelineKey, color_samples) == 322 && offsetof(GraphicsPipelineKey, _reserved0) == 330 &&
              offsetof(GraphicsPipelineKey, mrt_mask) == 332 && offsetof(GraphicsPipelineKey, object_motion) == 336 &&
              offsetof(GraphicsPipelineKey, depth_flags) == 340 && offsetof(GraphicsPipelineKey, _reserved1) == 341 &&
              offsetof(GraphicsPipelineKey, raster_flags) == 344 && offsetof(GraphicsPipelineKey, _reserved2) == 346);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const noexcept { return key.Hash(); }
};

// The permutation hash of the compute program.
struct ComputePipelineKey {
    u64 value = 0;
    [[nodiscard]] bool operator==(const ComputePipelineKey&) const noexcept = default;
};
static_assert(sizeof(ComputePipelineKey) == 8);

} // namespace Vulkan
