// runtime without --cpu-only: the GPU library's window opens on the X server,
// and closing it (by the window manager's close, or an SDL quit event from
// SIGTERM) ends the process with status 0 after the runtime's counters.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <thread>

#include "process.h"
#include "x_capture.h"

namespace {

using namespace std::chrono_literals;

struct Found {
    Window window = 0;
    int width = 0, height = 0;
    long pid = 0;
};

enum class Close { WindowManager, Terminate };

// Waits up to 20 s for the window titled "KilnWard" of our own child (other
// tests may show theirs on the same server at the same time), then closes
// it the chosen way.
Found CloseWhenShown(Close how) {
    Found found;
    const kwtest::XCapture x;
    if (!x.Connected()) {
        return found;
    }
    found.window =
        x.WaitForWindow("KilnWard", [](long pid) { return kwtest::ParentOf(pid) == getpid(); }, 20000ms);
    if (found.window) {
        const auto size = x.Size(found.window);
        found.width = size ? size->first : 0;
        found.height = size ? size->second : 0;
        found.pid = x.WindowPid(found.window);
        if (how == Close::Terminate && found.pid > 0) {
            kill(static_cast<pid_t>(found.pid), SIGTERM);
        } else {
            Display* display = x.Display();
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = found.window;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, found.window, False, NoEventMask, &event);
            XFlush(display);
        }
    }
    return found;
}

class WindowProgram : public testing::TestWithParam<Close> {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            GTEST_SKIP() << "DISPLAY is not set: run the suite under xvfb-run";
        }
    }
};

TEST_P(WindowProgram, ClosingTheWindowEndsWithStatusZero) {
    kwtest::TempDir dir;
    Found found;
    std::thread closer([&] { found = CloseWhenShown(GetParam()); });
    // The spinning game keeps running until the window goes; the watchdog
    // (30 s) only catches a close that never arrives.
    kwtest::RunOptions options;
    options.cwd = dir.path();
    options.unset_env = {"KW_WINDOW_BACKGROUND", "KW_FULLSCREEN", "KW_MONITOR", "KW_GPU_USER_DIR"};
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-spin.bin", "--timeout", "30"}, options);
    closer.join();
    ASSERT_NE(found.window, 0u) << "no window titled KilnWard appeared\n" << r.out << r.err;
    EXPECT_GE(found.width, 1280) << "a 1920x1080-class window";
    EXPECT_GE(found.height, 720);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[window] "), std::string::npos) << r.out;
    // The window thread's report runs beside the main thread, which may
    // still be starting the game: their lines interleave, but the window
    // lines come first and the whole report is there.
    const size_t window_line = r.out.find("[window] ");
    const size_t report = r.out.find("Runtime: _init_env=");
    ASSERT_NE(report, std::string::npos) << r.out;
    EXPECT_LT(window_line, report);
    EXPECT_NE(r.out.find("Runtime: memory operations=", report), std::string::npos) << r.out;
    const size_t ready = r.out.find("GPU: window and Vulkan presenter ready; SDK 0x");
    if (ready != std::string::npos) {
        EXPECT_LT(window_line, ready) << "the window exists before kwgpu_init returns";
    }
    EXPECT_EQ(r.out.find("STOP: watchdog"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(CloseOrQuit, WindowProgram, testing::Values(Close::WindowManager, Close::Terminate),
                         [](const testing::TestParamInfo<Close>& param_info) {
                             return param_info.param == Close::WindowManager ? std::string("WindowClose")
                                                                       : std::string("SdlQuitFromSigterm");
                         });

TEST(WindowProgramNoDisplay, StopsWithTheSdlFailure) {
    kwtest::TempDir dir;
    kwtest::RunOptions options;
    options.cwd = dir.path();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.set_env = {"SDL_VIDEO_DRIVER=x11"};
    const kwtest::Result r = kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot.bin"}, options);
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to initialize SDL video: "), std::string::npos) << r.err;
}

} // namespace
