/*
 * Checks the guest condition variable calls in two families: the sce-prefixed ones return console
 * codes, the plain pthread ones bare numbers such as 22 and 60. Conditions and mutexes are 64-bit
 * words owned by the test; the first signal, broadcast or wait on an empty condition word creates
 * the condition, and destroy empties the word again. A wait needs a mutex that the caller holds,
 * so the usual order is lock, wait, unlock, destroy. Ownership after a wait is probed by a trylock
 * from another thread or by an unlock that only the owner can do.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "sync_cond.h"
#include "sync_mutex.h"
#include "sync_stats.h"
#include "sync_test_support.h"

namespace {

using namespace sync_test;

timespec realtime_in(long seconds) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += seconds;
    return t;
}

TEST(Cond, PosixTimedWaitChecksTheDeadline) {
    u64 c = 0;
    u64 m = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    struct Case {
        const char* what;
        timespec deadline;
        bool null;
        int expected;
    };
    // Both bad nanosecond values sit on a deadline ten seconds ahead, so 22 can only come from the
    // range check and not from expiry. The largest valid value is 999'999'999, so a billion is the
    // first one too large. One second ago and the epoch are well-formed deadlines and give the
    // timeout number 60.
    const Case cases[] = {
        {"null", {}, true, 22},
        {"a billion nanoseconds", {realtime_in(10).tv_sec, 1'000'000'000}, false, 22},
        {"negative nanoseconds", {realtime_in(10).tv_sec, -1}, false, 22},
        {"past", realtime_in(-1), false, 60},
        {"epoch", {0, 0}, false, 60},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(guest::pthread_cond_timedwait(&c, &m, k.null ? nullptr : &k.deadline), k.expected) << k.what;
        // The mutex is held again after every return.
        std::thread([&] { EXPECT_EQ(guest::pthread_mutex_trylock(&m), 16) << k.what; }).join();
    }
    // The console form takes a relative count of microseconds: 0 expires at once, 1000 after a
    // millisecond.
    EXPECT_EQ(guest::scePthreadCondTimedwait(&c, &m, 0), kTimedOut);
    EXPECT_EQ(guest::scePthreadCondTimedwait(&c, &m, 1000), kTimedOut);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0);
}

TEST(Cond, SignalledWaiterWakesHoldingTheMutex) {
    for (bool broadcast : {false, true}) {
        u64 c = 0;
        u64 m = 0;
        bool ready = false;
        bool waiting = false;
        std::atomic<int> unlock_in_waiter{-1};
        std::thread waiter([&] {
            ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
            waiting = true;
            // A condition wait may return without a signal, so ready is read again after each
            // wake. It can be a plain bool because both threads touch it under the mutex.
            while (!ready) {
                ASSERT_EQ(guest::scePthreadCondWait(&c, &m), 0);
            }
            // An error-checking unlock succeeds only for the owner.
            unlock_in_waiter = guest::scePthreadMutexUnlock(&m);
        });
        // Ends with the mutex held and the waiter inside its wait. The waiter sets waiting under
        // the mutex and gives the mutex up only by waiting, so once the flag is seen here the
        // signal cannot come too early.
        for (;;) {
            ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
            if (waiting) {
                break;
            }
            ASSERT_EQ(guest::scePthreadMutexUnlock(&m), 0);
            std::this_thread::yield();
        }
        ready = true;
        EXPECT_EQ(broadcast ? guest::pthread_cond_broadcast(&c) : guest::pthread_cond_signal(&c), 0);
        EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
        waiter.join();
        EXPECT_EQ(unlock_in_waiter.load(), 0);
        EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0);
        EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    }
}

TEST(Cond, WaitNeedsACreatedMutexThatTheCallerHolds) {
    u64 c = 0;
    // A lock would create a mutex from 0 or 1, but a wait does not. 2 is the word a destroyed
    // mutex keeps, and 0x1000 names no mutex.
    for (u64 word : {u64{0}, u64{1}, u64{2}, u64{0x1000}}) {
        u64 m = word;
        EXPECT_EQ(guest::scePthreadCondWait(&c, &m), kInvalid) << word;
        EXPECT_EQ(guest::pthread_cond_wait(&c, &m), 22) << word;
    }
    EXPECT_EQ(guest::scePthreadCondWait(&c, nullptr), kInvalid);
    EXPECT_EQ(guest::scePthreadCondWait(nullptr, nullptr), kInvalid);
    EXPECT_EQ(guest::scePthreadCondSignal(nullptr), kInvalid);
    // Lock and unlock leave a mutex that is created but free, which turns the failure from invalid
    // into not permitted.
    u64 m = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    ASSERT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_EQ(guest::scePthreadCondTimedwait(&c, &m, 1000), kNotPermitted) << "mutex not held";
    EXPECT_EQ(guest::scePthreadMutexDestroy(&m), 0);
    EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0);
}

TEST(Cond, DestroyResetsTheWordAndUseRecreates) {
    const u64 before = sync_total(sync_counter::conds_created);
    u64 c = 1; // a static initialiser
    EXPECT_EQ(guest::scePthreadCondSignal(&c), 0);
    EXPECT_GT(c, 1u);
    EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0) << "destroying a not-created condition";
    EXPECT_EQ(guest::pthread_cond_broadcast(&c), 0);
    EXPECT_GT(c, 1u);
    // The signal created one condition from the word 1, and the broadcast a second one from the 0
    // that destroy had left. Destroying the empty word in between adds nothing.
    EXPECT_EQ(sync_total(sync_counter::conds_created), before + 2);
    EXPECT_EQ(guest::pthread_cond_destroy(&c), 0);

    u64 garbage = 0x5000;
    EXPECT_EQ(guest::scePthreadCondSignal(&garbage), kInvalid);
    EXPECT_EQ(guest::scePthreadCondDestroy(&garbage), kInvalid);
}

TEST(Cond, InitAndAttributes) {
    void* attr = nullptr;
    ASSERT_EQ(guest::scePthreadCondattrInit(&attr), 0);
    EXPECT_NE(attr, nullptr);
    u64 c = 0;
    EXPECT_EQ(guest::scePthreadCondInit(&c, &attr, "name"), 0);
    EXPECT_GT(c, 1u);
    // The attribute may go before the condition made with it: c is still destroyed successfully
    // below.
    EXPECT_EQ(guest::scePthreadCondattrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    // Destroy cleared the handle, so a second destroy is invalid, unlike that of an emptied
    // condition word.
    EXPECT_EQ(guest::scePthreadCondattrDestroy(&attr), kInvalid);
    EXPECT_EQ(guest::scePthreadCondattrInit(nullptr), kInvalid);
    EXPECT_EQ(guest::scePthreadCondInit(nullptr, nullptr, nullptr), kInvalid);
    EXPECT_EQ(guest::pthread_cond_init(nullptr, nullptr), 22);
    EXPECT_EQ(guest::scePthreadCondDestroy(&c), 0);
    EXPECT_EQ(guest::pthread_cond_init(&c, nullptr), 0);
    EXPECT_EQ(guest::pthread_cond_destroy(&c), 0);
}

} // namespace
