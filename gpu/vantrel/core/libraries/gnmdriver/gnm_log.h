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
// Hidden, as the library's own: read in place, not through its symbol table.
[[gnu::visibility("hidden")]] extern std::atomic<s8> trace_calls; // -1 until the first test
[[gnu::cold, gnu::noinline]] bool ReadTraceCalls();
[[gnu::cold, gnu::noinline]] void LogCalled(const char* file, int line, const char* function);
} // namespace Detail

// Common::Log::ShouldLog(trace), asked once.
inline bool TraceCalls() {
    const s8 state = Detail::trace_calls.load(std::memory_order_relaxed);
    return state >= 0 ? state != 0 : Detail::ReadTraceCalls();
}

namespace Detail {
// The "called" line (after the level's first test), then the writer's work.
template <auto Body, typename... Args>
[[gnu::cold, gnu::noinline]] auto LoggedEntry(const char* file, int line, const char* function, Args... args) {
    if (TraceCalls()) {
        LogCalled(file, line, function);
    }
    return Body(args...);
}
} // namespace Detail

// A packet writer's entry: its "called" line, then Body(args...). With
// trace logging off the hot path tests one byte and runs the body inline;
// the line and the level's first test take a cold path that runs the body
// itself, so that the hot path calls nothing and saves no register.
template <auto Body, typename... Args>
[[gnu::always_inline]] inline auto WriterEntry(const char* file, int line, const char* function, Args... args) {
    if (Detail::trace_calls.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        return Detail::LoggedEntry<Body>(file, line, function, args...);
    }
    return Body(args...);
}

} // namespace Libraries::GnmDriver

#define GNM_LOG_CALLED()                                                              \
    do {                                                                              \
        if (::Libraries::GnmDriver::TraceCalls()) [[unlikely]] {                      \
            ::Libraries::GnmDriver::Detail::LogCalled(__FILE__, __LINE__, __func__); \
        }                                                                             \
    } while (0)

// The entry of a writer whose work is Body(args...) (WriterEntry), logged as
// this line of this function.
#define GNM_WRITER_ENTRY(Body, ...) \
    ::Libraries::GnmDriver::WriterEntry<Body>(__FILE__, __LINE__, __func__, __VA_ARGS__)
