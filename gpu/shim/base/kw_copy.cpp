/*
 * Moves copy work off the calling threads through one lazily created PoolState, whose mutex guards
 * the job queue, the epochs and the current parallel task. A job is counted in the newest epoch
 * when queued and counted off in CompleteJob by whichever thread ran it, a worker or a waiter. An
 * epoch that has drained to zero and has no older one before it releases its callbacks. Parallel
 * loops bypass the queue: caller and workers draw indices from a shared counter. Once exit's
 * shutdown has set `stop`, jobs and loops run on their callers.
 */
#include "kw_copy.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"

namespace KwCopy {

namespace {

struct QueuedJob {
    Job run;
    u64 epoch = 0;
};

// An epoch is a run of jobs between two chained callbacks. The last one in the deque is open and
// takes new jobs; the callbacks of a closed one run when its count and those of all older epochs
// reach zero.
struct Epoch {
    u64 pending = 0;
    std::vector<Job> callbacks;
};

struct ParallelTask {
    ParallelTask(IndexFunction fn_, u64 count_) : fn(fn_), count(count_) {}
    IndexFunction fn;
    u64 count;
    // `next` hands out indices and may run past `count`, since each thread leaves the loop by
    // drawing one too many; `done` counts only finished calls, so completion is judged by it
    // alone.
    std::atomic<u64> next{0};
    std::atomic<u64> done{0};
};

struct PoolState {
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<ParallelTask> parallel_task;
    u64 task_generation = 0;
    bool stop = false;
    std::deque<QueuedJob> jobs;
    std::deque<Epoch> epochs;
    u64 retired_epochs = 0;
    u64 pending_jobs = 0;
    bool draining = false;
};

std::atomic<u64> yields{0};
// Set while this thread runs a job or a loop index. A ParallelForIndices call made from there runs
// serially, so it does not replace the task in the pool's single slot.
thread_local bool in_pool = false;

void Yield() {
    yields.fetch_add(1, std::memory_order_relaxed);
    sched_yield();
}

void RunItems(std::vector<Item>& items) {
    for (Item& item : items) {
        item.run(item);
    }
}

PoolState& Pool();

// This thread's batch. A thread that ends with items batched hands them to
// the pool, so that the waits of other threads still see them land.
struct ThreadBatch {
    ThreadBatch() { items.reserve(kBatchItems); }
    ~ThreadBatch() {
        if (!items.empty()) {
            Hand();
        }
    }
    void Hand();

    std::vector<Item> items;
    u64 bytes = 0;
};

thread_local ThreadBatch batch;

void ThreadBatch::Hand() {
    // The list is shared and const, so the job copies each item before running it, as `run` takes
    // a mutable reference.
    auto list = std::make_shared<const std::vector<Item>>(std::move(items));
    // The batch is made empty before AsyncJob is called, because that may run the job right here.
    items = {};
    items.reserve(kBatchItems);
    bytes = 0;
    AsyncJob([list] {
        for (Item item : *list) {
            item.run(item);
        }
    });
}

// Takes indices of the task until they run out.
void RunIndices(ParallelTask& task) {
    // The old value is restored rather than cleared, because callers outside the pool come through
    // here too.
    const bool was = in_pool;
    in_pool = true;
    for (u64 i = task.next.fetch_add(1, std::memory_order_relaxed); i < task.count;
         i = task.next.fetch_add(1, std::memory_order_relaxed)) {
        task.fn(i);
        // Pairs with the acquire load in ParallelForIndices, so the caller sees everything the
        // calls wrote once the count is full.
        task.done.fetch_add(1, std::memory_order_release);
    }
    in_pool = was;
}

void RunJob(Job& job) {
    const bool was = in_pool;
    in_pool = true;
    job();
    in_pool = was;
}

// Counts a finished job off and runs the callbacks this makes due. Epoch numbers keep growing
// while retired epochs leave the front of the deque: with 5 retired and 3 held, the numbers are 5
// to 7, and a job of epoch 7 is found at index 2.
void CompleteJob(PoolState& pool, u64 epoch) {
    std::unique_lock lock(pool.mutex);
    if (pool.stop) {
        // The shutdown dropped the epochs this job was counted in.
        return;
    }
    --pool.epochs[epoch - pool.retired_epochs].pending;
    --pool.pending_jobs;
    // Only one thread drains at a time, which keeps callbacks in order. The others can leave,
    // since the drainer looks at the epochs again after each round of callbacks.
    if (pool.draining) {
        return;
    }
    pool.draining = true;
    // The last epoch is never retired here, so there is one open for new jobs.
    while (pool.epochs.size() > 1) {
        std::vector<Job> due;
        while (pool.epochs.size() > 1 && pool.epochs.front().pending == 0) {
            for (Job& callback : pool.epochs.front().callbacks) {
                due.push_back(std::move(callback));
            }
            pool.epochs.pop_front();
            ++pool.retired_epochs;
        }
        if (due.empty()) {
            break;
        }
        lock.unlock();
        for (Job& callback : due) {
            callback();
        }
        // Destroyed outside the lock: a callback may own anything.
        due.clear();
        lock.lock();
    }
    pool.draining = false;
}

void WorkerMain(PoolState& pool, u32 index) {
    Common::SetCurrentThreadName(("kilnward:Copy" + std::to_string(index)).c_str());
    // The last task generation this worker joined. A used-up task stays in the slot until its
    // caller clears it, and without this check the worker would rejoin it in a busy loop.
    u64 joined = 0;
    std::unique_lock lock(pool.mutex);
    while (!pool.stop) {
        if (!pool.jobs.empty()) {
            QueuedJob job = std::move(pool.jobs.front());
            pool.jobs.pop_front();
            lock.unlock();
            RunJob(job.run);
            CompleteJob(pool, job.epoch);
            // What the job captured is destroyed before the mutex is taken again.
            job.run = {};
            lock.lock();
        } else if (pool.parallel_task && pool.task_generation != joined) {
            joined = pool.task_generation;
            std::shared_ptr<ParallelTask> task = pool.parallel_task;
            lock.unlock();
            RunIndices(*task);
            task.reset();
            lock.lock();
        } else {
            pool.wake.wait(lock);
        }
    }
}

void ShutdownPool() {
    PoolState& pool = Pool();
    {
        std::scoped_lock lock(pool.mutex);
        pool.stop = true;
    }
    pool.wake.notify_all();
    for (std::thread& worker : pool.workers) {
        worker.join();
    }
    std::scoped_lock lock(pool.mutex);
    pool.jobs.clear();
    pool.epochs.clear();
    // One empty epoch is put back because AsyncJob, AfterCopiesJob and WaitAsync rely on the deque
    // not being empty.
    pool.epochs.emplace_back();
    pool.pending_jobs = 0;
    pool.parallel_task.reset();
}

u32 CpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Never destroyed: threads that end after exit's shutdown still find it.
PoolState& Pool() {
    static PoolState* const pool = [] {
        auto* state = new PoolState;
        const u32 count = WorkerCountFor(CpuCount(), KwSettings::EnvText(KwSettings::Env::CopyThreads));
        // The open epoch has to exist before the first worker starts.
        state->epochs.emplace_back();
        for (u32 i = 0; i < count; ++i) {
            state->workers.emplace_back([state, i] { WorkerMain(*state, i); });
        }
        std::atexit(ShutdownPool);
        return state;
    }();
    return *pool;
}

bool Stopped(PoolState& pool) {
    std::scoped_lock lock(pool.mutex);
    return pool.stop;
}

} // namespace

u32 WorkerCountFor(u32 cpus, const char* setting) {
    // A quarter of the CPUs, from 1 to 4: 8 CPUs give 2 workers, 64 give 4. A setting replaces
    // this outright; "40" is cut to 16, and text without a leading number reads as 0.
    u32 count = cpus > 3 ? std::min(cpus / 4, 4u) : 1;
    if (setting) {
        const long value = std::strtol(setting, nullptr, 10);
        count = static_cast<u32>(std::clamp(value, 0L, 16L));
    }
    return count;
}

u32 WorkerCount() {
    return static_cast<u32>(Pool().workers.size());
}

bool Enabled() {
    return !Pool().workers.empty() && !KwToggle::Disabled(kTogglePool);
}

void AsyncJob(Job&& job) {
    PoolState& pool = Pool();
    if (!Enabled() || Stopped(pool)) {
        job();
        return;
    }
    {
        std::scoped_lock lock(pool.mutex);
        // The number of the open epoch, in the count that CompleteJob turns back into an index.
        const u64 epoch = pool.retired_epochs + pool.epochs.size() - 1;
        ++pool.epochs.back().pending;
        ++pool.pending_jobs;
        pool.jobs.push_back({std::move(job), epoch});
    }
    pool.wake.notify_one();
}

void QueueCopy(const Item& item) {
    if (!Enabled()) {
        Item copy = item;
        copy.run(copy);
        return;
    }
    batch.items.push_back(item);
    batch.bytes += item.size;
    // Either limit is enough: copies of 4096 bytes reach the byte limit at 128 items, well before
    // the item limit.
    if (batch.bytes >= kBatchBytes || batch.items.size() >= kBatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (!batch.items.empty()) {
        batch.Hand();
    }
}

u64 BatchedItems() {
    return batch.items.size();
}

u64 BatchedBytes() {
    return batch.bytes;
}

void WaitAsync() {
    // This thread's own batch is run directly instead of being queued. A queued job or a chained
    // callback must not call this function, as it would wait for its own completion.
    if (!batch.items.empty()) {
        std::vector<Item> items = std::move(batch.items);
        batch.items = {};
        batch.items.reserve(kBatchItems);
        batch.bytes = 0;
        RunItems(items);
    }
    PoolState& pool = Pool();
    while (true) {
        std::unique_lock lock(pool.mutex);
        if (pool.pending_jobs == 0 && pool.epochs.size() == 1 && !pool.draining) {
            return;
        }
        if (pool.stop) {
            // Left at exit: nothing will run it.
            return;
        }
        // The jobs left are running on other threads, so there is nothing to help with.
        if (pool.jobs.empty()) {
            lock.unlock();
            Yield();
            continue;
        }
        QueuedJob job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        lock.unlock();
        RunJob(job.run);
        CompleteJob(pool, job.epoch);
    }
}

void ParallelForIndices(u64 count, IndexFunction fn) {
    if (count == 0) {
        return;
    }
    if (count == 1) {
        fn(0);
        return;
    }
    PoolState& pool = Pool();
    // Nested calls, a pool that is off and a stopped pool all get a plain loop.
    if (in_pool || !Enabled() || Stopped(pool)) {
        for (u64 i = 0; i < count; ++i) {
            fn(i);
        }
        return;
    }
    auto task = std::make_shared<ParallelTask>(fn, count);
    {
        std::scoped_lock lock(pool.mutex);
        pool.parallel_task = task;
        ++pool.task_generation;
    }
    pool.wake.notify_all();
    // The caller works too, so the loop finishes even if every worker is busy. A worker that
    // arrives late draws an index beyond the end and never touches `fn`, whose target may be gone
    // by then.
    RunIndices(*task);
    while (task->done.load(std::memory_order_acquire) < count) {
        Yield();
    }
    std::scoped_lock lock(pool.mutex);
    // Another caller may have put a newer task in the slot, which must stay.
    if (pool.parallel_task == task) {
        pool.parallel_task.reset();
    }
}

void AfterCopiesJob(Job&& callback) {
    FlushBatch();
    PoolState& pool = Pool();
    {
        std::scoped_lock lock(pool.mutex);
        // With nothing outstanding the callback runs at once on this thread. Otherwise it closes
        // the open epoch, so jobs queued later do not hold it back.
        if (!(pool.epochs.size() == 1 && pool.epochs.back().pending == 0 && !pool.draining)) {
            pool.epochs.back().callbacks.push_back(std::move(callback));
            pool.epochs.emplace_back();
            return;
        }
    }
    callback();
}

u64 Yields() {
    return yields.load(std::memory_order_relaxed);
}

} // namespace KwCopy
