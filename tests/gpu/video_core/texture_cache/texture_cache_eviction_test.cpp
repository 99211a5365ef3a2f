/*
 * Covers what the texture cache drops under memory pressure, what it writes back first, and the
 * arithmetic behind budgets and download sizes. Scenarios that need a live cache go through the
 * probe, while the static size and budget functions are called directly with worked values.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache.h"
#include "tc_probe_expect.h"
#include "sanitizer.h"

namespace {

using tctest::ExpectProbe;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

// Of 30 images the first pass visits 10 and drops 9, leaving 21. Later passes take the rest until
// the GPU-produced one remains.
TEST(TextureCacheEviction, IdleImagesTenPerCollection) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Each collection visits up to ten idle images; the GPU-produced one is
    // kept and uses up a unit of the budget every time.
    ExpectProbe("idle", {"young_kept 30", "first_pass_left 21", "gpu_modified_kept 1", "later_left 1",
                         "written_back 0"});
}

TEST(TextureCacheEviction, CriticalWritesBackGpuContents) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("critical", {"linear_evicted 1", "tiled_evicted 1", "written_back 2", "written_bytes 16384"});
}

TEST(TextureCacheEviction, PressureLineAtMostEveryFiveSeconds) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    const kwtest::Result r = ExpectProbe("report", {});
    u32 lines = 0;
    // Stepping one past each match keeps find from returning the same line again; the loop ends
    // when find gives npos.
    for (std::size_t at = 0; (at = r.out.find("Texture cache: memory pressure, ", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << r.out;
}

TEST(TextureCacheEviction, BudgetOverride) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The text is a count of MiB, so 4096 becomes 4 GiB. Null, trailing letters and a minus sign
    // give 0 instead of a partly parsed number.
    EXPECT_EQ(TextureCache::BudgetOverride("4096"), u64{4096} << 20);
    EXPECT_EQ(TextureCache::BudgetOverride(nullptr), 0u);
    EXPECT_EQ(TextureCache::BudgetOverride(""), 0u);
    EXPECT_EQ(TextureCache::BudgetOverride("12ab"), 0u);
    EXPECT_EQ(TextureCache::BudgetOverride("-5"), 0u);
    const u64 b = u64{4096} << 20;
    EXPECT_EQ(TextureCache::BudgetLevels(b),
              (TextureCache::Levels{7 * (b / 10), 85 * (b / 100), 95 * (b / 100)}));
    // Pins the division before the multiplication: 4294967296 / 10 truncates to 429496729, times 7
    // is 3006477103. Multiplying first would give 3006477107.
    EXPECT_EQ(TextureCache::BudgetLevels(b).trigger, 3006477103ull);
}

TEST(TextureCacheReadback, DownloadSizeInBlocksWithoutMultisampling) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ImageInfo rgba{};
    rgba.pitch = 128;
    rgba.height = 50;
    rgba.num_bits = 32;
    EXPECT_EQ(TextureCache::DownloadSize(rgba), 25600u);
    ImageInfo bc1 = rgba;
    bc1.props.is_block = 1;
    bc1.num_bits = 64;
    bc1.height = 64;
    // Block formats are counted in 4x4 blocks of num_bits each: 128 / 4 = 32 across, 64 / 4 = 16
    // down, 8 bytes per block.
    EXPECT_EQ(TextureCache::DownloadSize(bc1), 32u * 16u * 8u);
    ImageInfo huge = rgba;
    huge.pitch = 65536;
    huge.height = 65536;
    huge.layers = 2;
    // The result is 2^35 bytes, which would wrap to 0 in 32-bit arithmetic.
    EXPECT_EQ(TextureCache::DownloadSize(huge), u64{65536} * 65536 * 2 * 4);
    ImageInfo msaa = rgba;
    msaa.num_samples = 4;
    // A size of 0 stands for no download, here because of the four samples.
    EXPECT_EQ(TextureCache::DownloadSize(msaa), 0u);
}

TEST(TextureCacheReadback, ImmediateDownloadsEmptyTheSet) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("downloads", {"downloaded 1", "downloaded_bytes 16384", "set_emptied 1", "again 1"});
}

} // namespace
