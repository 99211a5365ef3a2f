// Screenshots off the device: file names, the pixel conversions, the PNG
// encoding (decoded again by libpng) and the writer's outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <png.h>

#include "hostile_files.h"
#include "process.h"
#include "video_core/renderer_vulkan/presenter/vk_screenshot.h"

namespace {

using namespace Vulkan;
using namespace std::chrono;

// Copies the words in host byte order, so on a little-endian host the lowest byte of each word
// comes first. An empty list gives an empty vector.
std::vector<u8> Words(std::initializer_list<u32> words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

// Red takes bits 0 to 9, green 10 to 19, blue 20 to 29, and both alpha bits are set: Packed(1023,
// 2, 3) is 0xC0300BFF. Nothing is masked, so a channel above 1023 would spill into the next one.
u32 Packed(u32 r, u32 g, u32 b) { return r | (g << 10) | (b << 20) | (3u << 30); }

// Converts a single row, so `texels` must hold width * 4 bytes. A refused conversion is recorded
// as a failure and yields an empty vector, so the caller's comparison still runs instead of
// reading an empty optional.
std::vector<u8> Rgba(vk::Format format, bool hdr, const std::vector<u8>& texels, u32 width) {
    const auto rgba = ConvertScreenshotPixels(format, hdr, texels, width, 1);
    EXPECT_TRUE(rgba.has_value()) << vk::to_string(format);
    return rgba.value_or(std::vector<u8>{});
}

// A file that cannot be opened reads as empty, which then fails the comparison with a real PNG.
std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Screenshot, Names) {
    EXPECT_EQ(ScreenshotBaseName(""), "kilnward");
    EXPECT_EQ(ScreenshotBaseName("CUSA01234"), "CUSA01234");
    // The serial comes from the game's files: it never leaves the folder.
    EXPECT_EQ(ScreenshotBaseName("../x"), "___x");
    // Replacement is one character for one: the slash and the space change, while the hyphen and
    // the underscore stay.
    EXPECT_EQ(ScreenshotBaseName("a/b c-d_e"), "a_b_c-d_e");

    // TZ and tzset act on the whole process, so the zone is changed in a child and the other tests
    // keep theirs.
    const kwtest::Result r = kwtest::run_in_child([] {
        setenv("TZ", "UTC", 1);
        tzset();
        // 2025-01-02 03:04:05.006 UTC.
        const system_clock::time_point when = system_clock::from_time_t(1735787045) + microseconds(6999);
        // 6999 microseconds must give 006: the milliseconds are cut off, not rounded up to 007.
        std::printf("%s\n", ScreenshotFileName("kilnward", when).c_str());
        // A long base name is shortened: of the 95 characters expected, the underscore, time stamp
        // and extension take 24, which leaves 71 of the 200.
        std::printf("%zu\n", ScreenshotFileName(std::string(200, 's'), when).size());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kilnward_20250102_030405_006.png\n95\n");
}

TEST(Screenshot, PixelConversions) {
    // Eight-bit orders: alpha always 255.
    EXPECT_EQ(Rgba(vk::Format::eR8G8B8A8Unorm, false, {10, 20, 30, 0}, 1), (std::vector<u8>{10, 20, 30, 255}));
    // The sRGB formats keep their bytes; no transfer curve is applied on the way.
    EXPECT_EQ(Rgba(vk::Format::eR8G8B8A8Srgb, false, {10, 20, 30, 7}, 1), (std::vector<u8>{10, 20, 30, 255}));
    EXPECT_EQ(Rgba(vk::Format::eB8G8R8A8Unorm, false, {10, 20, 30, 0}, 1), (std::vector<u8>{30, 20, 10, 255}));
    // The HDR flag changes nothing for an eight-bit format: only red and blue swap places, as in
    // the line above.
    EXPECT_EQ(Rgba(vk::Format::eB8G8R8A8Srgb, true, {10, 20, 30, 0}, 1), (std::vector<u8>{30, 20, 10, 255}));
    // Ten-bit codes scaled with rounding: 1023 -> 255, 2 -> 0, 3 -> 1.
    EXPECT_EQ(Rgba(vk::Format::eA2B10G10R10UnormPack32, false, Words({Packed(1023, 2, 3), Packed(512, 0, 1)}), 2),
              (std::vector<u8>{255, 0, 1, 255, 128, 0, 0, 255}));
    // HDR: code 0 is black; equal channels of 100 nits map through the tone
    // curve to the same grey.
    EXPECT_EQ(Rgba(vk::Format::eA2B10G10R10UnormPack32, true, Words({Packed(0, 0, 0)}), 1),
              (std::vector<u8>{0, 0, 0, 255}));
    // The top code in all channels, 10000 nits by the curve test below, must reach full white.
    const std::vector<u8> white = Rgba(vk::Format::eA2B10G10R10UnormPack32, true, Words({Packed(1023, 1023, 1023)}), 1);
    EXPECT_EQ(white, (std::vector<u8>{255, 255, 255, 255}));

    // Eight bytes are the right size for one texel of this format, so the refusal is about the
    // format and not the length.
    EXPECT_FALSE(ConvertScreenshotPixels(vk::Format::eR16G16B16A16Sfloat, false, std::vector<u8>(8), 1, 1));
    // Fewer texels than the size names.
    EXPECT_FALSE(ConvertScreenshotPixels(vk::Format::eR8G8B8A8Unorm, false, std::vector<u8>(4), 2, 1));
}

TEST(Screenshot, PqCurve) {
    EXPECT_FLOAT_EQ(PqToNits(0), 0.0f);
    EXPECT_NEAR(PqToNits(1023), 10000.0f, 0.01f);
    // The ST 2084 reference: code 520 (0.508) is about 100 nits.
    EXPECT_NEAR(PqToNits(520), 100.0f, 3.0f);
    // Starts at 1 because `code - 1` is unsigned and would wrap at 0. Strict growth means that no
    // two neighbouring codes share a brightness.
    for (u32 code = 1; code < 1024; ++code) {
        ASSERT_GT(PqToNits(code), PqToNits(code - 1)) << code;
    }
    // Codes beyond ten bits are held at the top value.
    EXPECT_EQ(PqToNits(5000), PqToNits(1023));
}

TEST(Screenshot, PngDecodesToThePixels) {
    constexpr u32 w = 5;
    constexpr u32 h = 3;
    std::vector<u8> rgba(w * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        // 37 is odd, so the 60 bytes all differ modulo 256 (11, 48, 85 and so on), and a swapped
        // channel, row or column shows up. Alpha varies too, so the encoder has to keep it.
        rgba[i] = static_cast<u8>(i * 37 + 11);
    }
    const auto png = EncodePng(rgba, w, h);
    ASSERT_TRUE(png.has_value());
    png_image image{};
    // libpng's simplified reader wants a zeroed structure with the version filled in before the
    // first call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size())) << image.message;
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    // Set after the header is read, which stores the file's own format here, and before
    // PNG_IMAGE_SIZE, which computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<u8> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(decoded, rgba);
    // Four bytes cannot fill 5 by 3 texels, which need 60, so the encoder must refuse.
    EXPECT_FALSE(EncodePng(std::vector<u8>(4), w, h));
}

TEST(Screenshot, WriterOutcomes) {
    kwtest::TempDir dir;
    const std::string path = dir.file("shot.png");
    const std::vector<u8> texels{1, 2, 3, 4, 5, 6, 7, 8};
    // Run in a child so that the writer's lines on stdout and stderr can be compared as text.
    const kwtest::Result r = kwtest::run_in_child([&] {
        const bool written = WriteScreenshot({2, 1, vk::Format::eB8G8R8A8Unorm, false, path}, texels);
        // Sixteen bytes match two texels of this format, so only the format can be the reason for
        // the refusal.
        const bool unsupported = WriteScreenshot(
            {2, 1, vk::Format::eR16G16B16A16Sfloat, false, dir.file("float.png")}, std::vector<u8>(16));
        const bool unwritable =
            WriteScreenshot({2, 1, vk::Format::eB8G8R8A8Unorm, false, dir.file("missing/shot.png")}, texels);
        return written && !unsupported && !unwritable ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole of stdout is compared, so neither failed call may print a success line.
    EXPECT_EQ(r.out, "Screenshot: " + path + " (2x1)\n");
    EXPECT_NE(r.err.find("Screenshot: unsupported format R16G16B16A16Sfloat"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Screenshot: cannot write " + dir.file("missing/shot.png")), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("float.png")));

    const std::vector<u8> file = ReadFile(path);
    // The blue-first texel 1, 2, 3, 4 becomes 3, 2, 1, 255. The file is compared with EncodePng's
    // own output, which the test above checks against libpng.
    const auto expected = EncodePng(std::vector<u8>{3, 2, 1, 255, 7, 6, 5, 255}, 2, 1);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(file, *expected);
}

// A full disk: the write fails part-way, the partial PNG goes, and one line
// says so. The disk is a small tmpfs of the child's own.
TEST(Screenshot, FullDiskLeavesNoFileAndOneLine) {
    kwtest::TempDir dir;
    const std::string disk = dir.file("disk");
    const std::string path = disk + "/shot.png";
    // Noise compresses to nothing smaller than itself: some 190 KiB of PNG
    // for a disk of 64 KiB.
    constexpr u32 w = 256;
    constexpr u32 h = 192;
    std::vector<u8> texels(w * h * 4);
    u32 state = 12345;
    for (u8& texel : texels) {
        // A fixed seed with unsigned wrap-around gives the same noise on each run. The top byte is
        // used because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        texel = static_cast<u8>(state >> 24);
    }
    const kwtest::Result r = kwtest::run_in_child([&] {
        // An empty string means the mount worked. Otherwise the reason goes to stdout and 77 tells
        // the parent to skip, apart from 0 for success and 1 for failure.
        if (const std::string why = kwtest::MountSmallTmpfs(disk, 64 * 1024); !why.empty()) {
            std::printf("no tmpfs: %s\n", why.c_str());
            return 77;
        }
        const bool written = WriteScreenshot({w, h, vk::Format::eR8G8B8A8Unorm, false, path}, texels);
        std::error_code error;
        // Looked up inside the child, since the mount is the child's own; the error_code overload
        // reports trouble without throwing.
        const bool left = std::filesystem::exists(path, error);
        return !written && !left ? 0 : 1;
    });
    if (r.status == 77) {
        GTEST_SKIP() << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "no success line";
    const std::string line = "Screenshot: cannot write " + path + " (write: No space left on device)";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // Together with the search above, this makes the failure line the only one on stderr.
    EXPECT_EQ(kwtest::lines_of(r.err).size(), 1u) << "one line\n" << r.err;
}

} // namespace
