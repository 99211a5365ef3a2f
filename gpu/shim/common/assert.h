// Consistency checks of the GPU library: a failed one logs a critical line of
// class "Debug", prints the STOP line and ends the process with status 23.
#pragma once

#include "common/logging/log.h"

[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
// Logs "Assertion Failed!\n" + message at the helper's own position, then stops.
[[noreturn]] void assert_fail_debug_msg(const char* message);

#define KW_ASSERT_FAIL(text, ...)                                                   \
    do {                                                                           \
        KW_LOG_AT(::spdlog::level::critical, "Debug", text __VA_OPT__(, ) __VA_ARGS__); \
        assert_fail_impl();                                                        \
    } while (0)

#define ASSERT(expr)                            \
    do {                                        \
        if (!(expr)) [[unlikely]] {             \
            KW_ASSERT_FAIL("Assertion Failed!"); \
        }                                       \
    } while (0)

#define ASSERT_MSG(expr, format, ...)                                           \
    do {                                                                        \
        if (!(expr)) [[unlikely]] {                                             \
            KW_ASSERT_FAIL("Assertion Failed!\n" format __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                       \
    } while (0)

#define UNREACHABLE()                                                            \
    do {                                                                         \
        KW_LOG_AT(::spdlog::level::critical, "Debug", "Unreachable code!");      \
        unreachable_impl();                                                      \
    } while (0)

#define UNREACHABLE_MSG(format, ...)                                                                     \
    do {                                                                                                 \
        KW_LOG_AT(::spdlog::level::critical, "Debug", "Unreachable code!\n" format __VA_OPT__(, ) __VA_ARGS__); \
        unreachable_impl();                                                                              \
    } while (0)
