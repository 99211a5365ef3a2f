// The upscaler's resources and passes on lavapipe: the TAA resolve and its
// diagnostic view over the test scene, the making of the upscale resources,
// the reactive mask and the sharpening, each scenario in a fresh process
// with the validation layer on, failing on any message. The diagnostic-mode
// reading here; the embedded modules against spirv-val.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host_passes/spirv_val.h"
#include "host_shaders/apply_comp.h"
#include "host_shaders/rcas_hdr_comp.h"
#include "host_shaders/rcas_ldr_comp.h"
#include "host_shaders/reactive_comp.h"
#include "host_shaders/taa_comp.h"
#include "sanitizer.h"
#include "temporal_upscaler_env.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_run.h"

namespace {

using upscaler_test::Env;

// The numbers after "name " on the first line that starts so.
std::vector<double> Numbers(const std::string& out, const std::string& name) {
    // Only the first matching line is read, so a name printed twice yields its first values.
    for (const std::string& line : kwtest::lines_of(out)) {
        // Searching backwards from position 0 can match only at the start of the line. The added
        // space keeps a name from matching a longer one: "red" does not take the line of
        // "red_threshold".
        if (line.rfind(name + " ", 0) == 0) {
            std::istringstream in(line.substr(name.size() + 1));
            std::vector<double> values;
            std::string word;
            while (in >> word) {
                char* end = nullptr;
                const double v = std::strtod(word.c_str(), &end);
                // strtod leaves end at the start of a word that holds no number, so such words are
                // skipped. A number with a tail still counts: "8x8" would give 8.
                if (end != word.c_str()) {
                    values.push_back(v);
                }
            }
            return values;
        }
    }
    // The failure is recorded but does not stop the test. The caller gets an empty vector, so an
    // at(0) on it throws and ends the test, while the tests that index directly assert the size
    // first.
    ADD_FAILURE() << "no line " << name << "\n" << out;
    return {};
}

// Unlike Numbers, this stays silent when nothing matches. The empty string is the only sign, and
// the caller has to check for it.
std::string LineStarting(const std::string& out, const std::string& start) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind(start, 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(TemporalUpscalerPasses, ModulesPassSpirvVal) {
    const EmbeddedModule modules[] = {{"taa.spv", taa_comp},           {"reactive.spv", reactive_comp},
                                      {"rcas_hdr.spv", rcas_hdr_comp}, {"rcas_ldr.spv", rcas_ldr_comp},
                                      {"apply.spv", apply_comp}};
    ExpectValidModules(modules);
}

TEST(TemporalUpscalerPasses, DiagnosticModeFromTheEnvironment) {
    struct Case {
        const char* value;
        u32 mode;
    };
    // Unset and empty both mean off. Any other text turns the view on: what is not a whole number
    // or lies below 1 gives 1, so "2x" is 1 and not 2, and 9 is held to 3.
    const Case cases[] = {{nullptr, 0}, {"", 0},    {"2", 2},  {"3", 3},   {"1", 1},
                          {"0", 1},     {"-4", 1},  {"x", 1},  {"2x", 1},  {"9", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // All cases run in one process, so the mode must be read from the environment at each
        // call. A value kept from the first case, 0, would fail at "2".
        if (c.value) {
            setenv("KW_TAA_DIAGNOSTICS", c.value, 1);
        } else {
            unsetenv("KW_TAA_DIAGNOSTICS");
        }
        EXPECT_EQ(Vulkan::TemporalUpscaler::TaaDiagnosticMode(), c.mode);
    }
    // The environment belongs to the whole test process, so the last case's "9" must not stay
    // behind for later tests.
    unsetenv("KW_TAA_DIAGNOSTICS");
}

TEST(TemporalUpscalerPasses, TaaResolvesTheTestScene) {
    const std::string out = ExpectProbe({"taa",
                                         Env(),
                                         {"TAA: context 640x360 -> 640x360 (HDR scene color), no FSR model",
                                          "ensured 1", "reset_is_current 1", "history_index 1",
                                          "history_unsharpened 1", "output_sharpened 1",
                                          "leaving_is_current 1", "taa_beats_single 1"}});
    // The rest of this line varies, so only its presence is checked, and it is printed to put the
    // figures in the test log.
    const std::string psnr = LineStarting(out, "TAA: static 16 frames ");
    EXPECT_FALSE(psnr.empty()) << out;
    std::printf("%s\n", psnr.c_str());
    // Diagnostics are off: no such line.
    EXPECT_EQ(Occurrences(out, "TAA diagnostic:"), 0u);
}

TEST(TemporalUpscalerPasses, TaaDiagnosticModeTwoShowsTheCurrentColourAndTheRawHistory) {
    const std::string out = ExpectProbe({"taa_diag",
                                         Env({"KW_TAA_DIAGNOSTICS=2"}),
                                         {"TAA diagnostic: reset=1 jitter=0.300000,-0.200000 mode=2",
                                          "TAA diagnostic: reset=0 jitter=-0.350000,0.150000 mode=2",
                                          "reset_alpha_zero 1", "shows_current 1", "sky_alpha_is_weight 1",
                                          "plane_alpha_is_weight 1", "diagnostic_history 1", "diagnostic_length 1",
                                          "TAA diagnostic: reset=0 jitter=0.300000,-0.200000 mode=1282",
                                          "variant_shows_current 1"}});
    // The count covers the whole output, so it has to be changed along with the number of frames
    // the scenario draws.
    EXPECT_EQ(Occurrences(out, "TAA diagnostic:"), 16u) << "of 17 frames";
}

TEST(TemporalUpscalerPasses, EnsureResourcesMakesAndRemakes) {
    const std::string out = ExpectProbe({"resources",
                                         Env(),
                                         {"taa_scaled 0", "taa_ready 0", "fsr3 1", "same 1", "same_submits 0",
                                          "same_reset 0", "resized 1", "resize_submits 1", "resize_reset 1",
                                          "motion 1280x720 R16G16Sfloat", "output 1920x1080 R16G16B16A16Sfloat",
                                          "opaque 1280x720 R16G16B16A16Sfloat", "reactive 1280x720 R8Unorm",
                                          "history_made 0", "context 1", "taa_native 1",
                                          "history0 640x360 R32G32B32A32Sfloat",
                                          "history1 640x360 R32G32B32A32Sfloat", "taa_context 0", "pipelines 1"}});
    // Without a fixed render size the refusal names the sizes that differ.
    const std::vector<std::string> taa = {"TAA: the scene is drawn at 1280x720, not at the output's 1920x1080",
                                          "taa_scaled 0",
                                          "taa_ready 0"};
    // The whole section is compared, so a missing, additional or reordered line fails.
    EXPECT_EQ(MarkedSection(out, "taa"), taa);

    // The memory figure is taken from the probe's own output, not fixed here. The check is that
    // the message agrees with it to one decimal: 12.34 has to appear as 12.3 MB.
    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "Upscaler: FSR 3 context 960x540 -> 1920x1080 (HDR scene color), %.1f MB",
                  Numbers(out, "memory").at(0));
    EXPECT_TRUE(HasLine(out, expected)) << expected << "\n" << out;
    // The buffer is reused, so the first message must be checked before this overwrites it.
    std::snprintf(expected, sizeof(expected),
                  "Upscaler: FSR 3 context 1280x720 -> 1920x1080 (tonemapped frame), %.1f MB",
                  Numbers(out, "resized_memory").at(0));
    const std::vector<std::string> resize = MarkedSection(out, "resize");
    // The size is asserted before the indexing below. The second line is only counted, its text is
    // not checked.
    ASSERT_EQ(resize.size(), 2u) << out;
    EXPECT_EQ(resize[0], expected);
    // Without this, a figure of zero in both the message and the probe would agree and pass.
    EXPECT_GT(Numbers(out, "memory").at(0), 0.0);
    // One message is for the first context and one for the resize.
    EXPECT_EQ(Occurrences(out, "Upscaler: FSR 3 context"), 2u) << "equal inputs print nothing";
    EXPECT_TRUE(HasLine(out, "TAA: context 640x360 -> 640x360 (HDR scene color), no FSR model")) << out;
}

TEST(TemporalUpscalerPasses, ReactiveMaskAsATableOfTwoPixels) {
    const std::string out = ExpectProbe({"reactive", Env(), {"ensured 1", "touches 1"}});
    struct Row {
        const char* name;
        double first;
    };
    // The second pixel is black before and after: the peak floor keeps it 0.
    const Row rows[] = {{"red", 0.5}, {"red_threshold", 0.0}, {"bright", 0.75}};
    // One step of an 8-bit channel plus a little for rounding. 0.5 has no exact value there:
    // 127/255 is 0.498 and 128/255 is 0.502, and both pass.
    constexpr double kUnorm = 1.0 / 255.0 + 1e-6;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<double> v = Numbers(out, row.name);
        // Each line holds the first pixel, the second pixel and the ready flag, in that order.
        ASSERT_EQ(v.size(), 3u) << out;
        EXPECT_NEAR(v[0], row.first, kUnorm);
        EXPECT_EQ(v[1], 0.0);
        EXPECT_EQ(v[2], 1.0) << "ready";
    }
    // The first snapshot and the first mask stand.
    EXPECT_NEAR(Numbers(out, "repeated").at(0), 0.5, kUnorm) << out;
    // The refusals are expected as printed zeros, so a run that ended before reaching them fails
    // too.
    for (const char* line : {"other_format_tried 1", "other_format_taken 0", "other_format_recorded 0",
                             "no_copy_source_taken 0"}) {
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    }
}

TEST(TemporalUpscalerPasses, RcasSharpensWithinTheLocalPeak) {
    const std::string out =
        ExpectProbe({"rcas",
                     Env({"KW_PERF_DIAG=1"}),
                     {"hdr_inside_1 1", "hdr_inside_2 1", "contrast_order 1", "scratch_kept 1",
                      "scratch_resized 8x8 8x8", "ldr_view 1", "ldr_sharper 1", "ldr_alpha_one 1"}});
    // One threshold serves both directions: a figure below it counts as unchanged, one above it as
    // sharpened.
    constexpr double kHalf = 2e-3;
    EXPECT_LT(Numbers(out, "flat").at(0), kHalf) << out;
    EXPECT_LT(Numbers(out, "strength0").at(0), kHalf) << out;
    // Nothing recorded at 1.0 or with sharpening off; no scratch image made.
    EXPECT_EQ(Numbers(out, "extra_1.0"), (std::vector<double>{0.0, 0.0})) << out;
    EXPECT_EQ(Numbers(out, "extra_off"), (std::vector<double>{0.0, 0.0})) << out;
    // 1.5: the pass at 0.5; 3.0: clamped to 2.0, the pass at 1.0.
    for (const char* name : {"extra_1.5", "extra_3.0"}) {
        // The first figure must stay within the threshold and the second exceed it. A pass that
        // was never recorded would leave the second at 0, as in the cases above, and fail.
        const std::vector<double> v = Numbers(out, name);
        ASSERT_EQ(v.size(), 2u) << out;
        EXPECT_LT(v[0], kHalf) << name;
        EXPECT_GT(v[1], kHalf) << name << " sharpened";
    }
    // The scratch image is remade after one wait for submitted work; at the
    // same size nothing waits.
    const auto own_waits = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const std::string& line : MarkedSection(out, name)) {
            // Waits from other source files may stand in the same section and are left out. The
            // match is on the file name, so moving the wait elsewhere empties both lists: the
            // same-size check would still pass, and only the resize check would notice.
            if (line.find("vk_temporal_upscaler_passes.cpp:") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    EXPECT_EQ(own_waits("same_size_waits"), std::vector<std::string>{}) << out;
    const std::vector<std::string> resize = own_waits("resize_waits");
    ASSERT_EQ(resize.size(), 1u) << out;
    // The line carries its own count of calls, so a single line alone does not prove a single
    // wait.
    EXPECT_NE(resize[0].find("; 1 calls,"), std::string::npos) << resize[0];
}

} // namespace
