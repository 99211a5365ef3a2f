/*
 * Turns a raw pixel format value into text for log lines, without rejecting values it does not
 * know.
 */
#include "core/libraries/videoout/video_out_records.h"

#include <fmt/format.h>

namespace Libraries::VideoOut {

std::string PixelFormatName(u32 format) {
    switch (static_cast<PixelFormat>(format)) {
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    }
    // Reached when no case matches, as the cast accepts every u32; a value of 16 would read
    // "0x10".
    return fmt::format("{:#x}", format);
}

} // namespace Libraries::VideoOut
