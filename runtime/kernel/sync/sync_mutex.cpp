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

// The lock word names the holder, so that taking and letting go are one
// atomic each, and the console's rules (relock, unlock by another thread)
// read the word they already have. The depth beside it is the holder's.
struct alignas(kSyncSlotBytes) guest_mutex {
    std::atomic<u32> word;
    std::atomic<u32> type; // console type, 1..4, set at creation
    u32 depth;             // further holds of a recursive holder
    std::atomic<u32> waits; // condition waits using the mutex
};
static_assert(sizeof(guest_mutex) == kSyncSlotBytes);

namespace {

constexpr u64 kDestroyed = 2;
constexpr int kLazyType = 1;

// Lock words: 0 in a slot never handed out or destroyed; kFree; otherwise
// a holder's mark (its number from bit 3 up, with the live bit) and flags.
constexpr u32 kLiveBit = 1;
constexpr u32 kSleepers = 2; // someone sleeps on the word: the unlock wakes one
constexpr u32 kRecursed = 4; // a recursive holder went deeper: its unlocks count down first
constexpr u32 kFree = kLiveBit;
constexpr u32 kMarkShift = 3;
// The mark of no thread, held by a destroy while it checks for condition
// waits: lockers wait on it like on any holder.
constexpr u32 kDying = ~(kSleepers | kRecursed);
constexpr u32 kLastNumber = (kDying >> kMarkShift) - 1;

u32 holder_of(u32 word) { return word >> kMarkShift; }

enum class kind { error_checking, recursive, normal };

kind kind_of(u32 type) {
    switch (type) {
    case 2: return kind::recursive;
    case 3: return kind::normal;
    default: return kind::error_checking;
    }
}

constinit sync_pool mutex_slots(1u << 20);

// A number of the thread's own for the lock word, handed out once per
// thread and never again, so an ended thread's holds pass to nobody.
// Initial-exec: one load at a fixed offset from the thread pointer, where
// the position-independent default calls (relaxed to) a two-step lookup.
[[gnu::tls_model("initial-exec")]] thread_local constinit u32 my_mark = 0;

[[gnu::noinline]] u32 new_mark() {
    static std::atomic<u32> issued{0};
    const u32 number = issued.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number > kLastNumber) {
        sync_stop("STOP: too many threads for the game's mutexes\n", 0, 21);
    }
    my_mark = (number << kMarkShift) | kLiveBit;
    return my_mark;
}

[[gnu::always_inline]] inline u32 self() {
    const u32 mark = my_mark;
    return mark ? mark : new_mark();
}

// The slot a word names, whether in use or not; its lock word tells.
[[gnu::always_inline]] inline guest_mutex* slot_of(u64 word) {
    return static_cast<guest_mutex*>(mutex_slots.find(word));
}

int create(u32 type, guest_mutex** out) {
    void* slot = mutex_slots.take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* m = static_cast<guest_mutex*>(slot);
    m->type.store(type, std::memory_order_relaxed);
    m->depth = 0;
    m->word.store(kFree, std::memory_order_release);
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
int ensure_mutex(u64* handle, guest_mutex** out) {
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

// Takes a word that was found taken: marks it as having sleepers and sleeps
// at once (spinning first lost to sleeping on a loaded machine, where the
// holder is often not running). Having slept, the thread takes the word
// with the mark, as others may sleep still. Only a deadline (monotonic)
// or a destroyed mutex ends it without the word.
int take_contended(guest_mutex* m, u32 me, const timespec* deadline) {
    u32 v = m->word.load(std::memory_order_relaxed);
    for (;;) {
        if (v == 0) {
            return EINVAL;
        }
        if (v == kFree) {
            if (m->word.compare_exchange_weak(v, me | kSleepers, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                return 0;
            }
            continue;
        }
        if (!(v & kSleepers)) {
            if (!m->word.compare_exchange_weak(v, v | kSleepers, std::memory_order_relaxed)) {
                continue;
            }
            v |= kSleepers;
        }
        if (futex_wait(&m->word, v, CLOCK_MONOTONIC, deadline) == ETIMEDOUT) {
            return ETIMEDOUT;
        }
        v = m->word.load(std::memory_order_relaxed);
    }
}

// Lets go of the word whole; wakes a sleeper when one is marked.
void release(guest_mutex* m) {
    if (m->word.exchange(kFree, std::memory_order_release) & kSleepers) {
        futex_wake(&m->word, 1);
    }
}

enum class how { block, try_once, until };

// A word found taken (seen): the console's rules for a thread that already
// holds the mutex, then a try's answer or the wait. A timed lock reads the
// clock only here, when it has to wait, and on the monotonic clock, so that
// a step of the wall clock neither stretches nor cuts it.
[[gnu::noinline]] int take_held(guest_mutex* m, u32 seen, how mode, u32 microseconds) {
    const u32 me = self();
    if (seen == kFree) {
        // Not tried yet: the thread's first lock, whose mark is made only now.
        if (m->word.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
            return 0;
        }
    }
    if (seen == 0) {
        return EINVAL; // a slot never handed out, or destroyed
    }
    if (holder_of(seen) == holder_of(me)) {
        switch (kind_of(m->type.load(std::memory_order_relaxed))) {
        case kind::recursive:
            if (m->depth == UINT32_MAX) {
                return EAGAIN;
            }
            if (m->depth++ == 0) {
                m->word.fetch_or(kRecursed, std::memory_order_relaxed);
            }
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
    timespec deadline{};
    if (mode == how::until && !deadline_after_us(CLOCK_MONOTONIC, microseconds, &deadline)) {
        return EINVAL;
    }
    return take_contended(m, me, mode == how::until ? &deadline : nullptr);
}

int counted_lock(int error) {
    if (error == 0) {
        sync_count(sync_counter::mutex_locks);
        return kConsoleOk;
    }
    return pthread_error(error);
}

// The slot a handle names, or null for anything the general paths answer.
[[gnu::always_inline]] inline guest_mutex* named_slot(u64* handle) {
    if (!handle) {
        return nullptr;
    }
    // The static initialisers and the destroyed word lie outside the slots.
    return slot_of(word_of(handle).load(std::memory_order_acquire));
}

// Takes the slot's mutex, counting the lock when it succeeds. A free word
// is one exchange of kFree for the caller's mark (a thread without one yet
// goes the slow way, so that nothing is called before the exchange).
[[gnu::always_inline]] inline int take(guest_mutex* m, how mode, u32 microseconds) {
    const u32 me = my_mark;
    u32 seen = kFree;
    if (me && m->word.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
        sync_count(sync_counter::mutex_locks);
        return kConsoleOk;
    }
    return counted_lock(take_held(m, seen, mode, microseconds));
}

// A handle whose word names no slot yet: a static initialiser is created first.
[[gnu::noinline]] int take_unnamed(u64* handle, how mode, u32 microseconds) {
    guest_mutex* m;
    if (const int r = ensure_mutex(handle, &m)) {
        return r;
    }
    return take(m, mode, microseconds);
}

template <how mode>
int lock(u64* handle, u32 microseconds) {
    guest_mutex* m = named_slot(handle);
    if (!m) [[unlikely]] {
        return take_unnamed(handle, mode, microseconds);
    }
    return take(m, mode, microseconds);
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

// The holder found more than its own mark in the word (seen): deeper holds
// of a recursive mutex to count down, or sleepers to wake.
[[gnu::noinline]] int unlock_held(guest_mutex* m, u32 seen) {
    if (seen == 0) {
        return kernel_error::einval;
    }
    if (holder_of(seen) != holder_of(self())) {
        return kernel_error::eperm;
    }
    if (seen & kRecursed) {
        if (--m->depth == 0) {
            m->word.fetch_and(~kRecursed, std::memory_order_relaxed);
        }
    } else {
        release(m);
    }
    sync_count(sync_counter::mutex_unlocks);
    return kConsoleOk;
}

// Only the holder's own mark, alone in the word, lets go in one exchange;
// anything else (another holder, sleepers, depth) goes the slow way.
int unlock(u64* handle) {
    guest_mutex* m = named_slot(handle);
    if (!m) [[unlikely]] {
        return unlock_unnamed(handle);
    }
    // A thread without a mark holds nothing; 0 is the word of a dead slot.
    u32 seen = my_mark;
    if (seen && m->word.compare_exchange_strong(seen, kFree, std::memory_order_release, std::memory_order_relaxed))
        [[likely]] {
        sync_count(sync_counter::mutex_unlocks);
        return kConsoleOk;
    }
    return unlock_held(m, m->word.load(std::memory_order_relaxed));
}

int destroy(u64* handle) {
    guest_mutex* m;
    const int r = used_mutex(handle, kConsoleOk, &m);
    if (!m) {
        return r;
    }
    // Held, or the mutex of a condition wait (which retakes it): busy, as
    // the host's mutexes answer, and kept.
    u32 seen = kFree;
    if (!m->word.compare_exchange_strong(seen, kDying, std::memory_order_acquire, std::memory_order_relaxed)) {
        return seen == 0 ? kernel_error::einval : kernel_error::ebusy;
    }
    const bool waited_on = m->waits.load(std::memory_order_acquire) != 0;
    // Lockers that came meanwhile sleep on the dying mark: all are woken,
    // to take the mutex again or to find it gone.
    if (m->word.exchange(waited_on ? kFree : 0, std::memory_order_release) & kSleepers) {
        futex_wake(&m->word, INT_MAX);
    }
    if (waited_on) {
        return kernel_error::ebusy;
    }
    mutex_slots.give(m);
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
    guest_mutex* m = word <= kDestroyed ? nullptr : slot_of(word);
    return m && m->word.load(std::memory_order_acquire) != 0 ? m : nullptr;
}

bool mutex_wait_begin(guest_mutex* m) {
    if (holder_of(m->word.load(std::memory_order_relaxed)) != holder_of(self())) {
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
    const u32 me = self();
    u32 seen = kFree;
    if (!m->word.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) {
        // The waits count keeps the mutex from being destroyed: this ends
        // with the word.
        take_contended(m, me, nullptr);
    }
    m->depth = depth;
    if (depth != 0) {
        m->word.fetch_or(kRecursed, std::memory_order_relaxed);
    }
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
int scePthreadMutexLock(u64* handle) { return lock<how::block>(handle, 0); }
int scePthreadMutexTrylock(u64* handle) { return lock<how::try_once>(handle, 0); }
int scePthreadMutexUnlock(u64* handle) { return unlock(handle); }

int scePthreadMutexTimedlock(u64* handle, u32 microseconds) { return lock<how::until>(handle, microseconds); }

int pthread_mutexattr_init(u32** attr) { return posix_code(attr_init(attr)); }
int pthread_mutexattr_destroy(u32** attr) { return posix_code(attr_destroy(attr)); }
int pthread_mutexattr_settype(u32** attr, int type) { return posix_code(attr_settype(attr, type)); }
int pthread_mutex_init(u64* handle, u32** attr) { return posix_code(init(handle, attr)); }
int pthread_mutex_destroy(u64* handle) { return posix_code(destroy(handle)); }
int pthread_mutex_lock(u64* handle) { return posix_code(lock<how::block>(handle, 0)); }
int pthread_mutex_trylock(u64* handle) { return posix_code(lock<how::try_once>(handle, 0)); }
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
