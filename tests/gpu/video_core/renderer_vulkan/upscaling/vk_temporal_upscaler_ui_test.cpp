// The upscaler's UI composition and scene redirection on lavapipe, each
// scenario in a fresh process with the validation layer on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temporal_upscaler_env.h"
#include "vk_probe_run.h"

namespace {

using upscaler_test::Env;

// The value after "name " on its line.
std::string Value(const std::string& out, const std::string& name) {
    // The first matching line wins, so a name that the probe prints twice yields its earlier
    // value.
    for (const std::string& line : kwtest::lines_of(out)) {
        // The trailing space makes the whole name match: "x_1" does not pick up "x_1919 ff4000bf",
        // nor "display" the line for "display_again".
        if (line.starts_with(name + " ")) {
            return line.substr(name.size() + 1);
        }
    }
    // A missing name gives an empty string, which fails a comparison with any non-empty expected
    // value.
    return {};
}

// Builds the complete log line, which the tests compare as a whole, so a change to the logged
// wording has to be made here too.
std::string Composition(const std::string& ui, const std::string& scene) {
    return "UI: native composition " + ui + " (scene " + scene + "), independent of FSR history";
}

// With no size settings passed to Env, the probe must report neither scaling nor a UI image.
TEST(TemporalUpscalerUi, NoCompositionAtTheNativeOutput) {
    ExpectProbe({"compose", Env(), {"scaled 0", "ui_image 0"}});
}

TEST(TemporalUpscalerUi, FrameStretchedToTheOutput) {
    const std::string out = ExpectProbe(
        {"compose",
         Env({"KW_OUTPUT_RES=3840x2160"}),
         {"profiler_label upscaler RunUiOnly", "profiler_stamps 1", "ui_size 3840x2160", "ui_mode 1", "native_pass 1", "reset_history 1", "ui_target 1",
          "ui_depth_target_valid 0", "x_0 ff0000ff", "x_1918 ff0000ff", "x_1921 ffff0000", "x_3839 ffff0000",
          "same_image 1", "proxy_reads 1", "proxy_0 ff00ff00", "proxy_1920 ff00ff00", "proxy_3839 ff00ff00"}});
    // The linear filter mixes the two texels at the seam, a quarter and
    // three quarters each way.
    EXPECT_EQ(Value(out, "x_1919"), "ff4000bf") << out;
    // At a 2x stretch, output pixel 1920 has its centre at 1920.5 / 2 = 960.25, between source
    // centres 959.5 and 960.5. It takes a quarter of the left colour (255 / 4, about 0x40) and
    // three quarters of the right (0xbf). Pixel 1919 mirrors this, while 1918 and 1921 fall
    // between two texels of the same colour and stay pure.
    EXPECT_EQ(Value(out, "x_1920"), "ffbf0040") << out;
    // No render size is set in this environment, so the expected message is built from the size
    // the probe reports.
    const std::string render = Value(out, "render");
    EXPECT_EQ(MarkedSection(out, "first"), std::vector<std::string>{Composition("3840x2160", render)});
    // The message belongs to the first section only; repeating it in the second would fail here.
    EXPECT_EQ(MarkedSection(out, "second"), std::vector<std::string>{});
    // Counts over the whole output, so a message printed outside both sections is caught as well.
    EXPECT_EQ(Occurrences(out, "UI: native composition"), 1u) << out;
}

TEST(TemporalUpscalerUi, FixedRenderSizeCopiesTheGuestImage) {
    const std::string out =
        ExpectProbe({"fixed",
                     Env({"KW_OUTPUT_RES=3840x2160", "KW_RENDER_RES=1280x720"}),
                     {"render 1280x720", "proxy_reads 0", "ui_size 3840x2160", "x_0 ff0000ff", "x_1918 ff0000ff",
                      "x_1921 ffff0000", "x_3839 ffff0000"}});
    // KW_RENDER_RES pins the scene size here, so the expected line can use a literal instead of
    // the reported value.
    EXPECT_TRUE(HasLine(out, Composition("3840x2160", "1280x720"))) << out;
}

TEST(TemporalUpscalerUi, UiDepth) {
    const std::string out = ExpectProbe(
        {"depth",
         Env({"KW_OUTPUT_RES=2560x1440"}),
         {"none_format D32SfloatS8Uint", "none_depth 1.000 1.000 1.000 1.000", "none_stencil_nonzero 0",
          "d32_target 1", "other_format_kept 1", "other_depth 1.000 1.000 1.000 1.000", "resize_waited 1",
          "resize_color_new 1", "resize_depth_new 1", "resize_size 3840x2160", "depth_only_color_kept 1",
          "depth_only_depth_new 1", "depth_only_format D32Sfloat", "depth_only_depth 1.000 1.000 1.000 1.000",
          "same_kept 1"}});
    // Nearest: the stretched halves meet at the scaled seam, unmixed; the
    // stencil is cleared and never named by the copy.
    if (Value(out, "d32s8_blittable") == "1") {
        // A linear filter could leave values between 0.25 and 0.75 at the seam.
        EXPECT_TRUE(HasLine(out, "d32_depth 0.250 0.250 0.750 0.750")) << out;
        EXPECT_TRUE(HasLine(out, "d32_blit { Depth } { Depth } Nearest")) << out;
    } else {
        // Without blit support the depth stays at 1.000, the same result as in the case with no
        // source depth.
        EXPECT_TRUE(HasLine(out, "d32_depth 1.000 1.000 1.000 1.000")) << out;
    }
    // The count rules out a second blit where the format supports it, and any blit where it does
    // not.
    EXPECT_EQ(Occurrences(out, "d32_blit "), Value(out, "d32s8_blittable") == "1" ? 1u : 0u) << out;
    // The format that cannot be blitted is not copied.
    EXPECT_TRUE(Value(out, "other").ends_with(" blits 0")) << out;
    // Confirms that the source really is multisampled, since Vulkan blits accept only
    // single-sampled images and the next two checks rest on that: no blit, and depth left at
    // 1.000.
    EXPECT_TRUE(HasLine(out, "msaa_samples 4")) << out;
    EXPECT_TRUE(HasLine(out, "msaa blits 0")) << out;
    EXPECT_TRUE(HasLine(out, "msaa_depth 1.000 1.000 1.000 1.000")) << out;
    // Value returns everything after the name, so the expected text includes the word "blits".
    EXPECT_EQ(Value(out, "other_restored"), Value(out, "other_blittable") == "1" ? "blits 1" : "blits 0") << out;
    const std::string render = Value(out, "render");
    EXPECT_EQ(MarkedSection(out, "none").size(), 1u) << out;
    EXPECT_EQ(MarkedSection(out, "other").size(), 1u) << out;
    // ASSERT rather than EXPECT, because the next check indexes element 0 and must not run on an
    // empty section.
    ASSERT_EQ(MarkedSection(out, "resize").size(), 1u) << out;
    EXPECT_TRUE(MarkedSection(out, "resize")[0].starts_with("UI: native composition 3840x2160 (scene ")) << out;
    ASSERT_EQ(MarkedSection(out, "depth_only").size(), 1u) << out;
    // A change of depth target alone logs the message again, even though the colour image is kept.
    EXPECT_TRUE(MarkedSection(out, "depth_only")[0].starts_with("UI: native composition 3840x2160")) << out;
    // An unchanged request logs nothing.
    EXPECT_EQ(MarkedSection(out, "same"), std::vector<std::string>{});
}

TEST(TemporalUpscalerUi, ColorTargetsAndRedirection) {
    const std::string out = ExpectProbe(
        {"redirect",
         Env({"KW_OUTPUT_RES=2560x1440"}),
         {"composite_without_gbuffer 0", "composite_first 1", "composite_kept 1", "composite_last 1",
          "composite_in_ui 1", "composite_next_frame 0", "display_before_ui 0 0x0 output 0 view 0 layout Undefined",
          "entry_inactive 1",
          "ui_color 1 2560x1440 output 1 view 1 layout General", "ui_depth 1 2560x1440 output 1 view 1 layout General",
          "ui_depth_other 0 0x0 output 0 view 0 layout Undefined",
          "ui_depth_next_frame 0 0x0 output 0 view 0 layout Undefined", "entry_active 1", "display_mirrors 1",
          "display_resized 1 3840x2160 output 0 view 1 layout General", "resized_waits 1", "resized_new_image 1",
          "other 0 0x0 output 0 view 0 layout Undefined", "ui_mode_last_after_other 0",
          "display_after_other 0 0x0 output 0 view 0 layout Undefined", "entry_active_after_other 0"}});
    // Exact equality also fixes the order: the host buffer message comes before the first view,
    // and the repeated request adds no second message.
    EXPECT_EQ(MarkedSection(out, "display"),
              (std::vector<std::string>{"Display: host buffer 2560x1440 (live)",
                                        "display 1 2560x1440 output 0 view 1 layout General",
                                        "display_again 1 2560x1440 output 0 view 1 layout General"}));
    // A new display size is announced once more, with the new dimensions.
    EXPECT_EQ(MarkedSection(out, "resized"),
              (std::vector<std::string>{"Display: host buffer 3840x2160 (live)",
                                        "display_resized 1 3840x2160 output 0 view 1 layout General"}));
}

// The two destroyed_ values pin the lifetime of a dropped view: it must survive until the GPU has
// finished, because Vulkan forbids destroying a view that pending work still uses.
TEST(TemporalUpscalerUi, MirrorSampledAndCachedViews) {
    ExpectProbe({"views",
                 Env({"KW_OUTPUT_RES=2560x1440"}),
                 {"reserves_ui_frame 0", "sampled_all 1", "two_views 1", "mirror_views 2", "sampled_layout General",
                  "other_sampled 0", "reserves_ui 1", "reserves_other 0", "barriers 1", "after_reserves 0",
                  "after_sampled 0", "hit 1", "format_miss 1", "seventh_new 1", "destroyed_before_gpu 0",
                  "destroyed_after_gpu 1", "others_kept 1", "kept_hit 1"}});
}

// The scale of 2.0000 on both axes means a 1920x1080 guest area drawn to 3840x2160. The UI and
// display far texels expect different colours, so a draw landing in the wrong target would show.
TEST(TemporalUpscalerUi, ThroughTheRasterizer) {
    ExpectProbe({"raster",
                 Env({"KW_OUTPUT_RES=3840x2160"}),
                 {"active 1", "ui_view 1", "ui_area 3840x2160 layout General", "ui_scale 2.0000 2.0000",
                  "ui_texel_far ff00ff00", "display_entry 1", "display_area 3840x2160", "display_scale 2.0000 2.0000",
                  "display_texel_far ffff0000"}});
}

} // namespace
