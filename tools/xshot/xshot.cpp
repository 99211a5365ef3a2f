// xshot: writes what the X server shows of a program's window into a PNG
// file and prints the picture's size ("1920x1080").
//   xshot [--title TEXT] [--pid PID] [--wait SECONDS] OUT.png
// The window is the first titled TEXT ("KilnWard" by default) whose process
// is PID (any without --pid), waited for up to SECONDS (10 by default).
// Exit status 0, 1 when there is no such window or the file cannot be
// written (with a line on standard error), 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "x_capture.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: xshot [--title TEXT] [--pid PID] [--wait SECONDS] OUT.png\n");
    return 2;
}

// A whole decimal number in [0, limit], or -1.
long Number(const char* text, long limit) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= limit ? value : -1;
}

} // namespace

int main(int argc, char** argv) {
    std::string title = "KilnWard";
    std::string out;
    long pid = 0;
    long wait_seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--title" || arg == "--pid" || arg == "--wait") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--title") {
                title = value;
            } else if (arg == "--pid" && (pid = Number(value, 1l << 22)) <= 0) {
                return Usage();
            } else if (arg == "--wait" && (wait_seconds = Number(value, 3600)) < 0) {
                return Usage();
            }
        } else if (out.empty() && !arg.empty() && arg[0] != '-') {
            out = arg;
        } else {
            return Usage();
        }
    }
    if (out.empty()) {
        return Usage();
    }

    const kwtest::XCapture x;
    if (!x.Connected()) {
        std::fprintf(stderr, "xshot: cannot connect to the X server (DISPLAY)\n");
        return 1;
    }
    const unsigned long window =
        x.WaitForWindow(title, [pid](long owner) { return pid == 0 || owner == pid; },
                        std::chrono::seconds(wait_seconds));
    if (window == 0) {
        std::fprintf(stderr, "xshot: no window titled \"%s\" appeared within %ld s\n", title.c_str(), wait_seconds);
        return 1;
    }
    const std::optional<kwtest::RgbImage> picture = x.Capture(window);
    if (!picture) {
        std::fprintf(stderr, "xshot: the window went before it could be read\n");
        return 1;
    }
    std::string error;
    if (!kwtest::WritePng(out, *picture, &error)) {
        std::fprintf(stderr, "xshot: %s\n", error.c_str());
        return 1;
    }
    std::printf("%dx%d\n", picture->width, picture->height);
    return 0;
}
