// The kernel event queues with many events: adding, triggering and
// collecting N user events on one queue, through the entry points the game
// calls. Goal: each operation costs the same at 20,000 events as at 100
// (the queue finds an event by its ident and filter, and a wait walks only
// the fired events), where a linear scan took 0.21 s to add and 0.46 s to
// trigger 20,000.
#include <benchmark/benchmark.h>

#include <array>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queues.h"

namespace {

namespace Kernel = Libraries::Kernel;

struct Queue {
    Queue() { Kernel::sceKernelCreateEqueue(&handle, "bench"); }
    ~Queue() { Kernel::sceKernelDeleteEqueue(handle); }
    Kernel::SceKernelEqueue handle = 0;
};

// Adds N edge user events, triggers each once and collects them 64 at a time.
void BM_UserEvents(benchmark::State& state) {
    const s32 n = static_cast<s32>(state.range(0));
    for (auto _ : state) {
        Queue q;
        for (s32 i = 0; i < n; ++i) {
            Kernel::sceKernelAddUserEventEdge(q.handle, i);
        }
        for (s32 i = 0; i < n; ++i) {
            Kernel::sceKernelTriggerUserEvent(q.handle, i, nullptr);
        }
        std::array<Kernel::OrbisKernelEvent, 64> events{};
        const u32 no_wait = 0;
        for (s32 taken = 0; taken < n;) {
            s32 got = 0;
            if (Kernel::sceKernelWaitEqueue(q.handle, events.data(), 64, &got, &no_wait) != 0) {
                break;
            }
            taken += got;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UserEvents)->Arg(100)->Arg(20'000)->Unit(benchmark::kMillisecond);

// One trigger and one collect on a queue that holds N other events.
void BM_OneTriggerAmongMany(benchmark::State& state) {
    const s32 n = static_cast<s32>(state.range(0));
    Queue q;
    for (s32 i = 0; i < n; ++i) {
        Kernel::sceKernelAddUserEventEdge(q.handle, i);
    }
    Kernel::OrbisKernelEvent event{};
    const u32 no_wait = 0;
    for (auto _ : state) {
        Kernel::sceKernelTriggerUserEvent(q.handle, n / 2, nullptr);
        s32 got = 0;
        Kernel::sceKernelWaitEqueue(q.handle, &event, 1, &got, &no_wait);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_OneTriggerAmongMany)->Arg(100)->Arg(20'000);

} // namespace
