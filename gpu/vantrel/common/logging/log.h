// The GPU library's one diagnostic channel: single lines on standard error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace spdlog {

// Only the enumeration is used; no logging library stands behind it.
enum class level : int {
    trace = 0,
    debug = 1,
    info = 2,
    warn = 3,
    err = 4,
    critical = 5,
};

} // namespace spdlog

namespace Common::Log {

// True when level is at or above the threshold that the first call reads
// from KW_GPU_LOG (exact lower-case names; anything else means warning).
bool ShouldLog(spdlog::level level);

// Prints "GPU [class] <Level> base.cpp:line function: message" under the log
// mutex. Does not test the threshold: callers test ShouldLog first.
void Write(std::string_view log_class, spdlog::level level, const char* file, int line,
           const char* function, std::string&& message);

// The printed name of a level ("Trace" .. "Critical").
const char* LevelName(spdlog::level level);

} // namespace Common::Log

// Formatting happens only for lines that pass the threshold.
#define KW_LOG_AT(level, log_class, ...)                                                                     \
    do {                                                                                                     \
        if (::Common::Log::ShouldLog(level)) {                                                               \
            ::Common::Log::Write(log_class, level, __FILE__, __LINE__, __func__, ::fmt::format(__VA_ARGS__)); \
        }                                                                                                    \
    } while (0)

#define LOG_TRACE(log_class, ...) KW_LOG_AT(::spdlog::level::trace, log_class, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) KW_LOG_AT(::spdlog::level::debug, log_class, __VA_ARGS__)
#define LOG_INFO(log_class, ...) KW_LOG_AT(::spdlog::level::info, log_class, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) KW_LOG_AT(::spdlog::level::warn, log_class, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) KW_LOG_AT(::spdlog::level::err, log_class, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) KW_LOG_AT(::spdlog::level::critical, log_class, __VA_ARGS__)
