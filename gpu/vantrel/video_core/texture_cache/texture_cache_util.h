// Small helpers the cache's files share: guest page rounding and the clock
// of their reports.
#pragma once

#include <chrono>

#include "common/types.h"

namespace VideoCore {

// The guest's CPU page, the unit in which writes are watched.
inline constexpr u64 kGuestPage = 4096;

constexpr u64 PageDown(u64 address) {
    return address & ~(kGuestPage - 1);
}

constexpr u64 PageUp(u64 address) {
    return (address + kGuestPage - 1) & ~(kGuestPage - 1);
}

inline s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace VideoCore
