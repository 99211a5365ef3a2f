/*
 * Exercises what happens when a requested image shares guest memory with cached ones: it may be
 * served from a level or a partial view, merged, expanded, rebuilt, or left beside the old image.
 * The probe reports which image survived, whether it stays registered and how many copies were
 * made. The last test calls the comparison and format helpers directly and needs no probe.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache.h"
#include "sanitizer.h"
#include "tc_probe_expect.h"

namespace {

using tctest::ExpectProbe;

TEST(TextureCacheOverlap, RequestInsideMipRaisesBaseLevel) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The request lands on level 2 of the existing image, so the same image is returned with a
    // raised base level and no new one is made.
    ExpectProbe("mip", {"mip_same_image 1", "mip_base_level 2", "mip_base_layer 0", "direct_level 2",
                        "direct_layer 0", "direct_image 1"});
}

TEST(TextureCacheOverlap, MipMergedOnlyAfterAMergedImage) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Order decides the outcome. A mip met after a merged image is copied into the whole and
    // unregistered (1 copy, registered 0); one met before it is neither copied nor removed (0
    // copies, registered 1).
    ExpectProbe("merged", {"after_separate 1", "before_separate 1", "after_result_is_whole 1", "after_mip_copies 1", "after_copied_level 1",
                           "after_mip_registered 0", "before_result_is_whole 1", "before_mip_copies 0",
                           "before_mip_registered 1"});
}

TEST(TextureCacheOverlap, PartialHeightViewAndWhatDisablesIt) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Each disabled case compares normally: the heights differ, and the old
    // image is dropped.
    ExpectProbe("partial", {"view_served 1", "view_cached_registered 1", "render_target_served 0",
                            "render_target_cached_registered 0", "sampled_served 0", "sampled_cached_registered 0",
                            "bit58_served 0", "bit58_cached_registered 0", "bit58_cleared_served 1",
                            "young_kept 1"});
    // Both runs use the same scenario, so the variable alone accounts for the different result.
    ExpectProbe("partial-off", {"env_served 0", "env_cached_registered 0"}, {"KW_PARTIAL_HEIGHT_VIEWS=0"});
    ExpectProbe("partial-off", {"env_served 1", "env_cached_registered 1"}, {"KW_PARTIAL_HEIGHT_VIEWS=1"});
}

TEST(TextureCacheOverlap, BlockCompressedOverPlainExpands) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The old image must be refreshed before its contents are copied, or the expanded one would
    // start from stale data.
    ExpectProbe("expand", {"expanded_new 1", "expanded_format_bc 1", "old_removed 1", "image_copies 1",
                           "old_refreshed 1", "new_tracked 1"});
}

TEST(TextureCacheOverlap, UnresolvableIsReportedAndLeftBeside) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    const kwtest::Result r = ExpectProbe("unresolvable", {"beside 1", "cached_kept 1"});
    // Header and address are matched as one string, so the address has to stand directly below the
    // heading of the cached image, not somewhere in the report.
    EXPECT_NE(r.err.find("Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n"
                         "  Address:        0x4000000000\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  Old size <= new size:  true\n"), std::string::npos) << r.err;
}

TEST(TextureCacheOverlap, DepthTargetOverColourIsRebuilt) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("depth", {"rebuilt_new 1", "rebuilt_depth 1", "rebuilt_levels 2", "rebuilt_clean 1",
                          "color_depth_copies 1", "old_removed 1", "old_refreshed 1"});
}

TEST(TextureCacheOverlap, ResourceOrderAndIntegerFormats) {
    using VideoCore::CompareResources;
    // The first number of each pair decides and the second breaks ties: (2, 1) ranks above (1, 8)
    // although 1 < 8, while (3, 4) falls below (3, 5).
    EXPECT_EQ(CompareResources(2, 1, 1, 8), 1);
    EXPECT_EQ(CompareResources(1, 8, 2, 1), -1);
    EXPECT_EQ(CompareResources(3, 4, 3, 4), 0);
    EXPECT_EQ(CompareResources(3, 4, 3, 5), -1);
    // Stencil counts as an integer format here, whereas floating-point depth in the next list does
    // not.
    for (const vk::Format format : {vk::Format::eR8Uint, vk::Format::eR16G16Sint, vk::Format::eR32Uint,
                                    vk::Format::eS8Uint}) {
        EXPECT_TRUE(VideoCore::IsIntegerFormat(format)) << vk::to_string(format);
    }
    for (const vk::Format format : {vk::Format::eR8G8B8A8Unorm, vk::Format::eR32Sfloat, vk::Format::eD32Sfloat,
                                    vk::Format::eBc1RgbaUnormBlock, vk::Format::eUndefined}) {
        EXPECT_FALSE(VideoCore::IsIntegerFormat(format)) << vk::to_string(format);
    }
}

} // namespace
