#include "sync_pool.h"

#include <sys/mman.h>

sync_pool::sync_pool(std::size_t capacity) {
    const std::size_t bytes = capacity * kSyncSlotBytes;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
        base_ = reinterpret_cast<u64>(p);
        bytes_ = bytes;
    }
}

void* sync_pool::take() {
    std::lock_guard lock(guard_);
    if (!free_.empty()) {
        void* slot = free_.back();
        free_.pop_back();
        return slot;
    }
    if ((carved_ + 1) * kSyncSlotBytes > bytes_) {
        return nullptr;
    }
    return reinterpret_cast<void*>(base_ + kSyncSlotBytes * carved_++);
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
