#include "common/assert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

void assert_fail_impl() {
    std::fflush(stdout);
    static constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kStop, sizeof kStop - 1);
    std::_Exit(23);
}

void assert_fail_debug_msg(const char* message) {
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        std::string text = std::string("Assertion Failed!\n") + (message ? message : "");
        Common::Log::Write("Debug", spdlog::level::critical, __FILE__, __LINE__, __func__, std::move(text));
    }
    assert_fail_impl();
}

void unreachable_impl() { assert_fail_impl(); }
