// Consistency checks of the GPU library: a failed one logs a critical line of
// class "Debug", then hands its report to the thread's failure handler when
// one is set (a shader compile sets one that throws Shader::CompileError, see
// shader_recompiler/exception.h); otherwise it prints the STOP line and ends
// the process with status 23.
#pragma once

#include <string>

#include "common/logging/log.h"

// Called with the report ("Assertion Failed!" when empty) of a failed check
// on the thread that set it. It leaves by throwing; should it return, the
// process stops as it does without one.
using AssertFailHandler = void (*)(std::string report);
// Sets the calling thread's handler (null: none) and returns the one it had.
AssertFailHandler SetAssertFailHandler(AssertFailHandler handler) noexcept;

// Passes `report` to the thread's handler, or stops with status 23.
[[noreturn]] void assert_fail_impl(std::string report = {});
[[noreturn]] void unreachable_impl(std::string report = {});
// Logs "Assertion Failed!\n" + message at the helper's own position, then fails.
[[noreturn]] void assert_fail_debug_msg(const char* message);
// Logs the report at the failing check's position, then fails.
[[noreturn]] void assert_fail_report(const char* file, int line, const char* function, std::string report);

#define KW_ASSERT_FAIL(text, ...) \
    assert_fail_report(__FILE__, __LINE__, __func__, ::fmt::format(text __VA_OPT__(, ) __VA_ARGS__))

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

#define UNREACHABLE() KW_ASSERT_FAIL("Unreachable code!")

#define UNREACHABLE_MSG(format, ...) KW_ASSERT_FAIL("Unreachable code!\n" format __VA_OPT__(, ) __VA_ARGS__)
