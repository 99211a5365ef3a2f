// Slots of 64 bytes (one cache line, so independent locks never share one)
// for the objects behind the game's lock handles. The range is reserved at
// the first take and never unmapped, so a handle word is checked against it
// without a lock, and a garbage or stale word is refused instead of followed.
// A pool is constant-initialised: no constructor runs, and none is called
// on the lock paths.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "types.h"

constexpr std::size_t kSyncSlotBytes = 64;

// The game's handle word, which names a slot; its threads read and write it at once.
inline std::atomic_ref<u64> word_of(u64* handle) { return std::atomic_ref<u64>(*handle); }

class sync_pool {
public:
    // capacity slots of address space, backed only as slots are used.
    constexpr explicit sync_pool(std::size_t capacity) : capacity_(capacity) {}
    sync_pool(const sync_pool&) = delete;
    sync_pool& operator=(const sync_pool&) = delete;

    // A slot (zero-filled when new, as left by its last user when reused),
    // or null when every slot is taken or the range could not be reserved.
    void* take();
    void give(void* slot);

    // The slot whose first byte is at the address, or null. A slot that was
    // never taken reads as zeros.
    void* find(u64 address) const {
        // The size is published after the base: a size read as set comes
        // with its base.
        const u64 bytes = bytes_.load(std::memory_order_acquire);
        const u64 offset = address - base_.load(std::memory_order_relaxed);
        if (offset >= bytes || (offset & (kSyncSlotBytes - 1)) != 0) {
            return nullptr;
        }
        return reinterpret_cast<void*>(address);
    }

private:
    // Under guard_: reserves the range once; false when it cannot be.
    bool reserve();

    std::size_t capacity_;
    std::atomic<u64> base_{0};
    std::atomic<u64> bytes_{0};
    std::mutex guard_;
    bool tried_ = false;
    std::size_t carved_ = 0;
    std::vector<void*> free_;
};
