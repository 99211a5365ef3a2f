// Camera motion: the affine product and the render-size conversion here;
// the camera block's signature and frame chain, the derived camera values,
// the motion pass over a synthetic scene and the object-motion merge on the
// device, each in a fresh process with the validation layer on, failing on
// any message. The embedded module against spirv-val.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "camera_motion_cameras.h"
#include "host_passes/spirv_val.h"
#include "sanitizer.h"
#include "host_shaders/camera_motion.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "vk_probe_run.h"

namespace {

using Vulkan::CameraMotion;
namespace cam = kwtest::camera;

// "none" builds no pipeline; an empty value builds it.
std::vector<std::string> Env(const std::string& upscaler) {
    // The capture and pure scenarios record no pass and run with "none"; motion and merge need the
    // pipeline and pass an empty value. The empty debug switch keeps the overlay off.
    return {"KW_UPSCALER=" + upscaler, "KW_DEBUG_MOTION=", kwtest::kDriverLeaksEnv};
}

TEST(CameraMotion, MultiplyAffineAddsTheTranslationOfTheLeftFactor) {
    const CameraMotion::Affine a{{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}};
    const CameraMotion::Affine b{{{0, 1, 0, 10}, {-1, 0, 0, 20}, {0, 0, 2, 30}}};
    // The matrices have an implied last row of 0 0 0 1, so the left translation is added once, in
    // the last column: 1*10 + 2*20 + 3*30 + 4 = 144. The factors do not commute, so a swapped
    // order would fail too.
    const CameraMotion::Affine expected{{{-2, 1, 6, 144}, {-6, 5, 14, 388}, {-10, 9, 22, 632}}};
    EXPECT_EQ(CameraMotion::MultiplyAffine(a, b), expected);
}

TEST(CameraMotion, RenderDimensionsThatDoNotFitGiveZero) {
    struct Case {
        float value;
        u32 expected;
    };
    // Converting a float that does not fit the integer type is undefined in C++, so such values
    // must be caught before the cast. Floats just below 2^32 are 256 apart, which puts the last
    // one that fits at 2^32 - 256. Fractions are cut, not rounded: 1280.9 gives 1280.
    const Case cases[] = {
        {1920.0f, 1920},
        {1280.9f, 1280},
        {64.0f, 64},
        {4294967040.0f, 4294967040u}, // the largest float below 2^32
        {4294967296.0f, 0},
        {5e9f, 0},
        {1e30f, 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CameraMotion::RenderDimension(c.value), c.expected) << c.value;
    }
}

TEST(CameraMotion, ModulePassesSpirvVal) {
    const EmbeddedModule modules[] = {{"camera_motion.spv", camera_motion_comp}};
    ExpectValidModules(modules);
}

TEST(CameraMotion, TheEnvironmentSwitchesThePassAndTheOverlay) {
    struct Case {
        const char* upscaler;
        const char* debug;
        const char* line;
    };
    // The name must match "none" exactly: "None" still builds the pass. The overlay switch is read
    // on its own, even with the pass off, and here it is off for an empty value and "0" and on for
    // "1" and "10".
    const Case cases[] = {
        {"none", "", "built enabled 0 debug_overlay 0 pipeline 0"},
        {"none", "1", "built enabled 0 debug_overlay 1 pipeline 0"},
        {"", "10", "built enabled 1 debug_overlay 1 pipeline 1"},
        {"fsr3", "0", "built enabled 1 debug_overlay 0 pipeline 1"},
        {"None", "", "built enabled 1 debug_overlay 0 pipeline 1"},
    };
    for (const Case& c : cases) {
        ExpectProbe({"construct", {std::string("KW_UPSCALER=") + c.upscaler, std::string("KW_DEBUG_MOTION=") + c.debug,
                                   kwtest::kDriverLeaksEnv},
                     {c.line}});
    }
}

TEST(CameraMotion, SignatureAndFrameChain) {
    const std::string out = ExpectProbe({"capture",
                                         Env("none"),
                                         {"pipeline 0",
                                          "plain 1",
                                          "width_63_9 0",
                                          "height_63_9 0",
                                          "reciprocal_3e-7 1",
                                          "reciprocal_4e-7 0",
                                          "reciprocal_nan 0",
                                          "signature_nan 0",
                                          "signature_next 0",
                                          "x_zero 1 0",
                                          "y_zero 1 0",
                                          "x_nan 1 1",
                                          // current mark, valid, previous mark, valid
                                          "two_in_a_frame 1 1 0 1",
                                          "next_frame 3 1 1 1",
                                          "frame_without_block 3 0 1 0",
                                          "after_gap 4 1 3 0",
                                          "chain_again 5 1 4 1",
                                          "size_same 1920x1080",
                                          "size_changed 1280x720",
                                          "size_again 1280x720",
                                          "size_nan 0x720",
                                          "size_infinite 1280x0",
                                          "size_huge 0x720",
                                          "before_reset 1 1",
                                          "after_reset 0 0"}});
    // The size line: at the first capture, then at each change only.
    const auto section = [&](const std::string& from, const std::string& to) {
        // Returns the output from the first occurrence of one text up to the first occurrence of
        // another, which has to come later. If either is missing, the test fails here and gets an
        // empty string, so substr is never called with npos.
        const std::size_t begin = out.find(from);
        const std::size_t end = to.empty() ? out.size() : out.find(to);
        EXPECT_NE(begin, std::string::npos) << from;
        EXPECT_NE(end, std::string::npos) << to;
        return begin == std::string::npos || end == std::string::npos ? std::string{}
                                                                      : out.substr(begin, end - begin);
    };
    const std::string kLine = "Camera motion: scene render size ";
    // The first accepted block is the "plain" case, and its message is printed before the probe
    // reports the result, hence the section that ends at "plain 1".
    EXPECT_EQ(Occurrences(section("pipeline 0", "plain 1"), kLine + "1920x1080\n"), 1u) << out;
    // Later blocks of the same size stay silent, and the refused ones with a size of 63.9 must not
    // count as a change either.
    EXPECT_EQ(Occurrences(section("plain 1", "-- size_same"), kLine), 0u) << out;
    // An empty string means no message. "size_again" is silent because 1280.5 was already cut to
    // 1280. The last three each differ from the case before them: 1280x720, 0x720, 1280x0, 0x720.
    const std::pair<const char*, const char*> sizes[] = {
        {"size_same", ""},       {"size_changed", "1280x720"}, {"size_again", ""},
        {"size_nan", "0x720"},   {"size_infinite", "1280x0"},  {"size_huge", "0x720"},
    };
    for (const auto& [name, printed] : sizes) {
        // The name stands on both the marker line and the result line. The newline picks the first
        // and the space the second.
        const std::string text = section(std::string("-- ") + name + "\n", std::string(name) + " ");
        // Counts messages of any size first, so that an extra one with a wrong size fails as well.
        EXPECT_EQ(Occurrences(text, kLine), *printed ? 1u : 0u) << name << "\n" << out;
        if (*printed) {
            EXPECT_EQ(Occurrences(text, kLine + printed + "\n"), 1u) << name << "\n" << out;
        }
    }
}

// The numbers after a probe line's name.
std::vector<double> Values(const std::string& out, const std::string& name) {
    for (const std::string& line : kwtest::lines_of(out)) {
        // The space keeps a name from matching a longer one that starts with it.
        if (line.starts_with(name + " ")) {
            std::istringstream in(line.substr(name.size()));
            std::vector<double> values;
            // Reading stops at the first text that is not a number. The list is then too short,
            // and the size check in ExpectNear reports it.
            for (double v; in >> v;) {
                values.push_back(v);
            }
            return values;
        }
    }
    ADD_FAILURE() << "no line " << name << "\n" << out;
    return {};
}

void ExpectNear(const std::vector<double>& got, const std::vector<double>& expected, const std::string& what) {
    // Ends this helper on a mismatch, so the loop cannot index past the shorter list.
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Absolute up to a magnitude of 1 and relative above it, as the error of a float grows
        // with its value: an expected 30 may be off by 6e-5.
        EXPECT_NEAR(got[i], expected[i], 2e-6 * std::max(1.0, std::abs(expected[i]))) << what << " " << i;
    }
}

TEST(CameraMotion, ReprojectionAndTheCurrentCamera) {
    const std::string out = ExpectProbe({"pure", Env("none"), {"constants_reproject 1"}});
    const cam::Camera prev = cam::Previous();
    const cam::Camera cur = cam::Current();
    // Current view space to previous view space, column by column: the
    // images of the current camera's axes and of its origin.
    const auto to_previous = [&](const std::array<double, 4>& local) {
        // The fourth component decides whether the translations count: 1 for the origin, 0 for an
        // axis.
        std::array<double, 4> world{0, 0, 0, local[3]};
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 4; ++k) {
                world[i] += cur.inverse[i][k] * local[k];
            }
        }
        std::array<double, 3> seen{};
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 4; ++k) {
                seen[i] += prev.view[i][k] * world[k];
            }
        }
        return seen;
    };
    std::vector<std::vector<double>> rows(3, std::vector<double>(4));
    for (int col = 0; col < 4; ++col) {
        // A matrix column is the image of a unit vector. Columns 0 to 2 are the axes with a fourth
        // component of 0, and column 3 is the origin with 1, which yields the translation.
        std::array<double, 4> local{0, 0, 0, col == 3 ? 1.0 : 0.0};
        if (col < 3) {
            local[col] = 1.0;
        }
        const auto seen = to_previous(local);
        for (int row = 0; row < 3; ++row) {
            rows[row][col] = seen[row];
        }
    }
    for (int row = 0; row < 3; ++row) {
        ExpectNear(Values(out, "reproject" + std::to_string(row)), rows[row], "reproject row " + std::to_string(row));
    }
    // The third row alone turns a point of the current view into its depth in the previous one, so
    // it must equal the last row of the reprojection.
    ExpectNear(Values(out, "taa_previous_z"), rows[2], "taa previous z");
    ExpectNear(Values(out, "taa_proj"), {cur.proj.begin(), cur.proj.end()}, "taa proj");
    ExpectNear(Values(out, "taa_prev_proj"), {prev.proj.begin(), prev.proj.end()}, "taa prev proj");
    // proj[1] is the cotangent of half the vertical angle: a value of 1 would give 2 * atan(1), or
    // 90 degrees.
    ExpectNear(Values(out, "fov"), {2.0 * std::atan(1.0 / cur.proj[1])}, "fov");
    // The near plane is where the depth proj[2] + proj[3] / z becomes 0, so z = -proj[3] /
    // proj[2].
    ExpectNear(Values(out, "near"), {-cur.proj[3] / cur.proj[2]}, "near");
}

TEST(CameraMotion, MotionOfASyntheticSceneMatchesItsReprojection) {
    const std::string out = ExpectProbe({"motion", Env(""), {}});
    // The starting values fail the checks below, so a missing probe line cannot pass. A line with
    // other leading text leaves them unchanged.
    double worst = 1, largest = 0, touched = 1, sky_worst = 1, sky_as_point = 0;
    for (const std::string& l : kwtest::lines_of(out)) {
        std::sscanf(l.c_str(), "motion worst %lf largest %lf touched_outside %lf", &worst, &largest, &touched);
        std::sscanf(l.c_str(), "sky worst %lf as_point %lf", &sky_worst, &sky_as_point);
    }
    // Leaves room for about two steps of the half-float store, 2 * 2^-11 = 0.00098, at motions
    // between 0.5 and 1.
    EXPECT_LE(worst, 1e-3) << out;
    EXPECT_LE(sky_worst, 1e-3) << out;
    // The scene moves by a good part of a pixel, within the range where the
    // half-float store keeps to the tolerance (its step is 2^-11 below 1).
    EXPECT_GT(largest, 0.3) << out;
    EXPECT_LT(largest, 1.0) << out;
    // Shows that the camera's translation is large enough to matter for a near point; without it,
    // the sky check above could not tell a direction from a position.
    EXPECT_GT(sky_as_point, 0.05) << out;
    EXPECT_EQ(touched, 0) << out;
}

TEST(CameraMotion, ObjectMotionMergeTakesOnlyMatchingFiniteTexels) {
    // The history flag has its limit between 0.99 and 0.995, and a depth difference that reaches
    // the threshold is already too much. One component that is not finite rejects the whole texel,
    // so x and y always come from the same source.
    ExpectProbe({"merge",
                 Env(""),
                 {"mode0_ignores 1", "taken object", "flag_0_99 camera", "flag_0_995 object",
                  "depth_off_by_threshold camera", "depth_within_threshold object", "x_nan camera",
                  "y_infinite camera", "no_history camera"}});
}

} // namespace
