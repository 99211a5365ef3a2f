// Camera motion: the affine product and the render-size conversion here;
// the camera block's signature and frame chain, the derived camera values,
// the motion pass over a synthetic scene and the object-motion merge on the
// device, each in a fresh process with the validation layer on, failing on
// any message. The debug overlay's views, skips and camera print on images
// made by the probe. The embedded modules against spirv-val.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera_motion_cameras.h"
#include "host_passes/spirv_val.h"
#include "sanitizer.h"
#include "host_shaders/camera_motion.h"
#include "host_shaders/motion_overlay.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "vk_probe_run.h"

namespace {

using Vulkan::CameraMotion;
namespace cam = kwtest::camera;

// "none" builds no pipeline; an empty value builds it.
std::vector<std::string> Env(const std::string& upscaler) {
    return {"KW_UPSCALER=" + upscaler, "KW_DEBUG_MOTION=", kwtest::kDriverLeaksEnv};
}

TEST(CameraMotion, MultiplyAffineAddsTheTranslationOfTheLeftFactor) {
    const CameraMotion::Affine a{{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}};
    const CameraMotion::Affine b{{{0, 1, 0, 10}, {-1, 0, 0, 20}, {0, 0, 2, 30}}};
    const CameraMotion::Affine expected{{{-2, 1, 6, 144}, {-6, 5, 14, 388}, {-10, 9, 22, 632}}};
    EXPECT_EQ(CameraMotion::MultiplyAffine(a, b), expected);
}

TEST(CameraMotion, RenderDimensionsThatDoNotFitGiveZero) {
    struct Case {
        float value;
        u32 expected;
    };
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
    const EmbeddedModule modules[] = {{"camera_motion.spv", camera_motion_comp},
                                      {"motion_overlay.spv", motion_overlay_comp}};
    ExpectValidModules(modules);
}

TEST(CameraMotion, TheEnvironmentSwitchesThePassAndTheOverlay) {
    struct Case {
        const char* upscaler;
        const char* debug;
        const char* line;
    };
    const Case cases[] = {
        {"none", "", "built enabled 0 debug_overlay 0 pipeline 0"},
        {"none", "1", "built enabled 0 debug_overlay 1 pipeline 0"},
        {"", "10", "built enabled 1 debug_overlay 1 pipeline 1"},
        {"fsr3", "0", "built enabled 1 debug_overlay 0 pipeline 1"},
        {"None", "", "built enabled 1 debug_overlay 0 pipeline 1"},
    };
    for (const Case& c : cases) {
        const bool overlay = c.debug[0] == '1';
        const std::string out = ExpectProbe(
            {"construct",
             {std::string("KW_UPSCALER=") + c.upscaler, std::string("KW_DEBUG_MOTION=") + c.debug,
              kwtest::kDriverLeaksEnv},
             {c.line, overlay ? "overlay pieces 1 buffers 33177600 33177600" : "overlay pieces 0 buffers 0 0"}});
        EXPECT_EQ(Occurrences(out, "GPU: camera motion debug overlay on\n"), overlay ? 1u : 0u) << out;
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
        const std::size_t begin = out.find(from);
        const std::size_t end = to.empty() ? out.size() : out.find(to);
        EXPECT_NE(begin, std::string::npos) << from;
        EXPECT_NE(end, std::string::npos) << to;
        return begin == std::string::npos || end == std::string::npos ? std::string{}
                                                                      : out.substr(begin, end - begin);
    };
    const std::string kLine = "Camera motion: scene render size ";
    EXPECT_EQ(Occurrences(section("pipeline 0", "plain 1"), kLine + "1920x1080\n"), 1u) << out;
    EXPECT_EQ(Occurrences(section("plain 1", "-- size_same"), kLine), 0u) << out;
    const std::pair<const char*, const char*> sizes[] = {
        {"size_same", ""},       {"size_changed", "1280x720"}, {"size_again", ""},
        {"size_nan", "0x720"},   {"size_infinite", "1280x0"},  {"size_huge", "0x720"},
    };
    for (const auto& [name, printed] : sizes) {
        const std::string text = section(std::string("-- ") + name + "\n", std::string(name) + " ");
        EXPECT_EQ(Occurrences(text, kLine), *printed ? 1u : 0u) << name << "\n" << out;
        if (*printed) {
            EXPECT_EQ(Occurrences(text, kLine + printed + "\n"), 1u) << name << "\n" << out;
        }
    }
}

// The numbers after a probe line's name.
std::vector<double> Values(const std::string& out, const std::string& name) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with(name + " ")) {
            std::istringstream in(line.substr(name.size()));
            std::vector<double> values;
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
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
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
    ExpectNear(Values(out, "taa_previous_z"), rows[2], "taa previous z");
    ExpectNear(Values(out, "taa_proj"), {cur.proj.begin(), cur.proj.end()}, "taa proj");
    ExpectNear(Values(out, "taa_prev_proj"), {prev.proj.begin(), prev.proj.end()}, "taa prev proj");
    ExpectNear(Values(out, "fov"), {2.0 * std::atan(1.0 / cur.proj[1])}, "fov");
    ExpectNear(Values(out, "near"), {-cur.proj[3] / cur.proj[2]}, "near");
}

TEST(CameraMotion, MotionOfASyntheticSceneMatchesItsReprojection) {
    const std::string out = ExpectProbe({"motion", Env(""), {}});
    double worst = 1, largest = 0, touched = 1, sky_worst = 1, sky_as_point = 0;
    for (const std::string& l : kwtest::lines_of(out)) {
        std::sscanf(l.c_str(), "motion worst %lf largest %lf touched_outside %lf", &worst, &largest, &touched);
        std::sscanf(l.c_str(), "sky worst %lf as_point %lf", &sky_worst, &sky_as_point);
    }
    EXPECT_LE(worst, 1e-3) << out;
    EXPECT_LE(sky_worst, 1e-3) << out;
    // The scene moves by a good part of a pixel, within the range where the
    // half-float store keeps to the tolerance (its step is 2^-11 below 1).
    EXPECT_GT(largest, 0.3) << out;
    EXPECT_LT(largest, 1.0) << out;
    EXPECT_GT(sky_as_point, 0.05) << out;
    EXPECT_EQ(touched, 0) << out;
}

TEST(CameraMotion, ObjectMotionMergeTakesOnlyMatchingFiniteTexels) {
    ExpectProbe({"merge",
                 Env(""),
                 {"mode0_ignores 1", "taken object", "flag_0_99 camera", "flag_0_995 object",
                  "depth_off_by_threshold camera", "depth_within_threshold object", "x_nan camera",
                  "y_infinite camera", "no_history camera"}});
}


TEST(CameraMotion, OverlayModeFollowsTheLowestViewBit) {
    struct Case {
        u64 toggles;
        u32 mode;
    };
    const Case cases[] = {
        {0, 0},
        {u64{1} << 23, 4},
        {(u64{1} << 21) | (u64{1} << 23), 2},
        {u64{1} << 22, 3},
        {(u64{1} << 20) | (u64{1} << 21), 1},
        {(u64{1} << 20) | (u64{1} << 23), 1},
        {(u64{1} << 20) | (u64{1} << 22), 1},
        {(u64{1} << 19) | (u64{1} << 24), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CameraMotion::OverlayMode(c.toggles), c.mode) << std::hex << c.toggles;
    }
}

std::vector<std::string> OverlayEnv() {
    return {"KW_UPSCALER=", "KW_DEBUG_MOTION=1", kwtest::kDriverLeaksEnv};
}

// The probe's 16x16 scene: rows 0 to 3 are sky, the rest a surface at view
// depth 2 that the camera's step moves by 4 pixels to the right; the jitter
// pair adds one row down to where each pixel is looked up.
constexpr int kSide = 16;
constexpr int kSkyRows = 4;

using Texel = std::array<double, 4>;

std::vector<Texel> Texels(const std::string& out, const std::string& name) {
    const std::vector<double> v = Values(out, name);
    std::vector<Texel> texels(v.size() / 4);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        texels[i] = {v[i * 4] / 255, v[i * 4 + 1] / 255, v[i * 4 + 2] / 255, v[i * 4 + 3] / 255};
    }
    return texels;
}

// Compares a view with its expectation at one 8-bit step.
void ExpectView(const std::string& out, const std::string& name,
                const std::function<Texel(int x, int y, const Texel& current)>& expected) {
    const std::vector<Texel> before = Texels(out, name + "_before");
    const std::vector<Texel> after = Texels(out, name + "_after");
    ASSERT_EQ(before.size(), std::size_t{kSide * kSide}) << name;
    ASSERT_EQ(after.size(), before.size()) << name;
    int wrong = 0;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const Texel want = expected(x, y, before[y * kSide + x]);
            const Texel& got = after[y * kSide + x];
            for (int c = 0; c < 4; ++c) {
                const double clamped = std::clamp(want[c], 0.0, 1.0);
                if (std::abs(got[c] - clamped) > 1.01 / 255 && wrong++ < 8) {
                    ADD_FAILURE() << name << " at " << x << "," << y << " channel " << c << ": " << got[c] * 255
                                  << " instead of " << clamped * 255;
                }
            }
        }
    }
}

// Where pixel (x, y) was one frame earlier, or nothing off the image.
std::optional<int> Source(int x, int y) {
    const int sx = y < kSkyRows ? x : x + 4;
    const int sy = y + 1;
    return sx < kSide && sy < kSide ? std::optional<int>(sy * kSide + sx) : std::nullopt;
}

TEST(CameraMotion, OverlayViewsOverTheDisplayedImage) {
    const std::string out = ExpectProbe({"overlay",
                                         OverlayEnv(),
                                         {// index before, after, the saved frame equals the picture
                                          "first3_index 0 1 saved 1", "mode0_index 1 0 saved 1",
                                          "mode1_index 0 1 saved 1", "mode2_index 1 0 saved 1",
                                          "mode3_index 0 1 saved 1", "mode4_index 1 0 saved 1",
                                          "no_overlay index 0 0 untouched 1", "touches 12"}});
    const auto sky = [](int y) { return y < kSkyRows; };
    // Nothing was saved before the first frame: all black.
    ExpectView(out, "first3", [](int, int, const Texel& c) { return Texel{0, 0, 0, c[3]}; });
    ExpectView(out, "mode0", [&](int, int y, const Texel& c) {
        const Texel tint = sky(y) ? Texel{0, 0, 0.3, 0} : Texel{0.5 + 4.0 / 128, 0.5, 0.5, 0};
        return Texel{0.25 * c[0] + 0.75 * tint[0], 0.25 * c[1] + 0.75 * tint[1], 0.25 * c[2] + 0.75 * tint[2],
                     c[3]};
    });
    ExpectView(out, "mode1", [&](int, int y, const Texel&) {
        return sky(y) ? Texel{0, 1, 0, 1} : Texel{0.8, 0.95, 0, 1};
    });
    ExpectView(out, "mode2", [&](int, int y, const Texel&) {
        return sky(y) ? Texel{0.08, 0.02, 0, 1} : Texel{0.16, 0.04, 0, 1};
    });
    // Modes 3 and 4 look up the frame saved by the previous overlay.
    const std::vector<Texel> saved2 = Texels(out, "mode2_before");
    ExpectView(out, "mode3", [&](int x, int y, const Texel& c) {
        const auto s = Source(x, y);
        return s ? Texel{saved2[*s][0], saved2[*s][1], saved2[*s][2], c[3]} : Texel{0, 0, 0, c[3]};
    });
    const std::vector<Texel> saved3 = Texels(out, "mode3_before");
    ExpectView(out, "mode4", [&](int x, int y, const Texel& c) {
        const auto s = Source(x, y);
        const Texel p = s ? saved3[*s] : Texel{0, 0, 0, 0};
        return Texel{4 * std::abs(p[0] - c[0]), 4 * std::abs(p[1] - c[1]), 4 * std::abs(p[2] - c[2]), c[3]};
    });
}

TEST(CameraMotion, OverlayFirstErrorViewReadsZeros) {
    // Both buffers are filled at creation: the driver's fresh memory need
    // not be zero.
    const std::string out =
        ExpectProbe({"overlay_first4", OverlayEnv(), {"zero_fills 2", "first4_index 0 1 saved 1"}});
    ExpectView(out, "first4", [](int, int, const Texel& c) { return Texel{4 * c[0], 4 * c[1], 4 * c[2], c[3]}; });
}

// Every display format video out shows is painted, in the order its
// texels are stored: the raw-depth view gives a surface (0.8, 0.95, 0, 1)
// and the sky (0, 1, 0, 1). An sRGB image is bound as raw words, its
// stored values taken as they are.
TEST(CameraMotion, OverlayPaintsEveryDisplayLayout) {
    ExpectProbe({"overlay_layouts",
                 OverlayEnv(),
                 {// bytes R, G, B, A from the lowest
                  "rgba_srgb surface ff00f2cc sky ff00ff00",
                  // bytes B, G, R, A
                  "bgra_srgb surface ffccf200 sky ff00ff00",
                  // 2-bit alpha, then 10 bits each of red, green, blue from the top
                  "a2rgb10 surface f32f3000 sky c00ffc00",
                  // 2-bit alpha, then blue, green, red
                  "a2bgr10 surface c00f3332 sky c00ffc00"}});
}

TEST(CameraMotion, OverlaySkipsUnfitImagesWithOneLine) {
    const std::string kSkipped = "Camera motion: overlay skipped";
    const std::string out = ExpectProbe(
        {"skip",
         OverlayEnv(),
         {"Camera motion: overlay skipped (depth D24UnormS8Uint, frame R8G8B8A8Unorm 1920x1080)", "d24 index 0 untouched 1",
          "no_storage index 0 untouched 1", "other_size index 0 untouched 1", "multisampled index 0 untouched 1",
          "drawn index 1 untouched 1"}});
    EXPECT_EQ(Occurrences(out, kSkipped), 1u) << out;
    const std::string large = ExpectProbe(
        {"skip_large",
         OverlayEnv(),
         {"Camera motion: overlay skipped (depth D32Sfloat, frame R8G8B8A8Unorm 3840x2161)", "large index 0 untouched 1"}});
    EXPECT_EQ(Occurrences(large, kSkipped), 1u) << large;
}

TEST(CameraMotion, OverlayPrintsTheCamerasEvery200thFrame) {
    const std::string out = ExpectProbe({"print", OverlayEnv(), {"-- end index 0"}});
    const std::size_t marker = out.find("-- 200\n");
    ASSERT_NE(marker, std::string::npos) << out;
    EXPECT_EQ(Occurrences(out, "Camera motion: proj"), 1u) << out;
    // The current camera is a quarter turn about z with a translation; the
    // previous one sits 2 units back along z.
    char expected[512];
    std::snprintf(expected, sizeof(expected),
                  "Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
                  "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f\n"
                  "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f\n"
                  "  depth %s %ux%u, frame %ux%u\n",
                  1.25, 2.0, 1.0, static_cast<double>(-0.1f), 1.5, 2.5, 1.0, static_cast<double>(-0.2f), 0.0, 1.0,
                  0.0, -1.0, -1.0, 0.0, 0.0, 0.5, 0.0, 0.0, 1.0, 0.0, 0.0, -1.0, 0.0, 0.5, 1.0, 0.0, 0.0, 1.0, 0.0,
                  0.0, 1.0, -2.0, "D32Sfloat", 8u, 8u, 8u, 8u);
    EXPECT_NE(out.find(expected, marker), std::string::npos) << expected << "\n" << out;
}

} // namespace
