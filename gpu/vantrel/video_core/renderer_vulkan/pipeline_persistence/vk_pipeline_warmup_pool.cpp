#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_pool.h"

#include <algorithm>
#include <exception>

#include "common/logging/log.h"
#include "common/thread.h"

namespace Vulkan {

WarmupPool::WarmupPool(u32 thread_count, bool named) {
    workers.reserve(thread_count);
    for (u32 i = 0; i < thread_count; ++i) {
        workers.emplace_back([this, named] { Run(named); });
    }
}

WarmupPool::~WarmupPool() {
    std::deque<Job> dropped;
    {
        std::scoped_lock lock{mutex};
        dropped.swap(queue);
        stopping = true;
    }
    work_signal.notify_all();
    // Destroyed unrun, outside the lock: a job's captures may take locks of their own.
    dropped.clear();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void WarmupPool::Push(Job job) {
    {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(job));
    }
    work_signal.notify_one();
}

bool WarmupPool::WaitIdleLocked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    return idle_signal.wait_until(lock, deadline, [this] { return IdleLocked(); });
}

void WarmupPool::WaitIdleLocked(std::unique_lock<std::mutex>& lock) {
    idle_signal.wait(lock, [this] { return IdleLocked(); });
}

void WarmupPool::Run(bool named) {
    if (named) {
        Common::SetCurrentThreadName("KilnWard:ShaderWarmup");
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
    }
    std::unique_lock lock{mutex};
    while (true) {
        // A non-empty queue is served even while stopping: shutdown empties
        // it first, so only a job pushed during shutdown is still run.
        work_signal.wait(lock, [this] { return !queue.empty() || stopping; });
        if (queue.empty()) {
            return;
        }
        Job job = std::move(queue.front());
        queue.pop_front();
        ++active;
        lock.unlock();
        bool ok = false;
        try {
            ok = job();
        } catch (const std::exception& e) {
            LOG_ERROR("Render.Vulkan", "kilnward: warm-up pipeline failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("Render.Vulkan", "kilnward: warm-up pipeline failed");
        }
        (ok ? succeeded : failed).fetch_add(1);
        // The job is gone before the pool can look idle.
        job = Job{};
        lock.lock();
        --active;
        idle_signal.notify_all();
    }
}

u32 ParallelWarmupThreads(u32 hardware_threads) {
    return std::min(std::max(hardware_threads, 3u) - 2, 6u);
}

} // namespace Vulkan
