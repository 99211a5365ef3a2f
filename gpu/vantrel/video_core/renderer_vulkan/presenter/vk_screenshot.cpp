/*
 * Turns a frame's texels into a PNG file and tells the user how it went. WriteScreenshot drives
 * the work: ConvertScreenshotPixels brings the source format to opaque 8-bit RGBA, EncodePng
 * compresses that in memory, and the result goes to disk in one call. A step that fails ends the
 * run with a log line and a notice. HDR texels pass through PqToNits, a change of primaries and
 * ToneMapByte on the way. The PQ table is the one piece of state kept between calls. The two name
 * functions stand apart from this path, since WriteScreenshot takes a finished path in the image.
 */
#include "video_core/renderer_vulkan/presenter/vk_screenshot.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <png.h>

#include "common/durable_file.h"
#include "common/logging/log.h"
#include "overlay/kw_overlay.h"

namespace Vulkan {

namespace {

constexpr int kNoticeMs = 3000;

// One entry for each 10-bit code, built on the first call, so that a pixel costs three lookups
// instead of several pow calls. The initialisation of a local static is thread-safe.
const std::array<f32, 1024>& PqTable() {
    static const std::array<f32, 1024> table = [] {
        std::array<f32, 1024> values{};
        for (u32 j = 0; j < values.size(); ++j) {
            const f64 e = std::clamp(static_cast<f64>(j) / 1023.0, 0.0, 1.0);
            const f64 p = std::pow(e, 1.0 / 78.84375);
            // Code 0 gives p = 0, and without the clamp a negative base under a fractional power
            // would be NaN; clamped, it yields 0 nits. Code 1023 gives p = 1, so both terms are
            // 0.1640625 and the result is 10000 nits.
            const f64 num = std::max(p - 0.8359375, 0.0);
            const f64 den = std::max(18.8515625 - 18.6875 * p, 0.000001);
            values[j] = static_cast<f32>(std::pow(num / den, 1.0 / 0.1593017578125) * 10000.0);
        }
        return values;
    }();
    return table;
}

// Nits of BT.709 light to an sRGB-encoded byte through a simple tone map.
u8 ToneMapByte(f32 nits) {
    // Negative input is real: the primaries matrix has negative terms. 100 nits give x = 1 and y =
    // 1, so anything from there up is white; 50 nits give x = 0.5, y = 0.667 and byte 213.
    const f32 x = std::max(nits, 0.0f) / 100.0f;
    f32 y = std::clamp(2.0f * x / (x + 1.0f), 0.0f, 1.0f);
    y = y <= 0.0031308f ? 12.92f * y : 1.055f * std::pow(y, 1.0f / 2.4f) - 0.055f;
    y = std::clamp(y, 0.0f, 1.0f);
    return static_cast<u8>(std::trunc(y * 255.0f + 0.5f));
}

// Copied with memcpy because a byte span promises no alignment for a u32 read.
u32 TexelAt(std::span<const u8> texels, std::size_t index) {
    u32 value;
    std::memcpy(&value, texels.data() + index * 4, 4);
    return value;
}

} // namespace

std::string ScreenshotBaseName(std::string_view serial) {
    if (serial.empty()) {
        return "kilnward";
    }
    std::string base(serial);
    // Works byte by byte, so a multi-byte character becomes several underscores. Slashes and dots
    // are replaced too: "AB/1.2" becomes "AB_1_2" and adds no directory to the path.
    for (char& c : base) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!kept) {
            c = '_';
        }
    }
    return base;
}

std::string ScreenshotFileName(std::string_view base, std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    const s64 ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const int ms = static_cast<int>((ns / 1'000'000) % 1000);
    // The suffix from the first underscore to ".png" takes 24 bytes and the terminator one, so a
    // base of up to 71 bytes keeps its whole name.
    char name[96];
    std::snprintf(name, sizeof(name), "%.*s_%04d%02d%02d_%02d%02d%02d_%03d.png", static_cast<int>(base.size()),
                  base.data(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, ms);
    return name;
}

f32 PqToNits(u32 code) { return PqTable()[std::min<u32>(code, 1023)]; }

std::optional<std::vector<u8>> ConvertScreenshotPixels(vk::Format format, bool hdr, std::span<const u8> texels,
                                                       u32 width, u32 height) {
    const std::size_t count = std::size_t{width} * height;
    // Rows are taken as tightly packed, four bytes a texel. A short input is refused before any
    // read; surplus bytes are ignored.
    if (texels.size() < count * 4) {
        return std::nullopt;
    }
    std::vector<u8> rgba(count * 4);
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
        for (std::size_t i = 0; i < count; ++i) {
            std::copy_n(texels.data() + i * 4, 3, rgba.data() + i * 4);
            // The frame's own alpha is dropped, or the picture could come out partly transparent.
            rgba[i * 4 + 3] = 255;
        }
        return rgba;
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        for (std::size_t i = 0; i < count; ++i) {
            rgba[i * 4 + 0] = texels[i * 4 + 2];
            rgba[i * 4 + 1] = texels[i * 4 + 1];
            rgba[i * 4 + 2] = texels[i * 4 + 0];
            rgba[i * 4 + 3] = 255;
        }
        return rgba;
    case vk::Format::eA2B10G10R10UnormPack32:
        for (std::size_t i = 0; i < count; ++i) {
            const u32 texel = TexelAt(texels, i);
            const std::array<u32, 3> codes{texel & 0x3FF, (texel >> 10) & 0x3FF, (texel >> 20) & 0x3FF};
            u8* out = rgba.data() + i * 4;
            if (hdr) {
                // Decoded to linear light first, as a primaries matrix holds only there. Its rows
                // sum to about 1, so gray stays gray: 50 nits in all three channels remain about
                // 50.
                const f32 r = PqToNits(codes[0]);
                const f32 g = PqToNits(codes[1]);
                const f32 b = PqToNits(codes[2]);
                // BT.2020 primaries to BT.709.
                out[0] = ToneMapByte(1.6605f * r - 0.5876f * g - 0.0728f * b);
                out[1] = ToneMapByte(-0.1246f * r + 1.1329f * g - 0.0083f * b);
                out[2] = ToneMapByte(-0.0182f * r - 0.1006f * g + 1.1187f * b);
            } else {
                for (u32 c = 0; c < 3; ++c) {
                    // Adding 511 rounds to the nearest byte: code 512 gives 131071 / 1023 = 128,
                    // and code 1023 gives 255.
                    out[c] = static_cast<u8>((codes[c] * 255 + 511) / 1023);
                }
            }
            out[3] = 255;
        }
        return rgba;
    default:
        return std::nullopt;
    }
}

std::optional<std::vector<u8>> EncodePng(std::span<const u8> rgba, u32 width, u32 height) {
    if (rgba.size() < std::size_t{width} * height * 4) {
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<u8> png(size);
    const bool written = png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    if (!written) {
        return std::nullopt;
    }
    // The second call leaves the length it wrote in size, and the buffer is cut to that.
    png.resize(size);
    return png;
}

bool WriteScreenshot(const ScreenshotImage& image, std::span<const u8> texels) {
    const std::optional<std::vector<u8>> rgba =
        ConvertScreenshotPixels(image.format, image.hdr, texels, image.width, image.height);
    if (!rgba) {
        LOG_ERROR("Render.Vulkan", "Screenshot: unsupported format {}", vk::to_string(image.format));
        KwOverlay::ShowNotice("Screenshot failed: unsupported image format", kNoticeMs);
        return false;
    }
    const std::optional<std::vector<u8>> png = EncodePng(*rgba, image.width, image.height);
    // Every write and the close are checked; a failure removes the partial
    // file (a torn PNG is worse than none).
    const Common::FS::FileResult written =
        png ? Common::FS::WriteWhole(image.path, *png) : Common::FS::FileResult{EINVAL, Common::FS::FileStep::Write};
    // An encoding failure arrives here as an EINVAL result, so both failures share this branch;
    // the log text tells them apart by whether png holds a value.
    if (!written) {
        LOG_ERROR("Render.Vulkan", "Screenshot: cannot write {} ({})", image.path,
                  png ? written.Text() : std::string("PNG encoding failed"));
        KwOverlay::ShowNotice("Screenshot failed: cannot write the file", kNoticeMs);
        return false;
    }
    std::printf("Screenshot: %s (%ux%u)\n", image.path.c_str(), image.width, image.height);
    std::fflush(stdout);
    // The whole path: the user learns where the picture went.
    KwOverlay::ShowNotice("Screenshot saved: " + image.path, kNoticeMs);
    return true;
}

} // namespace Vulkan
