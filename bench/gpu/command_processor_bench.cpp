// Register-packet dwords per second through the graphics interpreter without
// a renderer bound, against a plain loop that reads the same dwords (memory
// bandwidth) in the same run. Goal: at least 200 million register dwords per
// second, and within 6x of the plain loop.
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_opcodes.h"

using namespace AmdGpu;

namespace {

// 64 Ki packets of SET_CONTEXT_REG with 16 values each (1.1 M dwords), at
// offsets away from the render-target setups.
const std::vector<u32>& RegisterStream() {
    static const std::vector<u32> stream = [] {
        std::vector<u32> dw;
        for (u32 i = 0; i < 65536; ++i) {
            dw.push_back(MakeType3Header(PM4ItOpcode::SetContextReg, 17));
            dw.push_back(0x100 + (i % 8) * 16);
            for (u32 v = 0; v < 16; ++v) {
                dw.push_back(i + v);
            }
        }
        return dw;
    }();
    return stream;
}

void BM_InterpreterRegisterPackets(benchmark::State& state) {
    Liverpool lp;
    const auto& stream = RegisterStream();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        lp.SubmitGfx(stream, {});
        while (!lp.IsGpuIdle()) {
            std::this_thread::yield();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["Mdw/s"] = benchmark::Counter(static_cast<double>(state.iterations() * stream.size()) / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpreterRegisterPackets)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainReadLoop(benchmark::State& state) {
    const auto& stream = RegisterStream();
    for (auto _ : state) {
        u64 sum = std::accumulate(stream.begin(), stream.end(), u64{0});
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["Mdw/s"] = benchmark::Counter(static_cast<double>(state.iterations() * stream.size()) / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond);

} // namespace
