// The warm-up worker pool: order, counters, idle signal and shutdown.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_pool.h"

namespace {

using Vulkan::WarmupPool;

// Exercises WarmupPool with small jobs that return true or false or throw. The tests push jobs,
// wait for idle under the pool's own mutex, and only then read the counters. A true result counts
// as succeeded; false and exceptions count as failed. Where timing matters, a shared future holds
// the jobs back until the test opens it.
void WaitIdle(WarmupPool& pool) {
    std::unique_lock lock{pool.mutex};
    pool.WaitIdleLocked(lock);
}

// Counts destructions of a job's captures, run or not.
struct Tracker {
    std::atomic<int>* destroyed;
    explicit Tracker(std::atomic<int>* d) : destroyed{d} {}
    // The source is left null, so a job that is moved on its way through the queue still counts
    // one destruction, not one per move.
    Tracker(Tracker&& o) noexcept : destroyed{std::exchange(o.destroyed, nullptr)} {}
    Tracker& operator=(Tracker&&) = delete;
    ~Tracker() {
        if (destroyed) {
            destroyed->fetch_add(1);
        }
    }
};

TEST(WarmupPool, NoThreadsNeverRuns) {
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    {
        // The inner block destroys the pool before the counters are checked. The lock is declared
        // after the pool and so is released before the pool's destructor runs.
        WarmupPool pool{0, false};
        for (int i = 0; i < 5; ++i) {
            pool.Push([&ran, t = Tracker{&destroyed}] {
                ran.fetch_add(1);
                return true;
            });
        }
        std::scoped_lock lock{pool.mutex};
        // Jobs that are only queued already make the pool not idle.
        EXPECT_FALSE(pool.IdleLocked());
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(destroyed.load(), 5);
}

TEST(WarmupPool, FailuresCountAndOnlyThrowsLog) {
    WarmupPool pool{1, false};
    testing::internal::CaptureStderr();
    pool.Push([] { return true; });
    pool.Push([] { return false; });
    // Wait before taking the captured text, so that both jobs are finished and their output, if
    // there were any, is in it.
    WaitIdle(pool);
    const std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    pool.Push([]() -> bool { throw std::runtime_error("bad record"); });
    // Not a std::exception, so there is no message to add and the logged line ends right after
    // "failed".
    pool.Push([]() -> bool { throw 7; });
    WaitIdle(pool);
    const std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.succeeded.load(), 1u);
    // The false result and the two throws.
    EXPECT_EQ(pool.failed.load(), 3u);
    EXPECT_EQ(quiet, "");
    EXPECT_NE(loud.find("kilnward: warm-up pipeline failed: bad record"), std::string::npos) << loud;
    EXPECT_NE(loud.find("kilnward: warm-up pipeline failed\n"), std::string::npos) << loud;
}

TEST(WarmupPool, ShutdownLetsRunningJobsEndAndDropsTheRest) {
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> started{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto pool = std::make_unique<WarmupPool>(2, true);
    for (int i = 0; i < 100; ++i) {
        pool->Push([&, gate, t = Tracker{&destroyed}] {
            started.fetch_add(1);
            gate.wait();
            ran.fetch_add(1);
            return true;
        });
    }
    // Both workers must hold a job before shutdown starts; the other 98 are then still queued.
    while (started.load() < 2) {
        std::this_thread::yield();
    }
    std::thread releaser{[&] {
        // The destructor drops the queue before it joins; let the two run out after.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    }};
    // Blocks until the two held jobs end, which is why another thread opens the gate.
    pool.reset();
    releaser.join();
    EXPECT_EQ(ran.load(), 2);
    // Two jobs destroyed after running and 98 destroyed unrun: dropped jobs release their captures
    // too.
    EXPECT_EQ(destroyed.load(), 100);
}

TEST(WarmupPool, JobsPushedFromAJobRunInPushOrder) {
    // With a single worker, only one thread writes to the vector, and the test reads it after the
    // idle wait.
    WarmupPool pool{1, false};
    std::vector<int> order;
    pool.Push([&] {
        order.push_back(0);
        for (int i = 1; i <= 3; ++i) {
            pool.Push([&order, i] {
                order.push_back(i);
                return true;
            });
        }
        return true;
    });
    pool.Push([&] {
        order.push_back(9);
        return true;
    });
    WaitIdle(pool);
    EXPECT_EQ(order, (std::vector<int>{0, 9, 1, 2, 3}));
    EXPECT_EQ(pool.succeeded.load(), 5u);
}

TEST(WarmupPool, IdleWaitWithDeadline) {
    WarmupPool pool{1, false};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.Push([gate] {
        gate.wait();
        return true;
    });
    std::unique_lock lock{pool.mutex};
    // The gate is still closed, so the job can't end and the wait must give up after 20 ms.
    EXPECT_FALSE(pool.WaitIdleLocked(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(pool.WaitIdleLocked(lock, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

TEST(WarmupPool, ParallelThreadCount) {
    // Two hardware threads are left free, with at least one worker and at most six: 5 gives 3, 3
    // gives 1, 16 would give 14 and is cut to 6. Zero also gives one.
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {5, 3}, {8, 6}, {16, 6}};
    for (const auto& [hardware, workers] : cases) {
        EXPECT_EQ(Vulkan::ParallelWarmupThreads(hardware), workers) << hardware;
    }
}

} // namespace
