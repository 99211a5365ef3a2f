/*
 * Serves guest time and sleep requests from the host's clocks. Process time and the emulated
 * counter are both measured from one monotonic start, taken before main. Clock ids are translated
 * by host_clock and read by read_clock, which yields a bare guest error number; the kernel form
 * turns that into a kernel code, the POSIX form into -1 with the guest errno set. Times and zones
 * are written through guest_store, whose failure becomes efault. The sleeping calls end up in
 * sleep_for, and the table at the end supplies the gettimeofday that the game gets.
 */
#include "kernel_time.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binding_table.h"
#include "guest_access.h"
#include "guest_thread.h"
#include "kernel_process.h"
#include "stop.h"

namespace {

// Also the counter frequency reported to the guest: one tick is one nanosecond.
constexpr u64 kNsPerSecond = 1000000000;

// Taken by a static initialiser ahead of the ordinary ones, so that every
// other initialiser and main already see it.
struct process_epoch {
    timespec start{};
    process_epoch() { clock_gettime(CLOCK_MONOTONIC, &start); }
};
[[gnu::init_priority(101)]] const process_epoch epoch;

// The nanosecond difference may be negative and still comes out right, because the unsigned sum
// wraps back. From 10.9 s to 12.1 s gives 2 seconds and -800000000 ns, so 1200000000.
u64 elapsed_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const s64 seconds = now.tv_sec - epoch.start.tv_sec;
    const s64 nanoseconds = now.tv_nsec - epoch.start.tv_nsec;
    return static_cast<u64>(seconds) * kNsPerSecond + static_cast<u64>(nanoseconds);
}

// Stays signed until the sum is complete, so a negative nanosecond part is borrowed from the
// seconds: 2 s and -800000000 ns make 2000000 - 800000 = 1200000.
u64 elapsed_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const s64 seconds = now.tv_sec - epoch.start.tv_sec;
    const s64 nanoseconds = now.tv_nsec - epoch.start.tv_nsec;
    return static_cast<u64>(seconds * 1000000 + nanoseconds / 1000);
}

// Guest clock id to host clock; false for the ids the console refuses.
// whole_seconds marks clock 13.
bool host_clock(s32 clock, bool coarse_realtime, clockid_t* out, bool* whole_seconds) {
    *whole_seconds = false;
    // On a refused id, out is left unset, so callers must test the result before using it.
    switch (clock) {
    case 0:
    case 9:
    case 10:
        *out = CLOCK_REALTIME;
        return true;
    case 2:
    case 15:
        *out = CLOCK_PROCESS_CPUTIME_ID;
        return true;
    case 14:
        *out = CLOCK_THREAD_CPUTIME_ID;
        return true;
    case 13:
        *out = coarse_realtime ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME;
        *whole_seconds = true;
        return true;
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
        *out = CLOCK_MONOTONIC;
        return true;
    default:
        return false;
    }
}

// 0 or the guest error number.
int read_clock(s32 clock, timespec* out) {
    clockid_t id;
    bool whole_seconds;
    // The null test comes first, so a missing pointer gives einval, while a bad non-null one is
    // found by guest_store and gives efault.
    if (!out || !host_clock(clock, false, &id, &whole_seconds)) {
        return bsd_errno::einval;
    }
    timespec now{};
    if (clock_gettime(id, &now) != 0) {
        return runtime_guest_errno(errno);
    }
    // Clock 13 is read from the precise realtime clock and cut down: 7.9 s becomes 7 s and 0 ns.
    if (whole_seconds) {
        now.tv_nsec = 0;
    }
    return guest_store(out, now) ? 0 : bsd_errno::efault;
}

guest_timezone local_zone_now() {
    const time_t now = ::time(nullptr);
    tm local{};
    // tm_gmtoff counts seconds east of UTC and the guest wants minutes west, hence the minus:
    // UTC+2 is 7200 and becomes -120. If the conversion fails the offset is 0, which reads as UTC.
    // The DST type is 0 in either case.
    const long offset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    return {static_cast<s32>(-offset / 60), 0};
}

// Must run before the request is dereferenced or slept on; the nanoseconds have to lie in 0 to
// 999999999.
bool bad_request(const timespec* request) {
    return !request || request->tv_nsec < 0 || request->tv_nsec > 999999999 || request->tv_sec < 0;
}

// A zero request only counts; an interrupted sleep goes on with what is left.
void sleep_for(timespec request) {
    if (request.tv_sec == 0 && request.tv_nsec == 0) {
        runtime_thread_count_yield(1);
        return;
    }
    timespec remaining{};
    // Ends on success or on an error other than EINTR. Each retry sleeps what nanosleep reported
    // as left, so repeated signals do not restart the full time.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

} // namespace

// These exports and the guest calls below share the same two helpers, so both sides see one time
// line. The counters must stay in nanoseconds as long as the frequency is 1000000000.
extern "C" u64 runtime_process_time_us() { return elapsed_us(); }
extern "C" u64 runtime_process_time_counter() { return elapsed_ns(); }
extern "C" u64 runtime_read_tsc() { return elapsed_ns(); }
extern "C" u64 runtime_tsc_frequency() { return kNsPerSecond; }

extern "C" u64 process_time() { return elapsed_us(); }
extern "C" u64 process_time_counter() { return elapsed_ns(); }
extern "C" u64 process_time_frequency() { return kNsPerSecond; }
extern "C" u64 read_tsc() { return elapsed_ns(); }
extern "C" u64 tsc_frequency() { return kNsPerSecond; }

extern "C" s32 kernel_clock_gettime(s32 clock, timespec* out) {
    const int error = read_clock(clock, out);
    return error ? kernel_code(error) : 0;
}

extern "C" int posix_clock_gettime(s32 clock, timespec* out) {
    const int error = read_clock(clock, out);
    if (error) {
        set_guest_errno(error);
        return -1;
    }
    return 0;
}

extern "C" int posix_clock_getres(s32 clock, timespec* out) {
    clockid_t id;
    bool whole_seconds;
    // Asks for the coarse variant, so clock 13 reports the resolution of the host's coarse
    // realtime clock, although read_clock reads the precise one.
    if (!host_clock(clock, true, &id, &whole_seconds)) {
        set_guest_errno(bsd_errno::einval);
        return -1;
    }
    timespec resolution{};
    if (clock_getres(id, &resolution) != 0) {
        set_guest_errno(runtime_guest_errno(errno));
        return -1;
    }
    // A null out is allowed here, unlike in read_clock: the call then just tests whether the id is
    // accepted.
    if (out && !guest_store(out, resolution)) {
        set_guest_errno(bsd_errno::efault);
        return -1;
    }
    return 0;
}

extern "C" s32 kernel_gettimezone(guest_timezone* out) {
    if (!out) {
        return kernel_error::einval;
    }
    return guest_store(out, local_zone_now()) ? 0 : kernel_error::efault;
}

extern "C" s32 kernel_gettimeofday(timeval* out) {
    if (!out) {
        return kernel_error::einval;
    }
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return kernel_code_of_host(errno);
    }
    return guest_store(out, now) ? 0 : kernel_error::efault;
}

// Either pointer may be null; the host clock is consulted only when out is given. If zone cannot
// be written, out has already been filled in.
extern "C" int posix_gettimeofday(timeval* out, guest_timezone* zone) {
    timeval now{};
    if (out && gettimeofday(&now, nullptr) != 0) {
        set_guest_errno(runtime_guest_errno(errno));
        return -1;
    }
    if ((out && !guest_store(out, now)) || (zone && !guest_store(zone, local_zone_now()))) {
        set_guest_errno(bsd_errno::efault);
        return -1;
    }
    return 0;
}

// Differs from posix_gettimeofday in that zone receives the host's own record, and a failing host
// call ends the process instead of setting errno.
extern "C" int guest_gettimeofday(timeval* out, struct timezone* zone) {
    timeval now{};
    struct timezone host_zone{};
    if (gettimeofday(&now, &host_zone) != 0) {
        std::fprintf(stderr, "STOP: host gettimeofday failed: %s\n", std::strerror(errno));
        runtime_stop(exit_status::stop);
    }
    if ((out && !guest_store(out, now)) || (zone && !guest_store(zone, host_zone))) {
        set_guest_errno(bsd_errno::efault);
        return -1;
    }
    return 0;
}

extern "C" s64 posix_time(s64* out) {
    // The host's time() reads the coarse clock, which can trail a
    // gettimeofday taken just before it by a second at a second's edge.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const s64 now = ts.tv_sec;
    if (out && !guest_store(out, now)) {
        set_guest_errno(bsd_errno::efault);
        return -1;
    }
    return now;
}

void sleep_ns(u64 nanoseconds) {
    // Splits into whole seconds and a rest below one second: 2500000000 becomes 2 and 500000000,
    // which keeps tv_nsec in the range nanosleep accepts.
    sleep_for({static_cast<time_t>(nanoseconds / kNsPerSecond), static_cast<long>(nanoseconds % kNsPerSecond)});
}

extern "C" s32 kernel_usleep(u32 microseconds) {
    // Widened before multiplying: 5000000 microseconds are 5000000000 ns, which no longer fit in
    // 32 bits.
    sleep_ns(u64{microseconds} * 1000);
    return 0;
}

extern "C" s32 kernel_sleep(u32 seconds) {
    sleep_ns(u64{seconds} * kNsPerSecond);
    return 0;
}

extern "C" int posix_usleep(u32 microseconds) { return kernel_usleep(microseconds); }
extern "C" int posix_sleep(u32 seconds) { return kernel_sleep(seconds); }

extern "C" int posix_nanosleep(const timespec* request, timespec* remaining) {
    if (bad_request(request)) {
        set_guest_errno(bsd_errno::einval);
        return -1;
    }
    // sleep_for resumes after signals, so no interrupted result is reported and the remaining time
    // is written as zero.
    sleep_for(*request);
    if (remaining) {
        *remaining = {};
    }
    return 0;
}

extern "C" s32 kernel_nanosleep(const timespec* request, timespec* remaining) {
    // The one failure posix_nanosleep reports is a bad request, so einval covers it. The guest
    // errno is set along the way too.
    return posix_nanosleep(request, remaining) == 0 ? 0 : kernel_error::einval;
}

extern "C" int yield() {
    // Counted with 0 here and with 1 for a zero-length sleep, which keeps the two apart for the
    // counter.
    runtime_thread_count_yield(0);
    sched_yield();
    return 0;
}

namespace {

// Asked ahead of kernel's table, so this gettimeofday is the one bound.
const runtime_binding kTimeBindings[] = {
    KW_BIND("gettimeofday", guest_gettimeofday),
};

} // namespace

KW_BINDINGS(time, kTimeBindings)
