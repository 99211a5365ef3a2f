/*
 * Exercises the guest semaphore calls, which name a semaphore by a numeric id: argument checks,
 * counting, queueing, timeouts, cancelling, deleting and the printed reports. Tests that need a
 * blocked thread mostly start one, spin until the runtime shows it queued, and then signal, cancel
 * or delete, so the order does not hang on sleeps. Cases that stop the process or check printed
 * text run in a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sync_sema.h"
#include "sync_stats.h"
#include "sync_test_support.h"

namespace {
namespace sync_sema {

using namespace sync_test;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and need a
// void function. After a failure the test therefore goes on with whatever id it got.
u32 make(s32 initial, s32 maximum) {
    u32 id = 0;
    EXPECT_EQ(guest::sem_create(&id, "sema", 0, initial, maximum, nullptr), 0);
    EXPECT_NE(id, 0u);
    return id;
}

// Waits for exactly n queued waiters and has no time limit, so a waiter that returns early, or a
// count that passes n unseen, leaves it spinning.
void wait_for_waiters(u32 id, int n) {
    while (runtime_sema_waiters(id) != n) {
        std::this_thread::yield();
    }
}

TEST(Sema, CreateChecksItsArguments) {
    u32 id = 0;
    struct Case {
        const char* what;
        u32* out;
        const char* name;
        u32 attribute;
        s32 initial;
        s32 maximum;
    };
    // Each row breaks one rule and keeps the others. In the last one, initial 2 and maximum 1 are
    // both acceptable numbers, but the start would already exceed the limit.
    const Case cases[] = {
        {"no output", nullptr, "s", 0, 0, 1}, {"no name", &id, nullptr, 0, 0, 1},  {"attribute 3", &id, "s", 3, 0, 1},
        {"negative initial", &id, "s", 0, -1, 1}, {"maximum 0", &id, "s", 0, 0, 0}, {"maximum below initial", &id, "s", 0, 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guest::sem_create(c.out, c.name, c.attribute, c.initial, c.maximum, nullptr), kInvalid) << c.what;
    }
    // A refused create leaves the output untouched.
    EXPECT_EQ(id, 0u);
    const kwtest::Result r = kwtest::run_in_child([] {
        u32 out = 0;
        int options = 0;
        // Non-null options end the process with status 21 and a message, so the return below is
        // reached only if that fails to happen.
        guest::sem_create(&out, "s", 0, 0, 1, &options);
        return 0;
    });
    EXPECT_EQ(r.status, 21);
    EXPECT_EQ(r.err, "STOP: semaphore options are not implemented\n");
}

TEST(Sema, CreationIsReported) {
    const kwtest::Result r = kwtest::run_in_child([] {
        u32 a = 0, b = 0;
        guest::sem_create(&a, "a", 2, 1, 4, nullptr);
        guest::sem_create(&b, "b", 1, 0, 1, nullptr);
        // Ids are handed out at run time, so the child prints them and the parent builds the
        // expected lines from what it reads back.
        std::printf("ids %u %u\n", a, b);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    const auto lines = kwtest::lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    unsigned a = 0, b = 0;
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "ids %u %u", &a, &b), 2);
    EXPECT_GT(b, a);
    EXPECT_EQ(lines[0], "Runtime: semaphore id=" + std::to_string(a) + ", attr=2, initial=1, max=4");
    EXPECT_EQ(lines[1], "Runtime: semaphore id=" + std::to_string(b) + ", attr=1, initial=0, max=1");
}

// Follows one semaphore with maximum 1. A signal of 2 is refused as a whole, so the count stays 0
// and the poll is busy; a signal of 1 then fills it and another is refused.
TEST(Sema, CountsStayWithinTheMaximum) {
    const u32 id = make(0, 1);
    EXPECT_EQ(guest::sem_signal(id, 2), kInvalid);
    EXPECT_EQ(guest::sem_poll(id, 1), kBusy);
    EXPECT_EQ(guest::sem_signal(id, 0), kInvalid);
    EXPECT_EQ(guest::sem_signal(id, 1), 0);
    EXPECT_EQ(guest::sem_signal(id, 1), kInvalid) << "count 1 of 1";
    // A need of 2 could never be met with a maximum of 1, so it is an invalid argument and not
    // merely busy.
    EXPECT_EQ(guest::sem_poll(id, 2), kInvalid) << "need above the maximum";
    EXPECT_EQ(guest::sem_poll(id, 0), kInvalid);
    EXPECT_EQ(guest::sem_wait(id, -1, nullptr), kInvalid);
    EXPECT_EQ(guest::sem_poll(id, 1), 0);
    EXPECT_EQ(guest::sem_poll(id, 1), kBusy);
    u32 zero = 0;
    EXPECT_EQ(guest::sem_wait(id, 1, &zero), kTimedOut) << "a zero timeout returns at once";
    EXPECT_EQ(guest::sem_delete(id), 0);
}

TEST(Sema, UnknownIds) {
    const u32 id = make(0, 1);
    ASSERT_EQ(guest::sem_delete(id), 0);
    // Tries zero, an id that was valid until its delete, one far beyond those handed out, and the
    // largest value.
    for (u32 unknown : {u32{0}, id, id + 100000, ~u32{0}}) {
        u32 timeout = 10;
        s32 woken = -1;
        EXPECT_EQ(guest::sem_wait(unknown, 1, &timeout), kNoSuchObject) << unknown;
        EXPECT_EQ(guest::sem_poll(unknown, 1), kNoSuchObject) << unknown;
        EXPECT_EQ(guest::sem_signal(unknown, 1), kNoSuchObject) << unknown;
        EXPECT_EQ(guest::sem_cancel(unknown, 0, &woken), kNoSuchObject) << unknown;
        EXPECT_EQ(guest::sem_delete(unknown), kNoSuchObject) << unknown;
        EXPECT_EQ(runtime_sema_waiters(unknown), 0) << unknown;
    }
}

// The queue is not strictly first come, first served. The first waiter needs 3 and the second 1,
// so a signal of 1 passes over the first and releases the second; the later signal of 3 then
// completes the first, and the count ends at 0.
TEST(Sema, SignalServesTheWaitersWhoseNeedFits) {
    const u32 id = make(0, 4);
    int first = -1, second = -1;
    std::thread a([&] { first = guest::sem_wait(id, 3, nullptr); });
    wait_for_waiters(id, 1);
    std::thread b([&] { second = guest::sem_wait(id, 1, nullptr); });
    wait_for_waiters(id, 2);
    EXPECT_EQ(guest::sem_signal(id, 1), 0);
    b.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(runtime_sema_waiters(id), 1) << "the first waiter still waits";
    EXPECT_EQ(guest::sem_signal(id, 3), 0);
    a.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(guest::sem_poll(id, 1), kBusy) << "both took their counts";
    EXPECT_EQ(guest::sem_delete(id), 0);
}

TEST(Sema, WaitersOfEqualNeedAreServedInArrivalOrder) {
    const u32 id = make(0, 4);
    int results[3] = {-1, -1, -1};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i] = std::thread([&, i] { results[i] = guest::sem_wait(id, 1, nullptr); });
        // Each waiter has to be queued before the next thread starts, otherwise the arrival order
        // would be up to the scheduler.
        wait_for_waiters(id, i + 1);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(guest::sem_signal(id, 1), 0);
        waiters[i].join();
        EXPECT_EQ(results[i], 0) << i;
        for (int later = i + 1; later < 3; ++later) {
            // A signal of 1 covers a single need of 1, so the later waiters must not have returned
            // yet.
            EXPECT_EQ(results[later], -1) << later << " still waits after " << i;
        }
    }
    EXPECT_EQ(guest::sem_delete(id), 0);
}

// Waiters that come while the semaphore is deleted, before or after: every
// one returns, with the delete's code or the unknown id's.
TEST(Sema, WaitersMeetingADeleteAllReturn) {
    for (int round = 0; round < 100; ++round) {
        const u32 id = make(0, 8);
        std::atomic<int> answered{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&, i] {
                u32 timeout = 60'000'000;
                // Mixes the kinds of wait: even i needs 1 without a timeout, odd i needs 2 with a
                // timeout of 60 s. Nothing signals, so the count stays 0 and the delete has to end
                // them.
                const int r = guest::sem_wait(id, 1 + i % 2, i % 2 ? &timeout : nullptr);
                EXPECT_TRUE(r == kDeleted || r == kNoSuchObject) << r;
                answered.fetch_add(1);
            });
        }
        // Half the rounds let some waiters queue first.
        while (round % 2 && runtime_sema_waiters(id) < 1 + round % 4) {
            // Odd rounds have round % 4 equal to 1 or 3, so the delete meets at least 2, or all 4,
            // waiters in the queue.
            std::this_thread::yield();
        }
        EXPECT_EQ(guest::sem_delete(id), 0);
        for (std::thread& t : waiters) {
            t.join();
        }
        EXPECT_EQ(answered.load(), 4);
    }
}

TEST(Sema, TimedWaitWritesBackTheTimeLeft) {
    const u32 id = make(0, 1);
    // A wait of 2 s: long enough that a loaded machine cannot end it before
    // the test has seen the waiter queued.
    u32 timeout = 2'000'000;
    int result = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { result = guest::sem_wait(id, 1, &timeout); });
    wait_for_waiters(id, 1);
    // The waiter set its deadline before it could be seen queued.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(4));
    EXPECT_EQ(guest::sem_signal(id, 1), 0);
    // Taken after the signal has returned: if less than 1.9 s have passed by then, the signal came
    // before the deadline and the wait must have succeeded. On a slower run either outcome is
    // allowed.
    const bool in_time = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1900); // deadline >= start + 2 s
    waiter.join();
    // At least 4 ms went by: whatever the outcome, at most 1,996,000 us are left.
    EXPECT_LE(timeout, 1'996'000u);
    if (in_time) {
        EXPECT_EQ(result, 0) << "signalled before the 2 s ran out";
    } else {
        EXPECT_TRUE(result == 0 || result == kTimedOut) << result;
    }

    const u64 timeouts = sync_total(sync_counter::sema_timeouts);
    timeout = 1000;
    EXPECT_EQ(guest::sem_wait(id, 1, &timeout), kTimedOut);
    // A wait that ran out writes back 0 as the time left.
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(sync_total(sync_counter::sema_timeouts), timeouts + 1);
    EXPECT_EQ(runtime_sema_waiters(id), 0) << "a timed-out waiter leaves the queue";
    EXPECT_EQ(guest::sem_delete(id), 0);
}

// Starts with count 1, too little for needs of 2 and 3, so both threads queue. The refused cancel
// to 6, above the maximum of 5, must leave them waiting, or the number woken by the next one would
// not be 2.
TEST(Sema, CancelWakesEveryWaiter) {
    const u32 id = make(1, 5);
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = guest::sem_wait(id, 2, nullptr); });
    std::thread b([&] {
        u32 timeout = 60'000'000;
        results[1] = guest::sem_wait(id, 3, &timeout);
    });
    wait_for_waiters(id, 2);
    s32 woken = -1;
    EXPECT_EQ(guest::sem_cancel(id, 6, &woken), kInvalid) << "above the maximum";
    // A negative count puts the semaphore back to its initial count, here 1, which the two polls
    // below confirm: one succeeds, the next is busy.
    EXPECT_EQ(guest::sem_cancel(id, -1, &woken), 0);
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(results[0], kCancelled);
    EXPECT_EQ(results[1], kCancelled);
    EXPECT_EQ(guest::sem_poll(id, 1), 0) << "the initial count is back";
    EXPECT_EQ(guest::sem_poll(id, 1), kBusy);
    // A count from 0 up to the maximum is set as given, so a single poll can take all 4. The
    // output for the number of woken threads may be null.
    EXPECT_EQ(guest::sem_cancel(id, 4, nullptr), 0);
    EXPECT_EQ(guest::sem_poll(id, 4), 0);
    EXPECT_EQ(guest::sem_delete(id), 0);
}

// Deleting has to end waits with and without a timeout, and both report kDeleted rather than
// success or a timeout.
TEST(Sema, DeleteWhileWaiting) {
    const u32 id = make(0, 2);
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = guest::sem_wait(id, 1, nullptr); });
    std::thread b([&] {
        u32 timeout = 60'000'000;
        results[1] = guest::sem_wait(id, 2, &timeout);
    });
    wait_for_waiters(id, 2);
    EXPECT_EQ(guest::sem_delete(id), 0);
    a.join();
    b.join();
    EXPECT_EQ(results[0], kDeleted);
    EXPECT_EQ(results[1], kDeleted);
    EXPECT_EQ(guest::sem_signal(id, 1), kNoSuchObject);
    const u32 next = make(0, 1);
    // The new id is higher than the deleted one, so it is not reused here and an old id does not
    // reach the new semaphore.
    EXPECT_GT(next, id);
    EXPECT_EQ(guest::sem_delete(next), 0);
}

TEST(Sema, TraceAndReport) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // Set in the child, so that the trace setting does not carry over to other tests.
        setenv("KW_TRACE_SEMA", "1", 1);
        const auto before = totals_of({sync_counter::semas_created, sync_counter::semas_deleted,
                                       sync_counter::sema_acquired, sync_counter::sema_signals,
                                       sync_counter::sema_timeouts});
        u32 id = 0;
        guest::sem_create(&id, "t", 0, 1, 3, nullptr);
        guest::sem_poll(id, 1);   // acquired
        guest::sem_signal(id, 2); // a signal
        guest::sem_poll(id, 3);   // busy: not counted
        u32 timeout = 1000;
        // The count went from 1 to 0 with the first poll and to 2 with the signal, and the busy
        // poll left it there. A need of 3 therefore blocks, which writes the trace line with need
        // 3 and count 2, and then times out.
        guest::sem_wait(id, 3, &timeout); // a timeout
        guest::sem_delete(id);
        // The id goes to the error stream after the trace line, so the parent can read it from the
        // second line and rebuild the first.
        std::fprintf(stderr, "id %u\n", id);
        std::printf("Runtime: semaphores created=%llu, deleted=%llu, acquired=%llu, signals=%llu, timeouts=%llu\n",
                    before[0] + 1, before[1] + 1, before[2] + 1, before[3] + 1, before[4] + 1);
        runtime_sema_report();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = kwtest::lines_of(r.out);
    // The three lines are the creation message, the expected totals and the runtime's own report;
    // the last two have to match.
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[2], out[1]);
    const auto err = kwtest::lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    unsigned id = 0;
    ASSERT_EQ(std::sscanf(err[1].c_str(), "id %u", &id), 1);
    EXPECT_EQ(err[0], "Runtime: blocking wait on semaphore " + std::to_string(id) + " (need 3, count 2)");
}

} // namespace sync_sema
} // namespace
