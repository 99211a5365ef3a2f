// The attribute a group of display buffers shares, as the game registers it
// with video out (a record it allocates, read by its offsets, little-endian),
// and the pixel formats the presenter reads display buffers in.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace Libraries::VideoOut {

enum class PixelFormat : u32 {
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

struct BufferAttribute {
    u32 pixel_format; // PixelFormat
    u32 tiling_mode;  // 0 tiled, 1 linear
    u32 aspect_ratio; // only 0 is accepted
    u32 width;        // pixels
    u32 height;       // pixels
    u32 pitch_in_pixel;
    u32 option; // stored and logged, not interpreted
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);
static_assert(offsetof(BufferAttribute, option) == 24);
static_assert(offsetof(BufferAttribute, reserved1) == 32);

// The attribute of a set of registered display buffers; occupied from its
// registration until it is unregistered or the port is closed.
struct BufferAttributeGroup {
    bool is_occupied = false;
    BufferAttribute attrib{};
};

} // namespace Libraries::VideoOut
