// The runtime on one of the sample game's boot files, as the drawing
// scenarios' tests run it, and the log every such run must leave.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_path.h"
#include "output.h"
#include "process.h"

namespace kwtest {

// The runtime on boot-<scenario>.bin in a fresh folder (no settings file,
// no saved pipelines) on the given X server, with the validation layer on
// and its warnings shown. With `out_file` its standard output goes to that
// file as it is written, so that a watcher can follow the game, and is
// read back into the result at the end. `cwd` names the working folder
// (it must exist; empty: a fresh one that goes with the run).
inline Result RunSample(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
                        const std::string& display, const std::string& scenario,
                        const std::string& out_file = {}, const std::string& cwd = {}) {
    TempDir dir;
    RunOptions options;
    options.cwd = cwd.empty() ? dir.path() : cwd;
    options.set_env = {"DISPLAY=" + display, "KW_VK_VALIDATION=1", "KW_GPU_LOG=info", "KW_RCAS=0"};
    options.set_env.insert(options.set_env.end(), env.begin(), env.end());
    options.unset_env = {"WAYLAND_DISPLAY", "KW_CONFIG",        "KW_GPU_USER_DIR",  "KW_WINDOW_BACKGROUND",
                         "KW_FULLSCREEN",   "KW_MONITOR",       "KW_PRESENT_THREAD", "KW_FRAMES_AHEAD",
                         "KW_FPS_LIMIT",    "KW_VBLANK_HZ",     "KW_VBLANK_LOCK",   "KW_VK_VALIDATION_SYNC"};
    std::vector<std::string> argv{runtime_path(), sample_dir() + "/boot-" + scenario + ".bin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (out_file.empty()) {
        return run(argv, options);
    }
    // exec: the runtime keeps the shell's process, a child of the test's.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$KW_TEST_OUT_FILE\""});
    options.set_env.push_back("KW_TEST_OUT_FILE=" + out_file);
    Result r = run(argv, options);
    r.out = read_file(out_file);
    return r;
}

// No validation message, no assertion and no stop line.
inline void ExpectCleanLog(const Result& r) {
    EXPECT_EQ(layer_messages(r.err), std::vector<std::string>{});
    EXPECT_EQ(r.err.find("Assertion Failed!"), std::string::npos) << r.err;
    for (const std::string& text : {r.out, r.err}) {
        for (const std::string& line : lines_of(text)) {
            EXPECT_NE(line.rfind("STOP:", 0), 0u) << line;
        }
    }
}

// No line of the GPU library's log at error level or above: what a first
// start meets (a file that is not there yet) is not an error.
inline void ExpectNoErrorLines(const Result& r) {
    for (const std::string& text : {r.out, r.err}) {
        for (const std::string& line : lines_of(text)) {
            EXPECT_EQ(line.find("<Error>"), std::string::npos) << line;
            EXPECT_EQ(line.find("<Critical>"), std::string::npos) << line;
        }
    }
}

} // namespace kwtest
