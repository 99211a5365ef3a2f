/*
 * Checks the guest time functions against the host: the process counter, the clock ids, time of
 * day, sleeping and the import binding of gettimeofday. Clock values are mostly checked by
 * bracketing: a host reading is taken just before and just after the guest call, and the guest
 * value must lie between them, so no tolerance has to be chosen. Tests that alter process-wide
 * state, such as TZ or a signal handler, or that read the yield counters, run in a child process
 * and are judged by what it prints. The kernel_ functions return an error code directly, while the
 * posix_ ones return -1 and leave the number in runtime_errno().
 */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "guest_libc.h"
#include "guest_thread.h"
#include "import_binding.h"
#include "import_names.h"
#include "kernel_process.h"
#include "kernel_time.h"
#include "process.h"

namespace {

using kwtest::Result;
using kwtest::run_in_child;

// The low byte 0x16 is 22, the number the posix_ forms leave in runtime_errno() for the same
// refusals. The cast keeps the bit pattern, so the constant is negative like the s32 results it is
// compared with.
constexpr s32 kInvalid = static_cast<s32>(0x80020016);

u64 host_ns(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<u64>(t.tv_sec) * 1000000000 + static_cast<u64>(t.tv_nsec);
}

// Flattens a time the same way as host_ns so the two compare directly: {1, 5} becomes 1000000005.
// A negative field would wrap to a huge value.
u64 ns_of(const timespec& t) { return static_cast<u64>(t.tv_sec) * 1000000000 + static_cast<u64>(t.tv_nsec); }

// Taken by this program's own ordinary static initialiser, so after the
// process start and before main.
const u64 test_initialised_at = host_ns(CLOCK_MONOTONIC);

// --- Process clock and time-stamp counter --------------------------------------

TEST(ProcessClock, GuestAndGpuEntryPointsReadOneCounter) {
    // The GPU library reaches the runtime_ exports by symbol lookup in the
    // program, as this test does.
    using reader = u64 (*)();
    const auto gpu_tsc = reinterpret_cast<reader>(dlsym(RTLD_DEFAULT, "runtime_read_tsc"));
    const auto gpu_counter = reinterpret_cast<reader>(dlsym(RTLD_DEFAULT, "runtime_process_time_counter"));
    const auto gpu_us = reinterpret_cast<reader>(dlsym(RTLD_DEFAULT, "runtime_process_time_us"));
    const auto gpu_frequency = reinterpret_cast<reader>(dlsym(RTLD_DEFAULT, "runtime_tsc_frequency"));
    // These must be ASSERTs: a name that is not found gives a null pointer, and the pointers are
    // called from here on.
    ASSERT_NE(gpu_tsc, nullptr);
    ASSERT_NE(gpu_counter, nullptr);
    ASSERT_NE(gpu_us, nullptr);
    ASSERT_NE(gpu_frequency, nullptr);
    // At 1000000000 ticks a second one tick is one nanosecond, which is what lets the loop below
    // divide counter values by 1000 to get microseconds.
    EXPECT_EQ(gpu_frequency(), 1000000000u);
    EXPECT_EQ(tsc_frequency(), 1000000000u);
    EXPECT_EQ(process_time_frequency(), 1000000000u);

    // Guest and runtime_ reads alternate, so the chain a <= b <= c <= d <= e holds only if both
    // sides count from the same start. A separate start on either side would break one of the
    // comparisons.
    for (int i = 0; i < 1000; ++i) {
        const u64 a = read_tsc();
        const u64 b = gpu_tsc();
        const u64 c = process_time_counter();
        const u64 d = gpu_counter();
        const u64 us_guest = process_time();
        const u64 us_gpu = gpu_us();
        const u64 e = read_tsc();
        ASSERT_LE(a, b);
        ASSERT_LE(b, c);
        ASSERT_LE(c, d);
        ASSERT_LE(d, e);
        // Microseconds are whole seconds plus the nanosecond difference cut
        // toward zero, so they may read one above the floor.
        ASSERT_GE(us_guest, d / 1000);
        ASSERT_LE(us_guest, us_gpu);
        // With a start at 0 s 1500 ns and a reading at 1 s 0 ns, the counter is 999998500, whose
        // floor is 999998 us. The other way gives 1000000 + (-1500 / 1000) = 999999, hence the
        // extra one.
        ASSERT_LE(us_gpu, e / 1000 + 1);
    }
}

TEST(ProcessClock, CountsMonotonicNanosecondsFromBeforeMain) {
    // start = monotonic now - counter, bracketed by the host reads around it.
    const u64 before = host_ns(CLOCK_MONOTONIC);
    const u64 tsc = runtime_read_tsc();
    const u64 after = host_ns(CLOCK_MONOTONIC);
    // The host read comes after the counter read, so this can only err late. A start at 1000 with
    // the counter read at 5000 gives 4000, and a host read at 5010 then gives 1010. If even this
    // bound precedes the static initialiser, so does the real start.
    const u64 latest_start = after - tsc;
    EXPECT_LE(latest_start, test_initialised_at);

    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    const u64 before2 = host_ns(CLOCK_MONOTONIC);
    const u64 tsc2 = read_tsc();
    const u64 after2 = host_ns(CLOCK_MONOTONIC);
    // Both reads imply the same start.
    EXPECT_LE(before2 - tsc2, after - tsc);
    // Each pair of host reads encloses the start between before - tsc and after - tsc. Two ranges
    // around the same start must overlap, so each lower bound is held against the other's upper
    // bound; a counter drifting from the host clock would pull them apart.
    EXPECT_LE(before - tsc, after2 - tsc2);
    EXPECT_GE(static_cast<double>(tsc2 - tsc) / static_cast<double>(tsc_frequency()), 0.02);
}

// --- Clocks ---------------------------------------------------------------------

enum class kind { refused, realtime, whole_seconds, monotonic, cpu };

// Written apart from the runtime's own clock table on purpose, so that a wrong
// row there shows here.
kind kind_of(s32 clock) {
    switch (clock) {
    case 0:
    case 9:
    case 10:
        return kind::realtime;
    // Real time with the nanoseconds cut to zero, so it is compared in seconds rather than by the
    // nanosecond bracket.
    case 13:
        return kind::whole_seconds;
    case 2:
    case 14:
    case 15:
        return kind::cpu;
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
    case 16:
    case 17:
    case 18:
    case 19:
        return kind::monotonic;
    default:
        // Within the range the test walks, these are the negative ids, 1, 3, 6 and everything from
        // 20 up.
        return kind::refused;
    }
}

TEST(Clocks, EveryGuestClockId) {
    for (s32 clock = -2; clock <= 40; ++clock) {
        SCOPED_TRACE("clock " + std::to_string(clock));
        const kind k = kind_of(clock);
        // Kinds other than monotonic get the real-time clock, but the bracket is used only for
        // realtime and whole_seconds. For cpu and refused ids the choice has no effect.
        const clockid_t host = k == kind::monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME;
        const u64 before = host_ns(host);
        // Starting from -1 makes an output that was never written fail the nanosecond range check.
        timespec t{-1, -1};
        const s32 result = kernel_clock_gettime(clock, &t);
        const u64 after = host_ns(host);
        if (k == kind::refused) {
            EXPECT_EQ(result, kInvalid);
            *runtime_errno() = 0;
            EXPECT_EQ(posix_clock_gettime(clock, &t), -1);
            EXPECT_EQ(*runtime_errno(), 22u);
            EXPECT_EQ(posix_clock_getres(clock, &t), -1);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1000000000);
        if (k == kind::whole_seconds) {
            EXPECT_EQ(t.tv_nsec, 0);
            // Both bounds are cut to seconds as well: with before at 5.9 s and after at 6.1 s,
            // either 5 or 6 is accepted.
            EXPECT_GE(t.tv_sec, static_cast<s64>(before / 1000000000));
            EXPECT_LE(t.tv_sec, static_cast<s64>(after / 1000000000));
        } else if (k != kind::cpu) {
            EXPECT_GE(ns_of(t), before);
            EXPECT_LE(ns_of(t), after);
        }
        EXPECT_EQ(posix_clock_gettime(clock, &t), 0);
        timespec resolution{-1, -1};
        EXPECT_EQ(posix_clock_getres(clock, &resolution), 0);
        EXPECT_GE(resolution.tv_sec, 0);
        EXPECT_GE(resolution.tv_nsec, 0);
        // A null output is accepted when asking for the resolution but refused when asking for the
        // time, as the next calls show.
        EXPECT_EQ(posix_clock_getres(clock, nullptr), 0);
        EXPECT_EQ(kernel_clock_gettime(clock, nullptr), kInvalid);
        *runtime_errno() = 0;
        EXPECT_EQ(posix_clock_gettime(clock, nullptr), -1);
        EXPECT_EQ(*runtime_errno(), 22u);
    }
}

TEST(Clocks, TimeOfDayAndSeconds) {
    const u64 before = host_ns(CLOCK_REALTIME) / 1000;
    timeval a{}, b{}, c{};
    EXPECT_EQ(kernel_gettimeofday(&a), 0);
    EXPECT_EQ(posix_gettimeofday(&b, nullptr), 0);
    EXPECT_EQ(guest_gettimeofday(&c, nullptr), 0);
    s64 stored = 0;
    const s64 seconds = posix_time(&stored);
    const u64 after = host_ns(CLOCK_REALTIME) / 1000;
    // The three readings share one bracket, so it is only as tight as all the calls together, but
    // it needs no order between them.
    for (const timeval& t : {a, b, c}) {
        const u64 us = static_cast<u64>(t.tv_sec) * 1000000 + static_cast<u64>(t.tv_usec);
        EXPECT_GE(us, before);
        EXPECT_LE(us, after);
    }
    EXPECT_EQ(stored, seconds);
    EXPECT_GE(seconds, static_cast<s64>(before / 1000000));
    EXPECT_LE(seconds, static_cast<s64>(after / 1000000));
    // This call comes later and may fall in the next second, so equality with the earlier result
    // would fail now and then.
    EXPECT_EQ(posix_time(nullptr) >= seconds, true);
    EXPECT_EQ(kernel_gettimeofday(nullptr), kInvalid);
    EXPECT_EQ(kernel_gettimezone(nullptr), kInvalid);
    EXPECT_EQ(guest_gettimeofday(nullptr, nullptr), 0);
}

TEST(Clocks, TimeZoneFromTheHost) {
    // In a POSIX TZ string a positive offset lies west of Greenwich, the same sign as
    // minutes_west. JST-9 is -9 * 60 = -540, and XXX-5:45 is -(5 * 60 + 45) = -345.
    const struct {
        const char* tz;
        s32 minutes_west;
    } cases[] = {{"UTC0", 0}, {"JST-9", -540}, {"NST3:30", 210}, {"XXX-5:45", -345}};
    for (const auto& c : cases) {
        const Result r = run_in_child([&] {
            setenv("TZ", c.tz, 1);
            tzset();
            // The 99s show whether both fields were written; dst_type must come back as 0 for each
            // zone.
            guest_timezone a{99, 99}, b{99, 99};
            timeval t{};
            const s32 result = kernel_gettimezone(&a);
            const int posix = posix_gettimeofday(&t, &b);
            std::printf("%d %d %d | %d %d %d\n", result, a.minutes_west, a.dst_type, posix, b.minutes_west,
                        b.dst_type);
            return 0;
        });
        EXPECT_EQ(r.out, "0 " + std::to_string(c.minutes_west) + " 0 | 0 " + std::to_string(c.minutes_west) + " 0\n")
            << c.tz;
    }
}

// --- Sleeping -----------------------------------------------------------------------

// {yields, zero sleeps} from the thread report's line
// "Runtime: yields guest=%llu, zero sleeps=%llu".
std::pair<long, long> yield_counts(const std::string& report) {
    const std::size_t at = report.find("Runtime: yields guest=");
    // Both stay at -1 when the line is missing or does not parse, which the caller tells apart
    // from a true count of zero.
    long yields = -1, zero_sleeps = -1;
    if (at != std::string::npos) {
        std::sscanf(report.c_str() + at, "Runtime: yields guest=%ld, zero sleeps=%ld", &yields, &zero_sleeps);
    }
    return {yields, zero_sleeps};
}

TEST(Sleep, ZeroSleepsAndYieldsAreCounted) {
    const Result r = run_in_child([] {
        // The counters are compared as a difference between two reports, so anything counted
        // before this point does not matter. The six zero-length sleeps and two yields between the
        // reports are the numbers expected below.
        runtime_thread_report();
        kernel_usleep(0);
        kernel_usleep(0);
        posix_usleep(0);
        kernel_sleep(0);
        posix_sleep(0);
        const timespec zero{0, 0};
        posix_nanosleep(&zero, nullptr);
        yield();
        yield();
        std::printf("--\n");
        runtime_thread_report();
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    const std::size_t split = r.out.find("--\n");
    ASSERT_NE(split, std::string::npos);
    const auto before = yield_counts(r.out.substr(0, split));
    const auto after = yield_counts(r.out.substr(split));
    ASSERT_GE(before.first, 0) << r.out;
    EXPECT_EQ(after.first - before.first, 2);
    EXPECT_EQ(after.second - before.second, 6);
}

TEST(Sleep, BadRequestsAreRefused) {
    // One past the largest nanosecond value, a negative nanosecond value and a negative second
    // value.
    const timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
    for (const timespec& request : bad) {
        *runtime_errno() = 0;
        EXPECT_EQ(posix_nanosleep(&request, nullptr), -1);
        EXPECT_EQ(*runtime_errno(), 22u);
        *runtime_errno() = 0;
        EXPECT_EQ(kernel_nanosleep(&request, nullptr), kInvalid);
        EXPECT_EQ(*runtime_errno(), 22u);
    }
    *runtime_errno() = 0;
    EXPECT_EQ(posix_nanosleep(nullptr, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22u);
    EXPECT_EQ(kernel_nanosleep(nullptr, nullptr), kInvalid);

    const timespec request{0, 1000};
    // The fives must be replaced by zero: a sleep that runs to its end reports that nothing
    // remains.
    timespec remaining{5, 5};
    EXPECT_EQ(posix_nanosleep(&request, &remaining), 0);
    EXPECT_EQ(remaining.tv_sec, 0);
    EXPECT_EQ(remaining.tv_nsec, 0);
    remaining = {5, 5};
    EXPECT_EQ(kernel_nanosleep(&request, &remaining), 0);
    EXPECT_EQ(remaining.tv_nsec, 0);
    EXPECT_EQ(kernel_usleep(10), 0);
    EXPECT_EQ(posix_usleep(10), 0);
}

// The handler has to exist although it does nothing. By default SIGUSR1 would end the process, and
// an ignored signal would not interrupt the sleep.
void on_signal(int) {}

TEST(Sleep, SignalsDoNotShortenASleep) {
    const Result r = run_in_child([] {
        struct sigaction action{};
        action.sa_handler = on_signal; // no SA_RESTART: the host sleep is interrupted
        sigaction(SIGUSR1, &action, nullptr);
        // Taken here because pthread_self() inside the helper thread would name the helper.
        const pthread_t sleeper = pthread_self();
        std::atomic<bool> done{false};
        std::thread interrupter([&] {
            while (!done.load()) {
                pthread_kill(sleeper, SIGUSR1);
                // A signal every 5 ms interrupts the 100 ms sleep about twenty times, so a sleep
                // that was not resumed would end far too early.
                timespec gap{0, 5 * 1000 * 1000};
                nanosleep(&gap, nullptr);
            }
        });
        const u64 start = host_ns(CLOCK_MONOTONIC);
        kernel_usleep(100 * 1000);
        const u64 slept = host_ns(CLOCK_MONOTONIC) - start;
        // Must come before the join, as the helper loops until it sees the flag.
        done = true;
        interrupter.join();
        std::printf("%d\n", slept >= 100u * 1000 * 1000 ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(r.out, "1\n");
}

// --- Binding ----------------------------------------------------------------------

// The import name of a libkernel SDK name, or "".
std::string import_of(const char* sdk_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        const std::string name = import_names[i].import_name;
        // The library suffix is part of the match, so an entry with the same SDK name from another
        // library is passed over.
        if (std::strcmp(import_names[i].sdk_name, sdk_name) == 0 && name.ends_with("#libkernel")) {
            return name;
        }
    }
    return "";
}

TEST(TimeBinding, TheGamesGettimeofdayComesFromTheTimeResolver) {
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#libkernel"), reinterpret_cast<const void*>(&guest_gettimeofday));
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#libc"), nullptr);
    EXPECT_EQ(import_of("gettimeofday"), "n88vx3C5nW8#libkernel");
    // The kernel table also holds gettimeofday, but the time resolver is asked first.
    EXPECT_EQ(runtime_kernel_resolve("n88vx3C5nW8#libkernel"), reinterpret_cast<const void*>(&posix_gettimeofday));
    runtime_start(1);
    EXPECT_EQ(runtime_resolve("n88vx3C5nW8#libkernel", 0), reinterpret_cast<const void*>(&guest_gettimeofday));
    // runtime_resolve gives the same function for the libScePosix spelling, so both library names
    // reach guest_gettimeofday.
    EXPECT_EQ(runtime_resolve("n88vx3C5nW8#libScePosix", 0), reinterpret_cast<const void*>(&guest_gettimeofday));
}

} // namespace
