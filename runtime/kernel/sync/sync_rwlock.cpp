#include "sync_rwlock.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>

#include "stop.h"
#include "sync_common.h"
#include "sync_pool.h"
#include "sync_stats.h"
#include "sync_thread_blocks.h"

namespace {

constexpr u64 kDestroyed = 1;
// Nothing is ever mapped this low, so a small number passed where a deadline
// pointer belongs (a timeout in microseconds, say) is refused, not followed.
constexpr u64 kLowestPointer = 0x10000;
// Locks one thread can hold or be acquiring at once.
constexpr std::size_t kOwnedLocks = 64;

// live: 1 in use; 2 while a destroy looks for holders; 0 destroyed.
constexpr u32 kLive = 1;
constexpr u32 kDying = 2;

struct alignas(kSyncSlotBytes) rw_record {
    pthread_rwlock_t lock;
    std::atomic<u32> live;
};
static_assert(sizeof(rw_record) == kSyncSlotBytes);

// What one thread holds of one lock. Only the thread itself writes its
// records; a destroy reads which lock each names, so the holders of a lock
// are known without a count on the lock's own line.
struct owner {
    std::atomic<rw_record*> lock;
    // Whole words each: a narrow store followed by a wide load of two
    // counts together would miss the store forwarding on every pair.
    u64 reads;
    u64 writing;
    u64 pending;
};

struct owner_block {
    owner records[kOwnedLocks];
    u32 used; // records [0, used) may name a lock; the thread's own
    std::atomic<bool> in_use;
    owner_block* next;
};

std::atomic<owner_block*> all_blocks{nullptr};

// A record is published before the lock's state is read, and a destroy
// marks the lock before it looks at the records: a pairing that needs a
// full fence on both sides. With the host's process-wide barrier, the
// acquiring side (every lock) pays only a compiler fence and the destroy
// (rare) makes every running thread of the process fence; without it, the
// acquire fences itself.
std::atomic<bool> asymmetric{false};

void register_barrier() {
    static const bool registered = [] {
        const bool ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        asymmetric.store(ok, std::memory_order_relaxed);
        return ok;
    }();
    (void)registered;
}

void publish(std::atomic<rw_record*>* slot, rw_record* r) {
    if (asymmetric.load(std::memory_order_relaxed)) {
        slot->store(r, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        slot->store(r, std::memory_order_seq_cst);
    }
}

// The destroy's side of the pairing, after it marked the lock.
void fence_every_thread() {
    if (!asymmetric.load(std::memory_order_relaxed) ||
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}
thread_local constinit owner_block* my_block = nullptr;

// Hands the block back at thread end, unless it still names a lock (a
// thread that ended holding one): then a destroy still finds it held, and
// no other thread inherits the hold.
struct block_release {
    ~block_release() {
        owner_block* b = my_block;
        if (!b) {
            return;
        }
        my_block = nullptr;
        for (u32 i = 0; i < b->used; ++i) {
            if (b->records[i].lock.load(std::memory_order_relaxed)) {
                return;
            }
        }
        b->used = 0;
        b->in_use.store(false, std::memory_order_release);
    }
};
thread_local block_release release_at_exit;

[[gnu::noinline]] owner_block* claim_block() {
    owner_block* found = claim_thread_block(all_blocks, "STOP: cannot allocate read-write lock records\n");
    (void)&release_at_exit; // registers the thread-end release
    my_block = found;
    return found;
}

owner_block* mine() {
    owner_block* b = my_block;
    return b ? b : claim_block();
}

enum mode { kRead, kWrite, kTryRead, kTryWrite, kTimedRead, kTimedWrite };
bool is_write(mode m) { return m == kWrite || m == kTryWrite || m == kTimedWrite; }
bool is_try(mode m) { return m == kTryRead || m == kTryWrite; }

std::mutex creation;

constinit sync_pool slots(1u << 18);
sync_pool& pool() { return slots; }

int orbis_error(int host) { return ::orbis_error(host, "STOP: unmapped rwlock error %d\n"); }

std::atomic_ref<u64> word_of(u64* handle) { return std::atomic_ref<u64>(*handle); }

[[gnu::always_inline]] inline rw_record* live_record(u64 word) {
    auto* r = static_cast<rw_record*>(pool().find(word));
    return r && r->live.load(std::memory_order_acquire) ? r : nullptr;
}

int create(rw_record** out) {
    register_barrier(); // before any lock exists to be acquired
    void* slot = pool().take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* r = static_cast<rw_record*>(slot);
    if (const int error = pthread_rwlock_init(&r->lock, nullptr)) {
        pool().give(slot);
        return orbis_error(error);
    }
    r->live.store(kLive, std::memory_order_release);
    sync_count(sync_counter::rwlocks_created);
    *out = r;
    return kConsoleOk;
}

// Creates the lock of a static initialiser, unless another thread is first.
[[gnu::noinline]] int create_static(u64* handle, rw_record** out) {
    std::lock_guard lock(creation);
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0) {
        if (const int result = create(out)) {
            return result;
        }
        word_of(handle).store(reinterpret_cast<u64>(*out), std::memory_order_release);
        return kConsoleOk;
    }
    *out = live_record(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

// The record a handle names; a word of 0 is created first when asked.
[[gnu::always_inline]] inline int record_of(u64* handle, bool create_first, rw_record** out) {
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0 && create_first) {
        return create_static(handle, out);
    }
    *out = live_record(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

owner* find_owner(owner_block* b, rw_record* r) {
    for (u32 i = 0; i < b->used; ++i) {
        if (b->records[i].lock.load(std::memory_order_relaxed) == r) {
            return &b->records[i];
        }
    }
    return nullptr;
}

// A record naming the lock, published before the lock's state is read:
// either a destroy sees the record, or this thread sees the destroy. Null
// with the error code when the lock is gone or the thread's records are
// all in use.
owner* join(owner_block* b, rw_record* r, int* error) {
    owner* o = nullptr;
    for (u32 i = 0; i < b->used && !o; ++i) {
        if (!b->records[i].lock.load(std::memory_order_relaxed)) {
            o = &b->records[i];
        }
    }
    if (!o) {
        if (b->used == kOwnedLocks) {
            *error = kernel_error::enomem;
            return nullptr;
        }
        o = &b->records[b->used++];
    }
    o->reads = o->writing = 0;
    o->pending = 0;
    publish(&o->lock, r);
    u32 live;
    while ((live = r->live.load(std::memory_order_seq_cst)) == kDying) {
        __builtin_ia32_pause(); // a destroy is looking: it ends either way within moments
    }
    if (live != kLive) {
        o->lock.store(nullptr, std::memory_order_relaxed);
        *error = kernel_error::einval;
        return nullptr;
    }
    return o;
}

// Drops the thread's record of a lock it neither holds nor is acquiring.
[[gnu::always_inline]] inline void settle(owner_block* b, owner* o) {
    if (o->reads || o->writing || o->pending) {
        return;
    }
    o->lock.store(nullptr, std::memory_order_release);
    if (o == &b->records[b->used - 1]) {
        do {
            --b->used;
        } while (b->used && !b->records[b->used - 1].lock.load(std::memory_order_relaxed));
    }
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
    owner_block* b = mine();
    owner* o = find_owner(b, r);
    if (o) {
        if (o->writing || (write && o->reads)) {
            return is_try(m) ? kernel_error::ebusy : kernel_error::edeadlk;
        }
        if (!write && o->reads == UINT32_MAX) {
            return kernel_error::eagain;
        }
    } else {
        int error;
        o = join(b, r, &error);
        if (!o) {
            return error;
        }
    }
    ++o->pending;
    const int error = host_acquire(r, m, deadline);
    --o->pending;
    if (error == 0) {
        if (write) {
            o->writing = 1;
            sync_count(sync_counter::rwlock_writes);
        } else {
            ++o->reads;
            sync_count(sync_counter::rwlock_reads);
        }
        return kConsoleOk;
    }
    settle(b, o);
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
    owner_block* b = mine();
    owner* o = find_owner(b, r);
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
        settle(b, o);
        return kConsoleOk;
    }
    return orbis_error(error);
}

// Whether any thread's record names the lock (a holder, or one inside an acquire).
bool named_by_a_thread(rw_record* r) {
    for (owner_block* b = all_blocks.load(std::memory_order_acquire); b; b = b->next) {
        for (owner& o : b->records) {
            if (o.lock.load(std::memory_order_seq_cst) == r) {
                return true;
            }
        }
    }
    return false;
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
    u32 live = kLive;
    if (!r->live.compare_exchange_strong(live, kDying, std::memory_order_seq_cst)) {
        return kernel_error::einval; // another destroy came first
    }
    fence_every_thread();
    if (named_by_a_thread(r)) {
        r->live.store(kLive, std::memory_order_release);
        return kernel_error::ebusy;
    }
    if (const int error = pthread_rwlock_destroy(&r->lock)) {
        r->live.store(kLive, std::memory_order_release);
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
