#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kw_label_wait.h"
#include "kwgpu.h"

namespace {

using namespace std::chrono_literals;

struct Counts {
    u64 waits = 0, wakeups = 0, satisfied = 0;
};

Counts Exported() {
    Counts c;
    kwgpu_label_wait_counts(&c.waits, &c.wakeups, &c.satisfied);
    return c;
}

// The tests share the process-wide counters: each compares with its start.
TEST(LabelWait, ReachedLabelsReturnAtOnceWrapAroundIncluded) {
    struct Case {
        u32 label, value;
    } cases[] = {
        {5, 5},
        {6, 5},
        {3, 0xFFFFFFFFu},          // 3 is past 0xFFFFFFFF once the counter wraps
        {0x7FFFFFFFu, 0},          // 2^31 - 1 ahead still counts as reached
    };
    for (const Case& c : cases) {
        const Counts before = Exported();
        volatile u32 label = c.label;
        kwgpu_wait_label(&label, c.value);
        const Counts after = Exported();
        EXPECT_EQ(after.waits, before.waits + 1) << c.label;
        EXPECT_EQ(after.wakeups, before.wakeups) << "no sleep for " << c.label;
    }
    kwgpu_wait_label(nullptr, 1); // nothing to wait on
}

// A label written by a thread that does not notify: the 2 ms bound wakes the
// waiter, and the wakeup that finds the label reached is a satisfied timeout.
TEST(LabelWait, UnnotifiedWriteEndsTheWaitAtTheBound) {
    const Counts before = Exported();
    volatile u32 label = 0;
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        label = 1;
    });
    kwgpu_wait_label(&label, 1);
    writer.join();
    const Counts after = Exported();
    EXPECT_EQ(after.waits, before.waits + 1);
    EXPECT_GE(after.wakeups - before.wakeups, 2u) << "about one wakeup per 2 ms";
    EXPECT_EQ(after.satisfied, before.satisfied + 1);
}

// A covering Written wakes the waiter at once; it is not a timeout.
TEST(LabelWait, CoveringWriteWakesTheWaiter) {
    const KwLabelWait::Counts before = KwLabelWait::Read();
    alignas(8) volatile u32 words[2] = {0, 0};
    std::thread gpu([&] {
        // Wait until the waiter sleeps, then write the word after the label
        // (covers nothing) and the label with an 8-byte write.
        while (KwLabelWait::Read().waits == before.waits) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(1ms);
        KwLabelWait::Written(const_cast<const u32*>(&words[1]), 4);
        words[0] = 7;
        KwLabelWait::Written(const_cast<const u32*>(&words[0]), 8);
    });
    kwgpu_wait_label(&words[0], 7);
    gpu.join();
    const KwLabelWait::Counts after = KwLabelWait::Read();
    EXPECT_EQ(after.covering_writes, before.covering_writes + 1) << "only the 8-byte write covers the label";
    EXPECT_EQ(after.satisfied_timeouts, before.satisfied_timeouts) << "the notified wakeup is not a timeout";
    EXPECT_GE(after.wakeups, before.wakeups + 1);
}

// Two waiters on different labels: a write of one label returns only its
// waiter; the other keeps waiting until its own label is reached.
TEST(LabelWait, TwoWaitersEachWaitForTheirOwnLabel) {
    volatile u32 a = 0, b = 0;
    std::atomic<bool> second_done{false};
    std::thread first([&] { kwgpu_wait_label(&a, 1); });
    std::thread second([&] {
        kwgpu_wait_label(&b, 1);
        second_done = true;
    });
    std::this_thread::sleep_for(5ms);
    a = 1;
    KwLabelWait::Written(const_cast<const u32*>(&a), 4);
    first.join();
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(second_done.load());
    b = 1;
    KwLabelWait::Written(const_cast<const u32*>(&b), 4);
    second.join();
    EXPECT_TRUE(second_done.load());
}

// Sixteen below the 32-bit wrap, waiting for 16: not reached until the label
// has wrapped round to 16 (the signed difference, not the raw values).
TEST(LabelWait, WaitAcrossTheWrapEndsOnlyAfterIt) {
    volatile u32 label = 0xFFFFFFF0u;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        kwgpu_wait_label(&label, 16);
        done = true;
    });
    std::this_thread::sleep_for(10ms);
    label = 0xFFFFFFFFu;
    KwLabelWait::Written(const_cast<const u32*>(&label), 4);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(done.load());
    label = 16;
    KwLabelWait::Written(const_cast<const u32*>(&label), 4);
    waiter.join();
    EXPECT_TRUE(done.load());
}

// Eight waiters on four labels and one writer that counts every label up:
// each waiter sees every value it waits for reached, and none is left behind.
TEST(LabelWait, EightWaitersAndAWriterLoseNoWakeup) {
    constexpr u32 kSteps = 300;
    alignas(64) volatile u32 labels[4] = {0, 0, 0, 0};
    std::atomic<u32> bad{0};
    std::atomic<u32> finished{0};
    std::vector<std::thread> waiters;
    for (u32 w = 0; w < 8; ++w) {
        waiters.emplace_back([&, w] {
            volatile u32* label = &labels[w % 4];
            for (u32 v = 1 + w / 4; v <= kSteps; v += 2) {
                kwgpu_wait_label(label, v);
                if (static_cast<s32>(*label - v) < 0) {
                    ++bad;
                }
            }
            ++finished;
        });
    }
    std::thread writer([&] {
        for (u32 v = 1; v <= kSteps; ++v) {
            for (auto& label : labels) {
                label = v;
                KwLabelWait::Written(const_cast<const u32*>(&label), 4);
            }
            if (v % 16 == 0) {
                std::this_thread::sleep_for(100us);
            }
        }
    });
    writer.join();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(finished.load(), 8u);
    EXPECT_EQ(bad.load(), 0u);
}

} // namespace
