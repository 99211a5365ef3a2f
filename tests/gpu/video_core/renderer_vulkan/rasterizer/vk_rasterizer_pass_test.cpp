// Pass begin on the device over real images, each scenario in a fresh
// process with the validation layer on: clear marks and depth clears read
// back, feedback loops, host fetch, the statistics lines and the upscaler's
// observation hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

// The extras go after the defaults, so a variable can occur twice: the statistics test passes
// KW_FRAME_STATS=1 behind the default 0 and relies on the later entry taking effect.
std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"KW_SCENE_SIZE=", "KW_ASPECT=", "KW_NULL_GPU=0", "KW_VK_MARKERS=0",
                                    "KW_FRAME_STATS=0", kwtest::kDriverLeaksEnv};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The scenario marks two layers with 0b11 and the pass takes bit 0, hence mark_left 2.
TEST(RasterizerPass, ColorClearMarkClearsOnceThenLoads) {
    ExpectProbe({"color-clear",
                 Env(),
                 {"first_clear 1", "mark_left 2", "second_clear 0", "second_zero_value 1", "texel_is_clear_colour 1",
                  "texel_nonzero 1"}});
}

// The middle facts belong together: with depth writes off the register request clears nothing and
// the layout is read-only, yet the HTILE mark still clears.
TEST(RasterizerPass, DepthClearsFromTheRegistersAndTheHtileMark) {
    ExpectProbe({"depth-clear",
                 Env(),
                 {"register_clear 1", "has_depth 1", "has_stencil 0", "clear_value_ok 1", "depth_read_ok 1",
                  "no_write_clear 0", "read_only_layout 1", "htile_clear 1", "htile_read_ok 1"}});
}

TEST(RasterizerPass, SampledStorageAndReboundTargets) {
    // depth_looked_up_again is a count of lookups, not a flag: exactly one more is expected.
    const std::string out = ExpectProbe({"feedback",
                                         Env(),
                                         {"feedback_layout_ok 1", "flush_needed 1", "not_memoizable 1",
                                          "forced_off_general 1", "storage_general 1", "storage_not_memoized 1",
                                          "depth_looked_up_again 1", "rebound_has_depth 1", "alive 1"}});
    (void)out;
}

TEST(RasterizerPass, HostFetchInANativePassPrintsOnce) {
    const std::string out = ExpectProbe({"host-fetch", Env(), {"scene_size 0", "scene_size_again 0"}});
    // Two passes begin in the probe, so a count of exactly 1 shows both that the line appears and
    // that it is not repeated.
    EXPECT_EQ(Occurrences(out, "Render scale: a native-size pass reads a multisampled scene target\n"), 1u) << out;
}

TEST(RasterizerPass, StatisticsLinesAtTheQuarterMillionthDecision) {
    const std::string out =
        ExpectProbe({"stats", Env({"KW_FRAME_STATS=1"}), {"after_one_short 262143", "after_print 1", "set_hits_after 0"}});
    // The marker stands between a begin that finds 262142 decisions and one that finds 262143.
    // Each half is searched by itself, as a line printed one call early would otherwise go
    // unnoticed.
    const std::size_t split = out.find("-- printing\n");
    ASSERT_NE(split, std::string::npos) << out;
    EXPECT_EQ(Occurrences(out.substr(0, split), "Render state memo:"), 0u) << out;
    const std::string printed = out.substr(split);
    EXPECT_TRUE(HasLine(printed, "Render state memo: 262142 hits, 1 misses; texture sets: 3 hits, 4 misses")) << out;
    // The breakdown is all zero because the scenario sets only the totals, not the reasons.
    EXPECT_TRUE(HasLine(printed, "  texture set misses: other key 0, generation 0, image check 0, other 0")) << out;
    EXPECT_TRUE(HasLine(printed, "  scene proxies sampled directly: 9 bindings")) << out;
}

TEST(RasterizerPass, UpscalerHooksAndTheGBufferPass) {
    // The values are slot indices and running counts as well as flags: depth is slot 2, colour
    // slot 1, and plain_big_draw is the sum of one composite and one blended draw.
    ExpectProbe({"hooks",
                 Env(),
                 {"gbuffer_draw 1", "gbuffer_depth 2", "inactive_sees_nothing 0", "gbuffer_cleared 0", "seen 1",
                  "scene_color 1", "composites 1", "blended 1", "plain_big_draw 2", "three_targets_scene_color 0"}});
}

TEST(RasterizerPass, NoCameraMotionWithoutAnUpscalerOrOverlay) {
    ExpectProbe({"motion-off",
                 Env({"KW_UPSCALER=none", "KW_DEBUG_MOTION="}),
                 {"motion_enabled 0", "motion_pipeline 0", "off_gbuffer_draw 0", "off_gbuffer_depth 0"}});
}

TEST(RasterizerPass, HostileDynamicStateIsValidOnTheDevice) {
    // Four register sets at two scales each.
    ExpectProbe({"hostile", Env(), {"hostile_draws 8"}});
}

} // namespace
