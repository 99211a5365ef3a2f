// The GPU profiler behind both timestamp interfaces: labelled timestamps in
// four rotating slots of one query pool, read back four frames later without
// waiting, the intervals charged to their labels and summarised every 5 s.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"

namespace Vulkan {

class GpuFrameProfiler final : public GpuProfiler, public TimestampProfiler {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr u32 kSlots = 4;
    static constexpr u32 kSlotQueries = 4096;
    static constexpr u32 kMaxLabelled = kSlotQueries - 1; // room for the frame end
    static constexpr u64 kPrintIntervalNs = 5'000'000'000;
    static constexpr std::size_t kPrintedLabels = 30;

    // What the profiler does on the device and its scheduler; the Vulkan
    // form owns the query pool, tests give results of their own.
    class Device {
    public:
        virtual ~Device() = default;
        // The scheduler whose command stream is stamped (null in tests).
        virtual const Scheduler* StampedScheduler() const = 0;
        virtual void EndRendering() = 0;
        // Records a timestamp write of `query` at the all-commands stage.
        virtual void WriteTimestamp(u32 query) = 0;
        virtual void ResetQueries(u32 first, u32 count) = 0;
        // The 64-bit results without waiting; false unless all are there.
        virtual bool ReadResults(u32 first, u32 count, u64* results) = 0;
        virtual u64 CurrentTick() const = 0;
        // Whether the tick is known complete; `refresh` asks the device first.
        virtual bool TickCompleted(u64 tick, bool refresh) = 0;
    };

    struct Total {
        f64 ms = 0;
        u64 count = 0;
    };

    // Prints "GPU profile: on (...)" to `out`.
    GpuFrameProfiler(std::unique_ptr<Device> device, f64 timestamp_period, std::FILE* out = stdout,
                     std::function<Clock::time_point()> now = &Clock::now);

    bool HasLabel(u64 id) const override;
    void AddLabel(u64 id, std::string text) override;
    void WriteTimestamp(u64 label) override;
    void BeginFrame() override;
    u64 BusyNs() const override { return busy_ns.load(std::memory_order_relaxed); }
    const Scheduler* RecordingScheduler() const override { return device->StampedScheduler(); }
    u64 LastLabel() const override { return last_label; }

    void Collect(u32 slot);
    void Print();

    const std::unordered_map<u64, Total>& Totals() const { return totals; }
    u64 Frames() const { return frames; }
    bool Stalled() const { return stalled; }

private:
    std::unique_ptr<Device> device;
    f64 timestamp_period;
    std::FILE* out;
    std::function<Clock::time_point()> now;
    u32 current_slot = 0;
    std::array<std::vector<u64>, kSlots> labels;
    std::array<u32, kSlots> query_counts{};
    std::array<bool, kSlots> pending{};
    std::array<u64, kSlots> slot_ticks{};
    bool stalled = false;
    std::unordered_map<u64, std::string> names;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    u64 last_label = 0;
    Clock::time_point last_print;
    std::vector<u64> results; // reused by Collect
    // Read by the performance sampler on its own thread.
    std::atomic<u64> busy_ns{0};
};

} // namespace Vulkan
