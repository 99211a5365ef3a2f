/*
 * Hands out low address blocks by moving one cursor, low_next, upward through a fixed window under
 * a lock.
 */
#include "memory_bridge.h"

#include <sys/mman.h>

#include <mutex>

namespace {

constexpr u64 kLowStart = 0x800000000;  // 32 GiB
constexpr u64 kLowEnd = 0x1000000000;   // 64 GiB
constexpr u64 kLowGranule = 16 * 1024;

std::mutex low_lock;
u64 low_next = kLowStart;

} // namespace

extern "C" void* runtime_low_map(u64 size, int protection) {
    // Checked before rounding, so the addition below cannot overflow.
    if (size == 0 || size > kLowEnd - kLowStart) {
        return nullptr;
    }
    size = (size + kLowGranule - 1) & ~(kLowGranule - 1);
    std::lock_guard lock(low_lock);
    while (low_next <= kLowEnd - size) {
        void* const want = reinterpret_cast<void*>(low_next);
        // The cursor moves before the attempt, so an occupied place is skipped and not tried
        // again. The extra granule is the gap between blocks.
        low_next += size + kLowGranule;
        void* got = mmap(want, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) {
            return got;
        }
        // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint.
        if (got != MAP_FAILED) {
            munmap(got, size);
        }
    }
    return nullptr;
}
