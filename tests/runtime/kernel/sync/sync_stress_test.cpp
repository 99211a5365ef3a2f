// Eight threads using every lock, semaphore and event-flag service at once,
// each step with a time limit where it can block, so that a lost wake shows
// as a wrong total rather than a hang. Run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "sync_cond.h"
#include "sync_eventflag.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"
#include "sync_test_support.h"

namespace {

using namespace sync_test;

constexpr int kThreads = 8;
constexpr int kRounds = 400;
constexpr u32 kShortUs = 200;

timespec realtime_after_us(long us) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += us * 1000;
    t.tv_sec += t.tv_nsec / 1'000'000'000;
    t.tv_nsec %= 1'000'000'000;
    return t;
}

u64 recursive_mutex() {
    u32* attr = nullptr;
    EXPECT_EQ(guest::scePthreadMutexattrInit(&attr), 0);
    EXPECT_EQ(guest::scePthreadMutexattrSettype(&attr, 2), 0);
    u64 m = 0;
    EXPECT_EQ(guest::scePthreadMutexInit(&m, &attr, "recursive"), 0);
    EXPECT_EQ(guest::scePthreadMutexattrDestroy(&attr), 0);
    return m;
}

struct shared_state {
    // Guarded by mutex; cond announces a new item.
    u64 mutex = 0;
    u64 cond = 0;
    u64 items = 0;
    u64 produced = 0;
    u64 consumed = 0;
    // Guarded by the recursive mutex, taken twice each time.
    u64 recursive = 0;
    u64 recursive_sum = 0;
    // Written under the write lock; both halves always equal.
    u64 rwlock = 0;
    u64 left = 0;
    u64 right = 0;
    std::atomic<u64> torn{0};
    // Counts moved through the semaphore.
    u32 sema = 0;
    std::atomic<u64> sema_taken{0};
    std::atomic<u64> sema_given{0};
    u64 flag = 0;
    std::atomic<u64> flag_seen{0};
};

void mutex_and_cond_round(shared_state& s, int thread, int round) {
    const bool producer = thread % 2 == 0;
    int r = round % 3 == 0 ? guest::scePthreadMutexTimedlock(&s.mutex, kShortUs) : guest::scePthreadMutexLock(&s.mutex);
    if (r == kTimedOut) {
        return;
    }
    ASSERT_EQ(r, 0);
    if (producer) {
        ++s.items;
        ++s.produced;
        ASSERT_EQ(round % 2 ? guest::scePthreadCondSignal(&s.cond) : guest::scePthreadCondBroadcast(&s.cond), 0);
    } else {
        // Waits on the mutex word itself; a timeout is fine, the item may
        // have gone to another consumer.
        for (int tries = 0; s.items == 0 && tries < 3; ++tries) {
            if (round % 2) {
                r = guest::scePthreadCondTimedwait(&s.cond, &s.mutex, kShortUs);
            } else {
                const timespec deadline = realtime_after_us(kShortUs);
                r = guest::pthread_cond_timedwait(&s.cond, &s.mutex, &deadline) == 60 ? kTimedOut : 0;
            }
            ASSERT_TRUE(r == 0 || r == kTimedOut) << r;
        }
        if (s.items != 0) {
            --s.items;
            ++s.consumed;
        }
    }
    ASSERT_EQ(guest::scePthreadMutexUnlock(&s.mutex), 0);

    if (guest::scePthreadMutexTrylock(&s.recursive) == 0) {
        ASSERT_EQ(guest::scePthreadMutexLock(&s.recursive), 0);
        ++s.recursive_sum;
        ASSERT_EQ(guest::scePthreadMutexUnlock(&s.recursive), 0);
        ASSERT_EQ(guest::scePthreadMutexUnlock(&s.recursive), 0);
    }
}

void rwlock_round(shared_state& s, int round) {
    if (round % 4 == 0) {
        const timespec deadline = realtime_after_us(kShortUs);
        const int r = round % 8 ? guest::scePthreadRwlockWrlock(&s.rwlock)
                                : guest::scePthreadRwlockTimedwrlock(&s.rwlock, &deadline);
        if (r == kTimedOut) {
            return;
        }
        ASSERT_EQ(r, 0);
        ++s.left;
        ++s.right;
    } else {
        const timespec deadline = realtime_after_us(kShortUs);
        const int r = round % 3 ? guest::scePthreadRwlockRdlock(&s.rwlock)
                                : guest::scePthreadRwlockTimedrdlock(&s.rwlock, &deadline);
        if (r == kTimedOut) {
            return;
        }
        ASSERT_EQ(r, 0);
        if (s.left != s.right) {
            s.torn.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ASSERT_EQ(guest::scePthreadRwlockUnlock(&s.rwlock), 0);
}

void sema_and_flag_round(shared_state& s, int thread, int round) {
    if (thread % 2 == 0) {
        if (guest::sem_signal(s.sema, 1) == 0) {
            s.sema_given.fetch_add(1, std::memory_order_relaxed);
        }
        ASSERT_EQ(guest::flag_set(s.flag, u64{1} << (round % 8)), 0);
    } else {
        u32 timeout = kShortUs;
        const int r = round % 2 ? guest::sem_wait(s.sema, 1, &timeout) : guest::sem_poll(s.sema, 1);
        if (r == 0) {
            s.sema_taken.fetch_add(1, std::memory_order_relaxed);
        } else {
            ASSERT_TRUE(r == kTimedOut || r == kBusy) << r;
        }
        u64 pattern = 0;
        u32 flag_timeout = kShortUs;
        const int f = guest::flag_wait(s.flag, 0xFF, 0x02 | 0x20, &pattern, &flag_timeout);
        if (f == 0) {
            s.flag_seen.fetch_add(1, std::memory_order_relaxed);
        } else {
            ASSERT_EQ(f, kTimedOut);
        }
    }
}

TEST(SyncStress, EightThreadsMixEveryPrimitive) {
    shared_state s;
    s.recursive = recursive_mutex();
    ASSERT_EQ(guest::sem_create(&s.sema, "stress", 0, 0, 1'000'000, nullptr), 0);
    ASSERT_EQ(guest::flag_create(&s.flag, "stress", 0x20, 0, nullptr), 0);

    on_threads(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            mutex_and_cond_round(s, t, round);
            rwlock_round(s, round);
            sema_and_flag_round(s, t, round);
        }
    });

    EXPECT_EQ(s.produced - s.consumed, s.items) << "every item is counted once";
    EXPECT_EQ(s.torn.load(), 0u) << "a reader saw half a write";
    EXPECT_EQ(s.left, s.right);
    EXPECT_LE(s.sema_taken.load(), s.sema_given.load());
    // What is left in the semaphore is exactly what nobody took.
    const u64 left = s.sema_given.load() - s.sema_taken.load();
    if (left > 0) {
        EXPECT_EQ(guest::sem_wait(s.sema, static_cast<s32>(left), nullptr), 0);
    }
    EXPECT_EQ(guest::sem_poll(s.sema, 1), kBusy);

    EXPECT_EQ(guest::sem_delete(s.sema), 0);
    EXPECT_EQ(guest::flag_delete(s.flag), 0);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&s.rwlock), 0);
    EXPECT_EQ(guest::scePthreadCondDestroy(&s.cond), 0);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&s.mutex), 0);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&s.recursive), 0);
}

// A condition wait lets a recursive mutex go whole, however deep its holder
// went, and gives the holder back the same depth.
TEST(SyncStress, ConditionWaitReleasesARecursiveMutexWhole) {
    u64 m = recursive_mutex();
    u64 c = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    std::atomic<bool> waiting{false};
    std::atomic<int> taken_during_wait{-1};
    std::thread other([&] {
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        int r;
        while ((r = guest::scePthreadMutexTrylock(&m)) == kBusy) {
            std::this_thread::yield();
        }
        taken_during_wait = r;
        EXPECT_EQ(guest::scePthreadCondSignal(&c), 0);
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    });
    waiting = true;
    // Long enough that only the other thread's signal ends it in practice;
    // a timeout answers the same way for what is checked here.
    const int r = guest::scePthreadCondTimedwait(&c, &m, 5'000'000);
    EXPECT_TRUE(r == 0 || r == kTimedOut) << r;
    other.join();
    EXPECT_EQ(taken_during_wait.load(), 0) << "the mutex was free during the wait";
    EXPECT_EQ(on_other_thread([&] { return guest::scePthreadMutexTrylock(&m); }), kBusy) << "held again";
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), kNotPermitted) << "the depth came back as it was";
    EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
}

} // namespace
