// The warm-up worker pool: a fixed set of threads that run warm-up jobs in
// push order, count those that succeeded and failed, signal each time a job
// ends so an owner can wait for idle, and can drop the jobs not yet started.
// The pipeline cache names it as its nested WarmupPool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {

class WarmupPool {
public:
    // true: the job did its work; false: it gave up.
    using Job = Common::UniqueFunction<bool>;

    // named: the workers call themselves "KilnWard:ShaderWarmup" and take
    // the lowest priority; otherwise they keep what they inherit.
    WarmupPool(u32 thread_count, bool named);
    // Drops pending jobs, lets running ones end and joins every worker.
    ~WarmupPool();
    WarmupPool(const WarmupPool&) = delete;
    WarmupPool& operator=(const WarmupPool&) = delete;

    // Never refuses and never blocks beyond the mutex.
    void Push(Job job);

    // With `mutex` held by the caller.
    bool IdleLocked() const { return queue.empty() && active == 0; }
    void DropPendingLocked() { queue.clear(); }
    // Waits until idle or the deadline; true when idle.
    bool WaitIdleLocked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
    void WaitIdleLocked(std::unique_lock<std::mutex>& lock);

    u32 ThreadCount() const { return static_cast<u32>(workers.size()); }

    std::atomic<u32> succeeded{0};
    std::atomic<u32> failed{0};
    std::mutex mutex;
    std::condition_variable work_signal;
    std::condition_variable idle_signal;
    std::deque<Job> queue;
    std::vector<std::thread> workers;
    u32 active = 0;
    bool stopping = false;

private:
    void Run(bool named);
};

// Workers of a parallel blocking warm-up for H hardware threads (0 when the
// system cannot tell): min(max(H, 3) - 2, 6).
u32 ParallelWarmupThreads(u32 hardware_threads);

} // namespace Vulkan
