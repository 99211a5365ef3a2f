// The cost of recording one small command into the scheduler's chunks and of
// handing the chunks to the recorder thread, on lavapipe without validation.
#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

// Commands that capture three words, as a typical bind does.
void RecordSmall(benchmark::State& state) {
    Vulkan::Scheduler scheduler(SharedInstance(), state.range(0) != 0);
    u64 sink = 0;
    u64 n = 0;
    for (auto _ : state) {
        scheduler.Record([a = n, b = n + 1, p = &sink](vk::CommandBuffer) { *p += a ^ b; });
        if ((++n & 63) == 0) {
            scheduler.KickRecording(false);
        }
        if ((n & 65535) == 0) {
            state.PauseTiming();
            scheduler.Flush();
            state.ResumeTiming();
        }
    }
    scheduler.Finish();
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(RecordSmall)->Arg(0)->Arg(1)->ArgName("recorder");

// Records and syncs a batch: the round trip through the recorder thread.
void SyncBatch(benchmark::State& state) {
    Vulkan::Scheduler scheduler(SharedInstance(), true);
    u64 sink = 0;
    for (auto _ : state) {
        for (s64 i = 0; i < state.range(0); ++i) {
            scheduler.Record([p = &sink](vk::CommandBuffer) { ++*p; });
        }
        scheduler.SyncRecording();
    }
    scheduler.Finish();
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * state.range(0)));
}
BENCHMARK(SyncBatch)->Arg(1)->Arg(256)->Arg(8192);

} // namespace
