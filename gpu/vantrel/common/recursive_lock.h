// Per-thread counters that let a thread take the shared side of a lock again
// while it already holds it: only the outermost take and release reach the lock.
#pragma once

#include "common/types.h"

namespace Common::Detail {

enum class RecursiveLockType : u32 {
    Shared = 1,
};

// True when this thread did not hold lock: the caller must acquire it.
bool IncrementRecursiveLock(void* lock, RecursiveLockType kind);
// True when the count reached 0: the caller must release the lock.
bool DecrementRecursiveLock(void* lock, RecursiveLockType kind);

} // namespace Common::Detail

namespace Common {

// Shared side of a shared mutex, taken once per thread however deep the calls nest.
template <typename SharedMutex>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(SharedMutex& mutex) : mutex_(mutex) {
        if (Detail::IncrementRecursiveLock(&mutex_, Detail::RecursiveLockType::Shared)) {
            mutex_.lock_shared();
        }
    }
    ~RecursiveSharedLock() {
        if (Detail::DecrementRecursiveLock(&mutex_, Detail::RecursiveLockType::Shared)) {
            mutex_.unlock_shared();
        }
    }
    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    SharedMutex& mutex_;
};

} // namespace Common
