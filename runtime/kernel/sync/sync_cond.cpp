#include "sync_cond.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "sync_common.h"
#include "sync_futex.h"
#include "sync_mutex.h"
#include "sync_pool.h"
#include "sync_stats.h"

namespace {

constexpr u64 kNotCreated = 1; // 0 and 1
constexpr std::size_t kAttrBytes = 16;

// A waiter sleeps on the sequence word as it read it while still holding
// the mutex; every signal and broadcast moves the word on, so a wake sent
// between the waiter's release of the mutex and its sleep is not lost.
struct alignas(kSyncSlotBytes) host_cond {
    std::atomic<u32> sequence;
    std::atomic<u32> live;
    std::atomic<u32> waiters; // threads inside a wait: destroy answers busy
};
static_assert(sizeof(host_cond) == kSyncSlotBytes);

constinit sync_pool cond_slots(1u << 20);

host_cond* live_cond(u64 word) {
    auto* c = static_cast<host_cond*>(cond_slots.find(word));
    return c && c->live.load(std::memory_order_acquire) ? c : nullptr;
}

int create_cond(host_cond** out) {
    void* slot = cond_slots.take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* c = static_cast<host_cond*>(slot);
    c->sequence.store(0, std::memory_order_relaxed);
    c->waiters.store(0, std::memory_order_relaxed);
    c->live.store(1, std::memory_order_release);
    sync_count(sync_counter::conds_created);
    *out = c;
    return kConsoleOk;
}

// The condition of a handle that is not null, created when the word is 0 or 1.
int ensure_cond(u64* cond, host_cond** out) {
    u64 word = word_of(cond).load(std::memory_order_acquire);
    if (word > kNotCreated) {
        *out = live_cond(word);
        return *out ? kConsoleOk : kernel_error::einval;
    }
    std::lock_guard lock(static_init);
    word = word_of(cond).load(std::memory_order_acquire);
    if (word > kNotCreated) {
        *out = live_cond(word);
        return *out ? kConsoleOk : kernel_error::einval;
    }
    const int result = create_cond(out);
    if (result == kConsoleOk) {
        word_of(cond).store(reinterpret_cast<u64>(*out), std::memory_order_release);
    }
    return result;
}

int init_cond(u64* cond) {
    if (!cond) {
        return kernel_error::einval;
    }
    host_cond* c;
    if (const int r = create_cond(&c)) {
        return r;
    }
    word_of(cond).store(reinterpret_cast<u64>(c), std::memory_order_release);
    return kConsoleOk;
}

int destroy_cond(u64* cond) {
    if (!cond) {
        return kernel_error::einval;
    }
    const u64 word = word_of(cond).load(std::memory_order_acquire);
    if (word <= kNotCreated) {
        return kConsoleOk;
    }
    host_cond* c = live_cond(word);
    if (!c) {
        return kernel_error::einval;
    }
    // The host would return 0 and the slot be reused under the waiters,
    // which then never wake.
    if (c->waiters.load(std::memory_order_acquire) != 0) {
        return kernel_error::ebusy;
    }
    c->live.store(0, std::memory_order_release);
    cond_slots.give(c);
    word_of(cond).store(0, std::memory_order_release);
    return kConsoleOk;
}

// deadline null: wait without a time limit; else an absolute time on the clock.
int wait(u64* cond, u64* mutex, const timespec* deadline, clockid_t clock = CLOCK_REALTIME) {
    if (!cond) {
        return kernel_error::einval;
    }
    host_cond* c;
    if (const int r = ensure_cond(cond, &c)) {
        return r;
    }
    guest_mutex* m = mutex_for_wait(mutex);
    if (!m) {
        return kernel_error::einval;
    }
    if (!mutex_wait_begin(m)) {
        return kernel_error::eperm;
    }
    sync_count(sync_counter::cond_waits);
    c->waiters.fetch_add(1, std::memory_order_seq_cst);
    // Read under the mutex: a signaller that changed the state the caller
    // tested must take the mutex first, so it moves the word after this.
    const u32 seen = c->sequence.load(std::memory_order_seq_cst);
    const u32 depth = mutex_wait_release(m);
    int error = futex_wait(&c->sequence, seen, clock, deadline);
    if (error == EINTR) {
        error = 0; // an early wake, which a waiter must expect anyway
    }
    mutex_wait_retake(m, depth);
    c->waiters.fetch_sub(1, std::memory_order_release);
    return pthread_error(error);
}

int wake(u64* cond, bool all) {
    if (!cond) {
        return kernel_error::einval;
    }
    host_cond* c;
    if (const int r = ensure_cond(cond, &c)) {
        return r;
    }
    sync_count(sync_counter::cond_wakeups);
    c->sequence.fetch_add(1, std::memory_order_seq_cst);
    // The waiter counts itself before it reads the word, so a waiter missed
    // here has not read it yet and will not sleep on the old value.
    if (c->waiters.load(std::memory_order_seq_cst) != 0) {
        futex_wake(&c->sequence, all ? INT_MAX : 1);
    }
    return kConsoleOk;
}

int attr_init(void** attr) {
    if (!attr) {
        return kernel_error::einval;
    }
    *attr = new (std::nothrow) unsigned char[kAttrBytes]();
    return *attr ? kConsoleOk : kernel_error::enomem;
}

int attr_destroy(void** attr) {
    if (!attr || !*attr) {
        return kernel_error::einval;
    }
    delete[] static_cast<unsigned char*>(*attr);
    *attr = nullptr;
    return kConsoleOk;
}

} // namespace

namespace guest {

int scePthreadCondattrInit(void** attr) { return attr_init(attr); }
int scePthreadCondattrDestroy(void** attr) { return attr_destroy(attr); }
int scePthreadCondInit(u64* cond, void**, const char*) { return init_cond(cond); }
int scePthreadCondDestroy(u64* cond) { return destroy_cond(cond); }
int scePthreadCondWait(u64* cond, u64* mutex) { return wait(cond, mutex, nullptr); }

int scePthreadCondTimedwait(u64* cond, u64* mutex, u32 microseconds) {
    // Relative: on the monotonic clock, which a step of the wall clock
    // does not move.
    timespec deadline;
    if (!deadline_after_us(CLOCK_MONOTONIC, microseconds, &deadline)) {
        return kernel_error::einval;
    }
    return wait(cond, mutex, &deadline, CLOCK_MONOTONIC);
}

int scePthreadCondSignal(u64* cond) { return wake(cond, false); }
int scePthreadCondBroadcast(u64* cond) { return wake(cond, true); }

int pthread_cond_init(u64* cond, void**) { return posix_code(init_cond(cond)); }
int pthread_cond_destroy(u64* cond) { return posix_code(destroy_cond(cond)); }
int pthread_cond_wait(u64* cond, u64* mutex) { return posix_code(wait(cond, mutex, nullptr)); }

int pthread_cond_timedwait(u64* cond, u64* mutex, const timespec* deadline) {
    if (!deadline || deadline->tv_nsec < 0 || deadline->tv_nsec > 999'999'999) {
        return posix_code(kernel_error::einval);
    }
    return posix_code(wait(cond, mutex, deadline));
}

int pthread_cond_signal(u64* cond) { return posix_code(wake(cond, false)); }
int pthread_cond_broadcast(u64* cond) { return posix_code(wake(cond, true)); }

} // namespace guest
