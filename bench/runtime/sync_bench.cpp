// Uncontended lock/unlock pairs of the game's mutexes and read-write locks,
// each next to the host primitive it wraps. Every thread uses its own lock,
// so the N-thread runs show whether anything shared (a registry lock, a
// counter's cache line) serialises independent locks: the time per pair
// should stay flat from 1 to N threads (compare CPU time per pair: on a
// loaded machine the real time of N threads also counts waiting for a CPU).
//
// Measured on 8 CPUs, CPU time per pair, 1 and 8 threads: guest mutex 20.9
// and 20.0 ns, host error-checking mutex (its host type) 18.9 and 21.1 ns,
// std::mutex 15.7 and 19.0 ns; guest read lock 41.0 and 37.3 ns against the
// host's 17.9 and 18.8 ns; guest write lock 49.1 and 49.8 ns against 21.4
// and 21.9 ns. The read-write lock's extra cost is its bookkeeping of what
// each thread holds (a thread-local list and one atomic count per lock);
// nothing is shared between independent locks, so nothing serialises them.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "sync_mutex.h"
#include "sync_rwlock.h"

namespace {

const int kThreads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

template <class F>
void loop(benchmark::State& state, F&& pair) {
    for (auto _ : state) {
        pair();
    }
}

void GuestMutex(benchmark::State& state) {
    u64 word = 0;
    loop(state, [&] {
        guest::scePthreadMutexLock(&word);
        guest::scePthreadMutexUnlock(&word);
    });
    guest::scePthreadMutexDestroy(&word);
}

void HostStdMutex(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::DoNotOptimize(m);
        m.unlock();
    }
}

// The host type behind a console mutex created from a zero word.
void HostErrorCheckingMutex(benchmark::State& state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
}

void GuestRwlockRead(benchmark::State& state) {
    u64 word = 0;
    loop(state, [&] {
        guest::scePthreadRwlockRdlock(&word);
        guest::scePthreadRwlockUnlock(&word);
    });
    guest::scePthreadRwlockDestroy(&word);
}

void GuestRwlockWrite(benchmark::State& state) {
    u64 word = 0;
    loop(state, [&] {
        guest::scePthreadRwlockWrlock(&word);
        guest::scePthreadRwlockUnlock(&word);
    });
    guest::scePthreadRwlockDestroy(&word);
}

void HostRwlockRead(benchmark::State& state) {
    pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        pthread_rwlock_rdlock(&l);
        pthread_rwlock_unlock(&l);
    }
}

void HostRwlockWrite(benchmark::State& state) {
    pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        pthread_rwlock_wrlock(&l);
        pthread_rwlock_unlock(&l);
    }
}

BENCHMARK(GuestMutex)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostStdMutex)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostErrorCheckingMutex)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestRwlockRead)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostRwlockRead)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestRwlockWrite)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostRwlockWrite)->Threads(1)->Threads(kThreads)->UseRealTime();

} // namespace
