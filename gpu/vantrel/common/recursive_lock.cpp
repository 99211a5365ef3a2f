/*
 * Counts, per thread and lock address, how often the calling thread holds a lock, so that the
 * result tells the caller whether to touch the real lock.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {
namespace {

struct Entry {
    RecursiveLockType kind;
    s32 count;
};

thread_local std::unordered_map<void*, Entry> held_locks;

} // namespace

bool IncrementRecursiveLock(void* lock, RecursiveLockType kind) {
    auto [it, inserted] = held_locks.try_emplace(lock, Entry{kind, 1});
    if (inserted) {
        return true;
    }
    ASSERT(it->second.kind == kind);
    ++it->second.count;
    return false;
}

bool DecrementRecursiveLock(void* lock, RecursiveLockType kind) {
    const auto it = held_locks.find(lock);
    ASSERT(it != held_locks.end());
    ASSERT(it->second.kind == kind && it->second.count > 0);
    if (--it->second.count == 0) {
        // Erasing at 0 makes the thread's next take insert a new entry and return true again.
        held_locks.erase(it);
        return true;
    }
    return false;
}

} // namespace Common::Detail
