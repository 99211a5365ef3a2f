// Guest memory as the GPU library uses it: region queries from many threads
// with the per-thread region cache on and off, and backing writes next to a
// plain copy of the same size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "guest_memory.h"
#include "memory_bridge.h"
#include "toggle_watcher.h"

namespace {

constexpr u64 kPage = 0x4000;
constexpr int kRegions = 64;
constexpr int kHot = 4; // regions a draw touches over and over

struct fixture {
    std::vector<u64> starts;
    u64 copy_target = 0;
    fixture() {
        for (int i = 0; i < kRegions; ++i) {
            u64 at = 0;
            map_flexible(&at, kPage * 4, 0x33, 0);
            starts.push_back(at);
        }
        map_flexible(&copy_target, 64ull << 20, 0x33, 0);
    }
};

fixture& memory() {
    static fixture f;
    return f;
}

void set_cache(bool on) {
    std::atomic_ref<u64>(runtime_disabled_optimizations).store(on ? 0 : 1, std::memory_order_relaxed);
}

// range(0): 1 with the region cache, 0 without.
void BM_RegionQueries(benchmark::State& state) {
    const fixture& f = memory();
    set_cache(state.range(0) != 0);
    u64 i = static_cast<u64>(state.thread_index());
    for (auto _ : state) {
        const u64 at = f.starts[i++ % kHot] + 0x100;
        u64 start = 0, end = 0;
        s32 mapped = 0;
        benchmark::DoNotOptimize(runtime_memory_region(at, &start, &end, &mapped));
        benchmark::DoNotOptimize(runtime_memory_clamp(at, 0x1000));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RegionQueries)->ArgName("cache")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

// range(0): bytes per write.
void BM_WriteBacking(benchmark::State& state) {
    const fixture& f = memory();
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<unsigned char> source(size, 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime_memory_write_backing(f.copy_target, source.data(), size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteBacking)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

void BM_PlainMemcpy(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<unsigned char> source(size, 0x5a), target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainMemcpy)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

} // namespace
