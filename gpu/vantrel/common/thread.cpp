/*
 * Names and schedules the calling thread, sleeps, and paces a repeated task. AccurateTimer expects
 * Start before the work and End after it, and carries the time still owed in remainder_ns from one
 * round to the next.
 */
#include "common/thread.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/error.h"
#include "common/logging/log.h"

namespace Common {

void SetCurrentThreadName(const char* name) {
    char cut[16] = {};
    // Linux limits a thread name to 15 bytes and a terminator; the zeroed last byte ends a name
    // that was cut.
    std::strncpy(cut, name ? name : "", 15);
    const int result = pthread_setname_np(pthread_self(), cut);
    if (result != 0) {
        // pthread functions return the error and do not set errno.
        errno = result;
        LOG_ERROR("Common", "Failed to set thread name to '{}': {}", cut, NativeErrorToString(result));
    }
}

std::string GetCurrentThreadName() {
    char name[256] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return "<unknown name>";
    }
    return name;
}

void SetThreadName(void*, const char*) {}

// The argument is ignored, so each priority gives the same setting.
void SetCurrentThreadPriority(ThreadPriority) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_OTHER);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds) {}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining, bool interruptible) {
    timespec request{static_cast<time_t>(duration.count() / 1'000'000'000),
                     static_cast<long>(duration.count() % 1'000'000'000)};
    timespec left{};
    if (remaining) {
        *remaining = std::chrono::nanoseconds(0);
    }
    while (nanosleep(&request, &left) != 0) {
        if (errno != EINTR) {
            return true;
        }
        if (remaining) {
            *remaining = std::chrono::seconds(left.tv_sec) + std::chrono::nanoseconds(left.tv_nsec);
        }
        if (interruptible) {
            return false;
        }
        // Continues with the time left, so a signal does not restart the full duration.
        request = left;
    }
    return true;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target) : target_ns(target.count()) {}

std::chrono::nanoseconds AccurateTimer::Start() {
    const auto before = std::chrono::system_clock::now();
    if (remainder_ns > 0) {
        AccurateSleep(std::chrono::nanoseconds(remainder_ns), nullptr, false);
    }
    frame_start = std::chrono::system_clock::now();
    const auto slept = std::chrono::duration_cast<std::chrono::nanoseconds>(frame_start - before);
    // Subtracts the real sleep, so oversleeping shortens the next wait. With a 16 ms target and 10
    // ms of work, End leaves 6; a sleep of 6.2 leaves -0.2, and the next End gives 5.8.
    remainder_ns -= slept.count();
    return slept;
}

std::chrono::nanoseconds AccurateTimer::End() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - frame_start);
    remainder_ns += target_ns - elapsed.count();
    return elapsed;
}

} // namespace Common
