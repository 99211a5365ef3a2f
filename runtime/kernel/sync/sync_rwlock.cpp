#include "sync_rwlock.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "sync_common.h"
#include "sync_pool.h"
#include "sync_stats.h"

namespace {

constexpr u64 kDestroyed = 1;
constexpr s32 kDead = INT_MIN;
// Nothing is ever mapped this low, so a small number passed where a deadline
// pointer belongs (a timeout in microseconds, say) is refused, not followed.
constexpr u64 kLowestPointer = 0x10000;

struct alignas(kSyncSlotBytes) rw_record {
    pthread_rwlock_t lock;
    // Threads that hold the lock or are inside an acquire of it; kDead once
    // destroyed, so that an acquire racing a destroy cannot join it.
    std::atomic<s32> users;
    std::atomic<u32> live;
};
static_assert(sizeof(rw_record) == kSyncSlotBytes);

// What one thread holds of one lock. Each thread keeps its own, so that
// the checks of a relock or a foreign unlock need no shared lock at all.
struct owner {
    rw_record* lock;
    u32 reads;
    u32 writing;
    s32 pending;
};
thread_local std::vector<owner> my_locks;

enum mode { kRead, kWrite, kTryRead, kTryWrite, kTimedRead, kTimedWrite };
bool is_write(mode m) { return m == kWrite || m == kTryWrite || m == kTimedWrite; }
bool is_try(mode m) { return m == kTryRead || m == kTryWrite; }

std::mutex creation;

constinit sync_pool slots(1u << 18);
sync_pool& pool() { return slots; }

int orbis_error(int host) { return ::orbis_error(host, "STOP: unmapped rwlock error %d\n"); }

std::atomic_ref<u64> word_of(u64* handle) { return std::atomic_ref<u64>(*handle); }

rw_record* live_record(u64 word) {
    auto* r = static_cast<rw_record*>(pool().find(word));
    return r && r->live.load(std::memory_order_acquire) ? r : nullptr;
}

int create(rw_record** out) {
    void* slot = pool().take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* r = static_cast<rw_record*>(slot);
    if (const int error = pthread_rwlock_init(&r->lock, nullptr)) {
        pool().give(slot);
        return orbis_error(error);
    }
    r->users.store(0, std::memory_order_relaxed);
    r->live.store(1, std::memory_order_release);
    sync_count(sync_counter::rwlocks_created);
    *out = r;
    return kConsoleOk;
}

// The record a handle names; a word of 0 is created first when asked.
int record_of(u64* handle, bool create_static, rw_record** out) {
    u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0 && create_static) {
        std::lock_guard lock(creation);
        word = word_of(handle).load(std::memory_order_acquire);
        if (word == 0) {
            if (const int result = create(out)) {
                return result;
            }
            word_of(handle).store(reinterpret_cast<u64>(*out), std::memory_order_release);
            return kConsoleOk;
        }
    }
    *out = live_record(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

owner* find_owner(rw_record* r) {
    for (owner& o : my_locks) {
        if (o.lock == r) {
            return &o;
        }
    }
    return nullptr;
}

// Joins the lock's users; false once the lock is destroyed.
bool join(rw_record* r) {
    s32 users = r->users.load(std::memory_order_relaxed);
    do {
        if (users < 0) {
            return false;
        }
    } while (!r->users.compare_exchange_weak(users, users + 1, std::memory_order_acquire));
    return true;
}

// Drops the thread's record of a lock it neither holds nor is acquiring.
void settle(std::size_t index) {
    owner& o = my_locks[index];
    if (o.reads || o.writing || o.pending) {
        return;
    }
    o.lock->users.fetch_sub(1, std::memory_order_release);
    o = my_locks.back();
    my_locks.pop_back();
}

int host_acquire(rw_record* r, mode m, const timespec* deadline) {
    pthread_rwlock_t* lock = &r->lock;
    switch (m) {
    case kRead: return pthread_rwlock_rdlock(lock);
    case kWrite: return pthread_rwlock_wrlock(lock);
    case kTryRead: return pthread_rwlock_tryrdlock(lock);
    case kTryWrite: return pthread_rwlock_trywrlock(lock);
    case kTimedRead:
    case kTimedWrite: break;
    }
    int error = is_write(m) ? pthread_rwlock_trywrlock(lock) : pthread_rwlock_tryrdlock(lock);
    if (error != EBUSY) {
        return error;
    }
    if (reinterpret_cast<u64>(deadline) < kLowestPointer || deadline->tv_nsec < 0 ||
        deadline->tv_nsec > 999'999'999) {
        return EINVAL;
    }
    return is_write(m) ? pthread_rwlock_timedwrlock(lock, deadline) : pthread_rwlock_timedrdlock(lock, deadline);
}

int acquire(u64* handle, mode m, const timespec* deadline) {
    if (!handle) {
        return kernel_error::einval;
    }
    rw_record* r;
    if (const int result = record_of(handle, true, &r)) {
        return result;
    }
    const bool write = is_write(m);
    std::size_t index;
    if (owner* o = find_owner(r)) {
        if (o->writing || (write && o->reads)) {
            return is_try(m) ? kernel_error::ebusy : kernel_error::edeadlk;
        }
        if (!write && o->reads == UINT32_MAX) {
            return kernel_error::eagain;
        }
        index = static_cast<std::size_t>(o - my_locks.data());
    } else {
        try {
            my_locks.push_back({r, 0, 0, 0});
        } catch (const std::bad_alloc&) {
            return kernel_error::enomem;
        }
        index = my_locks.size() - 1;
        if (!join(r)) {
            my_locks.pop_back();
            return kernel_error::einval;
        }
    }
    ++my_locks[index].pending;
    const int error = host_acquire(r, m, deadline);
    owner& o = my_locks[index];
    --o.pending;
    if (error == 0) {
        if (write) {
            o.writing = 1;
            sync_count(sync_counter::rwlock_writes);
        } else {
            ++o.reads;
            sync_count(sync_counter::rwlock_reads);
        }
    }
    settle(index);
    return orbis_error(error);
}

int unlock(u64* handle) {
    if (!handle) {
        return kernel_error::einval;
    }
    rw_record* r;
    if (const int result = record_of(handle, false, &r)) {
        return result;
    }
    owner* o = find_owner(r);
    if (!o || (!o->reads && !o->writing)) {
        return kernel_error::eperm;
    }
    const int error = pthread_rwlock_unlock(&r->lock);
    if (error == 0) {
        if (o->writing) {
            o->writing = 0;
        } else {
            --o->reads;
        }
        sync_count(sync_counter::rwlock_unlocks);
        settle(static_cast<std::size_t>(o - my_locks.data()));
    }
    return orbis_error(error);
}

int destroy(u64* handle) {
    if (!handle) {
        return kernel_error::einval;
    }
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0) {
        return kConsoleOk;
    }
    rw_record* r = live_record(word);
    if (!r) {
        return kernel_error::einval;
    }
    s32 idle = 0;
    if (!r->users.compare_exchange_strong(idle, kDead, std::memory_order_acquire)) {
        return kernel_error::ebusy;
    }
    if (const int error = pthread_rwlock_destroy(&r->lock)) {
        r->users.store(0, std::memory_order_release);
        return orbis_error(error);
    }
    r->live.store(0, std::memory_order_release);
    pool().give(r);
    word_of(handle).store(kDestroyed, std::memory_order_release);
    return kConsoleOk;
}

int init(u64* handle, void** attr) {
    if (!handle) {
        return kernel_error::einval;
    }
    if (attr) {
        if (*attr) {
            sync_stop("STOP: non-default PS4 rwlock attributes are not implemented\n", 0, 21);
        }
        return kernel_error::einval;
    }
    rw_record* r;
    std::lock_guard lock(creation);
    if (const int result = create(&r)) {
        return result;
    }
    word_of(handle).store(reinterpret_cast<u64>(r), std::memory_order_release);
    return kConsoleOk;
}

} // namespace

namespace guest {

int scePthreadRwlockInit(u64* handle, void** attr, const char*) { return init(handle, attr); }
int scePthreadRwlockDestroy(u64* handle) { return destroy(handle); }
int scePthreadRwlockRdlock(u64* handle) { return acquire(handle, kRead, nullptr); }
int scePthreadRwlockWrlock(u64* handle) { return acquire(handle, kWrite, nullptr); }
int scePthreadRwlockTryrdlock(u64* handle) { return acquire(handle, kTryRead, nullptr); }
int scePthreadRwlockTrywrlock(u64* handle) { return acquire(handle, kTryWrite, nullptr); }
int scePthreadRwlockTimedrdlock(u64* handle, const timespec* deadline) { return acquire(handle, kTimedRead, deadline); }
int scePthreadRwlockTimedwrlock(u64* handle, const timespec* deadline) { return acquire(handle, kTimedWrite, deadline); }
int scePthreadRwlockUnlock(u64* handle) { return unlock(handle); }

} // namespace guest

extern "C" void runtime_rwlock_report() {
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::rwlocks_created)),
                static_cast<std::size_t>(sync_total(sync_counter::rwlock_reads)),
                static_cast<std::size_t>(sync_total(sync_counter::rwlock_writes)),
                static_cast<std::size_t>(sync_total(sync_counter::rwlock_unlocks)));
}
