#include "sync_mutex.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "sync_common.h"
#include "sync_futex.h"
#include "sync_pool.h"
#include "sync_stats.h"

std::mutex static_init;

// The lock word: free, taken, or taken with sleepers who need a wake at
// unlock. Only the word decides who holds the mutex; the owner and depth
// beside it are written by the holder alone, for the console's rules.
struct alignas(kSyncSlotBytes) guest_mutex {
    std::atomic<u32> word;
    std::atomic<u32> live;
    u32 type;  // console type, 1..4
    u32 depth; // further holds of a recursive holder
    std::atomic<u64> owner; // the holding thread, 0 when free
    std::atomic<u32> waits; // condition waits using the mutex
};
static_assert(sizeof(guest_mutex) == kSyncSlotBytes);

namespace {

constexpr u64 kDestroyed = 2;
constexpr int kLazyType = 1;
constexpr u32 kFree = 0;
constexpr u32 kTaken = 1;
constexpr u32 kSleepers = 2;
// A destroyed slot's word, so that a stale handle's lock never takes it.
constexpr u32 kDead = 3;

enum class kind { error_checking, recursive, normal };

kind kind_of(u32 type) {
    switch (type) {
    case 2: return kind::recursive;
    case 3: return kind::normal;
    default: return kind::error_checking;
    }
}

constinit sync_pool slots(1u << 20);
sync_pool& pool() { return slots; }

// A thread's id for the owner field: the address of a variable of its own,
// one instruction away, where the host's thread handle is a library call.
thread_local constinit char thread_mark = 0;
u64 self() { return reinterpret_cast<u64>(&thread_mark); }

std::atomic_ref<u64> word_of(u64* handle) { return std::atomic_ref<u64>(*handle); }

// The slot a word names, whether in use or not; the lock paths check that
// it is once they have it, off the common path.
[[gnu::always_inline]] inline guest_mutex* slot_of(u64 word) { return static_cast<guest_mutex*>(pool().find(word)); }

guest_mutex* live_mutex(u64 word) {
    auto* m = static_cast<guest_mutex*>(pool().find(word));
    return m && m->live.load(std::memory_order_acquire) ? m : nullptr;
}

int create(u32 type, guest_mutex** out) {
    void* slot = pool().take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* m = static_cast<guest_mutex*>(slot);
    m->word.store(kFree, std::memory_order_relaxed);
    m->type = type;
    m->depth = 0;
    m->owner.store(0, std::memory_order_relaxed);
    m->waits.store(0, std::memory_order_relaxed);
    m->live.store(1, std::memory_order_release);
    sync_count(sync_counter::mutexes_created);
    *out = m;
    return kConsoleOk;
}

// Creates the mutex of a static initialiser, unless another thread is first.
[[gnu::noinline]] int create_static(u64* handle, guest_mutex** out) {
    std::lock_guard lock(static_init);
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word < kDestroyed) {
        const int result = create(kLazyType, out);
        if (result == kConsoleOk) {
            word_of(handle).store(reinterpret_cast<u64>(*out), std::memory_order_release);
        }
        return result;
    }
    *out = word == kDestroyed ? nullptr : slot_of(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

// The slot of a handle, created on first use from a static initialiser.
[[gnu::always_inline]] inline int ensure_mutex(u64* handle, guest_mutex** out) {
    if (!handle) {
        return kernel_error::einval;
    }
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word > kDestroyed) {
        *out = slot_of(word);
        return *out ? kConsoleOk : kernel_error::einval;
    }
    if (word == kDestroyed) {
        return kernel_error::einval;
    }
    return create_static(handle, out);
}

// Takes a word that was found taken: sleeps with the word marked as having
// sleepers, at once (spinning first lost to sleeping on a loaded machine,
// where the holder is often not running). Only a deadline (monotonic) ends
// it without the word.
int take_contended(guest_mutex* m, const timespec* deadline) {
    // Sleepers already marked: join them without writing the line first.
    if (m->word.load(std::memory_order_relaxed) == kSleepers &&
        futex_wait(&m->word, kSleepers, CLOCK_MONOTONIC, deadline) == ETIMEDOUT) {
        return ETIMEDOUT;
    }
    while (m->word.exchange(kSleepers, std::memory_order_acquire) != kFree) {
        if (futex_wait(&m->word, kSleepers, CLOCK_MONOTONIC, deadline) == ETIMEDOUT) {
            return ETIMEDOUT;
        }
    }
    return 0;
}

void release(guest_mutex* m) {
    m->owner.store(0, std::memory_order_relaxed);
    if (m->word.exchange(kFree, std::memory_order_release) == kSleepers) {
        futex_wake(&m->word, 1);
    }
}

enum class how { block, try_once, until };

// A word found taken: the console's rules for a thread that already holds
// the mutex, then a try's answer or the wait.
[[gnu::noinline]] int take_held(guest_mutex* m, how mode, const timespec* deadline) {
    if (!m->live.load(std::memory_order_acquire)) {
        return EINVAL;
    }
    const u64 me = self();
    if (m->owner.load(std::memory_order_relaxed) == me) {
        switch (kind_of(m->type)) {
        case kind::recursive:
            if (m->depth == UINT32_MAX) {
                return EAGAIN;
            }
            ++m->depth;
            return 0;
        case kind::error_checking: return mode == how::try_once ? EBUSY : EDEADLK;
        case kind::normal:
            // Relocking a normal mutex waits for itself, as the host's does:
            // for ever, or until the deadline.
            break;
        }
    }
    if (mode == how::try_once) {
        return EBUSY;
    }
    if (const int error = take_contended(m, mode == how::until ? deadline : nullptr)) {
        return error;
    }
    m->owner.store(me, std::memory_order_relaxed);
    return 0;
}

// The host error number of taking the slot's mutex. A free word is taken
// first and its slot checked after, when the line is already here; a slot
// never handed out is let go again.
int take(guest_mutex* m, how mode, const timespec* deadline) {
    u32 expected = kFree;
    if (!m->word.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
        return take_held(m, mode, deadline);
    }
    if (!m->live.load(std::memory_order_acquire)) {
        m->word.store(kFree, std::memory_order_release);
        return EINVAL;
    }
    m->owner.store(self(), std::memory_order_relaxed);
    return 0;
}

// Takes the handle's mutex (created first if static), counting the lock
// when it succeeds. A timed lock reads the clock once the mutex is found, as
// close to the wait as possible, and on the monotonic clock, so that a step
// of the wall clock neither stretches nor cuts it.
[[gnu::noinline]] int lock_general(u64* handle, how mode, u32 microseconds) {
    guest_mutex* m;
    if (const int r = ensure_mutex(handle, &m)) {
        return r;
    }
    timespec deadline{};
    if (mode == how::until && !deadline_after_us(CLOCK_MONOTONIC, microseconds, &deadline)) {
        return kernel_error::einval;
    }
    const int error = take(m, mode, &deadline);
    if (error == 0) {
        sync_count(sync_counter::mutex_locks);
        return kConsoleOk;
    }
    return orbis_error(error, "STOP: unmapped host pthread error %d\n");
}

// The slot a handle names, or null for anything the general paths answer.
[[gnu::always_inline]] inline guest_mutex* named_slot(u64* handle) {
    if (!handle) {
        return nullptr;
    }
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    return word > kDestroyed ? slot_of(word) : nullptr;
}

// A plain lock of a free mutex, the common case, goes straight to the word.
int lock(u64* handle) {
    if (guest_mutex* m = named_slot(handle)) {
        u32 expected = kFree;
        if (m->word.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (m->live.load(std::memory_order_acquire)) [[likely]] {
                m->owner.store(self(), std::memory_order_relaxed);
                sync_count(sync_counter::mutex_locks);
                return kConsoleOk;
            }
            m->word.store(kFree, std::memory_order_release); // a slot never handed out
            return kernel_error::einval;
        }
        // Taken: straight to the wait, without a second try at the word.
        if (const int error = take_held(m, how::block, nullptr)) {
            return orbis_error(error, "STOP: unmapped host pthread error %d\n");
        }
        sync_count(sync_counter::mutex_locks);
        return kConsoleOk;
    }
    return lock_general(handle, how::block, 0);
}

int lock_with(u64* handle, how mode, u32 microseconds = 0) {
    return mode == how::block ? lock(handle) : lock_general(handle, mode, microseconds);
}

// The mutex of a handle that must have been used already: a static
// initialiser never used answers `unused` with *out null.
int used_mutex(u64* handle, int unused, guest_mutex** out) {
    *out = nullptr;
    if (!handle) {
        return kernel_error::einval;
    }
    const u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word == kDestroyed) {
        return kernel_error::einval;
    }
    if (word < kDestroyed) {
        return unused;
    }
    *out = slot_of(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

[[gnu::noinline]] int unlock_unnamed(u64* handle) {
    guest_mutex* m;
    return used_mutex(handle, kernel_error::eperm, &m);
}

int unlock(u64* handle) {
    guest_mutex* m = named_slot(handle);
    if (!m) {
        return unlock_unnamed(handle);
    }
    // Only the holder writes its own id here, so a thread sees itself
    // exactly when it holds the mutex.
    if (m->owner.load(std::memory_order_relaxed) != self()) {
        return m->live.load(std::memory_order_acquire) ? kernel_error::eperm : kernel_error::einval;
    }
    if (m->depth != 0) {
        --m->depth;
    } else {
        release(m);
    }
    sync_count(sync_counter::mutex_unlocks);
    return kConsoleOk;
}

int destroy(u64* handle) {
    guest_mutex* m;
    const int r = used_mutex(handle, kConsoleOk, &m);
    if (!m) {
        return r;
    }
    if (!m->live.load(std::memory_order_acquire)) {
        return kernel_error::einval;
    }
    // Held, or the mutex of a condition wait (which retakes it): busy, as
    // the host's mutexes answer, and kept.
    u32 expected = kFree;
    if (!m->word.compare_exchange_strong(expected, kDead, std::memory_order_acquire)) {
        return kernel_error::ebusy;
    }
    if (m->waits.load(std::memory_order_acquire) != 0) {
        if (m->word.exchange(kFree, std::memory_order_release) == kSleepers) {
            futex_wake(&m->word, INT_MAX);
        }
        return kernel_error::ebusy;
    }
    m->live.store(0, std::memory_order_release);
    pool().give(m);
    word_of(handle).store(kDestroyed, std::memory_order_release);
    return kConsoleOk;
}

bool valid_type(int type) { return type >= 1 && type <= 4; }

int init(u64* handle, u32** attr) {
    if (!handle || (attr && (!*attr || !valid_type(static_cast<int>(**attr))))) {
        return kernel_error::einval;
    }
    guest_mutex* m;
    if (const int r = create(attr ? **attr : kLazyType, &m)) {
        return r;
    }
    word_of(handle).store(reinterpret_cast<u64>(m), std::memory_order_release);
    return kConsoleOk;
}

int attr_init(u32** attr) {
    if (!attr) {
        return kernel_error::einval;
    }
    u32* type = new (std::nothrow) u32(1);
    if (!type) {
        return kernel_error::enomem;
    }
    *attr = type;
    return kConsoleOk;
}

int attr_destroy(u32** attr) {
    if (!attr || !*attr) {
        return kernel_error::einval;
    }
    delete *attr;
    *attr = nullptr;
    return kConsoleOk;
}

int attr_settype(u32** attr, int type) {
    if (!attr || !*attr || !valid_type(type)) {
        return kernel_error::einval;
    }
    **attr = static_cast<u32>(type);
    return kConsoleOk;
}

} // namespace

guest_mutex* mutex_for_wait(const u64* handle) {
    if (!handle) {
        return nullptr;
    }
    const u64 word = std::atomic_ref<const u64>(*handle).load(std::memory_order_acquire);
    return word <= kDestroyed ? nullptr : live_mutex(word);
}

bool mutex_wait_begin(guest_mutex* m) {
    if (m->owner.load(std::memory_order_relaxed) != self()) {
        return false;
    }
    m->waits.fetch_add(1, std::memory_order_relaxed);
    return true;
}

u32 mutex_wait_release(guest_mutex* m) {
    const u32 depth = m->depth;
    m->depth = 0;
    release(m);
    return depth;
}

void mutex_wait_retake(guest_mutex* m, u32 depth) {
    u32 expected = kFree;
    if (!m->word.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
        take_contended(m, nullptr);
    }
    m->owner.store(self(), std::memory_order_relaxed);
    m->depth = depth;
    m->waits.fetch_sub(1, std::memory_order_release);
}

namespace guest {

int scePthreadMutexattrInit(u32** attr) { return attr_init(attr); }
int scePthreadMutexattrDestroy(u32** attr) { return attr_destroy(attr); }
int scePthreadMutexattrSettype(u32** attr, int type) { return attr_settype(attr, type); }
int scePthreadMutexattrSetprotocol(u32** attr, int protocol) {
    return attr && *attr && protocol >= 0 && protocol <= 2 ? kConsoleOk : kernel_error::einval;
}
int scePthreadMutexInit(u64* handle, u32** attr, const char*) { return init(handle, attr); }
int scePthreadMutexDestroy(u64* handle) { return destroy(handle); }
int scePthreadMutexLock(u64* handle) { return lock_with(handle, how::block); }
int scePthreadMutexTrylock(u64* handle) { return lock_with(handle, how::try_once); }
int scePthreadMutexUnlock(u64* handle) { return unlock(handle); }

int scePthreadMutexTimedlock(u64* handle, u32 microseconds) { return lock_with(handle, how::until, microseconds); }

int pthread_mutexattr_init(u32** attr) { return posix_code(attr_init(attr)); }
int pthread_mutexattr_destroy(u32** attr) { return posix_code(attr_destroy(attr)); }
int pthread_mutexattr_settype(u32** attr, int type) { return posix_code(attr_settype(attr, type)); }
int pthread_mutex_init(u64* handle, u32** attr) { return posix_code(init(handle, attr)); }
int pthread_mutex_destroy(u64* handle) { return posix_code(destroy(handle)); }
int pthread_mutex_lock(u64* handle) { return posix_code(lock_with(handle, how::block)); }
int pthread_mutex_trylock(u64* handle) { return posix_code(lock_with(handle, how::try_once)); }
int pthread_mutex_unlock(u64* handle) { return posix_code(unlock(handle)); }

} // namespace guest

extern "C" void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::mutexes_created)),
                static_cast<std::size_t>(sync_total(sync_counter::mutex_locks)),
                static_cast<std::size_t>(sync_total(sync_counter::mutex_unlocks)));
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::conds_created)),
                static_cast<std::size_t>(sync_total(sync_counter::cond_waits)),
                static_cast<std::size_t>(sync_total(sync_counter::cond_wakeups)));
}
