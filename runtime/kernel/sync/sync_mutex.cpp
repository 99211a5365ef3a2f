#include "sync_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "sync_common.h"
#include "sync_pool.h"
#include "sync_stats.h"

std::mutex static_init;

namespace {

constexpr u64 kDestroyed = 2;
constexpr int kLazyType = 1;

struct alignas(kSyncSlotBytes) host_mutex {
    pthread_mutex_t mutex; // first: a condition wait reaches the record from it
    std::atomic<u32> live;
    // A host normal mutex does not check its owner on unlock, and the
    // console does: for type 3 the holder is kept here (0 when free).
    u32 normal;
    std::atomic<pthread_t> owner;
};
static_assert(sizeof(host_mutex) == kSyncSlotBytes);

sync_pool& pool() {
    static sync_pool slots(1u << 20);
    return slots;
}

int orbis_error(int host) { return ::orbis_error(host, "STOP: unmapped host pthread error %d\n"); }

std::atomic_ref<u64> word_of(u64* handle) { return std::atomic_ref<u64>(*handle); }

host_mutex* live_mutex(u64 word) {
    auto* m = static_cast<host_mutex*>(pool().find(word));
    return m && m->live.load(std::memory_order_acquire) ? m : nullptr;
}

int host_type(u32 type) {
    switch (type) {
    case 2: return PTHREAD_MUTEX_RECURSIVE;
    case 3: return PTHREAD_MUTEX_NORMAL;
    default: return PTHREAD_MUTEX_ERRORCHECK;
    }
}

int create(u32 type, host_mutex** out) {
    void* slot = pool().take();
    if (!slot) {
        return kernel_error::enomem;
    }
    auto* m = static_cast<host_mutex*>(slot);
    pthread_mutexattr_t attr;
    int error = pthread_mutexattr_init(&attr);
    if (error == 0) {
        error = pthread_mutexattr_settype(&attr, host_type(type));
        if (error == 0) {
            error = ::pthread_mutex_init(&m->mutex, &attr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    if (error != 0) {
        pool().give(slot);
        return orbis_error(error);
    }
    m->normal = host_type(type) == PTHREAD_MUTEX_NORMAL;
    m->owner.store(0, std::memory_order_relaxed);
    m->live.store(1, std::memory_order_release);
    sync_count(sync_counter::mutexes_created);
    *out = m;
    return kConsoleOk;
}

// The mutex of a handle, created on first use from a static initialiser.
int ensure_mutex(u64* handle, host_mutex** out) {
    if (!handle) {
        return kernel_error::einval;
    }
    u64 word = word_of(handle).load(std::memory_order_acquire);
    if (word > kDestroyed) {
        *out = live_mutex(word);
        return *out ? kConsoleOk : kernel_error::einval;
    }
    if (word == kDestroyed) {
        return kernel_error::einval;
    }
    std::lock_guard lock(static_init);
    word = word_of(handle).load(std::memory_order_acquire);
    if (word < kDestroyed) {
        const int result = create(kLazyType, out);
        if (result == kConsoleOk) {
            word_of(handle).store(reinterpret_cast<u64>(*out), std::memory_order_release);
        }
        return result;
    }
    *out = word == kDestroyed ? nullptr : live_mutex(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

// Takes the handle's mutex (created first if static) with the host call,
// counting the lock when it succeeds.
template <typename Take>
int lock_with(u64* handle, Take&& take) {
    host_mutex* m;
    if (const int r = ensure_mutex(handle, &m)) {
        return r;
    }
    const int error = take(&m->mutex);
    if (error == 0) {
        if (m->normal) {
            m->owner.store(pthread_self(), std::memory_order_relaxed);
        }
        sync_count(sync_counter::mutex_locks);
    }
    return orbis_error(error);
}

int lock(u64* handle) { return lock_with(handle, ::pthread_mutex_lock); }
int trylock(u64* handle) { return lock_with(handle, ::pthread_mutex_trylock); }

// The mutex of a handle that must have been used already: a static
// initialiser never used answers `unused` with *out null.
int used_mutex(u64* handle, int unused, host_mutex** out) {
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
    *out = live_mutex(word);
    return *out ? kConsoleOk : kernel_error::einval;
}

int unlock(u64* handle) {
    host_mutex* m;
    if (const int r = used_mutex(handle, kernel_error::eperm, &m)) {
        return r;
    }
    if (m->normal) {
        // Only the holder writes the owner while it holds the mutex, so a
        // thread sees itself here exactly when it holds it.
        if (!pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self())) {
            return kernel_error::eperm;
        }
        m->owner.store(0, std::memory_order_relaxed);
    }
    const int error = ::pthread_mutex_unlock(&m->mutex);
    if (error == 0) {
        sync_count(sync_counter::mutex_unlocks);
    }
    return orbis_error(error);
}

int destroy(u64* handle) {
    host_mutex* m;
    const int r = used_mutex(handle, kConsoleOk, &m);
    if (!m) {
        return r;
    }
    const int error = ::pthread_mutex_destroy(&m->mutex);
    if (error == 0) {
        m->live.store(0, std::memory_order_release);
        pool().give(m);
        word_of(handle).store(kDestroyed, std::memory_order_release);
    }
    return orbis_error(error);
}

bool valid_type(int type) { return type >= 1 && type <= 4; }

int init(u64* handle, u32** attr) {
    if (!handle || (attr && (!*attr || !valid_type(static_cast<int>(**attr))))) {
        return kernel_error::einval;
    }
    host_mutex* m;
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

pthread_mutex_t* mutex_for_wait(const u64* handle) {
    if (!handle) {
        return nullptr;
    }
    const u64 word = std::atomic_ref<const u64>(*handle).load(std::memory_order_acquire);
    if (word <= kDestroyed) {
        return nullptr;
    }
    host_mutex* m = live_mutex(word);
    return m ? &m->mutex : nullptr;
}

bool mutex_wait_begin(pthread_mutex_t* mutex) {
    auto* m = reinterpret_cast<host_mutex*>(mutex);
    if (!m->normal) {
        return true; // the host checks the owner of the other types
    }
    if (!pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self())) {
        return false;
    }
    m->owner.store(0, std::memory_order_relaxed);
    return true;
}

void mutex_wait_end(pthread_mutex_t* mutex) {
    auto* m = reinterpret_cast<host_mutex*>(mutex);
    if (m->normal) {
        m->owner.store(pthread_self(), std::memory_order_relaxed);
    }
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
int scePthreadMutexLock(u64* handle) { return lock(handle); }
int scePthreadMutexTrylock(u64* handle) { return trylock(handle); }
int scePthreadMutexUnlock(u64* handle) { return unlock(handle); }

int scePthreadMutexTimedlock(u64* handle, u32 microseconds) {
    // The clock is read once the mutex is found, as close to the wait as
    // possible. A relative wait runs on the monotonic clock, so that a step
    // of the wall clock neither stretches nor cuts it.
    return lock_with(handle, [microseconds](pthread_mutex_t* mutex) {
        timespec deadline;
        if (!deadline_after_us(CLOCK_MONOTONIC, microseconds, &deadline)) {
            return EINVAL; // answers kernel_error::einval
        }
        return ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    });
}

int pthread_mutexattr_init(u32** attr) { return posix_code(attr_init(attr)); }
int pthread_mutexattr_destroy(u32** attr) { return posix_code(attr_destroy(attr)); }
int pthread_mutexattr_settype(u32** attr, int type) { return posix_code(attr_settype(attr, type)); }
int pthread_mutex_init(u64* handle, u32** attr) { return posix_code(init(handle, attr)); }
int pthread_mutex_destroy(u64* handle) { return posix_code(destroy(handle)); }
int pthread_mutex_lock(u64* handle) { return posix_code(lock(handle)); }
int pthread_mutex_trylock(u64* handle) { return posix_code(trylock(handle)); }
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
