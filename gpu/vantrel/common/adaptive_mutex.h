// Mutexes of the POSIX adaptive kind (they spin briefly under contention
// before they sleep), and the locking of a contiguous run of them without
// deadlock between threads whose runs overlap.
#pragma once

#include <pthread.h>

namespace Common {

class AdaptiveMutex {
public:
    AdaptiveMutex() = default;
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex); }
    bool try_lock() { return pthread_mutex_trylock(&mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    // The static initialiser makes a table of them cheap to build.
    pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Try-locks [first, end) in ascending order. On the first failure, unlocks
// what this call took and returns the mutex that failed; returns end when all
// of them are held.
AdaptiveMutex* TryLockRange(AdaptiveMutex* first, AdaptiveMutex* end);
// Locks [first, end). A thread blocks only while it holds nothing of the
// range, so overlapping ranges taken by several threads cannot deadlock.
void LockRange(AdaptiveMutex* first, AdaptiveMutex* end);
void UnlockRange(AdaptiveMutex* first, AdaptiveMutex* end);

// Holds a locked range; unlocks it in ascending order.
class RangeLockGuard {
public:
    RangeLockGuard(AdaptiveMutex* first_, AdaptiveMutex* end_) : first(first_), end(end_) { LockRange(first, end); }
    ~RangeLockGuard() { UnlockRange(first, end); }
    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

private:
    AdaptiveMutex* first;
    AdaptiveMutex* end;
};

} // namespace Common
