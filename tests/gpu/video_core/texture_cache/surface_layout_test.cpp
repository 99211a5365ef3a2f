/*
 * Checks how UpdateSize turns tile mode, dimensions and element size into a pitch, height, size
 * and offset per level plus a total guest size. It also checks the macro tile extents that the
 * padding of 2D tiled modes depends on. Tests fill ImageInfo directly, without a descriptor, and
 * must call UpdateSize before reading the layout. Inputs the tables cannot express, or whose size
 * passes 32 bits, must leave the info invalid with a size of 0.
 */
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/surface_layout.h"

namespace {

using AmdGpu::TileMode;
using VideoCore::ImageInfo;
using VideoCore::MacroTileExtent;

// The field order matches the brace lists of the cases. Pitch and height are in pixels, even for
// block formats; offset counts bytes from the start of the image.
struct Level {
    u32 size, pitch, height, offset;
};

struct Case {
    const char* name;
    TileMode mode;
    u32 pitch, height, depth, levels, layers, bits, fragments;
    bool pow2, block;
    std::vector<Level> expected;
    u32 guest_size;
};

// The array mode is derived from the tile mode so that the two cannot disagree. Width is set to
// the pitch, so padding seen in the results comes from UpdateSize.
ImageInfo Describe(const Case& c) {
    ImageInfo info;
    info.tile_mode = c.mode;
    info.array_mode = AmdGpu::GetArrayMode(c.mode);
    info.pitch = c.pitch;
    info.width = c.pitch;
    info.height = c.height;
    info.depth = c.depth;
    info.levels = c.levels;
    info.layers = c.layers;
    info.num_bits = c.bits;
    info.num_fragments = c.fragments;
    info.props.is_pow2 = c.pow2;
    info.props.is_block = c.block;
    return info;
}

TEST(SurfaceLayout, UpdateSize) {
    // Padding depends on the mode. Linear rounds a pitch of 1000 up to 1008, micro tiling rounds
    // 100 up to 104, and macro tiling rounds 1080 rows up to 1088. With pow2, 100x60 becomes
    // 128x64 first. Thick tiles hold four slices, so a depth of 5 is stored as 8: 64 * 64 * 8 * 4
    // = 131072 bytes. With mips the total is the sum of the levels: 262144 + 65536 + 16384 =
    // 344064.
    const Case cases[] = {
        {"linear", TileMode::DisplayLinearAligned, 1000, 8, 1, 1, 1, 32, 1, false, false, {{32256, 1008, 8, 0}}, 32256},
        {"micro", TileMode::Thin1DThin, 100, 100, 1, 1, 1, 32, 1, false, false, {{43264, 104, 104, 0}}, 43264},
        {"macro 1080p", TileMode::Thin2DThin, 1920, 1080, 1, 1, 1, 32, 1, false, false, {{8355840, 1920, 1088, 0}},
         8355840},
        {"macro mips", TileMode::Thin2DThin, 256, 256, 1, 3, 1, 32, 1, false, false,
         {{262144, 256, 256, 0}, {65536, 128, 128, 262144}, {16384, 64, 64, 327680}}, 344064},
        {"bc1 linear", TileMode::DisplayLinearAligned, 256, 256, 1, 1, 1, 64, 1, false, true, {{32768, 256, 256, 0}},
         32768},
        {"bc1 micro mips", TileMode::Thin1DThin, 256, 256, 1, 3, 1, 64, 1, false, true,
         {{32768, 256, 256, 0}, {8192, 128, 128, 32768}, {2048, 64, 64, 40960}}, 43008},
        {"pow2", TileMode::Thin2DThin, 100, 60, 1, 1, 1, 32, 1, true, false, {{32768, 128, 64, 0}}, 32768},
        {"thick", TileMode::Thick2DThick, 64, 64, 4, 1, 1, 32, 1, false, false, {{65536, 64, 64, 0}}, 65536},
        {"thick depth 5", TileMode::Thick2DThick, 64, 64, 5, 1, 1, 32, 1, false, false, {{131072, 64, 64, 0}}, 131072},
        {"layers", TileMode::Thin2DThin, 128, 64, 1, 1, 6, 32, 1, false, false, {{196608, 128, 64, 0}}, 196608},
    };
    for (const Case& c : cases) {
        ImageInfo info = Describe(c);
        info.UpdateSize();
        ASSERT_TRUE(info.IsValid()) << c.name;
        EXPECT_EQ(info.guest_size, c.guest_size) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const auto& m = info.mips_layout[i];
            EXPECT_EQ(m.size, c.expected[i].size) << c.name << " level " << i;
            EXPECT_EQ(m.pitch, c.expected[i].pitch) << c.name << " level " << i;
            EXPECT_EQ(m.height, c.expected[i].height) << c.name << " level " << i;
            EXPECT_EQ(m.offset, c.expected[i].offset) << c.name << " level " << i;
        }
    }
}

// Without levels only the total is reset, from 99 to 0, and the old level entry stays. The info
// remains valid, so a size of 0 alone does not mean that it was refused.
TEST(SurfaceLayout, NoLevelsLeavesLayoutAlone) {
    ImageInfo info = Describe({"", TileMode::Thin2DThin, 64, 64, 1, 1, 1, 32, 1, false, false, {}, 0});
    info.levels = 0;
    info.guest_size = 99;
    info.mips_layout[0] = {1, 2, 3, 4};
    info.UpdateSize();
    EXPECT_EQ(info.guest_size, 0u);
    EXPECT_EQ(info.mips_layout[0].size, 1u);
    EXPECT_TRUE(info.IsValid());
}

TEST(SurfaceLayout, MacroTileRows) {
    struct Row {
        bool alt;
        u32 sample_class;
        TileMode mode;
        // Indexed by the log2 of the element size in bytes: 0 is 8 bits, 2 is 32 bits and 4 is 128
        // bits.
        MacroTileExtent by_element[5];
    };
    // Depth modes give one extent for all element sizes, while colour modes shrink the tile as
    // elements grow. The alternate flag enlarges it: 128x64 becomes 128x128 for 32-bit elements. A
    // micro tiled mode has no macro tile, so its extent is zero.
    const Row rows[] = {
        {false, 0, TileMode::Depth2DThin64, {{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}},
        {false, 0, TileMode::Display2DThin, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {false, 0, TileMode::Thin2DThin, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {false, 2, TileMode::Depth2DThin256, {{128, 64}, {128, 64}, {128, 64}, {128, 64}, {128, 64}}},
        {false, 0, TileMode::Thick2DThick, {{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}},
        {true, 0, TileMode::Thin2DThin, {{256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}}},
        {false, 0, TileMode::Thin1DThin, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Row& r : rows) {
        for (u32 e = 0; e < 5; ++e) {
            EXPECT_EQ(VideoCore::GetMacroTileExtent(r.alt, r.sample_class, r.mode, e), r.by_element[e])
                << AmdGpu::NameOf(r.mode) << " alt " << r.alt << " element " << e;
        }
    }
    // The 3D partially resident mode must share the extents of its 2D counterpart over all 40
    // combinations.
    for (u32 s = 0; s < 4; ++s) {
        for (u32 e = 0; e < 5; ++e) {
            for (bool alt : {false, true}) {
                EXPECT_EQ(VideoCore::GetMacroTileExtent(alt, s, TileMode::Thin3DThinPrt, e),
                          VideoCore::GetMacroTileExtent(alt, s, TileMode::Thin2DThinPrt, e));
            }
        }
    }
    // One step past the last sample class, 3, and past the last element index, 4. Both must give a
    // zero extent.
    EXPECT_EQ(VideoCore::GetMacroTileExtent(false, 4, TileMode::Thin2DThin, 0), (MacroTileExtent{0, 0}));
    EXPECT_EQ(VideoCore::GetMacroTileExtent(false, 0, TileMode::Thin2DThin, 5), (MacroTileExtent{0, 0}));
}

// Sizes the tables do not cover, or that pass 4 GiB, are refused: no wrap.
TEST(SurfaceLayout, RefusesWhatTheTablesDoNotCover) {
    // 16 fragments have a log2 of 4, one past the last sample class, and 256-bit elements have an
    // index of 5. In the wrapping size row a single layer is 16384 * 16384 * 16 = 2^32 bytes,
    // which would truncate to 0 and look like an empty image.
    const Case cases[] = {
        {"16 fragments macro", TileMode::Thin2DThin, 64, 64, 1, 1, 1, 32, 16, false, false, {}, 0},
        {"wrapping size", TileMode::Thin2DThin, 16384, 16384, 1, 1, 64, 128, 1, false, false, {}, 0},
        {"wrapping linear", TileMode::DisplayLinearAligned, 16384, 16384, 1, 16, 8192, 128, 1, true, false, {}, 0},
        {"element over 128 bits", TileMode::Thin2DThin, 64, 64, 1, 1, 1, 256, 1, false, false, {}, 0},
        {"no element size", TileMode::Thin1DThin, 64, 64, 1, 1, 1, 0, 1, false, false, {}, 0},
        {"17 levels", TileMode::Thin1DThin, 64, 64, 1, 17, 1, 32, 1, false, false, {}, 0},
    };
    for (const Case& c : cases) {
        ImageInfo info = Describe(c);
        info.UpdateSize();
        EXPECT_FALSE(info.IsValid()) << c.name;
        EXPECT_EQ(info.guest_size, 0u) << c.name;
    }
}

} // namespace
