// Runs vk_probe in a fresh process with the validation layer's messages shown,
// and picks those messages out of its standard error.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer_messages.h"
#include "build_path.h"
#include "process.h"

inline kwtest::Result RunProbe(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{kwtest::build_path(VK_PROBE)};
    argv.insert(argv.end(), args.begin(), args.end());
    kwtest::RunOptions options;
    // Info shows the layer's warnings as well as its errors.
    env.push_back("KW_GPU_LOG=info");
    options.set_env = env;
    options.unset_env = {"KW_GPU_ID", "KW_NO_MSAA", "KW_AMD_PATHS_OFF", "KW_LIGHTING_TEST", "KW_WAVE_STATS",
                         "KW_PIPELINE_BINARIES", "KW_HDR", "KW_VK_VALIDATION_SYNC"};
    return kwtest::run(argv, options);
}



inline bool HasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : kwtest::lines_of(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// One probe run: the command, its environment and the lines its output must
// hold. The run must succeed without a layer message; returns the output.
struct ProbeScenario {
    const char* command;
    std::vector<std::string> env;
    std::vector<std::string> lines;
};

inline std::string ExpectProbe(const ProbeScenario& s) {
    const kwtest::Result r = RunProbe({s.command}, s.env);
    EXPECT_EQ(r.status, 0) << s.command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << s.command;
    for (const std::string& line : s.lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << s.command << ": " << line << "\n" << r.out;
    }
    return r.out;
}

// How often `what` occurs in `text`.
inline std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The lines between "-- name" and "-- end name".
inline std::vector<std::string> MarkedSection(const std::string& out, const std::string& name) {
    std::vector<std::string> lines;
    bool in = false;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line == "-- " + name) {
            in = true;
        } else if (line == "-- end " + name) {
            in = false;
        } else if (in) {
            lines.push_back(line);
        }
    }
    return lines;
}
