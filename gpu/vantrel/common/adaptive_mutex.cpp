#include "common/adaptive_mutex.h"

namespace Common {

AdaptiveMutex* TryLockRange(AdaptiveMutex* first, AdaptiveMutex* end) {
    for (AdaptiveMutex* m = first; m != end; ++m) {
        if (!m->try_lock()) {
            UnlockRange(first, m);
            return m;
        }
    }
    return end;
}

void UnlockRange(AdaptiveMutex* first, AdaptiveMutex* end) {
    for (AdaptiveMutex* m = first; m != end; ++m) {
        m->unlock();
    }
}

void LockRange(AdaptiveMutex* first, AdaptiveMutex* end) {
    if (first == end) {
        return;
    }
    while (true) {
        first->lock();
        AdaptiveMutex* pivot = TryLockRange(first + 1, end);
        if (pivot == end) {
            return;
        }
        first->unlock();
        // Take the contended tail first, then come back for the head; if the
        // head is taken meanwhile, let go of everything and start over.
        while (true) {
            LockRange(pivot, end);
            if (!first->try_lock()) {
                UnlockRange(pivot, end);
                break;
            }
            AdaptiveMutex* failed = TryLockRange(first + 1, pivot);
            if (failed == pivot) {
                return;
            }
            UnlockRange(pivot, end);
            first->unlock();
            pivot = failed;
        }
    }
}

} // namespace Common
