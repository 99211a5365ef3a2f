// The flip statistics with flip times and counters given by the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/libraries/videoout/frame_statistics.h"
#include "kw_stats.h"

namespace {

using Libraries::VideoOut::FrameStatistics;
using namespace std::chrono_literals;

// The statistics over a memory stream, flipped at times the test chooses.
struct Stats {
    // buffer, size and start are declared before out and stats, so their initialisers run first;
    // declared later, buffer and size would be reset after open_memstream had taken their
    // addresses. The callback captures this, so a Stats has to stay where it was built.
    explicit Stats(f64 stall_ms) : out{open_memstream(&buffer, &size)}, stats{stall_ms, out, [this] {
                                                                                  std::fputs("after window\n", out);
                                                                              }} {}
    ~Stats() {
        // Closing comes first because the stream owns the use of buffer until then; afterwards the
        // allocation is the caller's to free.
        std::fclose(out);
        std::free(buffer);
    }
    void FlipAt(std::chrono::milliseconds at) { stats.Step(start + at, 60); }
    std::vector<std::string> Lines() {
        // open_memstream brings buffer and size up to date at a flush or close, so without this
        // the newest lines could be missed.
        std::fflush(out);
        std::vector<std::string> lines;
        std::string text(buffer, size);
        for (std::size_t at = 0; at < text.size();) {
            // Relies on the text ending in a newline: end + 1 then reaches text.size() after the
            // last line and the loop stops.
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
    // Counts over all output since construction, not since the previous call, so expected numbers
    // add up through a test.
    std::size_t Count(const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& line : Lines()) {
            n += line.starts_with(prefix) ? 1 : 0;
        }
        return n;
    }

    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out;
    FrameStatistics::Clock::time_point start = FrameStatistics::Clock::now();
    FrameStatistics stats;
};

TEST(FrameStatistics, AtMostTenStallReportsPerWindowAndNoneAtTheFirstFlip) {
    Stats s{20.0};
    s.FlipAt(0ms);
    EXPECT_EQ(s.Count("Stall:"), 0u);
    // Fifteen frames of 100 ms all exceed the 20 ms threshold, but the window's limit lets ten
    // through.
    for (int i = 1; i <= 15; ++i) {
        s.FlipAt(i * 100ms);
    }
    EXPECT_EQ(s.Count("Stall: 100.0 ms frame; "), 10u);
    EXPECT_EQ(s.Count("       fault handlers: "), 10u);
    s.FlipAt(5000ms); // the window report; this stall is the eleventh
    // The frame from 1500 to 5000 ms is a stall as well, yet the count stays at 10: the limit is
    // renewed after the flip that closes the window, not before it.
    EXPECT_EQ(s.Count("Stall:"), 10u);
    EXPECT_EQ(s.Count("Frame stats: "), 1u);
    for (int i = 1; i <= 3; ++i) {
        s.FlipAt(5000ms + i * 100ms);
    }
    // The ten from the first window plus three from the new one.
    EXPECT_EQ(s.Count("Stall:"), 13u);
}

TEST(FrameStatistics, TheThresholdComesFromTheEnvironment) {
    const struct {
        const char* value; // null: unset
        f64 threshold;
    } cases[] = {{nullptr, 40.0}, {"20", 20.0}, {"12.5", 12.5}, {"", 40.0}, {"fast", 40.0}, {"-3", 40.0}};
    for (const auto& c : cases) {
        if (c.value) {
            // The last argument lets each case overwrite the value left by the one before.
            setenv("KW_STALL_MS", c.value, 1);
        } else {
            unsetenv("KW_STALL_MS");
        }
        EXPECT_EQ(FrameStatistics::StallThresholdFromEnvironment(), c.threshold) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so the variable is not left behind for later
    // tests.
    unsetenv("KW_STALL_MS");

    // 30 ms flips stall under 20 ms and not under the default.
    for (const f64 threshold : {20.0, 40.0}) {
        Stats s{threshold};
        s.FlipAt(0ms);
        s.FlipAt(30ms);
        EXPECT_EQ(s.Count("Stall: 30.0 ms frame"), threshold < 30 ? 1u : 0u) << threshold;
    }
}

TEST(FrameStatistics, StallLinesShowTheCountersOfTheFlip) {
    Stats s{20.0};
    s.FlipAt(0ms);
    // Added between two flips, the counters are charged to the frame that the next flip ends.
    // Times are in nanoseconds, so 2'500'000 prints as 2.5 ms, and 3'000'000 bytes print as 3.0
    // MB.
    KwStats::Add(KwStats::draws, 7);
    KwStats::Add(KwStats::t_readback_wait, 2'500'000);
    KwStats::Add(KwStats::buffer_upload_bytes, 3'000'000);
    s.FlipAt(50ms);
    // Guest copies: 4 MB in 2 ms of copy threads, 2 GB/s.
    KwStats::Add(KwStats::t_copy, 2'000'000);
    KwStats::Add(KwStats::copy_bytes, 4'000'000);
    s.FlipAt(100ms);
    s.FlipAt(150ms); // no copy work since the last flip

    const std::vector<std::string> lines = s.Lines();
    ASSERT_EQ(s.Count("Stall:"), 3u);
    EXPECT_EQ(s.Count("       guest copies "), 1u);
    std::size_t first = 0;
    // The assertion on three stalls above guarantees that this search ends inside the vector.
    while (!lines[first].starts_with("Stall:")) {
        ++first;
    }
    EXPECT_EQ(lines[first], "Stall: 50.0 ms frame; waits: readback 2.5 ms, GPU ticks 0.0 ms, recorder 0.0 ms, host "
                            "copies 0.0 ms; 0 compiles 0.0 ms; GC 0.0 ms");
    EXPECT_NE(lines[first + 2].find("0.0 MB image uploads, 3.0 MB buffer uploads"), std::string::npos) << lines[first + 2];
    EXPECT_TRUE(lines[first + 3].starts_with("       7 draws, 0 dispatches, 0 submissions;")) << lines[first + 3];
    // The first report has no guest copies line and takes six lines, so the second starts at first
    // + 6; its copies line is six further down.
    const std::string& copies = lines[first + 6 + 6];
    EXPECT_TRUE(copies.starts_with("       guest copies 4.0 MB in 2.0 thread-ms, 0.0 ms on CPU")) << copies;
    EXPECT_TRUE(copies.ends_with("(2.00 GB/s per thread)")) << copies;
}

TEST(FrameStatistics, WindowReportAndFramePacing) {
    // A threshold this high keeps stall lines out, so the output holds nothing but the window's
    // lines.
    Stats s{1e9};
    // 650 ms of waiting in a window of 6500 ms gives the 10.0% expected below.
    KwStats::Add(KwStats::tick_wait_ns, 650'000'000);
    // Intervals 0 (the first flip), 1000, 1000, 1000, 1500 and 2000 ms:
    // the window closes at 6.5 s. 1500 is 1.5 times the median (1000) and
    // is not over it.
    for (const int at : {0, 1000, 2000, 3000, 4500}) {
        s.FlipAt(std::chrono::milliseconds(at));
    }
    EXPECT_EQ(s.Count("Frame stats:"), 0u);
    s.FlipAt(6500ms);
    const std::vector<std::string> lines = s.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // Six flips in 6.5 s are 0.92 per second, printed as 0.9.
    EXPECT_TRUE(lines[0].starts_with("Frame stats: 0.9 FPS, worst frame 2000.0 ms (vblank 60 Hz); ")) << lines[0];
    EXPECT_NE(lines[0].find("GPU ticks 10.0%"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "after window");
    // The mean is 6500 / 6 = 1083.33 ms. The squared deviations sum to about 2208333, and dividing
    // by all six intervals before the root gives 606.68. The 2000 ms frame is the one above 1500.
    EXPECT_EQ(lines[2], "Frame pacing: median 1000.00 ms, stddev 606.68 ms, p99 2000.00 ms, 1 frames over 1.5x median");
    // The report also starts the counter over, so the next window's share begins at zero.
    EXPECT_EQ(KwStats::Read(KwStats::tick_wait_ns), 0u);

    // Two flips in the next window: a report without a pacing line.
    s.FlipAt(7000ms);
    // Intervals of 500 and 4600 ms: two flips in 5.1 s, or 0.39 per second, printed as 0.4.
    s.FlipAt(11600ms);
    EXPECT_EQ(s.Count("Frame stats: 0.4 FPS, worst frame 4600.0 ms"), 1u);
    EXPECT_EQ(s.Count("Frame pacing:"), 1u);
}

} // namespace
