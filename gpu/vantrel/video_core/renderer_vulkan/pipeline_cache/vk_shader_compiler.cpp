/*
 * Runs submitted tasks on a fixed set of threads and derives pool sizes from the CPU count.
 * Submitters and workers share two queues and a stop flag under one mutex, and each accepted task
 * wakes one worker. Stop sets the flag and joins, leaving the workers to empty both queues first.
 */
#include <sched.h>

#include <algorithm>

#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_compiler.h"

namespace Vulkan {

thread_local u32 AsyncCompiler::worker_index = 0;

AsyncCompiler::AsyncCompiler(u32 count, u64 limit_, std::function<void(u32)> on_thread_start) : limit{limit_} {
    for (u32 i = 0; i < count; ++i) {
        workers.emplace_back([this, i, on_thread_start] { WorkerLoop(i, on_thread_start); });
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
}

bool AsyncCompiler::Submit(std::function<void()> task, bool priority) {
    {
        std::scoped_lock lock{mutex};
        if (stop || normal.size() + priority_tasks.size() >= limit) {
            return false;
        }
        (priority ? priority_tasks : normal).push_back({std::move(task), std::chrono::steady_clock::now()});
    }
    cv.notify_one();
    return true;
}

u64 AsyncCompiler::Queued() const {
    std::scoped_lock lock{mutex};
    return normal.size() + priority_tasks.size();
}

bool AsyncCompiler::Full() const {
    std::scoped_lock lock{mutex};
    return stop || normal.size() + priority_tasks.size() >= limit;
}

void AsyncCompiler::Stop() {
    {
        std::scoped_lock lock{mutex};
        stop = true;
    }
    cv.notify_all();
    for (std::thread& worker : workers) {
        // False after an earlier Stop, so the destructor can call it again.
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void AsyncCompiler::WorkerLoop(u32 index, std::function<void(u32)> on_thread_start) {
    worker_index = index;
    if (on_thread_start) {
        on_thread_start(index);
    }
    while (true) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return stop || !normal.empty() || !priority_tasks.empty(); });
        // The wait ends with both queues empty only when stopping, so tasks queued before Stop
        // still run.
        if (normal.empty() && priority_tasks.empty()) {
            return;
        }
        // Normal tasks are taken only while no priority task waits.
        std::deque<Task>& queue = priority_tasks.empty() ? normal : priority_tasks;
        Task task = std::move(queue.front());
        queue.pop_front();
        const auto waited = std::chrono::steady_clock::now() - task.queued;
        wait_ns.fetch_add(u64(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
        // Running the task under the lock would block Submit and the other workers.
        lock.unlock();
        task.run();
    }
}

CompilerWorkers CompilerWorkersFor(u32 cpus) {
    cpus = std::max(cpus, 1u);
    // 8 CPUs give 4 compile and 2 capture workers; 16 give 8, clamped to 6, and 2.
    return {cpus == 1 ? 1u : std::clamp(cpus / 2, 1u, 6u), cpus > 7 ? 2u : 1u};
}

u32 AffinityCpuCount() {
    // 128 bytes: 1024 CPUs.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        return std::max(1, CPU_COUNT(&mask));
    }
    // The standard lets hardware_concurrency return 0 when unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace Vulkan
