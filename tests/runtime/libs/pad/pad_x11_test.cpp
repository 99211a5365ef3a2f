// Keys, mouse buttons and wheel steps sent through the X server reach the
// pad state: a window of the test's own has the focus, and the test pumps
// SDL's events as the GPU library's window thread does.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pad_library.h"
#include "process.h"

namespace {

// Clock the tests drive by hand. now counts microseconds: read() adds 1000 for each millisecond.
// It is static and never reset, so it carries over from one test to the next, and tests measure
// time from a start they note themselves.
struct x11_host {
    static inline u64 now = 1000000;
    static pad_host host() {
        return {[] { return now; }, [] { return false; }, [] { return 100; },
                [] { return 0; },   [] { return 100; },  [] {}};
    }
};

class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // A skip here keeps the test body from running, but TearDown() still runs, which is why it
        // checks window_ for null.
        if (!display || !*display) {
            GTEST_SKIP() << "no X display";
        }
        // Once per process: SDL's X11 driver does not start a second time.
        static const bool video = [] {
            // The hint has to be set before the video subsystem starts, since SDL picks its driver
            // then. A failed start is remembered too: later tests stop at the same assertion.
            SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
            return SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
        }();
        ASSERT_TRUE(video) << SDL_GetError();
        window_ = SDL_CreateWindow("pad input", 320, 240, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        const SDL_PropertiesID props = SDL_GetWindowProperties(window_);
        // xdotool names windows by their X11 number in decimal text, not by SDL's own id.
        window_id_ = std::to_string(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
        SDL_ShowWindow(window_);
        SDL_SyncWindow(window_);
        xdotool({"windowfocus", "--sync", window_id_});
        // The centre of the 320x240 window, so that clicks, wheel steps and small moves land
        // inside it.
        xdotool({"mousemove", "--window", window_id_, "160", "120"});
        // X reports focus asynchronously; keys sent before SDL has seen it could go to another
        // window.
        ASSERT_TRUE(pump_until([this] { return SDL_GetKeyboardFocus() == window_; })) << "no keyboard focus";
        ASSERT_TRUE(pump_until([this] { return SDL_GetMouseFocus() == window_; })) << "no mouse focus";
    }
    void TearDown() override {
        if (window_) {
            SDL_DestroyWindow(window_);
        }
    }

    // Returns void because ASSERT_EQ needs that. A failure marks the test as failed but returns
    // only from this function, so callers run on into their next wait.
    static void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        const kwtest::Result r = kwtest::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Pumps events until done() holds, for at most 5 s.
    static bool pump_until(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            SDL_PumpEvents();
            // The tests look at SDL's state and at event watches, not at the queue, so the queue
            // is emptied on each turn to keep it from filling up.
            SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
            if (done()) {
                return true;
            }
            SDL_Delay(5);
        }
        return false;
    }
    // Gives the state as of the last pump, so it changes only through pump_until().
    static bool key_down(SDL_Scancode code) { return SDL_GetKeyboardState(nullptr)[code]; }

    // Moves the clock on 1 ms before reading, so the first read after setting now to T happens at
    // T + 1000.
    pad_state read(pad_library& pad) {
        x11_host::now += 1000;
        pad_state s{};
        pad.read(s);
        return s;
    }

    SDL_Window* window_ = nullptr;
    std::string window_id_;
};

TEST_F(X11Input, KeysAndMouseButtonsReachThePadState) {
    // A stick rests at 128 and "a" alone pulls lx to 0; "a" with "d" gives 127, not 128. "r" sets
    // both the l2 bit and the full analog value 255. Return gives cross and options together,
    // because mapping cross to it does not take options away.
    const struct {
        std::vector<const char*> keys; // xdotool names
        std::vector<SDL_Scancode> codes;
        u32 buttons;
        u8 lx, ry, l2;
    } cases[] = {
        {{"q"}, {SDL_SCANCODE_Q}, pad_bit::l1, 128, 128, 0},
        {{"space"}, {SDL_SCANCODE_SPACE}, 0, 128, 128, 0}, // cross moved to return
        {{"r"}, {SDL_SCANCODE_R}, pad_bit::l2, 128, 128, 255},
        {{"a"}, {SDL_SCANCODE_A}, 0, 0, 128, 0},
        {{"a", "d"}, {SDL_SCANCODE_A, SDL_SCANCODE_D}, 0, 127, 128, 0},
        {{"Up"}, {SDL_SCANCODE_UP}, 0, 128, 0, 0},
        {{"Return"}, {SDL_SCANCODE_RETURN}, pad_bit::cross | pad_bit::options, 128, 128, 0},
    };
    pad_options options;
    options.key_map = "cross=Return";
    pad_library pad(x11_host::host(), options);
    // The first read installs the library's event watch, so it comes before any input is sent.
    read(pad);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys[0]);
        for (const char* key : c.keys) {
            xdotool({"keydown", key});
        }
        // Waits for all keys of the case, since a read after only "a" had arrived would give lx 0
        // instead of 127.
        ASSERT_TRUE(pump_until([&] {
            for (SDL_Scancode code : c.codes) {
                if (!key_down(code)) {
                    return false;
                }
            }
            return true;
        }));
        const pad_state s = read(pad);
        EXPECT_EQ(s.buttons, c.buttons);
        EXPECT_EQ(s.lx, c.lx);
        EXPECT_EQ(s.ry, c.ry);
        EXPECT_EQ(s.l2, c.l2);
        for (const char* key : c.keys) {
            xdotool({"keyup", key});
        }
        // The keys must be seen as released before the next case, or they would add to its buttons
        // and sticks.
        ASSERT_TRUE(pump_until([&] {
            for (SDL_Scancode code : c.codes) {
                if (key_down(code)) {
                    return false;
                }
            }
            return true;
        }));
    }
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(pump_until([] { return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0; }));
    EXPECT_EQ(read(pad).buttons, pad_bit::square);
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(pump_until([] { return SDL_GetMouseState(nullptr, nullptr) == 0; }));
}

// Five steps come in while the test clock stands still. The pad gives four presses, each 60 ms
// long with 40 ms between them, and the fifth step adds none.
TEST_F(X11Input, FiveWheelStepsGiveFourPresses) {
    pad_options options;
    options.key_map = "cross=Wheel Up";
    pad_library pad(x11_host::host(), options);
    read(pad); // installs the event watch
    int steps = 0;
    // A watch sees events as they are pumped, before pump_until() flushes them from the queue. It
    // adds up wheel.y, which is positive for steps up.
    const SDL_EventFilter count = [](void* counter, SDL_Event* e) {
        if (e->type == SDL_EVENT_MOUSE_WHEEL) {
            *static_cast<int*>(counter) += static_cast<int>(e->wheel.y);
        }
        return true;
    };
    SDL_AddEventWatch(count, &steps);
    // X reports a wheel step up as a click of button 4.
    xdotool({"click", "--repeat", "5", "--delay", "5", "4"});
    const bool seen = pump_until([&] { return steps >= 5; });
    // Removed before the assertion, which may leave the test while the watch still points at the
    // local steps.
    SDL_RemoveEventWatch(count, &steps);
    ASSERT_TRUE(seen) << steps;
    std::vector<std::pair<u64, u64>> presses; // start, end in ms from the first read
    bool was = false;
    // read() adds 1000 before it reads, so the loop's first read is at 0 ms.
    const u64 first = x11_host::now + 1000;
    // One read per millisecond up to 600, well past the last expected end at 360, so a late fifth
    // press would show.
    for (int ms = 0; ms <= 600; ++ms) {
        const bool held = (read(pad).buttons & pad_bit::cross) != 0;
        const u64 at = (x11_host::now - first) / 1000;
        if (held && !was) {
            presses.push_back({at, at});
        }
        if (!held && was) {
            // The end is the first read without the button: {0, 60} means held from 0 to 59 ms.
            presses.back().second = at;
        }
        was = held;
    }
    const std::vector<std::pair<u64, u64>> expected = {{0, 60}, {100, 160}, {200, 260}, {300, 360}};
    EXPECT_EQ(presses, expected);
}

TEST_F(X11Input, MouseMotionSteersTheRightStick) {
    pad_library pad(x11_host::host(), {});
    read(pad);
    float x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    // The "--" ends xdotool's options, so that -20 is taken as a distance. From x = 160 the
    // pointer stays inside the window.
    xdotool({"mousemove_relative", "--", "-20", "0"});
    ASSERT_TRUE(pump_until([&] {
        float nx = 0;
        SDL_GetMouseState(&nx, nullptr);
        return nx < x;
    }));
    const pad_state s = read(pad);
    // Only the direction is checked for rx; ry must stay at rest, as the move has no vertical
    // part.
    EXPECT_LT(s.rx, 128);
    EXPECT_EQ(s.ry, 128);
}

TEST_F(X11Input, F9RecordsWhatIsPressed) {
    const kwtest::TempDir dir;
    pad_options options;
    options.record_path = dir.file("take.txt");
    ::testing::internal::CaptureStdout();
    {
        // The pad is gone at the end of this block, before the output and the recording are
        // checked.
        pad_library pad(x11_host::host(), options);
        read(pad);
        // Two reads per press, one with the key down and one with it up, 1 ms apart on the test
        // clock.
        const auto press = [&](const char* key, SDL_Scancode code) {
            xdotool({"keydown", key});
            pump_until([&] { return key_down(code); });
            read(pad);
            xdotool({"keyup", key});
            pump_until([&] { return !key_down(code); });
            read(pad);
        };
        // The time of the read that sees F9 down, and so 0 ms in the recording.
        const u64 start = x11_host::now + 1000;
        press("F9", SDL_SCANCODE_F9);
        // The next read is at start + 100000, so space goes down at 100 ms and up at 101 ms, as
        // the rows below expect.
        x11_host::now = start + 99000;
        press("space", SDL_SCANCODE_SPACE);
        x11_host::now = start + 199000;
        press("F9", SDL_SCANCODE_F9);
    }
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: pad recording started (" + options.record_path + ", F9 stops)\nRuntime: pad recording stopped (" +
                  options.record_path + ")\n");
    std::ifstream in(options.record_path);
    std::ostringstream text;
    text << in.rdbuf();
    // A row appears for the start and for each change. The second F9 press at 200 ms ends the
    // recording without a row of its own. 16384 is 0x4000, the cross button, which space gives
    // when no key map is set.
    EXPECT_EQ(text.str(), "0 0 128 128 128 128 0 0\n"
                          "100 16384 128 128 128 128 0 0\n"
                          "101 0 128 128 128 128 0 0\n");
}

} // namespace
