// The GPU profiler's slots, charging and summary over results the test
// writes itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "output.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_frame_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"

namespace {

using Vulkan::GpuFrameProfiler;
using namespace std::chrono_literals;

// Queries as the test sets them; every written query gets the next tick
// of a counter unless the test set its value.
struct Queries {
    std::map<u32, u64> values;
    u32 written = 0;
    u32 resets = 0;
    bool ready = true;
    u64 tick = 1;
    u64 completed = ~u64{0};
};

class FakeDevice final : public GpuFrameProfiler::Device {
public:
    explicit FakeDevice(Queries& q_) : q{q_} {}
    const Vulkan::Scheduler* StampedScheduler() const override { return nullptr; }
    void EndRendering() override {}
    void WriteTimestamp(u32 query) override {
        ++q.written;
        q.values.try_emplace(query, 0);
    }
    void ResetQueries(u32, u32 count) override { q.resets += count; }
    bool ReadResults(u32 first, u32 count, u64* results) override {
        if (!q.ready) {
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            results[i] = q.values[first + i];
        }
        return true;
    }
    u64 CurrentTick() const override { return q.tick; }
    bool TickCompleted(u64 tick, bool) override { return q.completed >= tick; }

private:
    Queries& q;
};

struct Rig {
    explicit Rig(f64 period = 1.0)
        : out{open_memstream(&buffer, &size)},
          profiler{std::make_unique<FakeDevice>(q), period, out, [this] { return clock; }} {}
    ~Rig() {
        std::fclose(out);
        std::free(buffer);
    }
    // What was printed since the last call.
    std::string Text() {
        std::fflush(out);
        std::string text(buffer + seen, size - seen);
        seen = size;
        return text;
    }
    // Four frame starts: the frame written before them is read back.
    void Rotate() {
        for (u32 i = 0; i < GpuFrameProfiler::kSlots; ++i) {
            profiler.BeginFrame();
        }
    }

    Queries q;
    GpuFrameProfiler::Clock::time_point clock{};
    char* buffer = nullptr;
    std::size_t size = 0, seen = 0;
    std::FILE* out;
    GpuFrameProfiler profiler;
};

constexpr u64 kA = 0xA, kB = 0xB;

TEST(GpuProfiler, IntervalsAreChargedToTheLabelThatOpensThem) {
    Rig rig{2.0};
    EXPECT_EQ(rig.Text(), "GPU profile: on (timestamp period 2.00 ns)\n");
    rig.q.values = {{0, 1000}, {1, 1500}, {2, 4000}}; // A at t0, B at t1, the frame end at t2
    rig.profiler.WriteTimestamp(kA);
    rig.profiler.WriteTimestamp(kB);
    EXPECT_EQ(rig.profiler.LastLabel(), kB);
    rig.Rotate();
    EXPECT_EQ(rig.q.written, 3u);
    EXPECT_EQ(rig.profiler.Frames(), 1u);
    EXPECT_DOUBLE_EQ(rig.profiler.Totals().at(kA).ms, 500 * 2.0 / 1e6);
    EXPECT_DOUBLE_EQ(rig.profiler.Totals().at(kB).ms, 2500 * 2.0 / 1e6);
    EXPECT_EQ(rig.profiler.Totals().at(kA).count, 1u);
    EXPECT_EQ(rig.q.resets, 3u); // only the queries used
    EXPECT_EQ(rig.profiler.BusyNs(), 3000u * 2);

    // The gaps between submissions are the GPU idle, not busy.
    rig.q.values = {{0, 10}, {1, 30}, {2, 100}};
    rig.profiler.WriteTimestamp(Vulkan::kGpuIdleLabel);
    rig.profiler.WriteTimestamp(kA);
    rig.Rotate();
    EXPECT_EQ(rig.profiler.BusyNs(), 3000u * 2 + 70 * 2);

    // A period of 1 ns and 2,000,000 ticks: 2 ms.
    Rig wide;
    wide.q.values = {{0, 5}, {1, 2'000'005}};
    wide.profiler.WriteTimestamp(kA);
    wide.Rotate();
    EXPECT_DOUBLE_EQ(wide.profiler.Totals().at(kA).ms, 2.0);
}

TEST(GpuProfiler, FramesWithoutStampsOrResultsAddNothing) {
    Rig rig;
    rig.Rotate(); // no timestamps: no frame-end query either
    EXPECT_EQ(rig.q.written, 0u);
    EXPECT_EQ(rig.profiler.Frames(), 0u);

    rig.q.ready = false;
    rig.profiler.WriteTimestamp(kA);
    rig.Rotate();
    EXPECT_EQ(rig.q.written, 2u);
    EXPECT_EQ(rig.profiler.Frames(), 0u);
    EXPECT_TRUE(rig.profiler.Totals().empty());
}

TEST(GpuProfiler, AFullSlotDropsLabelsButKeepsTheFrameEnd) {
    Rig rig;
    for (u32 i = 0; i < GpuFrameProfiler::kSlotQueries; ++i) {
        rig.profiler.WriteTimestamp(i == GpuFrameProfiler::kMaxLabelled ? kB : kA);
    }
    EXPECT_EQ(rig.q.written, GpuFrameProfiler::kMaxLabelled);
    EXPECT_EQ(rig.profiler.LastLabel(), kA); // the 4096th (kB) was dropped
    rig.Rotate();
    EXPECT_EQ(rig.q.written, GpuFrameProfiler::kSlotQueries);
    EXPECT_TRUE(rig.q.values.contains(GpuFrameProfiler::kSlotQueries - 1));
    EXPECT_EQ(rig.profiler.Totals().at(kA).count, GpuFrameProfiler::kMaxLabelled);
    EXPECT_FALSE(rig.profiler.Totals().contains(kB));
}

TEST(GpuProfiler, ABusySlotStallsUntilItsTickCompletes) {
    Rig rig;
    rig.q.completed = 0;
    rig.q.tick = 5;
    for (u32 i = 0; i < GpuFrameProfiler::kSlots; ++i) {
        rig.profiler.WriteTimestamp(kA);
        rig.profiler.BeginFrame();
    }
    // Slot 0 is pending behind tick 5: profiling waits, without waiting.
    EXPECT_TRUE(rig.profiler.Stalled());
    const u32 written = rig.q.written;
    rig.profiler.WriteTimestamp(kB);
    EXPECT_EQ(rig.q.written, written);
    rig.q.completed = 5;
    rig.profiler.BeginFrame();
    EXPECT_FALSE(rig.profiler.Stalled());
    EXPECT_EQ(rig.profiler.Frames(), 1u);
}

TEST(GpuProfiler, PrintsTheThirtyLargestLabelsEveryFiveSeconds) {
    Rig rig;
    rig.Text();
    for (u32 i = 0; i < 45; ++i) {
        rig.profiler.AddLabel(100 + i, "label " + std::to_string(i));
        rig.q.values[i] = u64{i} * i * 1'000'000; // growing intervals: the last labels are the largest
    }
    rig.q.values[45] = 45ull * 45 * 1'000'000;
    for (u32 i = 0; i < 45; ++i) {
        rig.profiler.WriteTimestamp(100 + i);
    }
    rig.clock += 5s - 1ns; // not more than 4,999,999,999 ns
    rig.Rotate();
    EXPECT_EQ(rig.Text(), "");
    rig.clock += 1ns;
    rig.profiler.BeginFrame();
    const std::string text = rig.Text();
    const std::vector<std::string> lines = kwtest::lines_of(text);
    ASSERT_EQ(lines.size(), 31u) << text;
    EXPECT_EQ(lines[0], "GPU profile: 2025.00 ms/frame over 1 frames, 45 labels");
    EXPECT_EQ(lines[1], "  89.000 ms/frame   1.0/frame  label 44");
    EXPECT_EQ(lines[30], "  31.000 ms/frame   1.0/frame  label 15");
    EXPECT_TRUE(rig.profiler.Totals().empty());
    // Nothing collected since: no print, however long.
    rig.clock += 1h;
    rig.profiler.BeginFrame();
    EXPECT_EQ(rig.Text(), "");
}

} // namespace
