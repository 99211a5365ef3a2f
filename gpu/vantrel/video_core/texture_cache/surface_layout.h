// The extent of one macro tile, in elements, for each sample class, tile
// mode and element size, in the normal and the alternate (16-pipe) layout.
#pragma once

#include <bit>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {

struct MacroTileExtent {
    u32 width;
    u32 height;
    bool operator==(const MacroTileExtent&) const = default;
};

inline constexpr u32 kNumSampleClasses = 4;  // 1, 2, 4, 8 fragments
inline constexpr u32 kNumTableTileModes = 27; // 0..26
inline constexpr u32 kNumElementClasses = 5; // 8, 16, 32, 64, 128 bits

// {0, 0} for a mode that is not macro-tiled and for indices outside the table.
MacroTileExtent GetMacroTileExtent(bool alt_tile, u32 sample_class, AmdGpu::TileMode mode, u32 element_class);

// A side of a power-of-two padded surface: the power of two at or above
// `value`, at least 1.
inline u32 NextPow2(u32 value) {
    return value <= 1 ? 1u : std::bit_ceil(value);
}

} // namespace VideoCore
