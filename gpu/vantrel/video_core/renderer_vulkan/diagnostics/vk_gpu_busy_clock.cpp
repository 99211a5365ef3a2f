/*
 * Adds up GPU busy time by pairing the moment of each submission with its completion on the
 * scheduler's timeline. The scheduler's hook queues ticks with their times, a waiting thread turns
 * them into closed intervals, and BusyNs reads the total plus the open interval. One mutex guards
 * the queue and another the clock values, so a reader never sees an interval counted both as
 * closed and as open.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_busy_clock.h"

#include <algorithm>
#include <chrono>

#include "common/thread.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// How long one wait for the GPU lasts before the stop request is looked at.
constexpr std::chrono::milliseconds kWaitSlice{20};

s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

GpuBusyClock::GpuBusyClock(Scheduler& scheduler_) : scheduler{scheduler_} {
    scheduler.submitted_hook = [this](u64 tick) { Submitted(tick); };
}

GpuBusyClock::~GpuBusyClock() {
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    scheduler.submitted_hook = {};
}

void GpuBusyClock::Submitted(u64 tick) {
    // Until the first BusyNs call no thread drains the queue, so nothing may be added to it.
    if (!measuring.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::scoped_lock lock{mutex};
        submissions.push_back({tick, NowNs()});
    }
    submitted.notify_one();
}

u64 GpuBusyClock::BusyNs() {
    std::call_once(started, [this] {
        measuring.store(true, std::memory_order_release);
        thread = std::jthread([this](std::stop_token stop) { Run(stop); });
    });
    const s64 now = NowNs();
    std::scoped_lock lock{clock_mutex};
    return busy_ns + (busy_since != 0 && now > busy_since ? static_cast<u64>(now - busy_since) : 0);
}

void GpuBusyClock::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:GpuBusy");
    Semaphore& timeline = scheduler.GetMasterSemaphore();
    s64 last_done = 0;
    while (true) {
        Submission first;
        u64 last_tick = 0;
        {
            std::unique_lock lock{mutex};
            if (!submitted.wait(lock, stop, [this] { return !submissions.empty(); })) {
                return;
            }
            // A batch covers all that is queued now: with ticks 5, 6 and 7 it runs from the
            // submission of 5 until 7 completes.
            first = submissions.front();
            last_tick = submissions.back().tick;
        }
        // In queue order: work submitted before the last one completed
        // starts when it did.
        const s64 begin = std::max(first.at_ns, last_done);
        {
            std::scoped_lock lock{clock_mutex};
            busy_since = begin;
        }
        // Waiting in slices lets a stop request be noticed even when the tick does not complete.
        while (!timeline.WaitFor(last_tick, kWaitSlice)) {
            if (stop.stop_requested()) {
                return;
            }
        }
        const s64 end = std::max(NowNs(), begin);
        {
            std::scoped_lock lock{clock_mutex};
            busy_ns += static_cast<u64>(end - begin);
            busy_since = 0;
        }
        // Work submitted at 80 while a batch ends at 100 is counted from 100, so no time is
        // counted twice.
        last_done = end;
        std::scoped_lock lock{mutex};
        // Submissions that arrived during the wait have higher ticks and stay for the next batch.
        while (!submissions.empty() && submissions.front().tick <= last_tick) {
            submissions.pop_front();
        }
    }
}

} // namespace Vulkan
