// The sample game's scene scenario through the whole road, under the render
// scaling choices: the game draws 60 frames in the shape of a console
// game's (G-buffer pass with the camera block, HDR composite, a
// post-processing dispatch, tonemap, UI, copy into the display buffer) and
// holds its last picture, which the test takes from the window. Every run
// has an X server of its own and is handed the sample's trigger hashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "build_path.h"
#include "output.h"
#include "private_x.h"
#include "process.h"
#include "rgb_image.h"
#include "sample_run.h"
#include "sanitizer.h"
#include "scene.h"
#include "triangle_cover.h"
#include "x_capture.h"

namespace {

using namespace std::chrono_literals;

// The window's start size leaves 48 lines for a title bar: a screen of 1128
// lines gives the frame's own 1920 x 1080.
constexpr char kScreen[] = "1920x1128x24";
constexpr char kWideScreen[] = "2560x1488x24";
constexpr int kWidth = 1920, kHeight = 1080;

const std::array<std::array<double, 2>, 3> kUi{{
    {SCENE_UI_X0, SCENE_UI_Y0},
    {SCENE_UI_X1, SCENE_UI_Y1},
    {SCENE_UI_X2, SCENE_UI_Y2},
}};

// The hash that names a shader's program: the u64 at byte 16 of the
// binary-info record that the header move's literal points at, as the
// GPU library reads it.
std::uint64_t ShaderHash(const std::string& name) {
    const std::string bytes = kwtest::read_file(kwtest::sample_dir() + "/shaders/" + name + ".bin");
    std::uint32_t literal = 0;
    if (bytes.size() < 8) {
        return 0;
    }
    std::memcpy(&literal, bytes.data() + 4, 4);
    const std::size_t record = (2 * std::size_t{literal} + 2) * 4;
    std::uint64_t hash = 0;
    if (record + 24 > bytes.size() || bytes.compare(record, 7, "OrbShdr") != 0) {
        return 0;
    }
    std::memcpy(&hash, bytes.data() + record + 16, 8);
    return hash;
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::vector<std::string> WithTriggers(std::vector<std::string> env) {
    // Every frame draws all of its passes, however long a compile takes on a
    // loaded machine: a frame whose pipelines were still compiling in the
    // background would leave its own mark in the temporal history, and the
    // held pictures of two runs would differ by when their compiles ended.
    env.push_back("KW_ASYNC_SHADERS=0");
    env.push_back("KW_UPSCALE_BEFORE_CS=" + Hex(ShaderHash("scene_post_cs")));
    env.push_back("KW_UI_TRIGGER_VS=" + Hex(ShaderHash("scene_ui_vs")));
    return env;
}

struct Outcome {
    kwtest::Result result;
    std::string error; // why there is no picture
    kwtest::RgbImage picture;
};

// The window titled "KilnWard" of this process's child as it stands at the
// end of the game's hold: the game says it holds its last picture (in
// `out_file`) once its last flip is done, and reports after the 3 s hold.
// Only the run's watchdog limits the wait: a first run compiles its
// pipelines on a software driver, and on a loaded machine the 60 frames take
// minutes.
void TakeHeldPicture(const std::string& display, const std::string& out_file, const std::atomic<bool>& ended,
                     Outcome& outcome) {
    const kwtest::XCapture x(display);
    if (!x.Connected()) {
        outcome.error = "no connection to " + display;
        return;
    }
    const auto said = [&](const char* line) { return kwtest::read_file(out_file).find(line) != std::string::npos; };
    while (!ended && !said("sample: holding the picture\n")) {
        std::this_thread::sleep_for(20ms);
    }
    if (!said("sample: holding the picture\n")) {
        outcome.error = "the run ended before the game held its picture";
        return;
    }
    const unsigned long window =
        x.FindWindow("KilnWard", [](long pid) { return kwtest::ParentOf(pid) == getpid(); });
    if (window == 0) {
        outcome.error = "no window titled KilnWard of the runtime while it held its picture";
        return;
    }
    // The flip is done before the GPU has drawn the frame, and on a loaded
    // machine the last frame reaches the window a second or more later,
    // while the frame before stands: the held picture is the last take
    // before the report, unchanged over two takes (the camera moves every
    // frame, so two frames never agree). A take counts only when the report
    // had not been written after it was taken, so the window still held the
    // picture then.
    // On a machine so busy that a single take spans most of the hold, that
    // take stands alone.
    std::optional<kwtest::RgbImage> held;
    auto since = std::chrono::steady_clock::now();
    auto last = since;
    int takes = 0;
    for (;;) {
        const auto at = std::chrono::steady_clock::now();
        std::optional<kwtest::RgbImage> next = x.Capture(window);
        if (!next || ended || said("sample: flips ")) {
            break;
        }
        ++takes;
        if (!held || next->width != held->width || next->height != held->height || next->pixels != held->pixels) {
            held = std::move(next);
            since = at;
        }
        last = at;
        std::this_thread::sleep_for(100ms);
    }
    if (!held) {
        outcome.error = "the window closed before its held picture was taken";
    } else if (takes > 1 && last - since < 100ms) {
        outcome.error = "the window still changed at the end of the game's hold";
    } else {
        outcome.picture = std::move(*held);
    }
}

Outcome RunScene(const std::vector<std::string>& env, const char* screen = kScreen) {
    Outcome outcome;
    const kwtest::PrivateX x(screen);
    if (x.display().empty()) {
        outcome.error = x.error();
        return outcome;
    }
    kwtest::TempDir dir;
    const std::string out_file = dir.file("out.txt");
    // The scene-debug trigger: each frame start that finds the file
    // consumes it and traces that frame's passes ("Scene pass: ...").
    const std::string trigger = dir.file("scene-debug");
    std::atomic<bool> ended{false};
    std::thread taker([&] { TakeHeldPicture(x.display(), out_file, ended, outcome); });
    std::thread tracer([&] {
        while (!ended) {
            dir.write("scene-debug", "");
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<std::string> with = WithTriggers(env);
    with.push_back("KW_SCENE_DEBUG=" + trigger);
    // The watchdog only catches a run that never ends.
    outcome.result = kwtest::RunSample({"--timeout", "600"}, with, x.display(), "scene", out_file);
    ended = true;
    taker.join();
    tracer.join();
    return outcome;
}

std::vector<std::string> LinesStarting(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    for (const std::string& line : kwtest::lines_of(text)) {
        if (line.rfind(start, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The game's own report: every frame flipped once, in order.
void ExpectGameReport(const kwtest::Result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> sample = LinesStarting(r.out, "sample: ");
    ASSERT_EQ(sample.size(), 5u) << r.out << r.err;
    EXPECT_EQ(sample[0], "sample: holding the picture");
    EXPECT_EQ(sample[1], "sample: flips 60");
    EXPECT_EQ(sample[2], "sample: flip events 60, arguments 1 to 60 in order");
    EXPECT_TRUE(sample[3].ends_with(", flipArg 60, currentBuffer 1, flipPendingNum 0")) << sample[3];
    EXPECT_EQ(sample[4], "sample: all checks passed");
    kwtest::ExpectCleanLog(r);
}

// The traced G-buffer passes (the pass of the geometry's vertex shader):
// how many were drawn into proxies and how many at the targets' own size.
std::pair<int, int> GbufferPasses(const std::string& out) {
    const std::string gbuffer = " pass vs " + Hex(ShaderHash("scene_gbuffer_vs")) + " ";
    std::pair<int, int> counts{0, 0};
    for (const std::string& line : LinesStarting(out, "Scene pass: reduced ")) {
        if (line.find(gbuffer) != std::string::npos) {
            ++(line.starts_with("Scene pass: reduced 1") ? counts.first : counts.second);
        }
    }
    return counts;
}

// The UI triangle exactly: its colour at every pixel centre inside it, and
// not at any pixel outside it within its bounding box and a margin.
void ExpectHardUi(const kwtest::RgbImage& shown) {
    ASSERT_EQ(shown.width, kWidth);
    ASSERT_EQ(shown.height, kHeight);
    const kwtest::TriangleCover cover(kUi, kWidth, kHeight);
    std::size_t wrong = 0;
    std::string first;
    for (int y = 30; y < 190; ++y) {
        for (int x = 70; x < 520; ++x) {
            const bool inside = cover.Covers(x, y);
            if ((shown.At(x, y) == SCENE_UI_RGB) != inside && wrong++ < 8) {
                first += "\n  (" + std::to_string(x) + ", " + std::to_string(y) + "): " + Hex(shown.At(x, y)) +
                         (inside ? ", inside" : ", outside");
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "pixels of the UI triangle's box differ; the first:" << first;
}

// Peak signal-to-noise ratio in dB of `a` against `b` over rows [top, bottom).
double Psnr(const kwtest::RgbImage& a, const kwtest::RgbImage& b, int top, int bottom) {
    double squares = 0;
    std::size_t n = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int shift : {0, 8, 16}) {
                const double d = static_cast<double>((a.At(x, y) >> shift) & 0xFF) - ((b.At(x, y) >> shift) & 0xFF);
                squares += d * d;
                ++n;
            }
        }
    }
    return squares == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / squares);
}

// Pixels across the UI triangle's top edge at its middle column that are
// neither the UI's colour nor within a step of the sky beside it: the
// width of the edge's ramp.
int EdgeRamp(const kwtest::RgbImage& shown) {
    const int x = shown.width * 296 / kWidth;
    const int top = shown.height * 40 / kHeight, bottom = shown.height * 90 / kHeight;
    const std::uint32_t sky = shown.At(x, top);
    const auto near = [](std::uint32_t p, std::uint32_t q) {
        for (int shift : {0, 8, 16}) {
            const int d = static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF);
            if (d > 4 || d < -4) {
                return false;
            }
        }
        return true;
    };
    int ramp = 0;
    for (int y = top; y < bottom; ++y) {
        ramp += !near(shown.At(x, y), sky) && !near(shown.At(x, y), SCENE_UI_RGB);
    }
    return ramp;
}

// The rows of the striped ground, below the box and away from the UI.
constexpr int kStripesTop = 620, kStripesBottom = kHeight;

TEST(SampleScene, TriggerShadersCarryTheirHashesAndTheUiHasNoCentreOnAnEdge) {
    EXPECT_NE(ShaderHash("scene_post_cs"), 0u);
    EXPECT_NE(ShaderHash("scene_ui_vs"), 0u);
    EXPECT_NE(ShaderHash("scene_post_cs"), ShaderHash("scene_ui_vs"));
    const kwtest::TriangleCover cover(kUi, kWidth, kHeight);
    EXPECT_EQ(cover.CentresOnEdges(), 0u);
}

struct Mode {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> present; // lines printed exactly once
    bool scene_lines;                 // whether "Scene resolution:" lines may appear
    int reduced;                      // G-buffer passes: 1 into proxies, 0 never into proxies, -1 not asked
    bool native_ui;                   // whether the UI is drawn at 1920x1080 without the upscaler's help
    const char* screen = kScreen;
};

// ctest's list shows the mode's name, not its bytes.
void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

class SampleSceneRun : public testing::TestWithParam<Mode> {};

// Each choice runs cleanly to its end, prints its scene size (or none),
// draws the G-buffer pass into proxies only when the scene is smaller and,
// where nothing scales it, shows the UI triangle with hard edges.
TEST_P(SampleSceneRun, RunsCleanlyAtItsSceneSize) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Mode& mode = GetParam();
    const Outcome run = RunScene(mode.env, mode.screen);
    ExpectGameReport(run.result);
    const std::vector<std::string> scene = LinesStarting(run.result.out, "Scene resolution:");
    if (!mode.scene_lines) {
        EXPECT_EQ(scene, std::vector<std::string>{});
    }
    for (const std::string& line : mode.present) {
        EXPECT_EQ(LinesStarting(run.result.out, line).size(), 1u) << line << "\n" << run.result.out;
    }
    if (mode.reduced >= 0) {
        const auto [reduced, native] = GbufferPasses(run.result.out);
        if (mode.reduced > 0) {
            EXPECT_GT(reduced, 0) << "no G-buffer pass drawn into proxies\n" << run.result.out;
        } else {
            EXPECT_GT(native, 0) << "no G-buffer pass traced\n" << run.result.out;
            EXPECT_EQ(reduced, 0) << "G-buffer passes drawn into proxies\n" << run.result.out;
        }
    }
    if (!run.error.empty()) {
        ADD_FAILURE() << run.error;
    } else if (mode.native_ui) {
        ExpectHardUi(run.picture);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scaling, SampleSceneRun,
    testing::Values(Mode{"Defaults", {}, {}, false, 0, true},
                    // The UI's own size at Performance needs the upscale's
                    // frame flow (a disabled case below).
                    Mode{"Performance",
                         {"KW_UPSCALE_PRESET=3"},
                         {"Scene resolution: raster 960x540, half-resolution targets 480x270, UI 1920x1080 (live)"},
                         true,
                         1,
                         false},
                    Mode{"PerformanceWithoutUpscaler", {"KW_UPSCALE_PRESET=3", "KW_UPSCALER=none"}, {}, false, 0, true},
                    Mode{"FixedSmallScene", {"KW_SCENE_SIZE=960x540", "KW_UPSCALER=none"}, {}, true, -1, false},
                    Mode{"WideOutputAtQuality",
                         {"KW_OUTPUT_RES=2560x1440", "KW_UPSCALE_PRESET=1"},
                         {"Scene resolution: raster 1706x960, half-resolution targets 853x480, UI 1920x1080 (live)"},
                         true,
                         1,
                         false,
                         kWideScreen},
                    Mode{"TaaAtNativeAa", {"KW_UPSCALER=taa"}, {}, false, 0, true}),
    [](const testing::TestParamInfo<Mode>& mode) { return std::string(mode.param.name); });

// At the defaults FSR 3 upscales the HDR scene colour at
// 1:1 before the post-processing dispatch. It is a first start, which
// reports nothing as an error.
TEST(SampleScene, DefaultsUpscaleTheSceneColourBeforeThePostProcessing) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome run = RunScene({});
    ExpectGameReport(run.result);
    kwtest::ExpectNoErrorLines(run.result);
    EXPECT_EQ(LinesStarting(run.result.out, "Upscaler: FSR 3 context 1920x1080 -> 1920x1080 (HDR scene color), ").size(),
              1u)
        << run.result.out;
}

// At Performance the stripes come closer to the native
// picture than the same scene drawn at 960x540 and stretched, and the UI
// stays as hard as in the native picture.
TEST(SampleScene, PerformanceUpscaleIsCloserToNativeThanAStretchedSmallScene) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome reference = RunScene({});
    const Outcome upscaled = RunScene({"KW_UPSCALE_PRESET=3"});
    // The same scene really drawn at 960x540 and stretched to the window.
    const Outcome stretched = RunScene({"KW_SCENE_SIZE=960x540", "KW_UPSCALER=none"});
    for (const Outcome* run : {&reference, &upscaled, &stretched}) {
        ExpectGameReport(run->result);
        ASSERT_EQ(run->error, "");
        ASSERT_EQ(run->picture.width, kWidth);
        ASSERT_EQ(run->picture.height, kHeight);
    }
    const double upscaled_psnr = Psnr(upscaled.picture, reference.picture, kStripesTop, kStripesBottom);
    const double stretched_psnr = Psnr(stretched.picture, reference.picture, kStripesTop, kStripesBottom);
    std::printf("stripes PSNR against native: upscaled %.2f dB, stretched %.2f dB\n", upscaled_psnr, stretched_psnr);
    EXPECT_GT(upscaled_psnr, stretched_psnr);
    ExpectHardUi(upscaled.picture);
}

// The native picture: the game's frame drawn at its own size, shown as it
// is (no upscaler, no temporal method).
Outcome NativeRun() { return RunScene({"KW_UPSCALER=none"}); }

// Without an upscaler a small scene size is the user's plain low-resolution
// mode: every pass is drawn at 960x540 and the presenter stretches the
// result, so the picture is neither the native one nor unrecognisable.
TEST(SampleScene, SmallSceneWithoutAnUpscalerIsDrawnSmallAndStretched) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome native = NativeRun();
    const Outcome small = RunScene({"KW_SCENE_SIZE=960x540", "KW_UPSCALER=none"});
    ExpectGameReport(small.result);
    EXPECT_EQ(LinesStarting(small.result.out, "Render scale: the game's 1920x1080 frame is drawn at 960x540").size(),
              1u)
        << small.result.out;
    ASSERT_EQ(native.error, "");
    ASSERT_EQ(small.error, "");
    ASSERT_EQ(small.picture.width, kWidth);
    const double psnr = Psnr(small.picture, native.picture, kStripesTop, kStripesBottom);
    std::printf("stripes PSNR of the 960x540 stretch against native: %.2f dB\n", psnr);
    EXPECT_GT(psnr, 15.0);
    EXPECT_LT(psnr, 40.0);
}

// The held picture is the game's last frame in every run, with and without
// the validation layer: close to the native picture on the stripes (a frame
// earlier or later moves them by two pixels and scores below 20 dB), with
// its sky and UI in place. Each run has its own X server and fresh folder.
TEST(SampleScene, HeldPictureIsTheLastFrameInEveryRun) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome native = NativeRun();
    ASSERT_EQ(native.error, "");
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        const bool validation = run % 2 == 0;
        const Outcome held = RunScene({validation ? "KW_VK_VALIDATION=1" : "KW_VK_VALIDATION=0"});
        ExpectGameReport(held.result);
        ASSERT_EQ(held.error, "");
        ASSERT_EQ(held.picture.width, kWidth);
        ExpectHardUi(held.picture);
        const double psnr = Psnr(held.picture, native.picture, kStripesTop, kStripesBottom);
        std::printf("held picture of run %d (validation %s) against native: %.2f dB\n", run,
                    validation ? "on" : "off", psnr);
        EXPECT_GT(psnr, 24.0);
    }
}

// The blinking panel in the sky, a still background, dims two frames before
// the last (scene.h): the held picture shows it dim, as the native picture
// does, with no trail of its lit frames left in the temporal history.
TEST(SampleScene, BlinkingPanelLeavesNoTrail) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome native = NativeRun();
    const Outcome upscaled = RunScene({});
    ASSERT_EQ(native.error, "");
    ASSERT_EQ(upscaled.error, "");
    ASSERT_EQ(upscaled.picture.width, kWidth);
    // The panel's inside, two pixels in from its edges.
    const int x0 = static_cast<int>(SCENE_PANEL_U0 * kWidth) + 3, x1 = static_cast<int>(SCENE_PANEL_U1 * kWidth) - 2;
    const int y0 = static_cast<int>(SCENE_PANEL_V0 * kHeight) + 3, y1 = static_cast<int>(SCENE_PANEL_V1 * kHeight) - 2;
    const std::uint32_t dim = native.picture.At((x0 + x1) / 2, (y0 + y1) / 2);
    const std::uint32_t sky = native.picture.At(x0 - 20, (y0 + y1) / 2);
    ASSERT_NE(dim, sky) << "no panel in the native picture";
    int worst = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            for (int shift : {0, 8, 16}) {
                const int d = static_cast<int>((upscaled.picture.At(x, y) >> shift) & 0xFF) -
                              static_cast<int>((dim >> shift) & 0xFF);
                worst = std::max(worst, std::abs(d));
            }
        }
    }
    EXPECT_LE(worst, 3) << "the dimmed panel keeps its lit frames: native " << Hex(dim);
}

// Outputs whose scene is larger than the game's 1920x1080, fitted into the
// 1920x1080 window: the whole scene is upscaled (a crop to its top-left
// corner scored 11.5 dB), and TAA runs at any output size.
TEST(SampleScene, OutputsAboveTheGameSizeShowTheWholeScene) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome native = NativeRun();
    ASSERT_EQ(native.error, "");
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* line; // printed exactly once
    };
    const Case cases[] = {
        {"3840x2160 Quality",
         {"KW_OUTPUT_RES=3840x2160", "KW_UPSCALE_PRESET=1"},
         "Upscaler: FSR 3 context 2560x1440 -> 3840x2160 (tonemapped frame), "},
        {"2560x1440 Native AA",
         {"KW_OUTPUT_RES=2560x1440", "KW_UPSCALE_PRESET=0"},
         "Upscaler: FSR 3 context 2560x1440 -> 2560x1440 (tonemapped frame), "},
        {"2560x1440 TAA",
         {"KW_OUTPUT_RES=2560x1440", "KW_UPSCALER=taa"},
         "TAA: context 2560x1440 -> 2560x1440 (tonemapped frame), no FSR model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = RunScene(c.env);
        ExpectGameReport(run.result);
        EXPECT_EQ(LinesStarting(run.result.out, c.line).size(), 1u) << run.result.out;
        EXPECT_EQ(LinesStarting(run.result.out, "TAA: remove").size(), 0u) << run.result.out;
        ASSERT_EQ(run.error, "");
        ASSERT_EQ(run.picture.width, kWidth);
        ASSERT_EQ(run.picture.height, kHeight);
        const double psnr = Psnr(run.picture, native.picture, 0, kHeight);
        std::printf("%s fitted into the window against native: %.2f dB\n", c.name, psnr);
        EXPECT_GT(psnr, 18.0);
    }
}

// The camera-motion debug overlay over the sample's display, an sRGB
// buffer whose bytes are B, G, R, A: the still sky is tinted three quarters
// towards (0, 0, 0.3), blue staying blue.
TEST(SampleScene, MotionOverlayDrawsOverTheSrgbDisplay) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome native = NativeRun();
    const Outcome overlay = RunScene({"KW_UPSCALER=none", "KW_DEBUG_MOTION=1"});
    ExpectGameReport(overlay.result);
    EXPECT_EQ(LinesStarting(overlay.result.out, "GPU: camera motion debug overlay on").size(), 1u)
        << overlay.result.out;
    EXPECT_EQ(LinesStarting(overlay.result.out, "Camera motion: overlay skipped").size(), 0u) << overlay.result.out;
    ASSERT_EQ(native.error, "");
    ASSERT_EQ(overlay.error, "");
    ASSERT_EQ(overlay.picture.width, kWidth);
    // Sky between the UI triangle and the panel.
    for (const auto& [x, y] : {std::pair{700, 60}, std::pair{1200, 120}, std::pair{1800, 30}}) {
        const std::uint32_t sky = native.picture.At(x, y);
        const std::uint32_t shown = overlay.picture.At(x, y);
        const double tint[3] = {0.0, 0.0, 0.3 * 255.0}; // r, g, b
        for (int channel = 0; channel < 3; ++channel) {
            const int shift = 16 - 8 * channel;
            const double want = 0.25 * ((sky >> shift) & 0xFF) + 0.75 * tint[channel];
            EXPECT_NEAR(static_cast<double>((shown >> shift) & 0xFF), want, 3.0)
                << "channel " << channel << " at (" << x << ", " << y << "): native " << Hex(sky) << ", shown "
                << Hex(shown);
        }
    }
}

// At 2560x1440 with Quality the UI is composed at the
// output size over the upscaled scene and the presenter shows that image.
TEST(SampleScene, WideOutputComposesTheUiAtItsSize) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome native = RunScene({});
    const Outcome wide = RunScene({"KW_OUTPUT_RES=2560x1440", "KW_UPSCALE_PRESET=1"}, kWideScreen);
    ExpectGameReport(wide.result);
    // The UI images are made once; the first UI pass can come before the
    // first frame start has set the scene size.
    const std::vector<std::string> ui = LinesStarting(wide.result.out, "UI: native composition 2560x1440 (scene ");
    ASSERT_EQ(ui.size(), 1u) << wide.result.out;
    EXPECT_TRUE(ui[0].ends_with(", independent of FSR history")) << ui[0];
    // One host image for each of the game's display buffers.
    const std::size_t displays = LinesStarting(wide.result.out, "Display: host buffer 2560x1440 (live)").size();
    EXPECT_GE(displays, 1u) << wide.result.out;
    EXPECT_LE(displays, 2u) << wide.result.out;
    ASSERT_EQ(native.error, "");
    ASSERT_EQ(wide.error, "");
    EXPECT_LE(EdgeRamp(wide.picture), EdgeRamp(native.picture));
}

// TAA at Native AA prints its context and draws within a small tolerance of
// the defaults' picture below the far stripes (rows 600 on): near the
// horizon the stripes are finer than a pixel and each temporal method
// resolves that aliasing its own way (about 21 dB apart there).
TEST(SampleScene, TaaAtNativeAaIsCloseToTheDefaults) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const Outcome reference = RunScene({});
    const Outcome taa = RunScene({"KW_UPSCALER=taa"});
    ExpectGameReport(taa.result);
    EXPECT_EQ(LinesStarting(taa.result.out, "TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model")
                  .size(),
              1u)
        << taa.result.out;
    ASSERT_EQ(reference.error, "");
    ASSERT_EQ(taa.error, "");
    ASSERT_EQ(taa.picture.width, reference.picture.width);
    EXPECT_GT(Psnr(taa.picture, reference.picture, 600, kHeight), 28.0);
}

} // namespace
