// The graphics driver's log class, and the "called" line of its entry
// points. The packet writers run for every draw the game records: the level
// test is one load after the first call, and the line is made out of line,
// only when trace logging is on.
#pragma once

#include <atomic>

#include "common/logging/log.h"
#include "common/types.h"

namespace Libraries::GnmDriver {

inline constexpr const char* kLogClass = "Lib.GnmDriver";

namespace Detail {
inline std::atomic<s8> trace_calls{-1}; // -1 until the first test
[[gnu::cold, gnu::noinline]] bool ReadTraceCalls();
[[gnu::cold, gnu::noinline]] void LogCalled(const char* file, int line, const char* function);
} // namespace Detail

// Common::Log::ShouldLog(trace), asked once.
inline bool TraceCalls() {
    const s8 state = Detail::trace_calls.load(std::memory_order_relaxed);
    return state >= 0 ? state != 0 : Detail::ReadTraceCalls();
}

} // namespace Libraries::GnmDriver

#define GNM_LOG_CALLED()                                                              \
    do {                                                                              \
        if (::Libraries::GnmDriver::TraceCalls()) [[unlikely]] {                      \
            ::Libraries::GnmDriver::Detail::LogCalled(__FILE__, __LINE__, __func__); \
        }                                                                             \
    } while (0)
