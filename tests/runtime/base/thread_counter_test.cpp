#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "thread_counter.h"

namespace {

thread_counter events;
thread_counter other;

// Totals are exact: counts of threads still running (read while they wait),
// of threads that ended, and of the asking thread all arrive, and counters
// do not mix.
TEST(ThreadCounter, TotalsAreExactAcrossLiveAndEndedThreads) {
    constexpr int kThreads = 8;
    constexpr u64 kEach = 100000;
    const u64 events_before = events.total();
    const u64 other_before = other.total();

    std::atomic<int> counted{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> waiting;
    for (int t = 0; t < kThreads; ++t) {
        waiting.emplace_back([&] {
            for (u64 i = 0; i < kEach; ++i) {
                events.add();
            }
            other.add(3);
            counted.fetch_add(1);
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
    }
    while (counted.load() < kThreads) {
        std::this_thread::yield();
    }
    EXPECT_EQ(events.total() - events_before, kThreads * kEach);
    EXPECT_EQ(other.total() - other_before, kThreads * 3u);

    release.store(true);
    for (std::thread& t : waiting) {
        t.join();
    }
    std::thread([] { events.add(5); }).join();
    events.add(2);
    EXPECT_EQ(events.total() - events_before, kThreads * kEach + 7);
    EXPECT_EQ(other.total() - other_before, kThreads * 3u);
}

// A total taken while threads count and end gives a value between what was
// counted before and what is counted after, and never loses a thread's
// counts as it is folded in.
TEST(ThreadCounter, TotalsWhileThreadsComeAndGo) {
    const u64 before = events.total();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        u64 last = 0;
        while (!stop.load()) {
            const u64 now = events.total() - before;
            EXPECT_GE(now, last);
            last = now;
        }
    });
    for (int round = 0; round < 200; ++round) {
        std::thread([] {
            for (int i = 0; i < 100; ++i) {
                events.add();
            }
        }).join();
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(events.total() - before, 200u * 100u);
}

} // namespace
