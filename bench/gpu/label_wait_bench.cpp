// The label waits: the cost of KwLabelWait::Written with 0, 1 and 4 threads
// asleep on the written label, and the time from a write to the waiter's
// return, next to a bare futex wake (std::atomic wait/notify) in the same
// run. Goal: Written without waiters costs a few nanoseconds, and the
// write-to-wake latency is within a small multiple of the bare futex's.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kw_label_wait.h"
#include "kwgpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Threads asleep in kwgpu_wait_label on `label` until it reaches 1.
struct Sleepers {
    explicit Sleepers(int count) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] { kwgpu_wait_label(&label, 1); });
        }
        const auto start = KwLabelWait::Read().waits;
        while (KwLabelWait::Read().waits < start + static_cast<u64>(count)) {
            std::this_thread::yield();
        }
    }
    ~Sleepers() {
        label = 1;
        KwLabelWait::Written(const_cast<const u32*>(&label), 4);
        for (auto& t : threads) {
            t.join();
        }
    }
    alignas(64) volatile u32 label = 0;
    std::vector<std::thread> threads;
};

void BM_Written(benchmark::State& state) {
    Sleepers sleepers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        KwLabelWait::Written(const_cast<const u32*>(&sleepers.label), 4);
    }
}
BENCHMARK(BM_Written)->Arg(0)->Arg(1)->Arg(4);

// One round trip per iteration: the main thread stores round r and wakes
// (`wake`), the waiter returns from `wait(r)` and reports the time it saw
// the store done.
template <typename Wait, typename Wake>
void RoundTrip(benchmark::State& state, Wait wait, Wake wake) {
    std::atomic<u32> round{0};
    std::atomic<Clock::rep> woke{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        for (u32 r = 1; !stop.load(); ++r) {
            wait(r);
            woke.store(Clock::now().time_since_epoch().count());
            round.store(r);
            round.notify_one();
        }
    });
    u32 r = 0;
    for (auto _ : state) {
        ++r;
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // the waiter is asleep again
        const auto start = Clock::now();
        wake(r);
        round.wait(r - 1);
        state.SetIterationTime(
            std::chrono::duration<double>(Clock::duration(woke.load() - start.time_since_epoch().count())).count());
    }
    stop = true;
    wake(r + 1);
    waiter.join();
}

void BM_WriteToWake(benchmark::State& state) {
    alignas(64) volatile u32 label = 0;
    RoundTrip(
        state, [&](u32 r) { kwgpu_wait_label(&label, r); },
        [&](u32 r) {
            label = r;
            KwLabelWait::Written(const_cast<const u32*>(&label), 4);
        });
}
BENCHMARK(BM_WriteToWake)->UseManualTime()->Iterations(2000);

// The same round trip on a bare futex.
void BM_FutexWake(benchmark::State& state) {
    std::atomic<u32> word{0};
    RoundTrip(
        state,
        [&](u32 r) {
            for (u32 seen = word.load(); seen < r; seen = word.load()) {
                word.wait(seen);
            }
        },
        [&](u32 r) {
            word.store(r);
            word.notify_one();
        });
}
BENCHMARK(BM_FutexWake)->UseManualTime()->Iterations(2000);

} // namespace
