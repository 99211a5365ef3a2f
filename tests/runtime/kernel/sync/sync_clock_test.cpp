// Which clock the timed lock and wait forms wait on. The host's system call
// entry is wrapped here (this executable's definition comes before the C
// library's), recording the clock and deadline of each timed sleep on a
// word before passing it on, so that the test does not need to move the
// wall clock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <ctime>
#include <thread>

#include "sync_cond.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_test_support.h"

namespace {

thread_local clockid_t waited_clock = -1;
thread_local timespec waited_deadline{};

} // namespace

extern "C" long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(list, long);
    }
    va_end(list);
    const int op = static_cast<int>(a[1]);
    if (number == SYS_futex && (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && a[3] != 0) {
        waited_clock = (op & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
        waited_deadline = *reinterpret_cast<const timespec*>(a[3]);
    }
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

using namespace sync_test;

s64 ns_of(const timespec& t) { return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

s64 now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return ns_of(t);
}

// The deadline lies the timeout after the call began, on the clock.
void expect_deadline(clockid_t clock, s64 before_ns, s64 timeout_us) {
    EXPECT_EQ(waited_clock, clock);
    const s64 deadline = ns_of(waited_deadline);
    EXPECT_GE(deadline, before_ns + timeout_us * 1000);
    EXPECT_LT(deadline, before_ns + timeout_us * 1000 + 1'000'000'000);
}

TEST(WaitClock, RelativeConsoleFormsWaitOnTheMonotonicClock) {
    u64 m = 0, c = 0;
    ASSERT_EQ(guest::scePthreadMutexLock(&m), 0);
    // Held by this thread: another one times out after 20 ms, measured on
    // the monotonic clock.
    std::thread([&] {
        const s64 before = now_ns(CLOCK_MONOTONIC);
        EXPECT_EQ(guest::scePthreadMutexTimedlock(&m, 20'000), kTimedOut);
        EXPECT_GE(now_ns(CLOCK_MONOTONIC) - before, 20'000'000);
        expect_deadline(CLOCK_MONOTONIC, before, 20'000);
        // 0: the deadline is now, so a held mutex times out at once.
        EXPECT_EQ(guest::scePthreadMutexTimedlock(&m, 0), kTimedOut);
    }).join();

    const s64 before = now_ns(CLOCK_MONOTONIC);
    EXPECT_EQ(guest::scePthreadCondTimedwait(&c, &m, 20'000), kTimedOut);
    EXPECT_GE(now_ns(CLOCK_MONOTONIC) - before, 20'000'000);
    expect_deadline(CLOCK_MONOTONIC, before, 20'000);
    EXPECT_EQ(guest::scePthreadCondTimedwait(&c, &m, 0), kTimedOut);
    ASSERT_EQ(guest::scePthreadMutexUnlock(&m), 0);

    // A "negative" timeout is an unsigned count: about 71 minutes, so a
    // free mutex is simply taken.
    const u32 negative = static_cast<u32>(-1);
    const s64 start = now_ns(CLOCK_MONOTONIC);
    EXPECT_EQ(guest::scePthreadMutexTimedlock(&m, negative), 0);
    EXPECT_EQ(guest::scePthreadMutexUnlock(&m), 0);
    EXPECT_LT(now_ns(CLOCK_MONOTONIC) - start, 1'000'000'000);
}

TEST(WaitClock, AbsolutePosixWaitKeepsTheWallClock) {
    u64 m = 0, c = 0;
    ASSERT_EQ(guest::pthread_mutex_lock(&m), 0);
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec = (deadline.tv_nsec / 1000) * 1000;
    EXPECT_EQ(guest::pthread_cond_timedwait(&c, &m, &deadline), 60);
    EXPECT_EQ(waited_clock, CLOCK_REALTIME);
    EXPECT_EQ(ns_of(waited_deadline), ns_of(deadline));
    EXPECT_EQ(guest::pthread_mutex_unlock(&m), 0);
}

TEST(WaitClock, ReadWriteLockDeadlinesAreOnTheWallClock) {
    u64 l = 0;
    ASSERT_EQ(guest::scePthreadRwlockWrlock(&l), 0);
    std::thread([&] {
        for (bool write : {false, true}) {
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec = (deadline.tv_nsec / 1000) * 1000 + 1000;
            if (deadline.tv_nsec > 999'999'999) {
                deadline.tv_nsec -= 1'000'000'000;
                ++deadline.tv_sec;
            }
            waited_clock = -1;
            EXPECT_EQ(write ? guest::scePthreadRwlockTimedwrlock(&l, &deadline)
                            : guest::scePthreadRwlockTimedrdlock(&l, &deadline),
                      kTimedOut)
                << write;
            EXPECT_EQ(waited_clock, CLOCK_REALTIME) << write;
            EXPECT_EQ(ns_of(waited_deadline), ns_of(deadline)) << write;
        }
    }).join();
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
}

} // namespace
