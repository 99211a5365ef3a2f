// Host threads for library loops: joins from any side, stops, and the attach
// to the runtime's thread registry before the body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/libraries/kernel/thread.h"
#include "eventually.h"
#include "fake_runtime.h"

namespace {

using Libraries::Kernel::Thread;
using namespace std::chrono_literals;

TEST(KernelThread, JoinAndStopOfAnIdleThreadReturn) {
    Thread never;
    never.Join();
    never.Stop();
    EXPECT_FALSE(never.IsRunning());

    Thread again;
    again.Run([](std::stop_token) {});
    again.Join();
    EXPECT_FALSE(again.IsRunning());
    again.Join();
    again.Stop();
    EXPECT_FALSE(again.IsRunning());
}

TEST(KernelThread, BodyRunsAfterAttachingAsHle) {
    std::promise<std::vector<FakeRuntime::HostAttach>> seen;
    std::promise<std::thread::id> body_thread;
    Thread t;
    t.Run([&](std::stop_token) {
        seen.set_value(FakeRuntime::HostAttaches());
        body_thread.set_value(std::this_thread::get_id());
    });
    const std::vector<FakeRuntime::HostAttach> attaches = seen.get_future().get();
    const std::thread::id id = body_thread.get_future().get();
    t.Join();
    ASSERT_FALSE(attaches.empty());
    EXPECT_EQ(attaches.back().name, "kilnward:hle");
    EXPECT_EQ(attaches.back().thread, id);
    // Its record goes back to the runtime once the body is done, so that
    // threads run again and again do not pile records up.
    const std::vector<std::thread::id> detaches = FakeRuntime::HostDetaches();
    ASSERT_FALSE(detaches.empty());
    EXPECT_EQ(detaches.back(), id);
}

// The body ends its own Thread and keeps going; a Stop from outside does not
// wait for it.
TEST(KernelThread, SelfJoinDetachesAndLaterStopReturnsAtOnce) {
    Thread t;
    std::promise<void> detached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    t.Run([&, released](std::stop_token) {
        t.Join();
        detached.set_value();
        released.wait();
        finished.set_value();
    });
    detached.get_future().wait();
    EXPECT_FALSE(t.IsRunning());
    t.Stop(); // the body is still blocked: this returns without it
    t.Join();
    release.set_value();
    finished.get_future().wait();
}

TEST(KernelThread, TwoJoinersBothReturnWithTheThreadIdle) {
    Thread t;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.Run([released](std::stop_token) { released.wait(); });
    std::atomic<int> returned{0};
    std::thread a([&] {
        t.Join();
        returned.fetch_add(1);
    });
    std::thread b([&] {
        t.Join();
        returned.fetch_add(1);
    });
    // Give both a chance to be inside Join (no timing is asserted).
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(returned.load(), 0);
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_FALSE(t.IsRunning());
}

TEST(KernelThread, StopWakesABodyWaitingWithItsToken) {
    Thread t;
    std::atomic<bool> waiting{false};
    std::atomic<bool> ended{false};
    t.Run([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        waiting = true;
        cv.wait(lock, stop, [] { return false; });
        ended = true;
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    t.Stop();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(t.IsRunning());
}

TEST(KernelThread, RunsAgainOnceEnded) {
    Thread t;
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i) {
        t.Run([&](std::stop_token) { runs.fetch_add(1); });
        t.Join();
    }
    EXPECT_EQ(runs.load(), 3);
}

TEST(KernelThread, DestructionStopsARunningBody) {
    std::atomic<bool> ended{false};
    {
        Thread t;
        t.Run([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(1ms);
            }
            ended = true;
        });
    }
    EXPECT_TRUE(ended.load());
}

} // namespace
