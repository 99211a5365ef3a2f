// The runtime program on the sample game's pad scenario (samples/game/pad.c):
// the game opens its pad, reads a state, asks for rumble and closes it,
// through bound imports; a pad script holds what it reads.
#include <gtest/gtest.h>

#include <string>

#include "output.h"
#include "process.h"

namespace {

// Each case runs the whole runtime as a child process and looks for lines anywhere in its output;
// their order is not checked.
TEST(SamplePad, GameReadsItsPadThroughTheLibrary) {
    const kwtest::TempDir dir;
    // In the script case lx=300 is held to 255, which the game reads as 0xff, and sticks the
    // script leaves out are reported as -1. A replay without a file is no error: it has 0 samples
    // and the pad stays at rest.
    const struct {
        const char* what;
        const char* script; // null: no KW_PAD_FILE
        const char* buttons;
        const char* lx;
        std::vector<const char*> more;
    } cases[] = {
        {"no input", nullptr, "0x0", "0x80", {}},
        {"a script", "cross lx=300", "0x4000", "0xff", {"Runtime: pad file: buttons 0x4000 sticks 255 -1 -1 -1"}},
        {"a replay without a file", "replay", "0x0", "0x80",
         {"Runtime: pad replay of 0 samples from (unset)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kwtest::RunOptions env;
        // Pad settings in the shell that starts the tests would change what the game reads, so
        // they are all dropped first.
        env.unset_env = {"KW_PAD_FILE", "KW_PAD_REPLAY", "KW_PAD_RECORD", "KW_PAD_MAP", "KW_KEY_MAP"};
        if (c.script) {
            env.set_env = {"KW_PAD_FILE=" + dir.write("pad.txt", c.script)};
        }
        const kwtest::Result r =
            kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-pad.bin", "--cpu-only"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Checked besides the exit status, so that a failure the game reports itself also fails
        // the case, with the full output shown.
        EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
        std::vector<std::string> lines = {
            "Runtime: pad opened for user 1 (SDL gamepad or keyboard)",
            "sample: pad opened",
            std::string("sample: pad buttons ") + c.buttons,
            std::string("sample: pad left stick x ") + c.lx,
            "sample: pad right stick y 0x80",
            "sample: pad information read",
            "sample: pad closed",
            "sample: all checks passed",
            "Runtime: pad reads=2, gamepad=none",
        };
        lines.insert(lines.end(), c.more.begin(), c.more.end());
        for (const std::string& line : lines) {
            EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out;
        }
    }
}

} // namespace
