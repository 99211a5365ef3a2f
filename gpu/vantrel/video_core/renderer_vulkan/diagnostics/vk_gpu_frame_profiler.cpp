/*
 * Measures GPU time per label from timestamps and prints averages at intervals. WriteTimestamp
 * marks where a label starts, and the next stamp in the same slot ends it; BeginFrame adds the
 * closing stamp, then moves to the next slot of a ring. A slot's results are read when the ring
 * comes back to it and its tick has completed, so the profiler does not wait for the GPU. Collect
 * adds the differences to the totals, which Print writes and clears. The Device interface keeps
 * this logic apart from Vulkan, and GpuProfiler's Init and Release manage the one installed
 * instance.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_frame_profiler.h"

#include <algorithm>
#include <cstdlib>

#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u32 kPoolQueries = GpuFrameProfiler::kSlots * GpuFrameProfiler::kSlotQueries;

// The query pool on the device, stamped through the scheduler's recording.
class VulkanDevice final : public GpuFrameProfiler::Device {
public:
    VulkanDevice(const Instance& instance, Scheduler& scheduler_) : device{instance.GetDevice()}, scheduler{scheduler_} {
        const vk::QueryPoolCreateInfo info{{}, vk::QueryType::eTimestamp, kPoolQueries};
        auto [result, pool] = device.createQueryPool(info);
        Check<"create timestamp query pool">(result);
        query_pool = pool;
        SetObjectName(device, query_pool, "GPU profiler timestamps");
        // Vulkan requires a query to be reset before it is first written.
        device.resetQueryPool(query_pool, 0, kPoolQueries);
    }
    ~VulkanDevice() override { device.destroyQueryPool(query_pool); }

    const Scheduler* StampedScheduler() const override { return &scheduler; }
    void EndRendering() override { scheduler.EndRendering(); }
    void WriteTimestamp(u32 query) override {
        // The pool and index are captured by value, so the command does not depend on this object
        // when it runs.
        scheduler.Record([pool = query_pool, query](vk::CommandBuffer cmdbuf) {
            cmdbuf.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
        });
    }
    void ResetQueries(u32 first, u32 count) override { device.resetQueryPool(query_pool, first, count); }
    bool ReadResults(u32 first, u32 count, u64* results) override {
        // No wait flag is passed, so results that are not yet available give a status other than
        // eSuccess, and the caller gets false.
        const vk::Result result = device.getQueryPoolResults(query_pool, first, count, count * sizeof(u64), results,
                                                             sizeof(u64), vk::QueryResultFlagBits::e64);
        return result == vk::Result::eSuccess;
    }
    u64 CurrentTick() const override { return scheduler.CurrentTick(); }
    bool TickCompleted(u64 tick, bool refresh) override {
        Semaphore& semaphore = scheduler.GetMasterSemaphore();
        if (refresh) {
            semaphore.Refresh();
        }
        return semaphore.IsCompleted(tick);
    }

private:
    vk::Device device;
    Scheduler& scheduler;
    vk::QueryPool query_pool;
};

} // namespace

void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    // The first scheduler to get here keeps the profiler; later calls do nothing while one is
    // installed.
    if (!KwSettings::EnvOn(KwSettings::Env::GpuProfile) || instance_ptr) {
        return;
    }
    auto* profiler = new GpuFrameProfiler(std::make_unique<VulkanDevice>(instance, scheduler),
                                          instance.GetProperties().limits.timestampPeriod);
    instance_ptr = profiler;
    TimestampProfiler::instance_ptr = profiler;
}

// Ignores any scheduler but the one being stamped. The device holds a reference to that scheduler,
// so this must run before it is destroyed. Both global pointers are cleared ahead of the delete so
// that neither is left dangling.
void GpuProfiler::Release(const Scheduler& scheduler) {
    auto* profiler = dynamic_cast<GpuFrameProfiler*>(instance_ptr);
    if (!profiler || profiler->RecordingScheduler() != &scheduler) {
        return;
    }
    instance_ptr = nullptr;
    TimestampProfiler::instance_ptr = nullptr;
    delete profiler;
}

GpuFrameProfiler::GpuFrameProfiler(std::unique_ptr<Device> device_, f64 timestamp_period_, std::FILE* out_,
                                   std::function<Clock::time_point()> now_)
    : device{std::move(device_)}, timestamp_period{timestamp_period_}, out{out_}, now{std::move(now_)},
      last_print{now()} {
    for (std::vector<u64>& slot : labels) {
        slot.reserve(kSlotQueries);
    }
    results.reserve(kSlotQueries);
    std::fprintf(out, "GPU profile: on (timestamp period %.2f ns)\n", timestamp_period);
    std::fflush(out);
}

bool GpuFrameProfiler::HasLabel(u64 id) const { return names.contains(id); }

void GpuFrameProfiler::AddLabel(u64 id, std::string text) { names.try_emplace(id, std::move(text)); }

void GpuFrameProfiler::WriteTimestamp(u64 label) {
    // While stalled, the current slot is already closed and awaiting its results, so new labels
    // are dropped. The cap leaves the closing stamp to BeginFrame, which writes it one place past
    // the last label; a slot therefore needs kMaxLabelled + 1 queries.
    if (stalled || query_counts[current_slot] >= kMaxLabelled) {
        return;
    }
    device->EndRendering();
    const u32 n = query_counts[current_slot]++;
    labels[current_slot].push_back(label);
    last_label = label;
    device->WriteTimestamp(current_slot * kSlotQueries + n);
}

void GpuFrameProfiler::BeginFrame() {
    const u32 count = query_counts[current_slot];
    // A stalled slot got its closing stamp in an earlier call and must not get a second one. A
    // frame without labels is not closed and never becomes pending.
    if (!stalled && count >= 1 && count <= kMaxLabelled) {
        device->EndRendering();
        device->WriteTimestamp(current_slot * kSlotQueries + count);
        query_counts[current_slot] = count + 1;
        pending[current_slot] = true;
        // Taken after the closing stamp is recorded, so that completion of this tick covers the
        // whole slot.
        slot_ticks[current_slot] = device->CurrentTick();
    }
    const u32 next = (current_slot + 1) % kSlots;
    // The semaphore is refreshed only if the first test says the tick is not complete. If it is
    // still running, the ring stays where it is and the next BeginFrame tries again.
    if (pending[next] && !device->TickCompleted(slot_ticks[next], false) &&
        !device->TickCompleted(slot_ticks[next], true)) {
        stalled = true;
        Print();
        return;
    }
    stalled = false;
    current_slot = next;
    if (pending[next]) {
        Collect(next);
    }
    // Must follow Collect, because resetting discards the results. Only the queries used are
    // reset, the closing one included.
    if (query_counts[next] != 0) {
        device->ResetQueries(next * kSlotQueries, query_counts[next]);
    }
    query_counts[next] = 0;
    labels[next].clear();
    pending[next] = false;
    Print();
}

void GpuFrameProfiler::Collect(u32 slot) {
    const u32 n = query_counts[slot];
    if (n < 2) {
        return;
    }
    results.resize(n);
    if (!device->ReadResults(slot * kSlotQueries, n, results.data())) {
        return; // not ready: the frame is dropped
    }
    f64 busy = 0;
    // n stamps bound n - 1 labels. Stamps 100, 400 and 1000 with a period of 10 ns give 3000 ns to
    // the first label and 6000 ns to the second.
    for (u32 i = 0; i + 1 < n; ++i) {
        const u64 label = labels[slot][i];
        const f64 ns = static_cast<f64>(results[i + 1] - results[i]) * timestamp_period;
        Total& total = totals[label];
        total.ms += ns / 1'000'000.0;
        ++total.count;
        // Idle time gets its own line in the totals but is left out of the busy counter.
        busy += label == kGpuIdleLabel ? 0.0 : ns;
    }
    busy_ns.fetch_add(static_cast<u64>(busy), std::memory_order_relaxed);
    ++frames;
}

void GpuFrameProfiler::Print() {
    const Clock::time_point at = now();
    // Returning on zero frames also protects the division below. The comparison amounts to waiting
    // until at least kPrintIntervalNs has passed.
    if (frames == 0 || std::chrono::duration_cast<std::chrono::nanoseconds>(at - last_print).count() <=
                           static_cast<s64>(kPrintIntervalNs) - 1) {
        return;
    }
    last_print = at;
    struct Line {
        u64 label;
        Total total;
    };
    std::vector<Line> lines;
    lines.reserve(totals.size());
    f64 sum = 0;
    for (const auto& [label, total] : totals) {
        lines.push_back({label, total});
        sum += total.ms;
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.total.ms > b.total.ms; });
    const f64 per_frame = 1.0 / static_cast<f64>(frames);
    std::fprintf(out, "GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum * per_frame,
                 static_cast<unsigned long long>(frames), lines.size());
    // The labels are sorted by time, so the costliest are listed; the heading's sum still covers
    // them all.
    for (std::size_t i = 0; i < std::min(lines.size(), kPrintedLabels); ++i) {
        const auto name = names.find(lines[i].label);
        std::fprintf(out, "  %6.3f ms/frame %5.1f/frame  %s\n", lines[i].total.ms * per_frame,
                     static_cast<f64>(lines[i].total.count) * per_frame,
                     name != names.end() ? name->second.c_str() : "");
    }
    std::fflush(out);
    // Totals and frame count are cleared together, so the next averages cover just the frames
    // collected after this print.
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
