// A counter that lets a recurring warning through the first time and then
// one time in 1024, so that a fault repeated every frame does not flood the
// log.
#pragma once

#include <atomic>

#include "common/types.h"

namespace Common {

// True for the first of a kind of warning and then for every 1024th.
inline bool RateLimitedWarning(std::atomic<u64>& count) {
    return (count.fetch_add(1, std::memory_order_relaxed) & 1023) == 0;
}

} // namespace Common
