// The upscaler's frame flow on lavapipe, each scenario in a fresh process
// with the validation layer on, failing on any message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "build_path.h"
#include "hostile_files.h"
#include "process.h"
#include "temporal_upscaler_env.h"
#include "vk_probe_run.h"

namespace {

using upscaler_test::Env;
using u32 = std::uint32_t;

// Scenarios that pass this entry expect ui_mode 0 and an upscale at the trigger shader. The scaled
// scenarios leave it out, set KW_OUTPUT_RES instead and expect ui_mode 1.
const std::string kTrigger = "KW_UPSCALE_BEFORE_CS=1234abcd";

// The expected lines follow several frames. Another shader leaves native_pass at 0, the trigger
// sets it to 1 and clears the reset, and a frame without a camera runs the pass without upscaling.
// That last case asks for a reset but does not count as a failure, unlike the invalid camera of
// the bad_camera scenario.
TEST(TemporalUpscalerFlow, NativeTaaBeforeTheTriggerShader) {
    const std::string out = ExpectProbe(
        {"native_taa",
         Env({kTrigger}),
         {"other_shader upscaled 0 reset 1 native_pass 0 failed 0 ui_mode 0",
          "triggered upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 0", "render 1920x1080 output 1920x1080",
          "taa_then_apply 1", "label 1", "stamps 1", "scene_rgb_within_0.02 1", "scene_alpha_within_0.002 1",
          "second_trigger_stamps 1", "frame_without_trigger_reset 0",
          "after_untriggered upscaled 0 reset 1 native_pass 0 failed 0 ui_mode 0",
          "no_camera upscaled 0 reset 1 native_pass 1 failed 0 ui_mode 0"}});
    // Equal sizes on both sides of the arrow show that the context was made for a native resolve,
    // with no FSR model behind it.
    EXPECT_TRUE(HasLine(out, "TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model")) << out;
}

TEST(TemporalUpscalerFlow, NativeFsr3FromTheSceneProxies) {
    const std::string out = ExpectProbe({"native_fsr3",
                                         Env({kTrigger}),
                                         {"scene 960x540", "triggered upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 0",
                                          "render 960x540 output 1920x1080", "frames 1", "scene_rgb_within_0.02 1",
                                          "scene_alpha_within_0.002 1"}});
    // The upscale reads both proxies: the colour is resolved once, for the
    // alpha the apply pass keeps, the depth not at all.
    const std::size_t from = out.find("-- trigger\n");
    // Only the text between the two markers is counted, so resolves logged while the scene is set
    // up or in another frame cannot change the numbers below.
    const std::string trigger = out.substr(from, out.find("-- end trigger") - from);
    EXPECT_EQ(Occurrences(trigger, "Scene resolve: R16G16B16A16Sfloat 1920x1080 level 0"), 1u) << trigger;
    EXPECT_EQ(Occurrences(trigger, "Scene resolve: D32Sfloat"), 0u) << trigger;
    EXPECT_EQ(Occurrences(trigger, "Scene fill: "), 0u) << trigger;
}

// The first bad frame sets failed, and the second frame does not even enter the pass. A preset
// change clears failed, but the camera is still bad, so the next frame tries again and fails
// again.
TEST(TemporalUpscalerFlow, InvalidCameraStopsUpscalingUntilThePresetChanges) {
    const std::string out = ExpectProbe({"bad_camera",
                                         Env({kTrigger}),
                                         {"fov_negative 1", "first upscaled 0 reset 1 native_pass 1 failed 1 ui_mode 0",
                                          "second upscaled 0 reset 1 native_pass 0 failed 1 ui_mode 0",
                                          "failed_after_preset 0",
                                          "after_preset upscaled 0 reset 1 native_pass 1 failed 1 ui_mode 0"}});
    // Two attempts fail in this run, before and after the preset change, yet the message may
    // appear once only.
    EXPECT_EQ(Occurrences(out, "Upscaler: dispatch invalid: camera\n"), 1u) << out;
}

// Two runs share every expectation but the render size. With KW_RENDER_RES it is the given
// 1280x720; without it, 1706x960 is expected, which is the output divided by 1.5: 2560 / 1.5 =
// 1706.67, cut to 1706, and 1440 / 1.5 = 960.
TEST(TemporalUpscalerFlow, ScaledFsr3WritesTheUiImageAndSharpensIt) {
    const std::vector<std::string> lines{"ui_draw upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 1",
                                         "ui_target_composite 1",
                                         "ui_depth_gbuffer 1",
                                         "ui_size 2560x1440",
                                         "ui_rgb_within_0.02 1",
                                         "ui_alpha_within_0.002 1",
                                         "output_blits 0",
                                         "ldr_rcas 1"};
    // Each run gets its own copy, so the render line of the first does not end up among the
    // expectations of the second.
    std::vector<std::string> fixed = lines;
    fixed.push_back("render 1280x720");
    ExpectProbe({"scaled_fsr3", Env({"KW_OUTPUT_RES=2560x1440", "KW_RENDER_RES=1280x720"}), fixed});
    std::vector<std::string> proxies = lines;
    proxies.push_back("render 1706x960");
    ExpectProbe({"scaled_fsr3_proxies", Env({"KW_OUTPUT_RES=2560x1440"}), proxies});
}

// Render and output size are equal here, so TAA resolves without scaling. Unlike the FSR 3 run
// with its 0 blits, the result reaches the UI image by one blit, and a second UI draw must not add
// another.
TEST(TemporalUpscalerFlow, ScaledTaaThroughTheOutputImage) {
    ExpectProbe({"scaled_taa",
                 Env({"KW_OUTPUT_RES=2560x1440", "KW_RENDER_RES=2560x1440"}),
                 {"ui_draw upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 1", "ui_target_composite 1",
                  "ui_depth_gbuffer 1", "ui_size 2560x1440", "ui_rgb_within_0.02 1", "ui_alpha_within_0.002 1",
                  "output_blits 1", "blits_after_second_draw 1",
                  "depth_kept_for_other_target 1", "depth_follows 1"}});
}

// An output smaller than the render size is a valid setup and not an error: failed stays 0, no
// upscale resources are made, and the UI image still gets the requested 1280x720.
TEST(TemporalUpscalerFlow, OutputBelowTheRenderSizeComposesWithoutUpscale) {
    ExpectProbe({"scaled_smaller",
                 Env({"KW_OUTPUT_RES=1280x720", "KW_RENDER_RES=1920x1080"}),
                 {"ui_draw upscaled 0 reset 1 native_pass 1 failed 0 ui_mode 1", "ui_only 1", "resources 0",
                  "ui_size 1280x720"}});
}

// The directory does not exist, so FSR 4 cannot load its files. The attempt leaves failed at 0 and
// sets fsr4_failed instead, which takes only that backend out and lets FSR 3 upscale afterwards.
TEST(TemporalUpscalerFlow, FatalFsr4ProblemFallsBackWithinTheFrame) {
    const std::string out = ExpectProbe(
        {"fsr4",
         Env({kTrigger, "KW_FSR4_DIR=/nonexistent/kw_fsr4"}),
         {"use_fsr4 1", "fsr4 upscaled 0 reset 1 native_pass 1 failed 0 ui_mode 0", "choice_fsr3 1", "fsr4_failed 1",
          "backend_replaced 1", "fsr3 upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 0"}});
    const std::vector<std::string> trigger = MarkedSection(out, "trigger");
    // back() on an empty vector is undefined, so an empty section has to end the test here.
    ASSERT_FALSE(trigger.empty()) << out;
    EXPECT_EQ(trigger.back(), "Upscaler: falling back to FSR 3.1") << out;
    // The problem is published to the menu.
    const std::size_t reason = out.find("\nreason missing /nonexistent/kw_fsr4/");
    // The leading newline in the search ties the match to the start of a line. Without a match,
    // substr below would throw, hence ASSERT and not EXPECT.
    ASSERT_NE(reason, std::string::npos) << out;
    // The search for the end of the line begins one character later, past the newline that the
    // match itself starts with. The cut text is then exactly the reason line, and its tail must
    // name the script to run.
    EXPECT_TRUE(out.substr(reason, out.find('\n', reason + 1) - reason).ends_with(" (run tools/fetch_fsr4_assets.sh)"))
        << out;
}

// The model's words after a damage; the loader reads whole words, so every
// damage keeps the size a multiple of 4.
using Damage = std::function<void(std::vector<u32>&)>;

// The index of the module's first OpFunction (opcode 54).
std::size_t FirstFunction(const std::vector<u32>& words) {
    // Instructions start after the five header words of a SPIR-V module. If no function is found,
    // the result is at or past the end.
    std::size_t at = 5;
    while (at < words.size() && (words[at] & 0xFFFF) != 54) {
        // The high half of an instruction's first word is its length in words, the low half its
        // opcode: 0x00050036 is opcode 54 with 5 words. A length of 0 still moves on by one, so
        // the loop ends on any input.
        at += std::max<u32>(words[at] >> 16, 1);
    }
    return at;
}

// A damaged model file or something that is no file at all where a pass
// belongs: the driver never sees it, the problem is the Part's text, and
// the frame falls back to FSR 3.1, never a crash.
TEST(TemporalUpscalerFlow, DamagedOrHostileModelFallsBackToFsr3) {
    namespace fs = std::filesystem;
    // A case either rewrites the words of the real file or replaces the file with something else.
    // When damage is set, hostile is not read.
    struct Case {
        const char* name;
        Damage damage;                       // null: hostile
        kwtest::Hostile hostile{};
        const char* reason;                  // the problem text begins so
    };
    const char* const invalid = "invalid SPIR-V asset (fsr4_model_v07_i8_";
    // The first cut keeps the declarations but drops all functions. The second leaves two of
    // OpFunction's five words. Word 3 of the header is the id bound, and a bound of 2 permits no
    // id but 1. These must be reported as invalid, while the replaced files must be reported as
    // missing.
    const Case cases[] = {
        {"cut before a function", [](std::vector<u32>& w) { w.resize(FirstFunction(w)); }, {}, invalid},
        {"cut mid-instruction", [](std::vector<u32>& w) { w.resize(FirstFunction(w) + 2); }, {}, invalid},
        {"wrong bound", [](std::vector<u32>& w) { w[3] = 2; }, {}, invalid},
        {"garbage",
         [](std::vector<u32>& w) {
             // A fixed seed gives the same garbage in every run. All words are replaced, including
             // the magic number at the start.
             u32 state = 99;
             for (u32& word : w) {
                 state = state * 1664525u + 1013904223u;
                 word = state;
             }
         },
         {}, invalid},
        {"fifo", nullptr, kwtest::Hostile::Fifo, "missing "},
        {"directory", nullptr, kwtest::Hostile::Directory, "missing "},
        {"sparse", nullptr, kwtest::Hostile::Sparse, "missing "},
        {"urandom link", nullptr, kwtest::Hostile::DeviceLink, "missing "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case works on a fresh copy, so damage does not add up from case to case and the
        // built shaders stay as they are.
        const kwtest::TempDir dir;
        const fs::path model = fs::path(dir.path()) / "model";
        fs::copy(kwtest::build_path("fsr4_shaders"), model, fs::copy_options::recursive);
        // Pass 5 of every preset and tier, whichever the frame asks for.
        for (const auto& entry : fs::directory_iterator(model)) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with("_pass5.spv")) {
                continue;
            }
            if (!c.damage) {
                ASSERT_TRUE(kwtest::MakeHostile(c.hostile, entry.path().string()));
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::vector<u32> words(bytes.size() / 4);
            std::memcpy(words.data(), bytes.data(), words.size() * 4);
            c.damage(words);
            // The file is rewritten from empty, so a shortened model keeps no old tail. The stream
            // is a temporary and closes at the end of the statement, which puts the words in the
            // file before the probe starts.
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
        }
        const std::string out = ExpectProbe({"fsr4",
                                             Env({kTrigger, "KW_FSR4_DIR=" + model.string()}),
                                             {"use_fsr4 1", "choice_fsr3 1", "fsr4_failed 1",
                                              "fsr3 upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 0"}});
        const std::vector<std::string> trigger = MarkedSection(out, "trigger");
        ASSERT_FALSE(trigger.empty()) << out;
        EXPECT_EQ(trigger.back(), "Upscaler: falling back to FSR 3.1") << out;
        // The same text has to show up twice: as the published reason and in the log line that
        // announces the fallback.
        EXPECT_NE(out.find(std::string("\nreason ") + c.reason), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("\nUpscaler: FSR 4 unavailable: ") + c.reason), std::string::npos) << out;
    }
}

// No exact lines are passed to ExpectProbe, because the reason ends in text that may vary. The
// loops below match the start of the line and one phrase inside it.
TEST(TemporalUpscalerFlow, HealableFsr4ProblemRetriesNextFrame) {
    const std::string out = ExpectProbe({"fsr4_retry", Env({"KW_FSR4_DIR=" + kwtest::build_path("fsr4_shaders")}), {}});
    // Both frames must keep fsr4_failed at 0 and FSR 4 as the choice. The second frame reporting
    // the same reason shows that it tried again and did not give up.
    for (const std::string frame : {"first", "second"}) {
        const std::string start = frame + " recorded 0 fatal 0 fsr4_failed 0 choice_fsr4 1 reason ";
        bool found = false;
        for (const std::string& line : kwtest::lines_of(out)) {
            found = found || (line.starts_with(start) && line.find("external image registration failed (color") !=
                                                             std::string::npos);
        }
        EXPECT_TRUE(found) << frame << "\n" << out;
    }
    EXPECT_EQ(Occurrences(out, "Upscaler: falling back to FSR 3.1"), 0u) << out;
}

// The second frame raises evaluate to 2 while create stays at 1, so the feature is reused and its
// reset is gone. A failing evaluation then sets dlss_failed and moves the choice to FSR 3.
TEST(TemporalUpscalerFlow, DlssRoads) {
    const std::string out = ExpectProbe(
        {"dlss",
         Env({kTrigger}),
         {"use_dlss 1", "working upscaled 1 reset 0 native_pass 1 failed 0 ui_mode 0",
          "feature 960x540 -> 1920x1080 quality 3 hdr 1", "calls create 1 release 1 evaluate 1",
          "frame motion R16G16Sfloat 960x540 output R16G16B16A16Sfloat 1920x1080 reset 1 sharpness 0.40 time_ok 1",
          "colour_is_proxy 1", "second calls create 1 evaluate 2 reset 0",
          "failing upscaled 0 reset 1 native_pass 1 failed 0 ui_mode 0", "choice_fsr3 1", "dlss_failed 1"}});
    // The whole section is compared, so one failure may log this single line and nothing else.
    EXPECT_EQ(MarkedSection(out, "failing"), std::vector<std::string>{"Upscaler: DLSS failed; falling back to FSR 3.1"});
}

// All nine texts must still read as they were published, so a later problem may not overwrite the
// storage of an earlier one.
TEST(TemporalUpscalerFlow, PublishedProblemsStayReadable) {
    ExpectProbe({"published", Env(), {"distinct 9", "intact 9", "same_pointer 1"}});
}

// The empty mask scales the colour by a quarter, 0.8 to 0.2. Red by motion is 0.15 + 1, printed as
// 1.149 because half floats above 1 step by 1/1024. In the mode lines, bit28 gives mode 1 to all
// views when there is a mask; without a mask only view 2 keeps its mode.
TEST(TemporalUpscalerFlow, ApplyViews) {
    ExpectProbe(
        {"apply",
         Env(),
         {// The upscaled colour with the scene's alpha.
          "plain_left_top 0.800 0.400 0.200 0.750", "plain_right_bottom 0.800 0.400 0.200 0.750",
          // Darkened where the mask is empty, red where it is full.
          "reactive_left_top 0.200 0.100 0.050 0.750", "reactive_right_bottom 4.000 0.000 0.000 0.750",
          // Grey at 0.3 of the luma 0.5, red by the motion length, green on
          // object pixels (1.15 in half precision).
          "motion_left_top 0.150 0.750 0.150 0.750", "motion_left_bottom 0.150 0.150 0.150 0.750",
          "motion_right_top 1.149 0.750 0.150 0.750", "motion_right_bottom 1.149 0.150 0.150 0.750",
          // An object image of another size marks nothing.
          "motion_other_size_left_top 0.150 0.150 0.150 0.750",
          "mode view 0 bit28 0 mask 0 no_mask 0", "mode view 1 bit28 0 mask 1 no_mask 0",
          "mode view 2 bit28 0 mask 2 no_mask 2", "mode view 0 bit28 1 mask 1 no_mask 0",
          "mode view 1 bit28 1 mask 1 no_mask 0", "mode view 2 bit28 1 mask 1 no_mask 2"}});
}

// Only the active state at the right address yields the 2560x1440 image. An unknown or inactive
// state and a different address all give 0.
TEST(TemporalUpscalerFlow, DisplayOverride) {
    ExpectProbe({"display",
                 Env(),
                 {"unknown 0", "inactive 0", "active 1", "display same_image 1 B8G8R8A8Unorm 2560x1440",
                  "other_address 0"}});
}

} // namespace
