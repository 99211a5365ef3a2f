// The sample game's graphics scenario through the whole road: the runtime
// binds its graphics-driver, video-out and event-queue imports, the game
// renders and flips 120 frames and holds its picture. Every run has an X
// server of its own, so no other test's window covers the game's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_path.h"
#include "output.h"
#include "picture.h"
#include "private_x.h"
#include "process.h"
#include "rgb_image.h"
#include "sample_run.h"
#include "sanitizer.h"
#include "triangle_cover.h"
#include "x_capture.h"

namespace {

// The window's start size leaves 48 lines for a title bar: a screen of 1128
// lines gives the frame's own 1920 x 1080.
constexpr char kScreen[] = "1920x1128x24";

const std::array<std::array<double, 2>, 3> kPicture{{
    {PICTURE_X0, PICTURE_Y0},
    {PICTURE_X1, PICTURE_Y1},
    {PICTURE_X2, PICTURE_Y2},
}};

std::vector<std::uint32_t> ReadWords(const std::string& path) {
    const std::string bytes = kwtest::read_file(path);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Each shader as the build assembled it: the header move's literal names
// the binary-info record at a 16-byte boundary past the code, the record's
// length ends at the shader's s_endpgm, and every shader has its own hash.
TEST(SampleGraphics, ShadersCarryTheirBinaryInfo) {
    std::set<std::uint64_t> hashes;
    for (const char* name : {"background_vs", "triangle_vs", "background_ps", "triangle_ps"}) {
        SCOPED_TRACE(name);
        const std::vector<std::uint32_t> words = ReadWords(kwtest::sample_dir() + "/shaders/" + name + ".bin");
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[0], 0xBEEB03FFu) << "s_mov_b32 vcc_hi, literal";
        const std::size_t record = 2 * std::size_t{words[1]} + 2; // in dwords
        ASSERT_LE(record + 8, words.size());
        EXPECT_EQ(record % 4, 0u);
        EXPECT_EQ(std::memcmp(&words[record], "OrbShdr", 7), 0);
        const std::uint32_t code_bytes = words[record + 2] >> 8;
        ASSERT_GE(code_bytes, 8u);
        ASSERT_LE(code_bytes, record * 4);
        EXPECT_EQ(words[code_bytes / 4 - 1], 0xBF810000u) << "s_endpgm ends the code";
        const std::uint64_t hash = words[record + 4] | std::uint64_t{words[record + 5]} << 32;
        EXPECT_TRUE(hashes.insert(hash).second) << std::hex << hash;
    }
}

// The expected picture is exact: no pixel centre lies on an edge of the
// triangle, the centroid is inside and the corners outside.
TEST(SampleGraphics, NoPixelCentreLiesOnTheTrianglesEdges) {
    const kwtest::TriangleCover cover(kPicture, PICTURE_WIDTH, PICTURE_HEIGHT);
    EXPECT_EQ(cover.CentresOnEdges(), 0u);
    const auto centroid = cover.Centroid();
    EXPECT_TRUE(cover.Covers(centroid[0], centroid[1]));
    for (const std::uint32_t x : {0u, PICTURE_WIDTH - 1u}) {
        for (const std::uint32_t y : {0u, PICTURE_HEIGHT - 1u}) {
            EXPECT_FALSE(cover.Covers(x, y)) << x << ", " << y;
        }
    }
}

kwtest::Result RunGame(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
                       const std::string& display, const std::string& scenario = "graphics") {
    return kwtest::RunSample(arguments, env, display, scenario);
}

using kwtest::ExpectCleanLog;

TEST(SampleGraphics, EveryImportIsBound) {
    const kwtest::PrivateX x(kScreen);
    ASSERT_FALSE(x.display().empty()) << x.error();
    // The window and the presenter come up before the imports are bound,
    // which takes a loaded machine longer than the watchdog's default 10 s.
    const kwtest::Result r = RunGame({"--check-imports", "--timeout", "120"}, {}, x.display());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "Imports: 0 missing")) << r.out;
    ExpectCleanLog(r);
}

// Eight seconds of flips with the frame statistics and the GPU profiler on:
// both print a window's summary, the profiler with the gaps between
// submissions and the frame's pass among its labels.
TEST(SampleGraphics, FrameStatisticsAndGpuProfileOfEightSeconds) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const kwtest::PrivateX x(kScreen);
    ASSERT_FALSE(x.display().empty()) << x.error();
    const kwtest::Result r =
        RunGame({"--timeout", "120"}, {"KW_FRAME_STATS=1", "KW_GPU_PROFILE=1"}, x.display(), "graphics-long");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto has = [&](const std::string& text, bool at_start) {
        for (const std::string& line : kwtest::lines_of(r.out)) {
            if (at_start ? line.starts_with(text) : line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const char* start : {"Frame stats: ", "Frame pacing: ", "GPU profile: on (timestamp period ",
                              "GPU profile: "}) {
        EXPECT_TRUE(has(start, true)) << start << "\n" << r.out;
    }
    EXPECT_TRUE(has("ms/frame over ", false)) << r.out;
    EXPECT_TRUE(has("  (between submissions: GPU idle)", false)) << r.out;
    EXPECT_TRUE(has("  pass 1920x1080 ", false)) << r.out;
    ExpectCleanLog(r);
}

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kBlue = 0x0000FF;

// The picture exactly: red where a pixel centre lies inside the triangle,
// blue elsewhere.
kwtest::RgbImage ExpectedPicture() {
    const kwtest::TriangleCover cover(kPicture, PICTURE_WIDTH, PICTURE_HEIGHT);
    kwtest::RgbImage picture{PICTURE_WIDTH, PICTURE_HEIGHT, {}};
    picture.pixels.reserve(std::size_t{PICTURE_WIDTH} * PICTURE_HEIGHT);
    for (std::uint32_t y = 0; y < PICTURE_HEIGHT; ++y) {
        for (std::uint32_t x = 0; x < PICTURE_WIDTH; ++x) {
            picture.pixels.push_back(cover.Covers(x, y) ? kRed : kBlue);
        }
    }
    return picture;
}

// What the server showed of the game's window once its picture was there,
// or why there was nothing to take.
struct Shot {
    std::string error;
    kwtest::RgbImage image;
};

// On a thread beside the run, until it has `ended`: the window titled
// "KilnWard" of this process's child, taken whole once the triangle's
// colour shows at its centroid and the background's at the four corners.
// The limit only ends a run that never shows its picture: the first frame
// waits for pipelines that a software driver on a loaded machine may take
// long to compile.
Shot TakeHeldPicture(const std::string& display, const std::atomic<bool>& ended) {
    using namespace std::chrono_literals;
    const kwtest::XCapture x(display);
    if (!x.Connected()) {
        return {"no connection to " + display, {}};
    }
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    unsigned long window = 0;
    while (window == 0 && !ended && std::chrono::steady_clock::now() < deadline) {
        window = x.FindWindow("KilnWard", [](long pid) { return kwtest::ParentOf(pid) == getpid(); });
        std::this_thread::sleep_for(10ms);
    }
    if (window == 0) {
        return {"no window titled KilnWard of the runtime", {}};
    }
    const auto centroid = kwtest::TriangleCover(kPicture, PICTURE_WIDTH, PICTURE_HEIGHT).Centroid();
    const auto shows = [&](int px, int py, std::uint32_t colour) {
        const std::optional<kwtest::RgbImage> pixel = x.Capture(window, px, py, 1, 1);
        return pixel && pixel->At(0, 0) == colour;
    };
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        const std::optional<std::pair<int, int>> size = x.Size(window);
        if (!size) {
            return {"the window closed before its picture showed", {}};
        }
        if (*size != std::pair<int, int>{PICTURE_WIDTH, PICTURE_HEIGHT}) {
            return {"the window is " + std::to_string(size->first) + "x" + std::to_string(size->second) +
                        ", not the frame's 1920x1080",
                    {}};
        }
        const int right = PICTURE_WIDTH - 1, bottom = PICTURE_HEIGHT - 1;
        if (shows(static_cast<int>(centroid[0]), static_cast<int>(centroid[1]), kRed) && shows(0, 0, kBlue) &&
            shows(right, 0, kBlue) && shows(0, bottom, kBlue) && shows(right, bottom, kBlue)) {
            std::optional<kwtest::RgbImage> whole = x.Capture(window);
            if (!whole) {
                return {"the window closed while it was taken", {}};
            }
            return {{}, std::move(*whole)};
        }
        std::this_thread::sleep_for(20ms);
    }
    return {"the triangle did not show at its centroid (" + std::to_string(centroid[0]) + ", " +
                std::to_string(centroid[1]) + ")",
            {}};
}

std::string Hex(std::uint32_t colour) {
    char text[16];
    std::snprintf(text, sizeof text, "%06X", colour);
    return text;
}

// Every pixel as expected; otherwise the count and the first few that
// differ, with both pictures kept in the build tree as `name`-capture.png
// and `name`-expected.png.
void ExpectPicture(const kwtest::RgbImage& shown, const std::string& name) {
    ASSERT_EQ(shown.width, static_cast<int>(PICTURE_WIDTH));
    ASSERT_EQ(shown.height, static_cast<int>(PICTURE_HEIGHT));
    const kwtest::RgbImage expected = ExpectedPicture();
    std::size_t differing = 0;
    std::string first;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            if (shown.At(x, y) != expected.At(x, y) && differing++ < 8) {
                first += "\n  (" + std::to_string(x) + ", " + std::to_string(y) + "): " + Hex(shown.At(x, y)) +
                         ", expected " + Hex(expected.At(x, y));
            }
        }
    }
    if (differing == 0) {
        return;
    }
    const std::string stem = kwtest::build_path(KW_TEST_OUTPUT_DIR "/" + name);
    std::string kept = "\nkept " + stem + "-capture.png and " + stem + "-expected.png";
    std::string error;
    if (!kwtest::WritePng(stem + "-capture.png", shown, &error) ||
        !kwtest::WritePng(stem + "-expected.png", expected, &error)) {
        kept = "\nthe pictures were not kept: " + error;
    }
    ADD_FAILURE() << differing << " pixels differ from the expected picture; the first:" << first << kept;
}

struct Mode {
    const char* name;
    std::vector<std::string> env;
};

// ctest's list shows the mode's name, not its bytes.
void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

class SampleGraphicsRun : public testing::TestWithParam<Mode> {};

// 120 frames, each flipped once with its number as the argument, in order;
// the window showing the picture pixel for pixel; then the game's own
// report.
TEST_P(SampleGraphicsRun, ShowsItsPictureAndFlipsEveryFrameInOrder) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const kwtest::PrivateX x(kScreen);
    ASSERT_FALSE(x.display().empty()) << x.error();
    Shot shot;
    std::atomic<bool> ended{false};
    std::thread taker([&] { shot = TakeHeldPicture(x.display(), ended); });
    // The watchdog only catches a run that never ends: a first run compiles
    // its pipelines on a software driver.
    const kwtest::Result r = RunGame({"--timeout", "120"}, GetParam().env, x.display());
    ended = true;
    taker.join();
    if (shot.error.empty()) {
        ExpectPicture(shot.image, std::string("sample-graphics-") + GetParam().name);
    } else {
        ADD_FAILURE() << shot.error;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> sample = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : kwtest::lines_of(r.out)) {
            if (line.rfind("sample: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }();
    ASSERT_EQ(sample.size(), 5u) << r.out << r.err;
    EXPECT_EQ(sample[0], "sample: holding the picture");
    EXPECT_EQ(sample[1], "sample: flips 120");
    EXPECT_EQ(sample[2], "sample: flip events 120, arguments 1 to 120 in order");
    // Blank frames, had there been any, would count as flips too.
    unsigned long count = 0;
    char rest[96] = {};
    ASSERT_EQ(std::sscanf(sample[3].c_str(), "sample: FlipStatus count %lu%95[^\n]", &count, rest), 2) << sample[3];
    EXPECT_GE(count, 120u);
    EXPECT_STREQ(rest, ", flipArg 120, currentBuffer 1, flipPendingNum 0");
    EXPECT_EQ(sample[4], "sample: all checks passed");
    ExpectCleanLog(r);
}

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The game's window during its hold, watched from the test: what the server
// shows of a rectangle of it, against the held picture.
class HeldWindow {
public:
    explicit HeldWindow(const std::string& display) : x(display), expected(ExpectedPicture()) {}
    bool Find(const std::atomic<bool>& ended) {
        const auto deadline = Clock::now() + std::chrono::seconds(100);
        while (window == 0 && !ended && Clock::now() < deadline) {
            window = x.FindWindow("KilnWard", [](long pid) { return kwtest::ParentOf(pid) == getpid(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return window != 0;
    }
    unsigned long Id() const { return window; }
    // Whether the rectangle shows the held picture; nothing once the window
    // is gone.
    std::optional<bool> Holds(int rx, int ry, int width, int height) const {
        const std::optional<kwtest::RgbImage> shown = x.Capture(window, rx, ry, width, height);
        if (!shown) {
            return std::nullopt;
        }
        for (int y = 0; y < height; ++y) {
            for (int xx = 0; xx < width; ++xx) {
                if (shown->At(xx, y) != expected.At(rx + xx, ry + y)) {
                    return false;
                }
            }
        }
        return true;
    }
    // Polls the rectangle every 2 ms until it shows the picture (`held`) or
    // not; the time it took, or a negative number after `limit_ms`.
    double Until(bool held, int rx, int ry, int width, int height, Clock::time_point since, double limit_ms) const {
        while (MsSince(since) < limit_ms) {
            const std::optional<bool> holds = Holds(rx, ry, width, height);
            if (!holds) {
                return -1;
            }
            if (*holds == held) {
                return MsSince(since);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }
    std::optional<kwtest::RgbImage> Whole() const { return x.Capture(window); }

private:
    kwtest::XCapture x;
    kwtest::RgbImage expected;
    unsigned long window = 0;
};

// Waits until the runtime's output holds a line that begins with `start`;
// the time the test saw it, or nothing once the run ended without it.
std::optional<Clock::time_point> SeeLine(const std::string& out_file, const std::string& start,
                                         const std::atomic<bool>& ended) {
    while (true) {
        const bool last = ended;
        for (const std::string& line : kwtest::lines_of(kwtest::read_file(out_file))) {
            if (line.starts_with(start)) {
                return Clock::now();
            }
        }
        if (last) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t Presents(const std::string& out_file) {
    std::size_t n = 0;
    for (const std::string& line : kwtest::lines_of(kwtest::read_file(out_file))) {
        n += line.starts_with("PresentTrace: present ") || line.starts_with("PresentTrace: redraw ");
    }
    return n;
}

void Xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    kwtest::RunOptions options;
    options.set_env = {"DISPLAY=" + display};
    const kwtest::Result r = kwtest::run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
}

// The goal for an overlay change to reach the window while the game does
// not flip: within 100 ms of the key or of the toast's expiry.
constexpr double kReachMs = 100.0;

// The game holds its picture for 9 s without a flip, after a message the
// overlay shows as a toast for 5 s. The toast reaches the window and leaves
// it within 100 ms of its expiry; then, with nothing to change, nothing is
// presented; the menu opened with Insert and closed with Esc reaches the
// window each time within 100 ms, and afterwards the window holds the
// picture again, pixel for pixel.
TEST(SampleGraphicsHold, TheOverlayReachesTheWindowWhileTheGameDoesNotFlip) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const kwtest::PrivateX x(kScreen);
    ASSERT_FALSE(x.display().empty()) << x.error();
    kwtest::TempDir dir;
    const std::string out_file = dir.file("out.txt");
    std::atomic<bool> ended{false};
    kwtest::Result r;
    std::thread game([&] {
        r = kwtest::RunSample({"--timeout", "120"}, {"KW_PRESENT_TRACE=" + dir.file("trace.bin")}, x.display(),
                              "graphics-hold", out_file);
        ended = true;
    });
    HeldWindow window(x.display());
    const auto finish = [&] {
        game.join();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(kwtest::has_line(r.out, "sample: all checks passed")) << r.out;
        ExpectCleanLog(r);
    };
    if (!window.Find(ended)) {
        finish();
        FAIL() << "no window titled KilnWard of the runtime";
    }
    const std::optional<Clock::time_point> toast_at = SeeLine(out_file, "Runtime: MsgDialog (buttons 2)", ended);
    if (!toast_at) {
        finish();
        FAIL() << "the game showed no message";
    }
    Xdotool(x.display(), {"windowfocus", "--sync", std::to_string(window.Id())});

    // The toast's column at the top right, where it slides in from the
    // window's edge; the menu covers the centre.
    const int toast_x = 1700, toast_y = 20, toast_w = 219, toast_h = 90;
    // It comes with the presentation of the game's last flip, which a loaded
    // machine may still be drawing then: no bound but that it comes.
    const double toast_shown = window.Until(false, toast_x, toast_y, toast_w, toast_h, *toast_at, 4000);
    const double toast_gone = window.Until(true, toast_x, toast_y, toast_w, toast_h, *toast_at, 7000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t presents_before = Presents(out_file);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t idle_presents = Presents(out_file) - presents_before;

    const int menu_x = 860, menu_y = 490, menu_w = 200, menu_h = 100;
    const std::optional<bool> before_menu = window.Holds(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT);
    // Timed from xdotool's end, once the key has surely reached the server
    // (starting xdotool takes a loaded machine tens of milliseconds).
    Clock::time_point started = Clock::now();
    Xdotool(x.display(), {"key", "Insert"});
    Clock::time_point sent = Clock::now();
    const double sent_open = MsSince(started, sent);
    const double menu_shown = window.Until(false, menu_x, menu_y, menu_w, menu_h, sent, 2000);
    started = Clock::now();
    Xdotool(x.display(), {"key", "Escape"});
    sent = Clock::now();
    const double sent_close = MsSince(started, sent);
    const double menu_gone = window.Until(true, menu_x, menu_y, menu_w, menu_h, sent, 2000);
    const std::optional<bool> after_menu = window.Holds(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT);
    finish();

    std::printf("toast shown after %.1f ms, gone after %.1f ms; %zu presents in an idle second; menu shown %.1f ms "
                "after xdotool sent the key (in %.1f ms), gone %.1f ms after (sent in %.1f ms)\n",
                toast_shown, toast_gone, idle_presents, menu_shown, sent_open, menu_gone, sent_close);
    EXPECT_GE(toast_shown, 0.0);
    // A toast lives 5 s from its message (fading out over the last half
    // second); the line was seen after the game printed it.
    EXPECT_GE(toast_gone, 4500.0);
    EXPECT_LE(toast_gone, 5000.0 + kReachMs);
    EXPECT_EQ(idle_presents, 0u);
    EXPECT_EQ(before_menu, std::optional<bool>{true});
    EXPECT_GE(menu_shown, 0.0);
    EXPECT_LE(menu_shown, kReachMs);
    EXPECT_GE(menu_gone, 0.0);
    EXPECT_LE(menu_gone, kReachMs);
    EXPECT_EQ(after_menu, std::optional<bool>{true});
}

// A first start with a user folder that does not exist yet: nothing the
// run meets there (no pipeline store, no profile, no saves) is reported as
// an error, the store is made inside that folder, and the working folder
// is left as it was.
TEST(SampleGraphics, FirstStartInANewUserFolderSaysNoErrorAndWritesOnlyThere) {
    SKIP_DRAWING_GAME_UNDER_ASAN();
    const kwtest::PrivateX x(kScreen);
    ASSERT_FALSE(x.display().empty()) << x.error();
    const kwtest::TempDir work;
    const kwtest::TempDir home;
    const std::string user = home.file("new-user");
    const kwtest::Result r =
        kwtest::RunSample({"--timeout", "120", "--user", user}, {}, x.display(), "graphics", {}, work.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: all checks passed")) << r.out;
    kwtest::ExpectNoErrorLines(r);
    ExpectCleanLog(r);
    EXPECT_TRUE(std::filesystem::is_regular_file(user + "/cache/UNKNOWN/profile.bin"));
    EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "the run wrote into its working folder";
}

INSTANTIATE_TEST_SUITE_P(Presentation, SampleGraphicsRun,
                         testing::Values(Mode{"Default", {}}, Mode{"OnThePresentThread", {"KW_PRESENT_THREAD=0"}},
                                         Mode{"NoFrameLimit", {"KW_FRAMES_AHEAD=0"}}),
                         [](const testing::TestParamInfo<Mode>& mode) { return std::string(mode.param.name); });

} // namespace
