// The guest GPU's addressing equations for micro- and macro-tiled surfaces,
// as the tiling compute shaders evaluate them, and a CPU evaluation of the
// same equations (tests and benchmarks compare against it).
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

// The specialisation constants of the tiling shaders, in constant-id order.
struct TilingConstants {
    u32 num_samples = 1;
    u32 micro_tile_mode = 1;
    u32 micro_tile_thickness = 1;
    u32 is_tiler = 0;
    u32 array_mode = 0;
    u32 pipe_config = 0;
    u32 bank_width = 1;
    u32 bank_height = 1;
    u32 num_banks = 1;
    u32 num_bank_bits = 1;
    u32 tile_split_bytes = 1;
    u32 macro_tile_aspect = 1;
};
static_assert(sizeof(TilingConstants) == 48);

// The shaders' parameter block (scalar layout, 268 bytes).
struct TilingInfo {
    struct MipInfo {
        u32 size;   // bytes of the level, all layers
        u32 pitch;  // elements (4x4 blocks for block formats)
        u32 height; // likewise
        u32 offset; // bytes from the image's start
    };
    u32 bank_swizzle;
    u32 num_slices;
    u32 num_mips;
    std::array<MipInfo, ImageInfo::kMaxLevels> mips;
};
static_assert(sizeof(TilingInfo) == 268);

// Whether the macro-tiled family serves the description.
bool UsesMacroTiling(const ImageInfo& info);
// The constants for a description and direction. For micro-tiled layouts
// only the first four are meaningful (the rest keep their defaults).
TilingConstants MakeTilingConstants(const ImageInfo& info, bool is_tiler);
// The parameter block of the first `num_mips` levels of a description.
TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);

// Byte offset of element (x, y, slice), sample 0, from its level's start.
u32 TiledAddress(const TilingConstants& c, u32 bits_per_element, u32 bank_swizzle, u32 x, u32 y, u32 slice,
                 u32 pitch, u32 height);

// The shaders' work on the CPU: `linear` holds the levels back to back,
// rows of the padded pitch; both spans cover the description's guest size.
// Elements whose tiled address falls outside `tiled` are skipped.
void CpuDetile(const ImageInfo& info, std::span<const u8> tiled, std::span<u8> linear);
void CpuTile(const ImageInfo& info, std::span<const u8> linear, std::span<u8> tiled);
// The same, every element through the equations alone: what the per-tile
// copies of the two above must equal.
void CpuDetileByElement(const ImageInfo& info, std::span<const u8> tiled, std::span<u8> linear);
void CpuTileByElement(const ImageInfo& info, std::span<const u8> linear, std::span<u8> tiled);

} // namespace VideoCore
