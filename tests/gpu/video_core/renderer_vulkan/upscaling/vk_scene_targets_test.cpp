// The scene targets on the device, each scenario in a fresh process with the
// validation layer on; every run fails on any message it reports.
#include <gtest/gtest.h>

#include <string>

#include "vk_probe_run.h"

namespace {

TEST(SceneTargets, RulesBySizeLevelsSamplesAndFormat) {
    // Eligibility, then the proxy size the image would get.
    ExpectProbe({"rules",
                 {},
                 {"half_2560 1 1280x720", "half_bit50 0 2560x1440", "half_odd_scene 0 1281x720",
                  "full_four_levels 0 2560x1440", "odd_size 0 2560x1440", "half_level0 1 640x360",
                  "half_level1 1 320x180", "half_level2 1 160x90", "half_level3 1 80x45", "half_level12 1 1x1",
                  "ms_colour_unlocked 0 2560x1440", "ms_colour_locked 1 2560x1440", "ms_depth_locked 0 2560x1440",
                  "packed 0 2560x1440", "depth_stencil_no_blit 1 2560x1440", "depth_stencil_shader 1"}});
    ExpectProbe({"rules", {"KW_SCENE_STENCIL_BITS=1"}, {"depth_stencil_no_blit 1 2560x1440"}});
}

TEST(SceneTargets, EntryStatesFollowAttachmentsAndNativeAccess) {
    const std::string out = ExpectProbe(
        {"states",
         {},
         {"attachment_layout_colour 1", "has_proxy 1", "native_resolved 1", "current_after_read 1",
          "current_two_levels 0", "current_after_write 0", "current_after_get 1", "srgb_sampled 1",
          "current_after_storage_write 0", "depth_current 0", "current_after_overwrite 1",
          "taker_untouched 1"}});
    // One fill before the first render, one resolve for the read, none for the
    // write (nothing written since), one fill for the next Get and one more
    // after a storage write.
    const auto section = [&](const std::string& from, const std::string& to) {
        const std::size_t a = out.find(from);
        const std::size_t b = out.find(to);
        return out.substr(a, b - a);
    };
    EXPECT_EQ(Occurrences(section("-- attachment", "-- read access"), "Scene fill: R8G8B8A8Unorm 1920x1080 level 0"),
              1u);
    EXPECT_EQ(Occurrences(section("-- read access", "-- write access"),
                          "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0"),
              1u);
    EXPECT_EQ(Occurrences(section("-- write access", "-- get"), "Scene "), 0u);
    EXPECT_EQ(Occurrences(section("-- get", "-- storage write"), "Scene fill: R8G8B8A8Unorm 1920x1080 level 0"), 1u);
    // A storage write makes the next Get fill again.
    EXPECT_EQ(Occurrences(section("-- storage write", "-- depth"), "Scene fill: R8G8B8A8Unorm 1920x1080 level 0"), 1u);
    // An attachment to be overwritten whole takes no fill, unless the native
    // image was touched since it was announced.
    EXPECT_EQ(Occurrences(section("-- overwrite\n", "-- overwrite cancelled"), "Scene fill: "), 0u);
    // Announced, then the native image touched, or the proxy read, not
    // attached: one fill each.
    const std::pair<const char*, const char*> filled[] = {{"-- overwrite cancelled", "-- overwrite read"},
                                                          {"-- overwrite read", "-- taken-over slot"}};
    for (const auto& [from, to] : filled) {
        EXPECT_EQ(Occurrences(section(from, to), "Scene fill: R8G8B8A8Unorm 1920x1080 level 0"), 1u) << from;
    }
    // The taken-over slot gets no resolve; the live depth target does.
    const std::string taken = out.substr(out.find("-- taken-over slot"));
    EXPECT_EQ(Occurrences(taken, "Scene resolve: R8G8B8A8Unorm"), 0u);
    EXPECT_EQ(Occurrences(taken, "Scene resolve: D32Sfloat 1920x1080 level 0"), 1u);
}

TEST(SceneTargets, SizeChangesPrintOnceAndDropEveryEntry) {
    const std::string out =
        ExpectProbe({"sizes",
                     {},
                     {"set 1", "set_same 0", "entries_before 1", "resize_submits 1", "resize_waited 1", "entries_after 0", "generation_moved 1",
                      "has_proxy_after_resize 0", "set_locked 0", "width 3840"}});
    EXPECT_EQ(Occurrences(out, "Scene resolution: raster 2560x1440, half-resolution targets 1280x720, UI 1920x1080 "
                               "(live)\n"),
              1u);
    EXPECT_EQ(Occurrences(out, "Scene resolution:"), 1u);
}

TEST(SceneTargets, DepthCopiesByBlitAndByResampleDraw) {
    // Blittable: one nearest blit per aspect.
    ExpectProbe({"depth-stencil", {}, {"blits 2", "nearest 1", "draws 0", "depth_wrong 0", "stencil_wrong 0"}});
    // Stencil by bits: nine passes into one pass with stencil, no export module.
    ExpectProbe({"depth-stencil",
                 {"KW_SCENE_STENCIL_BITS=1"},
                 {"blits 0", "draws 9", "stencil_passes 1", "export_module 0", "depth_wrong 0", "stencil_wrong 0"}});
    // Not blittable: the stencil-export draw.
    ExpectProbe({"depth-stencil-no-blit",
                 {},
                 {"blits 0", "draws 1", "stencil_passes 1", "export_module 1", "depth_wrong 0", "stencil_wrong 0"}});
    // Depth only: the depth module, no stencil attachment.
    ExpectProbe({"depth", {"KW_SCENE_STENCIL_BITS=1"}, {"blits 0", "draws 1", "stencil_passes 0", "depth_wrong 0"}});
    // Nearest texels when scaling up.
    ExpectProbe({"upscaled", {}, {"columns_wrong 0"}});
}

TEST(SceneTargets, MultisampledTargetsFillWithZerosAndNeverResolve) {
    const std::string out = ExpectProbe({"multisample",
                                         {},
                                         {"fill_clears 1", "fill_blits 0", "resolve_blits 0", "resolve_draws 0",
                                          "fill_zero 1"}});
    EXPECT_EQ(Occurrences(out, "Scene resolution: a multisampled 1920x1080 target was read at the native size; it "
                               "keeps an older image\n"),
              1u);
}

TEST(SceneTargets, HalfTargetLevelsBlitWholeLevels) {
    ExpectProbe({"half-level", {}, {"blit level 2 240x135 -> level 0 160x90", "blit level 0 160x90 -> level 2 240x135"}});
}

TEST(SceneTargets, FreedImagesReleaseTheirProxies) {
    const std::string out = ExpectProbe({"free",
                                         {},
                                         {"proxy_bytes 1", "entries_after_free 0", "has_proxy_after_free 0",
                                          "memory_returned 1", "entries_queued 1", "entries_after_next_call 0"}});
    EXPECT_EQ(Occurrences(out, "Scene resolve"), 0u);
}

} // namespace
