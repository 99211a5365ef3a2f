// Slots of 64 bytes (one cache line, so independent locks never share one)
// for the host objects behind the game's lock handles. The range is reserved
// once and never unmapped, so a handle word is checked against it without a
// lock, and a garbage or stale word is refused instead of followed.
#pragma once

#include <mutex>
#include <vector>

#include "types.h"

constexpr std::size_t kSyncSlotBytes = 64;

class sync_pool {
public:
    // capacity slots of address space, backed only as slots are used.
    explicit sync_pool(std::size_t capacity);
    sync_pool(const sync_pool&) = delete;
    sync_pool& operator=(const sync_pool&) = delete;

    // A slot (zero-filled when new, as left by its last user when reused),
    // or null when every slot is taken or the range could not be reserved.
    void* take();
    void give(void* slot);

    // The slot whose first byte is at the address, or null. A slot that was
    // never taken reads as zeros.
    void* find(u64 address) const {
        const u64 offset = address - base_;
        if (offset >= bytes_ || (offset & (kSyncSlotBytes - 1)) != 0) {
            return nullptr;
        }
        return reinterpret_cast<void*>(address);
    }

private:
    u64 base_ = 0;
    u64 bytes_ = 0;
    std::mutex guard_;
    std::size_t carved_ = 0;
    std::vector<void*> free_;
};
