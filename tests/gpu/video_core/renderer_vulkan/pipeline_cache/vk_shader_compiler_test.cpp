// The asynchronous compilers, job handles and pool reuse, without a device.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_compiler.h"

namespace {

using Vulkan::AsyncCompiler;
using Vulkan::AsyncJob;

// Holds the only worker until released, so that tasks stay queued.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // The predicate covers a gate opened before the worker arrives; a bare wait would miss that
    // notification and hang.
    void Wait() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return open; });
    }
    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }
};

TEST(AsyncCompiler, WorkerCounts) {
    // Compile workers are half the CPUs, held between 1 and 6: 1 / 2 = 0 becomes 1, 7 / 2 is 3, 64
    // / 2 becomes 6. The table has one capture worker up to 7 CPUs and two from 8.
    const struct {
        u32 cpus, compile, capture;
    } cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {7, 3, 1}, {8, 4, 2}, {12, 6, 2}, {64, 6, 2}};
    for (const auto& c : cases) {
        const Vulkan::CompilerWorkers w = Vulkan::CompilerWorkersFor(c.cpus);
        EXPECT_EQ(w.compile, c.compile) << c.cpus;
        EXPECT_EQ(w.capture, c.capture) << c.cpus;
    }
    EXPECT_GE(Vulkan::AffinityCpuCount(), 1u);
}

TEST(AsyncCompiler, LimitCountsBothQueuesAndRefusedTasksNeverRun) {
    Gate gate;
    std::atomic<u32> ran{0};
    std::atomic<bool> refused_ran{false};
    {
        AsyncCompiler compiler{1, 64, {}};
        std::atomic<bool> blocked{false};
        ASSERT_TRUE(compiler.Submit([&] { blocked = true; gate.Wait(); }, false));
        // Until the worker has taken the gate task, that task still counts as queued, and the 64th
        // submission below could be refused.
        while (!blocked) {
            std::this_thread::yield();
        }
        for (u32 i = 0; i < 63; ++i) {
            ASSERT_TRUE(compiler.Submit([&] { ++ran; }, i % 2 == 0)) << i;
        }
        EXPECT_TRUE(compiler.Submit([&] { ++ran; }, false));
        EXPECT_EQ(compiler.Queued(), 64u);
        EXPECT_FALSE(compiler.Submit([&] { refused_ran = true; }, true));
        // The gate must open before the scope ends, because the destructor waits for the worker.
        // It also runs what is queued, which is why ran is 64 after the scope.
        gate.Open();
    }
    EXPECT_EQ(ran.load(), 64u);
    EXPECT_FALSE(refused_ran.load());
}

TEST(AsyncCompiler, PriorityOvertakesAndEachQueueKeepsItsOrder) {
    Gate gate;
    // Needs no lock: the single worker is the only writer, and the vector is read after the
    // compiler has been destroyed.
    std::vector<int> order;
    {
        AsyncCompiler compiler{1, 64, {}};
        std::atomic<bool> blocked{false};
        compiler.Submit([&] { blocked = true; gate.Wait(); }, false);
        while (!blocked) {
            std::this_thread::yield();
        }
        compiler.Submit([&] { order.push_back(1); }, false);
        compiler.Submit([&] { order.push_back(2); }, false);
        compiler.Submit([&] { order.push_back(10); }, true);
        compiler.Submit([&] { order.push_back(11); }, true);
        gate.Open();
    }
    EXPECT_EQ(order, (std::vector<int>{10, 11, 1, 2}));
}

TEST(AsyncCompiler, StopRunsQueuedTasksThenRefuses) {
    Gate gate;
    std::atomic<u32> ran{0};
    std::atomic<u32> started_index{99};
    AsyncCompiler compiler{1, 8, [&](u32 index) { started_index = index; }};
    std::atomic<bool> blocked{false};
    compiler.Submit([&] { blocked = true; gate.Wait(); }, false);
    while (!blocked) {
        std::this_thread::yield();
    }
    compiler.Submit([&] { ++ran; }, false);
    compiler.Submit([&] { ++ran; }, false);
    // Stop waits for the queue to drain, which cannot happen while the gate is closed, so it runs
    // on its own thread and this one opens the gate.
    std::thread stopper{[&] { compiler.Stop(); }};
    // The loop is bounded either way: with a limit of 8 and two tasks queued, at most six more fit
    // before Submit refuses, even if the stop comes late. The empty tasks are counted here at
    // submission, so ran may end above 2.
    while (compiler.Submit([] {}, false)) {
        // The stop has not been set yet; what was accepted runs too.
        ++ran;
    }
    gate.Open();
    stopper.join();
    EXPECT_GE(ran.load(), 2u);
    EXPECT_FALSE(compiler.Submit([] {}, false));
    EXPECT_EQ(started_index.load(), 0u);
}

TEST(AsyncJob, PollStartAndFailure) {
    AsyncCompiler compiler{1, 8, {}};
    AsyncJob<bool> never;
    EXPECT_FALSE(never.Poll().has_value());

    AsyncJob<bool> throwing;
    ASSERT_TRUE(throwing.Start(compiler, []() -> bool { throw std::runtime_error("x"); }, false));
    // A job takes one task; a second Start is refused and leaves the first one's outcome in place.
    EXPECT_FALSE(throwing.Start(compiler, [] { return true; }, false));
    throwing.Future().wait();
    EXPECT_FALSE(throwing.Poll().has_value());
    EXPECT_TRUE(throwing.Failed());
    EXPECT_EQ(throwing.Error(), "x");
    EXPECT_FALSE(throwing.Poll().has_value());

    AsyncJob<bool> unknown;
    // An int carries no message, so a fixed text stands in for what().
    ASSERT_TRUE(unknown.Start(compiler, []() -> bool { throw 5; }, true));
    unknown.Future().wait();
    EXPECT_FALSE(unknown.Poll().has_value());
    EXPECT_EQ(unknown.Error(), "Unknown compiler error");

    AsyncJob<int> fine;
    ASSERT_TRUE(fine.Start(compiler, [] { return 7; }, false));
    fine.Future().wait();
    EXPECT_EQ(fine.Poll(), 7);
    // Poll hands the result over once. An empty value can therefore mean not started, failed or
    // already taken, and Failed tells the failure apart.
    EXPECT_FALSE(fine.Poll().has_value());
    EXPECT_FALSE(fine.Failed());
}

struct CountingPools {
    // Static, so it also counts pools that have already been destroyed.
    static inline u32 released = 0;
    void ReleaseContents() { ++released; }
};

TEST(CompilerPool, RetainsUpToTheLimitAndHandsOutTheNewest) {
    Vulkan::CompilerPool<CountingPools> pool{8};
    std::vector<std::unique_ptr<CountingPools>> all;
    for (u32 i = 0; i < 8; ++i) {
        all.push_back(std::make_unique<CountingPools>());
    }
    for (u32 i = 0; i < 7; ++i) {
        pool.Recycle(std::move(all[i]));
    }
    EXPECT_EQ(pool.Retained(), 7u);
    CountingPools* newest = all[7].get();
    pool.Recycle(std::move(all[7]));
    EXPECT_EQ(pool.Retained(), 8u);
    // The ninth object goes over the limit and is dropped, yet released reaches 9: contents are
    // released on every Recycle, kept or not.
    pool.Recycle(std::make_unique<CountingPools>());
    EXPECT_EQ(pool.Retained(), 8u);
    EXPECT_EQ(CountingPools::released, 9u);
    bool reused = false;
    // The last one kept is all[7], since the ninth was dropped; an empty pool makes a new object
    // and clears the flag instead.
    const auto taken = pool.Take(reused);
    EXPECT_TRUE(reused);
    EXPECT_EQ(taken.get(), newest);
    Vulkan::CompilerPool<CountingPools> empty{8};
    EXPECT_NE(empty.Take(reused), nullptr);
    EXPECT_FALSE(reused);
}

} // namespace
