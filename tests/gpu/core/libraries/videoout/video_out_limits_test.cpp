// The vblank rate and the frame limit as the present thread takes them from
// the environment and the settings, each in a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "build_path.h"
#include "process.h"

namespace {

constexpr const char* kNotice = "VideoOut: vblank on a timer (the display's refresh rate is not a multiple of 60 Hz, "
                                "or its vblanks are not steady)";

std::size_t Occurrences(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (const std::string& l : kwtest::lines_of(text)) {
        n += l == line ? 1 : 0;
    }
    return n;
}

TEST(VideoOutLimits, TheVblankRateAndFrameLimitByEnvironmentAndSettings) {
    const struct {
        const char* scenario;
        std::vector<std::string> env;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        bool notice; // printed once, at the first vblank without a limit
    } cases[] = {
        {"run", {}, {"VideoOut: vblank 60 Hz, frame limit 0 FPS"}, {}, true},
        {"run", {"KW_VBLANK_LOCK=0"}, {"VideoOut: vblank 60 Hz, frame limit 0 FPS"}, {}, false},
        {"run", {"KW_FPS_LIMIT=30"}, {"VideoOut: vblank 60 Hz, frame limit 30 FPS"}, {}, false},
        // The test runtime's display runs at 144 Hz: capped at 120, then
        // the engine's 60 is lower.
        {"run", {"KW_VBLANK_HZ=0"}, {"VideoOut: vblank 480 Hz, frame limit 60 FPS"}, {}, false},
        // The display rule alone: neither the settings nor the engine count.
        {"run", {"KW_VBLANK_HZ=0", "KW_FPS_LIMIT=-1"}, {"VideoOut: vblank 480 Hz, frame limit 120 FPS"}, {}, false},
        {"change", {}, {"VideoOut: vblank 60 Hz, frame limit 0 FPS", "VideoOut: frame limit 30 FPS"}, {}, true},
        {"change", {"KW_FPS_LIMIT=0"}, {"VideoOut: vblank 60 Hz, frame limit 0 FPS"},
         {"VideoOut: frame limit 30 FPS"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scenario << " " << testing::PrintToString(c.env));
        kwtest::RunOptions options;
        options.set_env = c.env;
        options.unset_env = {"KW_FPS_LIMIT", "KW_VBLANK_HZ", "KW_VBLANK_LOCK", "KW_PRESENT_THREAD", "KW_CONFIG"};
        for (const std::string& set : c.env) {
            std::erase(options.unset_env, set.substr(0, set.find('=')));
        }
        const kwtest::Result r = kwtest::run({kwtest::build_path(VO_PROBE), c.scenario}, options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& line : c.lines) {
            EXPECT_EQ(Occurrences(r.out, line), 1u) << line << "\n" << r.out;
        }
        for (const std::string& line : c.absent) {
            EXPECT_EQ(Occurrences(r.out, line), 0u) << line << "\n" << r.out;
        }
        EXPECT_EQ(Occurrences(r.out, kNotice), c.notice ? 1u : 0u) << r.out;
    }
}

// The flip statistics follow the one switch that also keeps their counters:
// a KW_FRAME_STATS that only looks like yes prints nothing.
TEST(VideoOutLimits, FlipStatisticsOnlyWithTheCountersSwitch) {
    for (const auto& [value, on] : {std::pair{"1", true}, std::pair{"y", false}, std::pair{"t", false}}) {
        kwtest::RunOptions options;
        options.set_env = {std::string("KW_FRAME_STATS=") + value, "KW_STALL_MS=20"};
        options.unset_env = {"KW_FPS_LIMIT", "KW_VBLANK_HZ", "KW_PRESENT_THREAD", "KW_CONFIG"};
        const kwtest::Result r = kwtest::run({kwtest::build_path(VO_PROBE), "flips"}, options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Stall: ") != std::string::npos, on) << value << "\n" << r.out;
    }
}

} // namespace
