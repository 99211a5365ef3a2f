/*
 * Prints the online areas' output and rations their debug lines. A debug caller must first pass
 * the environment switch and then take a line from an atomic counter, which threads can share
 * without a lock. Status lines are formatted on the stack and don't touch that counter.
 */
#include "online_debug.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime_interface.h"

namespace {

constexpr int kDebugLines = 60;

std::atomic<int> debug_lines_left{kDebugLines};

} // namespace

bool runtime_online_debug() {
    static const bool on = [] {
        const char* value = std::getenv("KW_ONLINE_DEBUG");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

void online_print(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    // vsnprintf returns the uncut length, so a result of 1500 becomes the 1023 bytes that line
    // holds.
    const std::size_t length = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    std::fwrite(line, 1, length, stdout);
}

bool online_take_line(std::atomic<int>& left) {
    int now = left.load(std::memory_order_relaxed);
    // A failed exchange reloads now, so two threads can't both take the last line.
    while (now > 0 && !left.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
    return now > 0;
}

// The switch is tested first, so no line is used up while debugging is off.
bool online_debug_budget() { return runtime_online_debug() && online_take_line(debug_lines_left); }

void online_thread_attach(const char* role) {
    runtime_thread_attach_host(role);
    char name[16];
    std::snprintf(name, sizeof name, "kilnward:%s", role);
    pthread_setname_np(pthread_self(), name);
}
