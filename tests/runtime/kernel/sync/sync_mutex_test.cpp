/*
 * Checks what the guest mutex calls return and how they change the 64-bit word that stands for a
 * mutex. The first lock turns a word of 0 or 1 into a created mutex, whose word is above 2;
 * destroying it leaves 2, which later calls refuse. Most failures are checked twice, as a console
 * code and as the bare number of the pthread form. Questions of ownership need a second thread,
 * which on_other_thread provides, handing back the result of the call. A mutex must be free before
 * it is destroyed, so the tests balance their locks first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sync_cond.h"
#include "sync_mutex.h"
#include "sync_stats.h"
#include "sync_test_support.h"

namespace {

using namespace sync_test;

// Returns the word of a free mutex of the given type, which the caller has to destroy. The
// attribute is destroyed before the mutex is used, so the mutex cannot depend on it afterwards.
u64 make_mutex(int type) {
    u32* attr = nullptr;
    EXPECT_EQ(guest::scePthreadMutexattrInit(&attr), 0);
    EXPECT_EQ(guest::scePthreadMutexattrSettype(&attr, type), 0);
    u64 m = 0;
    EXPECT_EQ(guest::scePthreadMutexInit(&m, &attr, "test"), 0);
    EXPECT_EQ(guest::scePthreadMutexattrDestroy(&attr), 0);
    return m;
}

TEST(Mutex, ZeroWordLocksAsErrorChecking) {
    for (u64 initial : {u64{0}, u64{1}}) {
        u64 m = initial;
        ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
        EXPECT_GT(m, 2u) << "the word holds the created mutex";
        EXPECT_EQ(guest::scePthreadMutexLock(&m), kDeadlock);
        EXPECT_EQ(guest::pthread_mutex_lock(&m), 11) << "the console's deadlock number";
        EXPECT_EQ(on_other_thread([&] { return guest::scePthreadMutexTrylock(&m); }), kBusy);
        EXPECT_EQ(on_other_thread([&] { return guest::pthread_mutex_trylock(&m); }), 16);
        // The unlocks that have to fail come from another thread, since the owner's would succeed
        // and free the mutex.
        EXPECT_EQ(on_other_thread([&] { return guest::scePthreadMutexUnlock(&m); }), kNotPermitted);
        EXPECT_EQ(on_other_thread([&] { return guest::pthread_mutex_unlock(&m); }), 1);
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), kNotPermitted);
        EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    }
}

TEST(Mutex, SecondLockerOfLazyWordWaitsForTheFirst) {
    u64 m = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    std::atomic<int> seen{-1};
    int shared = 0;
    std::thread other([&] {
        u64 copy = 0;
        EXPECT_EQ(guest::scePthreadMutexLock(&m), 0);
        copy = static_cast<u64>(shared);
        seen = static_cast<int>(copy);
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    });
    // Written after the other thread has started but before the mutex is released. The thread can
    // read 7 only if its lock waited for this thread's unlock, which also makes the plain int
    // visible to it. Until then seen stays -1.
    shared = 7;
    EXPECT_EQ(seen.load(), -1);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    other.join();
    EXPECT_EQ(seen.load(), 7);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
}

TEST(Mutex, UnlockWithoutHolding) {
    struct Case {
        const char* what;
        std::function<int(u64*)> unlock;
        int expected;
    };
    const Case cases[] = {
        {"console", guest::scePthreadMutexUnlock, kNotPermitted},
        {"posix", guest::pthread_mutex_unlock, 1},
    };
    for (const Case& c : cases) {
        // Three ways of not holding a mutex give the same failure in each form: a word never used,
        // a mutex held by another thread, and a created mutex that is free.
        u64 zero = 0;
        EXPECT_EQ(c.unlock(&zero), c.expected) << c.what << " zero word";
        EXPECT_EQ(zero, 0u) << "unlock creates nothing";
        u64 m = make_mutex(1);
        ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
        EXPECT_EQ(on_other_thread([&] { return c.unlock(&m); }), c.expected) << c.what << " held by another";
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
        EXPECT_EQ(c.unlock(&m), c.expected) << c.what << " free";
        EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    }
}

TEST(Mutex, TimedLockOnHeldMutexTimesOut) {
    u64 m = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    std::chrono::steady_clock::duration took{};
    const int r = on_other_thread([&] {
        const auto start = std::chrono::steady_clock::now();
        const int result = guest::scePthreadMutexTimedlock(&m, 1000);
        took = std::chrono::steady_clock::now() - start;
        return result;
    });
    EXPECT_EQ(r, kTimedOut);
    // The timeout counts microseconds, so at least one millisecond must pass. The upper limit of
    // five seconds leaves room for a loaded machine.
    EXPECT_GE(took, std::chrono::microseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The owner's own relock reports a deadlock instead of a timeout. Once the mutex is free, the
    // same call simply takes it.
    EXPECT_EQ(guest::scePthreadMutexTimedlock(&m, 1000), kDeadlock) << "error-checking relock";
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexTimedlock(&m, 1000), 0);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
}

TEST(Mutex, EveryCallAfterDestroyIsInvalid) {
    u64 m = make_mutex(2);
    ASSERT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    // 2 is neither of the words that a lock turns into a new mutex. A destroyed mutex therefore
    // stays unusable, unlike a destroyed condition, whose word of 0 is created again on its next
    // use.
    EXPECT_EQ(m, 2u);
    // The pthread entries turn 22 into kInvalid and other results into 0, so one comparison serves
    // the whole table.
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"lock", [&] { return guest::scePthreadMutexLock(&m); }},
        {"trylock", [&] { return guest::scePthreadMutexTrylock(&m); }},
        {"timedlock", [&] { return guest::scePthreadMutexTimedlock(&m, 10); }},
        {"unlock", [&] { return guest::scePthreadMutexUnlock(&m); }},
        {"destroy", [&] { return guest::scePthreadMutexDestroy(&m); }},
        {"posix lock", [&] { return guest::pthread_mutex_lock(&m) == 22 ? kInvalid : 0; }},
        {"posix trylock", [&] { return guest::pthread_mutex_trylock(&m) == 22 ? kInvalid : 0; }},
        {"posix unlock", [&] { return guest::pthread_mutex_unlock(&m) == 22 ? kInvalid : 0; }},
        {"posix destroy", [&] { return guest::pthread_mutex_destroy(&m) == 22 ? kInvalid : 0; }},
        {"null", [] { return guest::scePthreadMutexLock(nullptr); }},
    };
    for (const auto& [what, call] : calls) {
        EXPECT_EQ(call(), kInvalid) << what;
    }
    // The refused calls must leave the mark of a destroyed mutex in the word.
    EXPECT_EQ(m, 2u);
}

TEST(Mutex, WordsThatNameNoMutexAreRefused) {
    // 0, 1 and 2 have meanings of their own, so 3 is the smallest word that could be taken for a
    // created mutex. The word must be recognised as unknown and not followed.
    u64 garbage[] = {3, 0x12345678, ~u64{0}};
    for (u64 word : garbage) {
        u64 m = word;
        EXPECT_EQ(guest::scePthreadMutexLock(&m), kInvalid) << word;
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), kInvalid) << word;
        EXPECT_EQ(guest::scePthreadMutexDestroy(&m), kInvalid) << word;
    }
    u64 m = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    // Destroy changes m but cannot reach this copy, which still holds the word of the former
    // mutex. The lock has to find out that the word no longer names one.
    u64 stale = m;
    ASSERT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    ASSERT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexLock(&stale), kInvalid) << "a copy of a destroyed mutex's word";
}

TEST(Mutex, TypesBehaveAsTheirHostTypes) {
    struct Case {
        int type;
        int relock;     // the owner's second lock
        int try_relock; // the owner's try lock
    };
    // Only type 2 lets its owner lock again, by lock and by trylock alike. For types 1 and 4 a
    // second lock is a deadlock error, while a trylock is merely busy.
    const Case cases[] = {
        {1, kDeadlock, kBusy},
        {2, 0, 0},
        {3, -1, kBusy}, // a normal relock would hang: not tried
        {4, kDeadlock, kBusy},
    };
    for (const Case& c : cases) {
        u64 m = make_mutex(c.type);
        ASSERT_EQ(guest::scePthreadMutexLock(&m), 0) << c.type;
        // Counts the successful locks so that the loop below undoes exactly that many. Type 2 gets
        // to 1 + 1 + 1 = 3 and the other types stay at 1. One unlock too few would leave the mutex
        // held and destroy busy; one too many would fail.
        int held = 1;
        if (c.relock != -1) {
            EXPECT_EQ(guest::scePthreadMutexLock(&m), c.relock) << c.type;
            held += c.relock == 0;
        }
        EXPECT_EQ(guest::scePthreadMutexTrylock(&m), c.try_relock) << c.type;
        held += c.try_relock == 0;
        for (int i = 0; i < held; ++i) {
            EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0) << c.type;
        }
        EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0) << c.type;
    }
}

// A recursive holder's deeper unlocks only count down, with another thread
// asleep on the mutex; the last one hands the mutex on.
TEST(Mutex, RecursiveHolderWithASleeper) {
    u64 m = make_mutex(2);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    }
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        EXPECT_EQ(guest::scePthreadMutexLock(&m), 0);
        taken = true;
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    });
    // Long enough for the waiter to be asleep most of the time on a loaded
    // machine; the checks hold either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Three locks need three unlocks. These two bring the depth from 3 to 2 and then to 1, so a
    // trylock from elsewhere is still busy and the waiter has not got in.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
        EXPECT_EQ(on_other_thread([&] { return guest::scePthreadMutexTrylock(&m); }), kBusy) << i;
        EXPECT_FALSE(taken.load()) << i;
    }
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    waiter.join();
    EXPECT_TRUE(taken.load());
    // The waiter has taken and released the mutex by now, and this thread gave up its last hold
    // above, so a fourth unlock is refused.
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), kNotPermitted);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
}

TEST(Mutex, AttributeChecks) {
    u32* attr = nullptr;
    ASSERT_EQ(guest::scePthreadMutexattrInit(&attr), 0);
    EXPECT_EQ(*attr, 1u);
    // The valid types run from 1 to 4; 5 and 0 lie just outside at either end.
    EXPECT_EQ(guest::scePthreadMutexattrSettype(&attr, 5), kInvalid);
    EXPECT_EQ(guest::scePthreadMutexattrSettype(&attr, 0), kInvalid);
    EXPECT_EQ(guest::pthread_mutexattr_settype(&attr, 5), 22);
    EXPECT_EQ(guest::scePthreadMutexattrSetprotocol(&attr, 2), 0);
    EXPECT_EQ(guest::scePthreadMutexattrSetprotocol(&attr, 3), kInvalid);
    EXPECT_EQ(guest::scePthreadMutexattrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(guest::scePthreadMutexattrDestroy(&attr), kInvalid);
    EXPECT_EQ(guest::scePthreadMutexattrSettype(&attr, 1), kInvalid) << "destroyed attribute";
    EXPECT_EQ(guest::pthread_mutexattr_init(nullptr), 22);
    u64 m = 0;
    // The pointer passed is not null, but the handle it points to was cleared by destroy. That is
    // an error, whereas passing no attribute at all, as pthread_mutex_init does below, creates a
    // mutex with the defaults.
    EXPECT_EQ(guest::scePthreadMutexInit(&m, &attr, nullptr), kInvalid) << "attribute without a block";
    EXPECT_EQ(guest::pthread_mutex_init(nullptr, nullptr), 22);
    EXPECT_EQ(guest::pthread_mutex_init(&m, nullptr), 0);
    EXPECT_GT(m, 2u);
    EXPECT_EQ(guest::pthread_mutex_destroy(&m), 0);
}

TEST(Mutex, DestroyingAHeldMutexIsBusyAndKeepsIt) {
    u64 m = make_mutex(1);
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    const u64 word = m;
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), kBusy);
    EXPECT_EQ(guest::pthread_mutex_destroy(&m), 16);
    // A refused destroy must not touch the word, or the owner could no longer unlock through it.
    EXPECT_EQ(m, word);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    u64 zero = 0;
    EXPECT_EQ(guest::scePthreadMutexDestroy(&zero), 0) << "a never used static mutex";
    // No mutex was ever created here, so the word stays 0 and does not become the 2 of a destroyed
    // one. It can still be locked later.
    EXPECT_EQ(zero, 0u);
}

TEST(Mutex, EightThreadsCountExactly) {
    constexpr int kThreads = 8;
    constexpr int kIterations = 20000;
    u64 m = 0; // created by whichever thread comes first
    u64 counter = 0;
    on_threads(kThreads, [&](int) {
        for (int i = 0; i < kIterations; ++i) {
            ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
            // A separate read and write of a plain integer, so two threads inside at once would
            // lose counts. The full 8 * 20000 = 160000 needs real exclusion from the very first
            // lock, when several threads may find the word still 0: if two of them created a mutex
            // each, neither would keep the other out.
            counter = counter + 1;
            ASSERT_EQ(guest::scePthreadMutexUnlock(&m), 0);
        }
    });
    EXPECT_EQ(counter, u64{kThreads} * kIterations);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
}

TEST(Mutex, ReportCountsCreationsLocksAndUnlocks) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // The totals may not start at zero, so they are read before the first lock and the
        // expectation is built on top of them.
        const auto [created, locks, unlocks] =
            totals_of({sync_counter::mutexes_created, sync_counter::mutex_locks, sync_counter::mutex_unlocks});
        u64 m = 0;
        std::thread([&] {
            guest::scePthreadMutexLock(&m);
            guest::scePthreadMutexTrylock(&m); // fails: not counted
            guest::scePthreadMutexUnlock(&m);
        }).join();
        guest::scePthreadMutexLock(&m);
        guest::scePthreadMutexUnlock(&m);
        guest::scePthreadMutexUnlock(&m); // fails: not counted
        // One creation, by the first lock, then one successful lock and unlock on each of the two
        // threads. The failed trylock and the surplus unlock leave the totals alone.
        std::printf("expect %llu %llu %llu\n", created + 1, locks + 2, unlocks + 2);
        runtime_mutex_report();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    // The test's own line comes first, followed by two lines from runtime_mutex_report.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    unsigned long long created, locks, unlocks;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "expect %llu %llu %llu", &created, &locks, &unlocks), 3);
    EXPECT_EQ(lines[1], "Runtime: mutexes created=" + std::to_string(created) + ", locks=" + std::to_string(locks) +
                            ", unlocks=" + std::to_string(unlocks));
    // rfind with position 0 can match only at the start, so this checks the beginning of the line
    // and leaves the condition counts open.
    EXPECT_EQ(lines[2].rfind("Runtime: condition variables created=", 0), 0u) << lines[2];
}

} // namespace
