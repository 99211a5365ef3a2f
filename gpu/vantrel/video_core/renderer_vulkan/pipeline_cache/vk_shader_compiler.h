// The machinery that compiles off the command-processor thread: a fixed pool
// of worker threads with a bounded normal queue and a priority queue, the
// handle of one submitted job with its result or failure, and a small free
// list of IR object pools reused by shader jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class AsyncCompiler {
public:
    struct Task {
        std::function<void()> run;
        std::chrono::steady_clock::time_point queued;
    };

    // The index of the calling worker within its compiler.
    static thread_local u32 worker_index;

    // Starts the workers at once; each calls on_thread_start with its index
    // before it takes a task.
    AsyncCompiler(u32 workers, u64 limit, std::function<void(u32)> on_thread_start);
    ~AsyncCompiler();
    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    // False, with nothing queued, when stopping or when both queues together
    // hold the limit.
    bool Submit(std::function<void()> task, bool priority);
    // Tasks in both queues.
    [[nodiscard]] u64 Queued() const;
    // Whether a new task would be refused now.
    [[nodiscard]] bool Full() const;
    // Nanoseconds tasks spent queued since the last call.
    u64 TakeWaitNs() { return wait_ns.exchange(0); }
    u64 Limit() const { return limit; }
    u32 Workers() const { return u32(workers.size()); }
    // Refuses new tasks, runs every queued one and joins the workers.
    void Stop();

private:
    void WorkerLoop(u32 index, std::function<void(u32)> on_thread_start);

    u64 limit;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> normal;
    std::deque<Task> priority_tasks;
    std::atomic<u64> wait_ns{0};
    bool stop = false;
    std::vector<std::thread> workers;
};

template <typename T>
class AsyncJob {
public:
    // Queues fn (returning T) on the compiler; false when already started or
    // refused.
    template <typename F>
    bool Start(AsyncCompiler& compiler, F&& fn, bool priority) {
        if (started) {
            return false;
        }
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(fn));
        std::future<T> result = task->get_future();
        if (!compiler.Submit([task] { (*task)(); }, priority)) {
            return false;
        }
        future = std::move(result);
        started = true;
        return true;
    }

    // The value or the failure exactly once; never blocks.
    std::optional<T> Poll() {
        if (!future.valid() || future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return std::nullopt;
        }
        try {
            return future.get();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown compiler error";
        }
        failed = true;
        return std::nullopt;
    }

    bool Started() const { return started; }
    bool Failed() const { return failed; }
    const std::string& Error() const { return error; }
    std::future<T>& Future() { return future; }

private:
    std::future<T> future;
    bool started = false;
    bool failed = false;
    std::string error;
};

// Retained pools for reuse; P has ReleaseContents().
template <typename P>
class CompilerPool {
public:
    explicit CompilerPool(u64 max_retained_ = 8) : max_retained{max_retained_} {}

    // The most recently retained pools, or new ones; `reused` tells which.
    std::unique_ptr<P> Take(bool& reused) {
        std::scoped_lock lock{mutex};
        reused = !retained.empty();
        if (!reused) {
            return std::make_unique<P>();
        }
        std::unique_ptr<P> pools = std::move(retained.back());
        retained.pop_back();
        return pools;
    }

    // Clears the pools and keeps them while there is room; frees them
    // otherwise.
    void Recycle(std::unique_ptr<P> pools) {
        try {
            pools->ReleaseContents();
        } catch (const std::bad_alloc&) {
            return;
        }
        std::scoped_lock lock{mutex};
        if (retained.size() < max_retained) {
            retained.push_back(std::move(pools));
        }
    }

    u64 Retained() const {
        std::scoped_lock lock{mutex};
        return retained.size();
    }

private:
    u64 max_retained;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<P>> retained;
};

// Workers of the two compilers for a CPU count: compile 1 for one CPU,
// else min(count / 2, 6); capture 2 above 7 CPUs, else 1.
struct CompilerWorkers {
    u32 compile;
    u32 capture;
};
[[nodiscard]] CompilerWorkers CompilerWorkersFor(u32 cpus);
// CPUs in the process's affinity mask (128-byte mask), else the hardware
// concurrency; at least 1.
[[nodiscard]] u32 AffinityCpuCount();

} // namespace Vulkan
