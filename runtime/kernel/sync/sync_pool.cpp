/*
 * Hands out fixed-size slots from one region mapped on first use, returned slots before new ones,
 * all under one lock.
 */
#include "sync_pool.h"

#include <sys/mman.h>

bool sync_pool::reserve() {
    if (!tried_) {
        // Set before the attempt: a failed mapping is never retried, and later takes answer null.
        tried_ = true;
        const std::size_t bytes = capacity_ * kSyncSlotBytes;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            base_.store(reinterpret_cast<u64>(p), std::memory_order_relaxed);
            // Stored last, with release, so a reader that acquires the size also sees the base.
            bytes_.store(bytes, std::memory_order_release);
        }
    }
    return bytes_.load(std::memory_order_relaxed) != 0;
}

void* sync_pool::take() {
    std::lock_guard lock(guard_);
    if (!reserve()) {
        return nullptr;
    }
    if (!free_.empty()) {
        // A reused slot keeps its old contents; a newly carved one is zero.
        void* slot = free_.back();
        free_.pop_back();
        return slot;
    }
    if ((carved_ + 1) * kSyncSlotBytes > bytes_.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return reinterpret_cast<void*>(base_.load(std::memory_order_relaxed) + kSyncSlotBytes * carved_++);
}

void sync_pool::give(void* slot) {
    std::lock_guard lock(guard_);
    // Keeping the free list never fails the caller: without room the slot
    // is simply not reused.
    try {
        free_.push_back(slot);
    } catch (...) {
    }
}
