/*
 * Checks the conversion between tiled and linear texture memory in steps: single addresses against
 * hand-worked numbers, the parameters of a block-compressed level, a CPU tile and detile round
 * trip, and the per-tile copies against the element-by-element ones. Each test builds an image
 * descriptor, turns it into an ImageInfo, and lets its layouts and guest_size drive the functions
 * under test. The last comparison takes the by-element copies as its reference, so it can't show
 * an error that both kinds of copy share; the fixed addresses are the independent anchor.
 */
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/tile.h"
#include "tc_descriptors.h"

namespace {
namespace tile {

using AmdGpu::TileMode;

// The size is fixed at 64 x 64 and the number format at Uint. Expected addresses that cross a row
// of tiles depend on that width.
VideoCore::ImageInfo Describe(TileMode mode, AmdGpu::DataFormat format = AmdGpu::DataFormat::Format32) {
    return tctest::Describe(
        tctest::Texture(64, 64, mode, AmdGpu::ImageType::Color2D, format, AmdGpu::NumberFormat::Uint));
}

// Byte addresses worked out by hand from the equations.
TEST(TileAddressing, KnownAddresses) {
    struct Row {
        TileMode mode;
        u32 x, y, expected;
    };
    // A micro tile is 8 x 8 elements, so at 4 bytes each it fills 64 * 4 = 256 bytes. In the 1D
    // modes a pitch of 64 puts 64 / 8 = 8 such tiles in a row, and y = 8 therefore starts at 8 *
    // 256 = 2048. In the 2D mode the pipe number sits just above the 256-byte offset, so pipe 3
    // gives 3 * 256 = 768.
    const Row rows[] = {
        {TileMode::Thin1DThin, 1, 0, 4},        // p0 = x0
        {TileMode::Thin1DThin, 0, 1, 8},        // p1 = y0
        {TileMode::Thin1DThin, 8, 0, 256},      // next micro tile
        {TileMode::Thin1DThin, 0, 8, 8 * 256},  // next row of tiles (pitch 64)
        {TileMode::Display1DThin, 2, 0, 8},     // display 32-bit: p1 = x1
        {TileMode::Display1DThin, 0, 1, 16},    // display 32-bit: p2 = y0
        {TileMode::Thin2DThin, 0, 0, 0},
        {TileMode::Thin2DThin, 1, 0, 4},
        {TileMode::Thin2DThin, 8, 0, 256},      // pipe 1 (x3 ^ y3 ^ x4)
        {TileMode::Thin2DThin, 16, 0, 3 * 256}, // pipes 0b11 (x4 in bits 0 and 1)
    };
    for (const Row& r : rows) {
        const VideoCore::ImageInfo info = Describe(r.mode);
        const auto c = VideoCore::MakeTilingConstants(info, false);
        // Pitch and height come from the computed layout of level 0, not from the 64 asked for, so
        // these rows also fail if the layout pads the image differently.
        EXPECT_EQ(VideoCore::TiledAddress(c, 32, 0, r.x, r.y, 0, info.mips_layout[0].pitch,
                                          info.mips_layout[0].height),
                  r.expected)
            << AmdGpu::NameOf(r.mode) << " " << r.x << "," << r.y;
    }
}

TEST(TileAddressing, ParametersOfBlockLevels) {
    AmdGpu::Image bc = tctest::Texture(8, 4, TileMode::Thin1DThin, AmdGpu::ImageType::Color2D,
                                       AmdGpu::DataFormat::FormatBc1);
    VideoCore::ImageInfo info = tctest::Describe(bc);
    // A pitch of 2 and a height of 1 are both less than the side of a 4 x 4 BC1 block. The
    // expected results are 1 and 1, where a plain division by 4 would give 0 and leave a level
    // without blocks.
    info.mips_layout[0].pitch = 2;
    info.mips_layout[0].height = 1;
    const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, 1);
    EXPECT_EQ(params.mips[0].pitch, 1u);
    EXPECT_EQ(params.mips[0].height, 1u);
    EXPECT_EQ(params.num_mips, 1u);
    EXPECT_EQ(params.mips[1].size, 0u);
}

// Tiling then detiling on the CPU gives the data back, levels included.
TEST(TileAddressing, CpuRoundTrip) {
    for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Thin2DThin, TileMode::Display2DThin,
                                TileMode::Depth2DThin64, TileMode::Thick2DThick}) {
        AmdGpu::Image t = tctest::Texture(256, 256, mode, AmdGpu::ImageType::Color2D, AmdGpu::DataFormat::Format32,
                                          AmdGpu::NumberFormat::Uint);
        // last_level is an index, so 1 means two levels. Just the Thin2DThin pass covers a level
        // chain.
        t.last_level = mode == TileMode::Thin2DThin ? 1 : 0;
        const VideoCore::ImageInfo info = tctest::Describe(t);
        std::vector<u8> source(info.guest_size);
        std::iota(source.begin(), source.end(), u8{0});
        // The counting bytes repeat every 256 bytes, which would hide elements swapped between
        // rows. The first byte of each element therefore gets its offset divided by 1024, the size
        // of one row (256 * 4): offset 5120 gets 5, and the 256 rows of level 0 all differ.
        for (size_t i = 0; i < source.size(); i += 4) {
            source[i] = static_cast<u8>(i >> 10);
        }
        std::vector<u8> tiled(info.guest_size);
        std::vector<u8> back(info.guest_size);
        VideoCore::CpuTile(info, source, tiled);
        VideoCore::CpuDetile(info, tiled, back);
        // back starts as zeros, so equality needs every nonzero byte of guest_size to make the
        // trip.
        EXPECT_EQ(back, source) << AmdGpu::NameOf(mode);
        // Two plain copies would also pass the round trip; this check makes sure that the data was
        // really rearranged.
        EXPECT_NE(tiled, source) << AmdGpu::NameOf(mode);
    }
}

// The per-tile copies against the equations element by element, both ways,
// on random bytes: layouts, element sizes, unpadded sizes, levels, layers,
// samples, and tiled data cut short of the image.
TEST(TileAddressing, PerTileCopiesMatchTheEquations) {
    using AmdGpu::DataFormat;
    using AmdGpu::ImageType;
    struct Case {
        TileMode mode;
        DataFormat format;
        u32 width, height;
        // Index of the last level, so 3 means four levels.
        u32 last_level = 0;
        u32 layers = 1;
        u32 log2_samples = 0;
        // The cuts are uneven on purpose of coverage: 4096 + 20 ends five 4-byte elements short of
        // a tile boundary, and 999, not a multiple of 8, ends inside an 8-byte element.
        u32 cut = 0; // tiled bytes missing at the end
        u32 bank_swizzle = 0;
    };
    const Case cases[] = {
        {TileMode::Thin2DThin, DataFormat::Format8_8_8_8, 1920, 1080},
        {TileMode::Thin2DThin, DataFormat::Format32_32, 333, 77, 3},
        {TileMode::Thin2DThin, DataFormat::Format8, 517, 129, 2},
        {TileMode::Thin2DThin, DataFormat::Format16, 100, 300, 0, 3},
        {TileMode::Thin2DThin, DataFormat::Format32_32_32_32, 129, 65, 1},
        {TileMode::Thin2DThin, DataFormat::FormatBc1, 260, 132, 2},
        {TileMode::Thin2DThin, DataFormat::Format32, 640, 360, 0, 1, 0, 4096 + 20},
        {TileMode::Thin2DThin, DataFormat::Format32, 512, 256, 1, 2, 0, 0, 5},
        {TileMode::Display2DThin, DataFormat::Format8_8_8_8, 1280, 721},
        {TileMode::Display2DThin, DataFormat::Format32_32, 250, 250, 2, 1, 0, 0, 3},
        {TileMode::Display2DThin, DataFormat::Format16, 99, 31},
        {TileMode::Depth2DThin64, DataFormat::Format32, 513, 257, 1},
        {TileMode::Depth2DThin64, DataFormat::Format32, 256, 128, 0, 1, 2},
        {TileMode::Depth2DThin64, DataFormat::Format32_32, 200, 96, 0, 2, 0, 0, 7},
        {TileMode::Depth2DThin256, DataFormat::Format32_32_32_32, 72, 40, 2},
        {TileMode::Depth2DThin1K, DataFormat::Format32_32, 300, 200},
        {TileMode::Depth2DThin256, DataFormat::Format16, 64, 64, 0, 2},
        {TileMode::Thin1DThin, DataFormat::Format32, 37, 13, 2},
        {TileMode::Thin1DThin, DataFormat::Format32_32, 200, 100, 0, 1, 0, 999},
        {TileMode::Display1DThin, DataFormat::Format8, 77, 45},
        {TileMode::Depth1DThin, DataFormat::Format32, 96, 40, 0, 1, 1},
        {TileMode::Thin2DThinPrt, DataFormat::Format32, 256, 256},
        {TileMode::Thin3DThin, DataFormat::Format32, 128, 64, 0, 4},
        {TileMode::Thick2DThick, DataFormat::Format32, 64, 64},
    };
    // The fixed seed gives the same bytes on each run, so a failing case can be repeated.
    std::mt19937 random(127);
    const auto fill = [&](std::vector<u8>& bytes) {
        for (u8& b : bytes) {
            b = static_cast<u8>(random());
        }
    };
    for (const Case& k : cases) {
        // Samples take precedence over layers in the choice of type. BC1 has no integer form,
        // hence Unorm for it.
        AmdGpu::Image t = tctest::Texture(k.width, k.height, k.mode,
                                          k.log2_samples != 0 ? ImageType::Color2DMsaa
                                          : k.layers > 1      ? ImageType::Color2DArray
                                                              : ImageType::Color2D,
                                          k.format,
                                          k.format == DataFormat::FormatBc1 ? AmdGpu::NumberFormat::Unorm
                                                                            : AmdGpu::NumberFormat::Uint);
        // For a multisampled image this field carries the base-2 log of the sample count (2 for 4
        // samples), so a case can have levels or samples but not both.
        t.last_level = k.log2_samples != 0 ? k.log2_samples : k.last_level;
        // Both fields store the count less one: 3 layers become 2.
        t.depth = k.layers - 1;
        t.last_array = k.layers - 1;
        VideoCore::ImageInfo info = tctest::Describe(t);
        // Set on the finished ImageInfo, after Describe has computed the layouts and sizes.
        info.bank_swizzle = k.bank_swizzle;
        const std::string name = std::string(AmdGpu::NameOf(k.mode)) + " " + std::to_string(info.num_bits) +
                                 " bits " + std::to_string(k.width) + "x" + std::to_string(k.height);
        // The subtraction below is unsigned, so a cut larger than the image would wrap to a huge
        // size.
        ASSERT_GT(info.guest_size, k.cut) << name;
        std::vector<u8> tiled(info.guest_size - k.cut);
        fill(tiled);
        std::vector<u8> fast(info.guest_size);
        fill(fast);
        // Both outputs start from the same random bytes, so the copies must also agree on which
        // bytes they leave untouched, and a stray write by one of them shows.
        std::vector<u8> reference = fast;
        VideoCore::CpuDetile(info, tiled, fast);
        VideoCore::CpuDetileByElement(info, tiled, reference);
        EXPECT_EQ(fast, reference) << "detile " << name;

        std::vector<u8> linear(info.guest_size);
        fill(linear);
        // Here the shortened buffer is the destination, so both functions must treat its missing
        // end alike.
        std::vector<u8> fast_tiled = tiled;
        std::vector<u8> reference_tiled = tiled;
        VideoCore::CpuTile(info, linear, fast_tiled);
        VideoCore::CpuTileByElement(info, linear, reference_tiled);
        EXPECT_EQ(fast_tiled, reference_tiled) << "tile " << name;
    }
}

} // namespace tile
} // namespace
