// Scene passes at pass begin against scripted scene targets and upscaler,
// each scenario in a fresh process with the validation layer on: the
// scene-pass flag, reduced passes, redirection all or nothing, and the
// diagnostic text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

// The settings are named outright, so a run does not depend on what the calling shell has set for
// them.
std::vector<std::string> Env(const char* scene_size = "") {
    return {std::string("KW_SCENE_SIZE=") + scene_size, "KW_ASPECT=", "KW_NULL_GPU=0", "KW_VK_MARKERS=0",
            "KW_FRAME_STATS=0", kwtest::kDriverLeaksEnv};
}

// The lines between two markers of the probe's output.
std::vector<std::string> Section(const std::string& out, const std::string& from) {
    std::vector<std::string> lines;
    bool in = false;
    for (const std::string& line : kwtest::lines_of(out)) {
        // Any marker line switches, so a section ends at the next marker, whatever its name. Lines
        // before the first marker are dropped, and a marker that never appears gives the same
        // empty list as a section without lines.
        if (line.rfind("-- ", 0) == 0) {
            in = line == "-- " + from;
            continue;
        }
        if (in) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ScenePass, FlagFromTheGBufferPassAndTheLockedScale) {
    ExpectProbe({"flag",
                 Env(),
                 {"four_targets_scene 0", "five_targets_scene 1", "single_target_later 1", "locked 0"}});
    // With a size locked, the four-target pass already counts as a scene pass.
    ExpectProbe({"flag", Env("2560x1440"), {"four_targets_scene 1", "locked 1"}});
}

TEST(ScenePass, ReducedIntoProxies) {
    // The reduced size is 720 * 65536 + 1280 = 47187200; the cases with 0 are passes left at
    // native size.
    ExpectProbe({"reduced",
                 Env(),
                 {"scene_size 47187200", "area 1280x720", "proxy_color 1", "proxy_depth 1", "no_transits 0",
                  "four_samples_size 0", "sampled_size 0", "sampled_area 16x16", "layer1_size 0",
                  "mixed_proxies_size 0", "host_fetch_size 70780800", "motion_attached 1"}});
    ExpectProbe({"locked",
                 Env("2560x1440"),
                 {"scene_pass 1", "scene_size 94374400", "area 2560x1440", "pass_scale 1.3333334 1.3333334",
                  "scale_exact 1", "four_samples_locked_size 94374400"}});
}

TEST(ScenePass, RealProxiesUnderTheLockedSize) {
    // The texel is the colour the probe clears the proxy to, read back through the native image.
    ExpectProbe({"proxies",
                 Env("2560x1440"),
                 {"area 2560x1440", "proxy_width 2560", "renders_into_proxy 1", "binding_samples_proxy 1",
                  "native_texel ffff00ff", "entries_after_free 0", "memory_returned 1"}});
}

TEST(ScenePass, UpscalerRedirectionAllOrNothing) {
    const std::string out =
        ExpectProbe({"redirect",
                     Env(),
                     {"undone_view_kept 1", "both_stand 1", "both_area 48x24", "both_scale 3.0000 1.5000",
                      "output_scale 0.0333 0.0296", "output_small_viewport_scale 4.0000 2.0000",
                      "output_clip_disable_scale 0.0333 0.0296"}});
    const std::string line =
        "Upscaler: pass not redirected (color yes: 0x100000 16x16 R8G8B8A8Unorm, depth no: -, 2 targets)";
    // The probe begins ten such passes, so a count of eight shows that the message has a limit.
    // The line end in the pattern keeps a longer line from counting.
    EXPECT_EQ(Occurrences(out, line + "\n"), 8u) << out;
}

TEST(ScenePass, DiagnosticText) {
    // No facts are listed, as the free text is cut into sections and compared below.
    const std::string out = ExpectProbe({"text", Env(), {}});
    EXPECT_EQ(Section(out, "not a scene pass"), std::vector<std::string>{});
    // Mask 0b101 prints as mrt 0x5. The ps hash has nine digits, which shows that a hash wider
    // than 32 bits is not cut short.
    const std::string header = "Scene pass: reduced 0 pass vs 00001234 ps abcdef012 mrt 0x5 samples 1 "
                               "raster_scaling false:";
    // Targets 0 and 2 share one base address, so the same entry appears twice in each line.
    const std::string entry = " [R8G8B8A8Unorm 16x16 eligible true bound 0 rebind 0 level 0 layer 0]";
    EXPECT_EQ(Section(out, "scene pass"),
              (std::vector<std::string>{header + entry + entry,
                                        header + entry + entry + " depth [D32Sfloat 16x16 eligible false]"}));
    EXPECT_EQ(Section(out, "descriptions"),
              (std::vector<std::string>{"invalid -", "image 0x100000 16x16 R8G8B8A8Unorm",
                                        "unnamed 0x100000 16x16 invalid ( 7777 )"}));
    const std::vector<std::string> freed = Section(out, "freed slot");
    // Fatal on failure, because the checks below index both elements.
    ASSERT_EQ(freed.size(), 2u) << out;
    // Slot 1's image is gone; slot 2 still names the live image of an
    // earlier draw.
    EXPECT_NE(freed[0].find(" 8x8 "), std::string::npos) << freed[0];
    EXPECT_EQ(freed[1].find(" 8x8 "), std::string::npos) << freed[1];
    // Two entries are left: slot 0, which this pass renders to, and slot 2.
    EXPECT_EQ(Occurrences(freed[1], " ["), 2u) << freed[1];
}

} // namespace
