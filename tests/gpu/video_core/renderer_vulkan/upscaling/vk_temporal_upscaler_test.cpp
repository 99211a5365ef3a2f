// The temporal upscaler's set-up and per-frame choice on lavapipe, each
// scenario in a fresh process with the validation layer on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temporal_upscaler_env.h"
#include "vk_probe_run.h"

namespace {

using upscaler_test::Env;

// The whole line is compared, so the "(on)" and the default shader hash are part of what it
// checks. Runs with the upscaler switched off or another hash spell out their own line.
const std::string kAvailable =
    "Upscaler: FSR 3.1 available (on) on scene color before compute shader 000000009a9cf8a9";

// Each run builds the upscaler once and prints its state. A selection that can't be kept ends as
// choice 1 with an explanation, and the printed use_ flags must agree with the choice that
// results.
TEST(TemporalUpscaler, ConstructionChoosesTheBackEnd) {
    // lavapipe has every FSR 4 feature but not the mixed-float extension.
    const std::string out = ExpectProbe({"construct",
                                         Env(),
                                         {kAvailable, "choice 1", "reason -", "fsr4_supported 1",
                                          "fsr411_supported 0", "enabled 1", "use_fsr4 0", "use_dlss 0",
                                          "active 1"}});
    // Finding the expected lines would not reveal an extra one. The available line accounts for
    // the single "Upscaler:" here, so a plain construction must print no fallback message.
    EXPECT_EQ(Occurrences(out, "Upscaler:"), 1u) << out;

    // The choice is passed to the probe as its second argument. The lines are looked up one by
    // one, so their order in the output is not checked.
    struct Case {
        const char* choice;
        std::vector<std::string> lines;
    };
    // Choices 3 and 5 both end as 1, each with its own fallback line. Choice 2 stays 2 with
    // use_fsr4 1. Choice 0 leaves enabled at 1 and clears only active.
    const Case cases[] = {
        {"3",
         {"Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first frame", "choice 1",
          "reason GPU does not support the selected FSR 4 shaders; using FSR 3.1", kAvailable}},
        {"5",
         {"Upscaler: DLSS unavailable (kw_dlss.dll and nvngx_dlss.dll are not installed); falling back to FSR 3.1",
          "choice 1", "use_dlss 0", kAvailable}},
        {"2", {"choice 2", "reason -", "use_fsr4 1", kAvailable}},
        {"0",
         {"Upscaler: FSR 3.1 available (off) on scene color before compute shader 000000009a9cf8a9", "choice 0",
          "enabled 1", "active 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        const kwtest::Result r = RunProbe({"construct", c.choice}, Env());
        // A fatal assertion leaves the test body at once, so a probe that fails here also skips
        // the remaining choices and the hash override below.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
        }
    }

    // The shorter hash must come out padded to sixteen digits. The second variable holds no
    // hexadecimal number, and the upscaler has to be available and on all the same.
    ExpectProbe({"construct",
                 Env({"KW_UPSCALE_BEFORE_CS=1234abcd", "KW_UI_TRIGGER_VS=zz"}),
                 {"Upscaler: FSR 3.1 available (on) on scene color before compute shader 000000001234abcd"}});
}

// Here enabled itself is 0, unlike choice 0 above, which keeps enabled at 1 and clears active. The
// scene stays at 1920x1080 in both runs.
TEST(TemporalUpscaler, OffForGood) {
    ExpectProbe({"no_storage",
                 Env(),
                 {"Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off", "enabled 0", "active 0",
                  "scene 1920x1080"}});
    const std::string out = ExpectProbe({"none",
                                         Env({"KW_UPSCALER=none"}),
                                         {"enabled 0", "active 0", "scene 1920x1080", "raster_scaling 0",
                                          "targets_seen 0"}});
    // With the upscaler set to none the available line must be absent altogether, which a list of
    // expected lines cannot express.
    EXPECT_EQ(Occurrences(out, "Upscaler: FSR 3.1 available"), 0u) << out;
}

// The bias is the base-2 logarithm of scene width over output width: 2560 / 3840 gives -0.5850 and
// 960 / 1920 gives -1. In these rows scaled is 1 where the output is not 1920x1080, and raster is
// 1 where the scene is not. Sizes come out even: a third of 2560 is 853.3 and is listed as 854.
TEST(TemporalUpscaler, SceneSizes) {
    ExpectProbe(
        {"sizes",
         Env(),
         {"4k_quality scene 2560x1440 targets 2560x1440 published 2560x1440 scaled 1 raster 1 bias -0.5850",
          "4k_balanced scene 2258x1270 targets 2258x1270 published 2258x1270 scaled 1 raster 1 bias -0.7661",
          "1080_performance scene 960x540 targets 960x540 published 960x540 scaled 0 raster 1 bias -1.0000",
          "1080_native scene 1920x1080 targets 1920x1080 published 1920x1080 scaled 0 raster 0 bias 0.0000",
          "1080_taa scene 1920x1080 targets 1920x1080 published 1920x1080 scaled 0 raster 0 bias 0.0000",
          "1440_ultra scene 854x480 targets 854x480 published 854x480 scaled 1 raster 1 bias -1.5838",
          "native_pass_raster 0", "unclamped 960x540"}});
}

// The probe prints the output before and after a change and once more for the menu's choice. An
// accepted KW_OUTPUT_RES keeps 2560x1440 through the change, while output_menu still reads
// 3840x2160.
TEST(TemporalUpscaler, OutputAndRenderSizeFromTheEnvironment) {
    ExpectProbe({"output_env",
                 Env({"KW_OUTPUT_RES=2560x1440"}),
                 {"output 2560x1440", "scaled_before 1", "output_after 2560x1440", "scaled_after 1",
                  "output_menu 3840x2160"}});
    // A zero or an oversized value is ignored like an unset one.
    for (const char* value : {"0x1440", "2560x0", "99999x99999", "7681x4320", "7680x4321", "-1x1440", "wide"}) {
        ExpectProbe({"output_env",
                     Env({std::string("KW_OUTPUT_RES=") + value}),
                     {"output 1920x1080", "scaled_before 0", "output_after 1920x1080", "scaled_after 0"}});
    }
    ExpectProbe({"output_env", Env({"KW_OUTPUT_RES=7680x4320"}), {"output 7680x4320", "scaled_before 1"}});
    // A fixed render size keeps its input size and the output, and scales.
    ExpectProbe({"output_env",
                 Env({"KW_RENDER_RES=1280x720"}),
                 {"output 1920x1080", "scaled_before 1", "output_after 1920x1080", "scaled_after 1",
                  "render 1280x720", "half_known 1280x720", "game 1600x900", "game_clamped 1280x720",
                  "output_menu 1920x1080"}});
    // A render size outside 64x64 .. 7680x4320, or one that does not parse,
    // is refused with one line and the session runs as without it: native
    // output, no scaled road, no mip bias.
    for (const char* value : {"1x1", "63x64", "64x63", "0x0", "100000x100000", "7681x4320", "7680x4321", "garbage",
                              "1280x720junk", "-1280x720", "1280x-720", "x720", "1280x"}) {
        // The value is in the trace because the expectations are the same for the whole list, and
        // a failure would not otherwise tell which entry caused it.
        SCOPED_TRACE(value);
        // The refused text must be quoted back exactly as given. output_menu 3840x2160 shows that
        // a refused size no longer pins the output, whereas an accepted one leaves it at
        // 1920x1080.
        const std::string out = ExpectProbe({"output_env",
                                             Env({std::string("KW_RENDER_RES=") + value}),
                                             {std::string("Upscaler: KW_RENDER_RES=") + value +
                                                  " ignored (expected WxH from 64x64 to 7680x4320)",
                                              "output 1920x1080", "scaled_before 0", "scaled_after 0",
                                              "render 1920x1080", "output_menu 3840x2160"}});
        // The probe asks for sizes several times in one session, so the count catches a message
        // repeated at each query.
        EXPECT_EQ(Occurrences(out, "KW_RENDER_RES"), 1u) << out;
    }
    // Both limits are inclusive: the smallest and the largest size must be taken, and without any
    // message.
    for (const char* value : {"64x64", "7680x4320"}) {
        SCOPED_TRACE(value);
        const std::string out = ExpectProbe(
            {"output_env", Env({std::string("KW_RENDER_RES=") + value}),
             {"scaled_before 1", std::string("render ") + value, "output_menu 1920x1080"}});
        EXPECT_EQ(Occurrences(out, "KW_RENDER_RES"), 0u) << out;
    }
}

// In these runs reduced_scene follows raster_scaling, and both are 1 for 2560x1440 too, a size
// above 1920x1080. Both drop to 0 once a fixed render size is given along with the locked scene.
TEST(TemporalUpscaler, LockedSceneSize) {
    ExpectProbe({"locked",
                 Env({"KW_SCENE_SIZE=2560x1440"}),
                 {"scene 2560x1440", "render 2560x1440", "scaled 0", "raster_scaling 1", "reduced_scene 1"}});
    // Without an upscaler no frame ever starts: the locked size holds from
    // the first pass all the same, so the scene really is drawn small.
    ExpectProbe({"locked",
                 Env({"KW_SCENE_SIZE=960x540", "KW_UPSCALER=none"}),
                 {"raster_scaling_first 1", "scene 960x540", "raster_scaling 1", "reduced_scene 1"}});
    // With a fixed render size as well: the upscaler's input is that size.
    ExpectProbe({"locked",
                 Env({"KW_SCENE_SIZE=2560x1440", "KW_RENDER_RES=1280x720"}),
                 {"scene 2560x1440", "render 1280x720", "scaled 1", "raster_scaling 0", "reduced_scene 0"}});
}

// The offsets are the base-2 and base-3 radical inverses of the index, less one half. Index 3
// gives 3/4 - 1/2 = 0.25 and 1/9 - 1/2 = -0.3889. The index starts at 1 and returns to it after
// 32, or after 24 for balanced; index 0 with no offset means jitter is off.
TEST(TemporalUpscaler, JitterSequence) {
    ExpectProbe({"jitter",
                 Env(),
                 {"first 1 0.0000 -0.1667", "second 2 -0.2500 0.1667", "third 3 0.2500 -0.3889",
                  "thirty_second 32 -0.4844 0.2901", "wrapped 1 0.0000 -0.1667", "settings_off 0 0.0000 0.0000",
                  "toggle_off 0 0.0000 0.0000", "restart 3 0.2500 -0.3889", "preset_changed 1",
                  "after_change 1 0.0000 -0.1667", "balanced_last 24 -0.4062 -0.2037",
                  "balanced_wrapped 1 0.0000 -0.1667"}});
}

// The _63 and _64 rows bracket the point where a written file takes effect: two_63 still shows the
// old values, two_64 the new ones. Two values leave the choice at 1, a third moves it to 2. The
// outside and text rows change nothing.
TEST(TemporalUpscaler, PresetFile) {
    ExpectProbe({"preset_file",
                 Env(),
                 {"two_63 preset 0 output 1 choice 1", "two_64 preset 2 output 3 choice 1", "two_output 3840x2160",
                  "three_63 preset 2 output 3 choice 1", "three_64 preset 2 output 1 choice 2",
                  "three_output 1920x1080", "outside_64 preset 2 output 1 choice 2",
                  "text_64 preset 2 output 1 choice 2", "overflow_64 preset 1 output 1 choice 2",
                  "missing_64 preset 1 output 1 choice 2"}});
}

// A frame without upscaling leaves a history reset behind, one with it does not. The reactive rows
// read 1 for FSR 3 and 0 for FSR 4, and go back to 1 once FSR 4 has failed and is no longer in
// use.
TEST(TemporalUpscaler, FrameStarts) {
    const std::string out = ExpectProbe(
        {"frames",
         Env(),
         {"first_changed 1", "steady_changed 0", "live_changed 1", "live_scaled 1", "after_upscale_reset 0",
          "after_no_upscale_reset 1", "same_choice_submits 0", "same_choice_same_back_end 1", "choice_changed 1",
          "choice_submits 1", "choice_new_back_end 1", "choice_message_cleared 1", "taa_message_kept 1",
          "reactive_fsr3 1", "reactive_bit 0", "reactive_fsr4 0", "fsr4_failed_use 0", "reactive_fsr4_failed 1",
          "reactive_taa 0",
          "bit_active 0", "bit_changed 1", "bit_cleared_active 1", "failed_active 0", "failed_preset_active 1"}});
    // The scene follows the new output at Native AA.
    EXPECT_EQ(MarkedSection(out, "live"),
              (std::vector<std::string>{
                  "Output resolution: 2560x1440 (live)",
                  "Scene resolution: raster 2560x1440, half-resolution targets 1280x720, UI 1920x1080 (live)",
                  "live_changed 1", "live_scaled 1"}));
}

TEST(TemporalUpscaler, Fsr4ProblemsPrintOnce) {
    const std::string out = ExpectProbe({"fsr4",
                                         Env(),
                                         {"choice 2", "use_fsr4 1", "fresh_problem 0", "fresh_fatal 0",
                                          "record_fatal 1", "problem output size is not supported by the v07 model"}});
    // The text "first" prints again at the end because a success in between has cleared the
    // problem. Without that, a repeat of a known text stays silent.
    EXPECT_EQ(MarkedSection(out, "status"),
              (std::vector<std::string>{"Upscaler: FSR 4 unavailable: first", "healing_fatal 0",
                                        "Upscaler: FSR 4 unavailable: second", "fatal 1", "success_empty 1",
                                        "success_fatal 1", "Upscaler: FSR 4 unavailable: first"}));
    // Both attempts report 0, yet the message stands only once: the second failure has the same
    // text as the first.
    EXPECT_EQ(MarkedSection(out, "record"),
              (std::vector<std::string>{"Upscaler: FSR 4 unavailable: output size is not supported by the v07 model",
                                        "recorded 0",
                                        "recorded_again 0"}));
}

} // namespace
