// Game-only screenshots: the frame image read back at a presentation, then
// converted to 8-bit RGBA, encoded as PNG and written into the user's
// screenshots folder on the scheduler's priority thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct ScreenshotImage {
    u32 width;
    u32 height;
    vk::Format format;
    bool hdr;
    std::string path;
};

// The serial as a file-name base: bytes other than A-Z, a-z, 0-9, '_' and
// '-' become '_' (the serial comes from the game's param.sfo); "kilnward"
// for an empty serial.
std::string ScreenshotBaseName(std::string_view serial);
// "<base>_<yyyymmdd>_<hhmmss>_<ms>.png" in local time.
std::string ScreenshotFileName(std::string_view base, std::chrono::system_clock::time_point when);

// Width x height x 4 bytes of RGBA from the frame's texels; none for a
// format without a conversion.
std::optional<std::vector<u8>> ConvertScreenshotPixels(vk::Format format, bool hdr, std::span<const u8> texels,
                                                       u32 width, u32 height);
// The SMPTE ST 2084 EOTF in nits of a 10-bit code.
f32 PqToNits(u32 code);
// An 8-bit RGBA image as PNG; none when encoding fails.
std::optional<std::vector<u8>> EncodePng(std::span<const u8> rgba, u32 width, u32 height);

// Converts, encodes and writes the image's texels, reporting the outcome on
// the log, the standard output and the overlay's notice. True when the file
// was written.
bool WriteScreenshot(const ScreenshotImage& image, std::span<const u8> texels);

} // namespace Vulkan
