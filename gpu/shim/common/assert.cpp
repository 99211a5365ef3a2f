/*
 * Ends a failed check: the report is logged, then offered to the calling thread's handler, and the
 * process exits if no handler throws.
 */
#include "common/assert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {
// Per thread, so a handler set on one thread leaves failures on others fatal.
thread_local AssertFailHandler fail_handler = nullptr;
} // namespace

AssertFailHandler SetAssertFailHandler(AssertFailHandler handler) noexcept {
    const AssertFailHandler previous = fail_handler;
    fail_handler = handler;
    return previous;
}

void assert_fail_impl(std::string report) {
    if (const AssertFailHandler handler = fail_handler) {
        handler(report.empty() ? std::string("Assertion Failed!") : std::move(report));
    }
    // _Exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(stdout);
    static constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    // The size leaves out the terminating NUL.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kStop, sizeof kStop - 1);
    std::_Exit(23);
}

void assert_fail_report(const char* file, int line, const char* function, std::string report) {
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        // Logs a copy, because the report itself is moved into the failure path next.
        Common::Log::Write("Debug", spdlog::level::critical, file, line, function, std::string(report));
    }
    assert_fail_impl(std::move(report));
}

void assert_fail_debug_msg(const char* message) {
    assert_fail_report(__FILE__, __LINE__, __func__, std::string("Assertion Failed!\n") + (message ? message : ""));
}

void unreachable_impl(std::string report) {
    assert_fail_impl(report.empty() ? std::string("Unreachable code!") : std::move(report));
}
