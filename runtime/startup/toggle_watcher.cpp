/*
 * Polls a small text file and publishes its number as the shared mask of disabled optimisations.
 * One detached thread owns the path and the last value seen, and hands both to each poll. A poll
 * that finds a new value stores it and prints a line, so an unchanged file stays silent.
 */
#include "toggle_watcher.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr long kPeriodNs = 250 * 1000 * 1000;

std::atomic<bool> started{false};

// Missing, unreadable or not starting with a number: 0.
u64 read_mask(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) {
        return 0;
    }
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) != 1) {
        value = 0;
    }
    std::fclose(file);
    return value;
}

[[noreturn]] void watch(std::string path) {
    u64 last = ~u64{0};
    for (;;) {
        toggle_watcher_poll(path.c_str(), &last);
        const timespec period{0, kPeriodNs};
        nanosleep(&period, nullptr);
    }
}

} // namespace

void toggle_watcher_poll(const char* path, u64* last) {
    const u64 value = read_mask(path);
    if (value == *last) {
        return;
    }
    *last = value;
    // The mask is a plain u64 that others read, and relaxed order suffices as no other data is
    // published with it.
    std::atomic_ref<u64>(runtime_disabled_optimizations).store(value, std::memory_order_relaxed);
    std::printf("Runtime: disabled optimizations mask=%llu\n", static_cast<unsigned long long>(value));
    std::fflush(stdout);
}

void toggle_watcher_start(const char* path) {
    // The null test comes first, so a null path does not use up the single start.
    if (!path || started.exchange(true)) {
        return;
    }
    try {
        std::thread(watch, std::string(path)).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Runtime: cannot start the toggle-file watcher: %s\n", error.what());
    }
}
