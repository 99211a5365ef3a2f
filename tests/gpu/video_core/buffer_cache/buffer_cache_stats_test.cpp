// The buffer statistics' keys, reuse distances and report, with the times
// and the output given by the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output.h"
#include "video_core/buffer_cache/buffer_cache_stats.h"

namespace {

using VideoCore::BufferStats;

constexpr u64 kSecond = 1'000'000'000;

std::string Captured(std::FILE* file) { return kwtest::drain(file); }

TEST(BufferStats, KeysByGranularity) {
    EXPECT_EQ(BufferStats::KeyOf(0x1234'5678), 0x1u);
    EXPECT_EQ(BufferStats::KeyOf(0x10'3FFF'FFFF), 0x103u);
    EXPECT_EQ(BufferStats::KeyOf(0x10'4000'0000), (u64{1} << 40) | 0x10400);
    EXPECT_EQ(BufferStats::KeyOf(0x10'4567'89AB), (u64{1} << 40) | 0x10456);
    EXPECT_EQ(BufferStats::KeyOf(0x10'5000'0000), 0x105u);
}

TEST(BufferStats, ReportAfterFiveSecondsAtMultiplesOfCalls) {
    std::FILE* out = std::tmpfile();
    BufferStats stats(0);
    // 4096 calls before 5 s: no report; the next multiple after 5 s reports.
    for (u32 i = 0; i < 4096; ++i) {
        stats.OnCall(0x1000, 16, 1, 4 * kSecond, out);
    }
    EXPECT_EQ(Captured(out), "");
    for (u32 i = 0; i < 4095; ++i) {
        stats.OnCall(0x1000, 16, 1, 6 * kSecond, out);
    }
    EXPECT_EQ(Captured(out), "");
    stats.OnCall(0x1000, 16, 1, 6 * kSecond, out);
    EXPECT_NE(Captured(out).find("Buffer stats (6.0 s, per second)"), std::string::npos);
    std::fclose(out);
}

TEST(BufferStats, RowsReuseDistancesAndTheHotWindowRate) {
    std::FILE* out = std::tmpfile();
    BufferStats stats(0);
    const u64 hot = 0x10'4000'0000 + 0x123456;
    // One 64 KiB page seen at frames 1, 2, 4, 10 and 40.
    for (const u64 frame : {1, 2, 4, 10, 40}) {
        stats.OnCall(hot, 16, frame, 0, out);
    }
    stats.OnStream(0x2000'0000, 4'000'000);
    stats.OnStream(0x2000'0100, 4'000'000);
    stats.OnArena(0x2000'0000, 2'000'000, 1'000'000);
    stats.OnArena(hot, 1000, 3'000'000);
    // A second hot key whose rate stays under 1 MB/s is left out.
    stats.OnStream(hot + 0x100000, 100);
    stats.Report(2 * kSecond, out);
    EXPECT_EQ(Captured(out),
              "Buffer stats (2.0 s, per second): region, stream copies/bytes, arena bindings, re-uploaded bytes\n"
              "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 1 1 0 0 1 0 1\n"
              "  0x0020000000:        1 copies     4.00 MB,        0 arena     1.00 MB bound,     0.50 MB uploads\n"
              "  0x1040100000:        0 copies     0.00 MB,        0 arena     0.00 MB bound,     1.50 MB uploads\n");
    std::fclose(out);

    // The next report starts from zero, but pages keep their last frame.
    std::FILE* next = std::tmpfile();
    stats.OnCall(hot, 16, 41, 0, next);
    stats.Report(3 * kSecond, next);
    EXPECT_EQ(Captured(next),
              "Buffer stats (1.0 s, per second): region, stream copies/bytes, arena bindings, re-uploaded bytes\n"
              "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 1 0 0 0 0 0 0\n");
    std::fclose(next);
}

} // namespace
