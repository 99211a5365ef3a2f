/*
 * Maps host error numbers to console codes, ending the process on one that has none, and converts
 * between microsecond timeouts and absolute deadlines.
 */
#include "sync_common.h"
#include "stop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

[[noreturn]] void sync_stop(const char* format, int value, int status) {
    std::fprintf(stderr, format, value);
    runtime_stop(static_cast<exit_status>(status));
}

int orbis_error(int host, const char* stop_format) {
    switch (host) {
    case 0: return kConsoleOk;
    case EPERM: case EAGAIN: case ENOMEM: case EBUSY: case EINVAL: case EDEADLK: case ETIMEDOUT:
        return kernel_code_of_host(host);
    default: sync_stop(stop_format, host, 21);
    }
}

int pthread_error(int host) { return orbis_error(host, "STOP: unmapped host pthread error %d\n"); }

[[noreturn]] void sync_clock_failed() {
    std::perror("clock_gettime");
    runtime_stop(exit_status::load_error);
}

bool deadline_after_us(clockid_t clock, u32 microseconds, timespec* deadline) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return false;
    }
    constexpr long kNsPerSecond = 1'000'000'000;
    // The sum may exceed a second and is carried below: 2,500,000 us added to a clock at 0.7 s
    // gives 1,200,000,000 ns, so the seconds grow by 3 and 200,000,000 ns remain.
    long ns = now.tv_nsec + static_cast<long>(microseconds % 1'000'000) * 1000;
    deadline->tv_sec = now.tv_sec + static_cast<time_t>(microseconds / 1'000'000) + ns / kNsPerSecond;
    deadline->tv_nsec = ns % kNsPerSecond;
    return true;
}

u32 monotonic_us_left(const timespec& deadline) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        sync_clock_failed();
    }
    // Signed, so a passed deadline comes out negative and yields 0. The division rounds down:
    // 1,999 ns left is 1 us.
    const s64 ns = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000 + (deadline.tv_nsec - now.tv_nsec);
    return ns > 0 ? static_cast<u32>(ns / 1000) : 0;
}
