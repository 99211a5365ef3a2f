// The GPU's busy time as the host sees it when no timestamps are taken:
// from a submission the GPU could start until a thread that waits on the
// scheduler's timeline sees it complete. Submissions queued behind others
// extend the same interval, so the GPU's gaps between them count as idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/types.h"

namespace Vulkan {

class Scheduler;

class GpuBusyClock {
public:
    // Hooks itself onto the scheduler's submissions (before the scheduler
    // is shared); measures only once asked.
    explicit GpuBusyClock(Scheduler& scheduler);
    // Stops the waiting thread and unhooks; the scheduler stays.
    ~GpuBusyClock();
    GpuBusyClock(const GpuBusyClock&) = delete;
    GpuBusyClock& operator=(const GpuBusyClock&) = delete;

    // Nanoseconds busy since the first call, which starts the waiting
    // thread; the interval under way counts up to now. Any thread.
    u64 BusyNs();

private:
    struct Submission {
        u64 tick = 0;
        s64 at_ns = 0;
    };

    void Submitted(u64 tick);
    void Run(std::stop_token stop);

    Scheduler& scheduler;
    std::mutex mutex;
    std::condition_variable_any submitted;
    std::deque<Submission> submissions;
    std::atomic<bool> measuring{false};
    // The intervals closed, and the start of the one under way (steady ns;
    // 0 while idle), read together.
    std::mutex clock_mutex;
    u64 busy_ns = 0;
    s64 busy_since = 0;
    std::once_flag started;
    std::jthread thread;
};

} // namespace Vulkan
