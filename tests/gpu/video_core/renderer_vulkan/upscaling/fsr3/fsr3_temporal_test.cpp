// The temporal core on lavapipe through the layer's functions, each scenario
// in a fresh probe process with the validation layer on and failing on any
// message; its modules against spirv-val.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../../host_passes/spirv_val.h"
#include "host_shaders/fsr3_accumulate.h"
#include "host_shaders/fsr3_dilate.h"
#include "host_shaders/fsr3_output_hdr.h"
#include "host_shaders/fsr3_output_ldr.h"
#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

// Runs the temporal scenarios by name and holds each to the result lines it must print. A test
// hands ExpectProbe the scenario and the expected lines. Two tests also pass the returned output
// to Show, which reprints the lines that start with a given prefix, so measured figures reach the
// test log beside the pass or fail. The module test needs no scenario and hands the embedded
// shaders straight to the validator.
void Show(const std::string& out, const std::string& prefix) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with(prefix)) {
            std::printf("%s\n", line.c_str());
        }
    }
}

TEST(Fsr3Temporal, BeatsBilinearStaticAndPanningAndFollowsTheJitterConvention) {
    // Stands before the probe so that a skipped run costs no frames.
    SKIP_MANY_FRAMES_UNDER_ASAN();
    const std::string out = ExpectProbe(
        {"quality", {}, {"static_beats_bilinear 1", "panning_beats_bilinear 1", "flipped_drops 1"}});
    Show(out, "FSR3 core:");
}

TEST(Fsr3Temporal, ResetReactiveAndUncoveredBackground) {
    SKIP_MANY_FRAMES_UNDER_ASAN();
    const std::string out = ExpectProbe({"history",
                                         {},
                                         {"reset_is_fresh 1", "reactive_follows_current 1", "unmasked_keeps_history 1",
                                          "no_trail 1", "one_buffer_failures 0"}});
    Show(out, "uncovered");
}

TEST(Fsr3Temporal, HdrStaysInRangeAndFlatStaysFlat) {
    ExpectProbe({"hdr", {}, {"above_neighbourhood 0", "below_zero 0", "flat_stays_flat 1"}});
}

TEST(Fsr3Temporal, ScaledRoadWritesAnSrgbImageThroughItsUnormView) {
    // The memory lines are compared as exact text too, so a changed result code fails here as well
    // as a worse picture.
    ExpectProbe({"scaled", {}, {"scaled_beats_bilinear 1", "memory_result 10", "memory_counts_histories 1"}});
}

TEST(Fsr3Temporal, ModulesPassSpirvVal) {
    // A module is checked only when it is listed here, so a new shader of the core needs its own
    // entry.
    const EmbeddedModule modules[] = {{"fsr3_dilate.spv", fsr3_dilate_spv},
                                      {"fsr3_accumulate.spv", fsr3_accumulate_spv},
                                      {"fsr3_output_hdr.spv", fsr3_output_hdr_spv},
                                      {"fsr3_output_ldr.spv", fsr3_output_ldr_spv}};
    ExpectValidModules(modules);
}

} // namespace
