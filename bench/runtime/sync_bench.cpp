// The game's mutexes, read-write locks and semaphores, each next to the
// host primitive it stands for. In the per-thread cases every thread uses
// its own lock, so the N-thread runs show whether anything shared (a
// registry lock, a counter's cache line) serialises independent locks: the
// time per pair should stay flat from 1 to N threads (compare CPU time per
// pair: on a loaded machine the real time of N threads also counts waiting
// for a CPU). The contended and shared cases put two or all threads on one lock;
// the ping-pong is a round trip of two threads through two semaphores.
//
// Measured on 8 shared CPUs under a load average of about 31, best of 5
// interleaved repetitions, three runs: guest mutex pair (a second thread
// alive) 16.2 to 17.1 ns real, 13.7 to 14.4 CPU, against the host's
// error-checking mutex at 19.6 to 23.3 and 15.1 to 15.3 (0.74x to 0.83x); one
// read lock shared by 8 threads 0.90x to 1.06x of the host's rwlock, where the
// host lock under the console's bookkeeping was 1.64x to 2.11x; semaphore
// ping-pong 0.85x to 1.05x of the host's semaphores, where it had been 1.07x
// to 11x (waker and waiter meeting on the queue's mutex under load);
// an uncontended read pair still 1.25x the host's in CPU time (the thread's
// own hold records), a write pair 0.8x.
//
// On 15 shared CPUs under a load average of 17 to 33, best of 5 (10 for the
// ping-pong) interleaved repetitions: the mutex pair 0.48x to 0.73x of the
// host's in six runs in a row. The ping-pong across CPUs swings between
// about 7 us (both threads on one CPU) and 15 to 30 us (on two), for either
// semaphore, by where the scheduler puts the threads: per run 0.78x to 1.21x
// of the host's at best, 0.84x to 1.28x at the median, and single runs of
// 2x either way; on one CPU 0.94x to 1.03x. Under callgrind a round trip is
// 480 instructions against the host's 256, both with two sleeps and two
// wakes, which cost the microseconds. Shared reads by 8 threads: 0.92x to
// 1.03x with the process on 8 CPUs, 0.9x to 2.3x unbound, where a
// repetition in which the threads happened to take turns (20 ns of CPU a
// pair) decides the best; a pair alone is 142 instructions against 67.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"

namespace {

const int kThreads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

// The game always runs several threads, and the host's locks take a
// cheaper path while a process has only ever had one: a thread started
// (and ended) before any benchmark puts every run on the path the game sees.
const bool kMultiThreaded = [] {
    std::thread([] {}).join();
    return true;
}();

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

// One lock shared by every thread: the cost of a pair when the threads
// fight for it, the handover through the kernel included.
u64 shared_guest_mutex = 0;
pthread_mutex_t shared_host_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

void GuestMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        guest::scePthreadMutexLock(&shared_guest_mutex);
        guest::scePthreadMutexUnlock(&shared_guest_mutex);
    }
}

void HostErrorCheckingMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&shared_host_mutex);
        pthread_mutex_unlock(&shared_host_mutex);
    }
}

u64 shared_guest_rwlock = 0;
pthread_rwlock_t shared_host_rwlock = PTHREAD_RWLOCK_INITIALIZER;

void GuestRwlockReadShared(benchmark::State& state) {
    for (auto _ : state) {
        guest::scePthreadRwlockRdlock(&shared_guest_rwlock);
        guest::scePthreadRwlockUnlock(&shared_guest_rwlock);
    }
}

void HostRwlockReadShared(benchmark::State& state) {
    for (auto _ : state) {
        pthread_rwlock_rdlock(&shared_host_rwlock);
        pthread_rwlock_unlock(&shared_host_rwlock);
    }
}

// A signal and a wait of one count on a semaphore nobody else uses.
void GuestSemaUncontended(benchmark::State& state) {
    u32 id = 0;
    guest::sem_create(&id, "bench", 0, 0, 1, nullptr);
    for (auto _ : state) {
        guest::sem_signal(id, 1);
        guest::sem_wait(id, 1, nullptr);
    }
    guest::sem_delete(id);
}

void HostSemUncontended(benchmark::State& state) {
    sem_t s;
    sem_init(&s, 0, 0);
    for (auto _ : state) {
        sem_post(&s);
        sem_wait(&s);
    }
    sem_destroy(&s);
}

// A round trip between two threads over two semaphores: every wait blocks,
// so this is the cost of a wake and a sleep on each side. Across CPUs the
// scheduler's placement of the two threads (idle CPUs, migrations) weighs as
// much as the semaphores; on one CPU the two take turns, and the round trip
// is the semaphores' own work and two switches.
template <class Signal, class Wait>
void ping_pong(benchmark::State& state, bool one_cpu, Signal&& signal, Wait&& wait) {
    cpu_set_t before_pin;
    pthread_getaffinity_np(pthread_self(), sizeof before_pin, &before_pin);
    cpu_set_t pin;
    CPU_ZERO(&pin);
    CPU_SET(sched_getcpu(), &pin);
    if (one_cpu) {
        pthread_setaffinity_np(pthread_self(), sizeof pin, &pin);
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        for (;;) {
            wait(0);
            if (stop.load(std::memory_order_relaxed)) {
                return;
            }
            signal(1);
        }
    });
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        signal(0);
        wait(1);
    }
    getrusage(RUSAGE_SELF, &after);
    // Sleeps per round trip of both threads: 2 when every wait blocks.
    state.counters["sleeps"] = benchmark::Counter(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw),
                                                  benchmark::Counter::kAvgIterations);
    stop.store(true, std::memory_order_relaxed);
    signal(0);
    echo.join();
    pthread_setaffinity_np(pthread_self(), sizeof before_pin, &before_pin);
}

void GuestSemaPingPong(benchmark::State& state) {
    u32 ids[2] = {};
    for (u32& id : ids) {
        guest::sem_create(&id, "bench", 0, 0, 1, nullptr);
    }
    ping_pong(state, state.range(0) != 0, [&](int i) { guest::sem_signal(ids[i], 1); },
              [&](int i) { guest::sem_wait(ids[i], 1, nullptr); });
    for (u32 id : ids) {
        guest::sem_delete(id);
    }
}

void HostSemPingPong(benchmark::State& state) {
    sem_t s[2];
    for (sem_t& one : s) {
        sem_init(&one, 0, 0);
    }
    ping_pong(state, state.range(0) != 0, [&](int i) { sem_post(&s[i]); }, [&](int i) { sem_wait(&s[i]); });
    for (sem_t& one : s) {
        sem_destroy(&one);
    }
}

// The shared cases with as many threads as CPUs, and with 8.
void shared_threads(benchmark::internal::Benchmark* b) {
    if (kThreads != 8) {
        b->Threads(8);
    }
    b->Threads(kThreads);
}

BENCHMARK(GuestMutex)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostStdMutex)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostErrorCheckingMutex)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestRwlockRead)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostRwlockRead)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestRwlockWrite)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostRwlockWrite)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestMutexContended)->Threads(2)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostErrorCheckingMutexContended)->Threads(2)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestRwlockReadShared)->Apply(shared_threads)->UseRealTime();
BENCHMARK(HostRwlockReadShared)->Apply(shared_threads)->UseRealTime();
BENCHMARK(GuestSemaUncontended)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(HostSemUncontended)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(GuestSemaPingPong)->ArgName("one_cpu")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(HostSemPingPong)->ArgName("one_cpu")->Arg(0)->Arg(1)->UseRealTime();

} // namespace
