#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/tile.h"
#include "tc_descriptors.h"

namespace {

using AmdGpu::TileMode;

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
        t.last_level = mode == TileMode::Thin2DThin ? 1 : 0;
        const VideoCore::ImageInfo info = tctest::Describe(t);
        std::vector<u8> source(info.guest_size);
        std::iota(source.begin(), source.end(), u8{0});
        for (size_t i = 0; i < source.size(); i += 4) {
            source[i] = static_cast<u8>(i >> 10);
        }
        std::vector<u8> tiled(info.guest_size);
        std::vector<u8> back(info.guest_size);
        VideoCore::CpuTile(info, source, tiled);
        VideoCore::CpuDetile(info, tiled, back);
        EXPECT_EQ(back, source) << AmdGpu::NameOf(mode);
        EXPECT_NE(tiled, source) << AmdGpu::NameOf(mode);
    }
}

} // namespace
