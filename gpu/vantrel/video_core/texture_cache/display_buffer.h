// The attributes of a display buffer that the video-out driver registers, as
// far as the texture cache describes its image from them.
#pragma once

#include "common/types.h"

namespace VideoCore {

struct DisplayBufferAttributes {
    u32 pixel_format; // video-out pixel format code
    u32 tiling_mode;  // 0 tiled, 1 linear
    u32 width;        // texels
    u32 height;       // texels
};

} // namespace VideoCore
