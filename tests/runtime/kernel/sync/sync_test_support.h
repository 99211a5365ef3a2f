// What the lock, semaphore and event-flag tests share: the console codes
// they expect, work on other host threads and the counter totals a report
// line should show.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "sync_stats.h"

namespace sync_test {

// Written out here rather than taken from the runtime, so that a wrong code
// there shows.
inline constexpr int kNotPermitted = static_cast<int>(0x80020001);
inline constexpr int kNoSuchObject = static_cast<int>(0x80020003);
inline constexpr int kDeadlock = static_cast<int>(0x8002000B);
inline constexpr int kDeleted = static_cast<int>(0x8002000D);
inline constexpr int kBusy = static_cast<int>(0x80020010);
inline constexpr int kInvalid = static_cast<int>(0x80020016);
inline constexpr int kTimedOut = static_cast<int>(0x8002003C);
inline constexpr int kNameTooLong = static_cast<int>(0x8002003F);
inline constexpr int kCancelled = static_cast<int>(0x80020055);

// Runs fn on another host thread and gives its result.
inline int on_other_thread(const std::function<int()>& fn) {
    int result = -1;
    std::thread([&] { result = fn(); }).join();
    return result;
}

// Runs body(t) for t = 0 .. count-1, each on its own host thread, all at
// once, and joins them all.
inline void on_threads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

// The totals of the counters now, in the type a report line is printed
// with (%llu).
template <std::size_t N>
std::array<unsigned long long, N> totals_of(const sync_counter (&counters)[N]) {
    std::array<unsigned long long, N> totals{};
    for (std::size_t i = 0; i < N; ++i) {
        totals[i] = sync_total(counters[i]);
    }
    return totals;
}

} // namespace sync_test
