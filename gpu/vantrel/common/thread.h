// Naming, priorities and pacing of host threads.
#pragma once

#include <chrono>
#include <string>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

// System thread names hold 15 bytes; longer names are cut.
void SetCurrentThreadName(const char* name);
std::string GetCurrentThreadName();
void SetThreadName(void* thread, const char* name);
// SCHED_OTHER has the single static priority 0 on Linux, whatever is asked.
void SetCurrentThreadPriority(ThreadPriority priority);
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// True when the sleep completed, false when a signal stopped an interruptible one.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining = nullptr,
                   bool interruptible = false);

// Paces frames to a target interval, carrying the time left (or overrun) of
// one frame into the next.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds target);
    // Sleeps off a positive remainder; returns the time slept.
    std::chrono::nanoseconds Start();
    // Returns the frame's elapsed time and updates the remainder.
    std::chrono::nanoseconds End();
    std::chrono::nanoseconds Remainder() const { return std::chrono::nanoseconds(remainder_ns); }

private:
    s64 target_ns;
    s64 remainder_ns = 0;
    std::chrono::system_clock::time_point frame_start;
};

} // namespace Common
