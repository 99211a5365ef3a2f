// Consistency checks of the GPU library: a failed one logs a critical line of
// class "Debug", then either throws Shader::CompileError (inside a shader
// compile, see shader_recompiler/exception.h) or prints the STOP line and ends
// the process with status 23.
#pragma once

#include <string>

#include "common/logging/log.h"

// Stops with status 23, or throws Shader::CompileError carrying `report`
// inside a shader compile.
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
