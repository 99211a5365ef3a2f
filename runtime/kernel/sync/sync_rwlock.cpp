#include "sync_rwlock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "guest_access.h"
#include "sync_common.h"
#include "sync_futex.h"
#include "sync_pool.h"
#include "sync_stats.h"

namespace {

constexpr u64 kRwDestroyed = 1;
// Nothing is ever mapped this low, so a small number passed where a deadline
// pointer belongs (a timeout in microseconds, say) is refused, not followed.
constexpr u64 kLowestPointer = 0x10000;
// Locks one thread can hold at once.
constexpr std::size_t kOwnedLocks = 64;

// The lock word, the only thing the common paths touch: one atomic add
// for a read, one for its release. The reader count holds one per thread
// with a read (a thread's further reads stay in its own record) and one per
// reader that came while a writer held the lock: that reader holds a read
// the moment the writer leaves (readers first, as the host's default lock).
constexpr u32 kReaders = (1u << 28) - 1;
constexpr u32 kRwDying = 1u << 28;    // a destroy is checking for users
constexpr u32 kRwSleepers = 1u << 29; // a thread sleeps on the word: the next release wakes all
constexpr u32 kWriter = 1u << 30;
constexpr u32 kLive = 1u << 31; // clear in a slot never handed out or destroyed

struct alignas(kSyncSlotBytes) rw_record {
    std::atomic<u32> state;
    // Threads in a slow acquire (about to sleep, asleep, or just woken):
    // a destroy answers busy while there are any.
    std::atomic<u32> waiting;
};
static_assert(sizeof(rw_record) == kSyncSlotBytes);

// What the calling thread holds of one lock; only the thread itself
// reads or writes its records, so that the console's relock and unlock rules
// cost nothing on the lock's line.
struct owner {
    rw_record* lock;
    u32 reads;
    u32 writing;
};

// Initial-exec, as the mutexes' thread marks: one load from the thread pointer.
[[gnu::tls_model("initial-exec")]] thread_local constinit owner owned[kOwnedLocks] = {};
[[gnu::tls_model("initial-exec")]] thread_local constinit u32 owned_used = 0; // [0, used) may name a lock

enum mode { kRead, kWrite, kTryRead, kTryWrite, kTimedRead, kTimedWrite };
constexpr bool is_write(mode m) { return m == kWrite || m == kTryWrite || m == kTimedWrite; }
constexpr bool is_try(mode m) { return m == kTryRead || m == kTryWrite; }
constexpr bool is_timed(mode m) { return m == kTimedRead || m == kTimedWrite; }

std::mutex creation;

constinit sync_pool rwlock_slots(1u << 18);

rw_record* record_at(u64 word) { return static_cast<rw_record*>(rwlock_slots.find(word)); }

bool live(rw_record* r) { return (r->state.load(std::memory_order_acquire) & kLive) != 0; }

// Clears the bits and wakes every sleeper when one was marked.
void clear_and_wake(rw_record* r, u32 bits) {
    if (r->state.fetch_and(~(bits | kRwSleepers), std::memory_order_release) & kRwSleepers) {
        futex_wake(&r->state, INT_MAX);
    }
}

int create_rwlock(rw_record** out) {
    void* slot = rwlock_slots.take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* r = static_cast<rw_record*>(slot);
    // Bits set, not a store: a thread still acting on a destroyed lock's
    // handle may hold a count here for a moment, and takes it back itself.
    r->state.fetch_or(kLive, std::memory_order_release);
    sync_count(sync_counter::rwlocks_created);
    *out = r;
    return kConsoleOk;
}

// Creates the lock of a static initialiser, unless another thread is first.
[[gnu::noinline]] int create_static(u64* handle, rw_record** out) {
    std::lock_guard lock(creation);
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0) {
        if (const int result = create_rwlock(out)) {
            return result;
        }
        word_of(handle).store(reinterpret_cast<u64>(*out), std::memory_order_release);
        return kConsoleOk;
    }
    *out = record_at(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

// The slot a handle names; a word of 0 is created first when asked. Whether
// the slot holds a live lock is the lock word's to tell.
[[gnu::always_inline]] inline int record_of(u64* handle, bool create_first, rw_record** out) {
    if (!handle) {
        return kernel_error::einval;
    }
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0 && create_first) [[unlikely]] {
        return create_static(handle, out);
    }
    *out = record_at(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

owner* find_owner(rw_record* r) {
    for (u32 i = 0; i < owned_used; ++i) {
        if (owned[i].lock == r) {
            return &owned[i];
        }
    }
    return nullptr;
}

// A free record for a lock the thread is about to take, or null when all
// are in use. Nothing is written until the lock is held: a store just
// before the lock word's atomic would have to reach the cache first.
owner* free_owner() {
    for (u32 i = 0; i < owned_used; ++i) {
        if (!owned[i].lock) {
            return &owned[i];
        }
    }
    return owned_used < kOwnedLocks ? &owned[owned_used] : nullptr;
}

void hold(owner* o, rw_record* r, bool write) {
    *o = {r, write ? 0u : 1u, write ? 1u : 0u};
    const u32 index = static_cast<u32>(o - owned);
    if (index >= owned_used) {
        owned_used = index + 1;
    }
}

void drop_owner(owner* o) {
    o->lock = nullptr;
    while (owned_used && !owned[owned_used - 1].lock) {
        --owned_used;
    }
}

void release_read(rw_record* r) {
    const u32 old = r->state.fetch_sub(1, std::memory_order_release);
    if ((old & kReaders) == 1 && (old & kRwSleepers)) {
        clear_and_wake(r, 0);
    }
}

// A subtraction, which the processor does in one instruction that also
// gives the old word; the sleepers' mark is cleared only when there are some.
void release_write(rw_record* r) {
    if (r->state.fetch_sub(kWriter, std::memory_order_release) & kRwSleepers) {
        clear_and_wake(r, 0);
    }
}

// A deadline that can be read and is well formed, copied.
bool read_deadline(const timespec* deadline, timespec* out) {
    return reinterpret_cast<u64>(deadline) >= kLowestPointer && guest_load(deadline, out) && out->tv_nsec >= 0 &&
           out->tv_nsec <= 999'999'999;
}

// Sleeps while the word still holds seen, marking it as having sleepers
// first; ETIMEDOUT once the deadline (realtime, absolute) has passed, else
// 0 with the word to look at again.
int sleep_on(rw_record* r, u32 seen, const timespec* deadline) {
    if (!(seen & kRwSleepers) &&
        !r->state.compare_exchange_strong(seen, seen | kRwSleepers, std::memory_order_relaxed)) {
        return 0;
    }
    return futex_wait(&r->state, seen | kRwSleepers, CLOCK_REALTIME, deadline) == ETIMEDOUT ? ETIMEDOUT : 0;
}

// Gives back a reader's count taken while a writer held the lock (or a
// destroy looked): EBUSY once given back, EINVAL when the lock is gone, 0
// when the writer has left since, so that the count is a read held now.
int withdraw_read(rw_record* r) {
    u32 v = r->state.load(std::memory_order_relaxed);
    while ((v & kLive) && (v & (kWriter | kRwDying))) {
        if (r->state.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
            return EBUSY;
        }
    }
    if (!(v & kLive)) {
        r->state.fetch_sub(1, std::memory_order_relaxed);
        return EINVAL;
    }
    return 0;
}

// The reader's add found a writer, a destroy looking, or no live lock; its
// count stays in the word while it waits, and becomes its read when the
// writer (or the destroy) lets go.
[[gnu::noinline]] int read_slow(rw_record* r, u32 old, mode m, const timespec* deadline) {
    if (!(old & kLive)) {
        r->state.fetch_sub(1, std::memory_order_relaxed);
        return EINVAL;
    }
    timespec until{};
    if (is_try(m)) {
        return withdraw_read(r);
    }
    if (is_timed(m) && !read_deadline(deadline, &until)) {
        const int error = withdraw_read(r);
        return error == EBUSY ? EINVAL : error;
    }
    r->waiting.fetch_add(1, std::memory_order_seq_cst);
    int error = 0;
    for (;;) {
        const u32 v = r->state.load(std::memory_order_acquire);
        if (!(v & kLive)) {
            r->state.fetch_sub(1, std::memory_order_relaxed);
            error = EINVAL;
            break;
        }
        if (!(v & (kWriter | kRwDying))) {
            break;
        }
        if (sleep_on(r, v, is_timed(m) ? &until : nullptr) == ETIMEDOUT) {
            error = withdraw_read(r);
            if (error == EBUSY) {
                error = ETIMEDOUT;
            }
            break;
        }
    }
    r->waiting.fetch_sub(1, std::memory_order_release);
    return error;
}

[[gnu::always_inline]] inline int take_read(rw_record* r, mode m, const timespec* deadline) {
    const u32 old = r->state.fetch_add(1, std::memory_order_acquire);
    if ((old & (kLive | kWriter | kRwDying)) == kLive) [[likely]] {
        return 0;
    }
    return read_slow(r, old, m, deadline);
}

[[gnu::noinline]] int write_slow(rw_record* r, mode m, const timespec* deadline) {
    timespec until{};
    bool checked = false;
    bool counted = false;
    int error = 0;
    u32 v = r->state.load(std::memory_order_relaxed);
    for (;;) {
        if (!(v & kLive)) {
            error = EINVAL;
            break;
        }
        if (!(v & (kReaders | kWriter | kRwDying))) {
            if (r->state.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        if (is_try(m)) {
            error = EBUSY;
            break;
        }
        if (is_timed(m) && !checked) {
            if (!read_deadline(deadline, &until)) {
                error = EINVAL;
                break;
            }
            checked = true;
        }
        if (!counted) {
            // Counted before the word is looked at again: a destroy either
            // sees the count or leaves a word this thread then sees.
            r->waiting.fetch_add(1, std::memory_order_seq_cst);
            counted = true;
        } else if (sleep_on(r, v, is_timed(m) ? &until : nullptr) == ETIMEDOUT) {
            error = ETIMEDOUT;
            break;
        }
        v = r->state.load(std::memory_order_relaxed);
    }
    if (counted) {
        r->waiting.fetch_sub(1, std::memory_order_release);
    }
    return error;
}

[[gnu::always_inline]] inline int take_write(rw_record* r, mode m, const timespec* deadline) {
    u32 expected = kLive;
    if (r->state.compare_exchange_strong(expected, kLive | kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) [[likely]] {
        return 0;
    }
    return write_slow(r, m, deadline);
}

template <mode m>
int acquire(u64* handle, const timespec* deadline) {
    rw_record* r;
    if (const int result = record_of(handle, true, &r)) {
        return result;
    }
    constexpr bool write = is_write(m);
    if (owner* o = find_owner(r)) {
        if (o->writing || (write && o->reads)) {
            return is_try(m) ? kernel_error::ebusy : kernel_error::edeadlk;
        }
        // A further read of the thread's own: the lock word already counts it.
        if (o->reads == UINT32_MAX) {
            return kernel_error::eagain;
        }
        ++o->reads;
        sync_count(sync_counter::rwlock_reads);
        return kConsoleOk;
    }
    owner* o = free_owner();
    if (!o) {
        return kernel_error::enomem;
    }
    if (const int error = write ? take_write(r, m, deadline) : take_read(r, m, deadline)) {
        return kernel_code_of_host(error);
    }
    hold(o, r, write);
    sync_count(write ? sync_counter::rwlock_writes : sync_counter::rwlock_reads);
    return kConsoleOk;
}

int unlock_rwlock(u64* handle) {
    rw_record* r;
    if (const int result = record_of(handle, false, &r)) {
        return result;
    }
    owner* o = find_owner(r);
    if (!o) [[unlikely]] {
        return live(r) ? kernel_error::eperm : kernel_error::einval;
    }
    // The lock word first, the thread's own record after (see free_owner).
    if (o->writing) {
        release_write(r);
        drop_owner(o);
    } else if (o->reads == 1) {
        release_read(r);
        drop_owner(o);
    } else {
        --o->reads;
    }
    sync_count(sync_counter::rwlock_unlocks);
    return kConsoleOk;
}

int destroy_rwlock(u64* handle) {
    if (!handle) {
        return kernel_error::einval;
    }
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == 0) {
        return kConsoleOk;
    }
    rw_record* r = record_at(word);
    if (!r) {
        return kernel_error::einval;
    }
    u32 v = r->state.load(std::memory_order_relaxed);
    do {
        if (!(v & kLive) || (v & kRwDying)) {
            return kernel_error::einval; // destroyed, or another destroy came first
        }
        if (v & (kReaders | kWriter)) {
            return kernel_error::ebusy;
        }
    } while (!r->state.compare_exchange_weak(v, v | kRwDying, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Marked before the count is read: an acquirer counted after this sees
    // the mark and waits for the outcome.
    if (r->waiting.load(std::memory_order_seq_cst) != 0) {
        clear_and_wake(r, kRwDying);
        return kernel_error::ebusy;
    }
    clear_and_wake(r, kLive | kRwDying);
    rwlock_slots.give(r);
    word_of(handle).store(kRwDestroyed, std::memory_order_release);
    return kConsoleOk;
}

int init_rwlock(u64* handle, void** attr) {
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
    if (const int result = create_rwlock(&r)) {
        return result;
    }
    word_of(handle).store(reinterpret_cast<u64>(r), std::memory_order_release);
    return kConsoleOk;
}

} // namespace

namespace guest {

int scePthreadRwlockInit(u64* handle, void** attr, const char*) { return init_rwlock(handle, attr); }
int scePthreadRwlockDestroy(u64* handle) { return destroy_rwlock(handle); }
int scePthreadRwlockRdlock(u64* handle) { return acquire<kRead>(handle, nullptr); }
int scePthreadRwlockWrlock(u64* handle) { return acquire<kWrite>(handle, nullptr); }
int scePthreadRwlockTryrdlock(u64* handle) { return acquire<kTryRead>(handle, nullptr); }
int scePthreadRwlockTrywrlock(u64* handle) { return acquire<kTryWrite>(handle, nullptr); }
int scePthreadRwlockTimedrdlock(u64* handle, const timespec* deadline) { return acquire<kTimedRead>(handle, deadline); }
int scePthreadRwlockTimedwrlock(u64* handle, const timespec* deadline) { return acquire<kTimedWrite>(handle, deadline); }
int scePthreadRwlockUnlock(u64* handle) { return unlock_rwlock(handle); }

} // namespace guest

extern "C" void runtime_rwlock_report() {
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::rwlocks_created)),
                static_cast<std::size_t>(sync_total(sync_counter::rwlock_reads)),
                static_cast<std::size_t>(sync_total(sync_counter::rwlock_writes)),
                static_cast<std::size_t>(sync_total(sync_counter::rwlock_unlocks)));
}
