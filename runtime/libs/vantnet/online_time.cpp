/*
 * Reads the monotonic clock and shortens protocol durations by an atomic divisor that any thread
 * may read.
 */
#include "online_time.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<u32> divisor{1};

} // namespace

u64 online_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
}

u64 online_ms(u64 n) {
    const u32 k = divisor.load(std::memory_order_relaxed);
    if (k <= 1 || n == 0) {
        return n;
    }
    // With divisor 100, 20000 becomes 200, while 50 would become 0 and is returned as 1.
    const u64 scaled = n / k;
    return scaled ? scaled : 1;
}

void online_set_time_divisor(u32 k) { divisor.store(k ? k : 1, std::memory_order_relaxed); }
