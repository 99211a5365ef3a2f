// Which clock the timed lock and wait forms wait on. The host's timed calls
// are wrapped here (this executable's definitions come before the C
// library's), recording the clock and deadline of each wait before passing
// it on, so that the test does not need to move the wall clock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>
#include <thread>

#include "sync_cond.h"
#include "sync_mutex.h"
#include "sync_test_support.h"

namespace {

thread_local clockid_t waited_clock = -1;
thread_local timespec waited_deadline{};

void note(clockid_t clock, const timespec* deadline) {
    waited_clock = clock;
    waited_deadline = *deadline;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* deadline) {
    note(CLOCK_REALTIME, deadline);
    static auto real = next<int (*)(pthread_mutex_t*, const timespec*)>("pthread_mutex_timedlock");
    return real(m, deadline);
}

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* deadline) {
    note(clock, deadline);
    static auto real = next<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>("pthread_mutex_clocklock");
    return real(m, clock, deadline);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* deadline) {
    note(CLOCK_REALTIME, deadline);
    static auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>("pthread_cond_timedwait");
    return real(c, m, deadline);
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock,
                                      const timespec* deadline) {
    note(clock, deadline);
    static auto real =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>("pthread_cond_clockwait");
    return real(c, m, clock, deadline);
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

} // namespace
