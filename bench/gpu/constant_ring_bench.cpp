// Stage A's cost of copying one stage's constant buffers into the constant
// ring (four 1 KiB buffers) against a plain memcpy of the same 4 KiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "guest_buffers.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace {

constexpr u32 kBuffers = 4;
constexpr u32 kBufferBytes = 1024;
// Ring bytes between two releases: the GPU finishing a tick frees them.
constexpr u64 kReleaseEvery = 4096;

// Built on the first call and shared by every later one, so device setup happens once, outside the
// timed loop.
Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

void CollectFourConstantBuffers(benchmark::State& state) {
    // Set before the rasterizer is constructed; if it still comes up without a ring, the run is
    // skipped below.
    setenv("KW_DRAW_PIPE", "1", 1);
    Vulkan::Scheduler scheduler(SharedInstance(), false);
    Vulkan::Runtime runtime(SharedInstance(), scheduler);
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    Vulkan::RasterizerParts parts;
    Vulkan::Rasterizer r(SharedInstance(), scheduler, runtime, liverpool.get(),
                         std::move(Vulkan::WithInertCaches(parts, SharedInstance())));
    Vulkan::ConstantRing* ring = r.GetConstantRing();
    if (!ring) {
        state.SkipWithError("no constant ring");
        return;
    }
    // The four buffers lie end to end in guest memory, at offsets 0, 1024, 2048 and 3072.
    u8* guest = kwtest::GuestPages(2);
    std::array<u32, 16> user_data{};
    Shader::Info vs(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 1, 0, user_data);
    for (u32 i = 0; i < kBuffers; ++i) {
        vs.buffers.push_back(kwtest::GuestBuffer(reinterpret_cast<u64>(guest) + i * kBufferBytes, kBufferBytes));
    }
    Vulkan::Rasterizer::RingBindings out;
    u64 iterations = 0;
    for (auto _ : state) {
        // The same object is reused each pass, so the count starts again from zero and the check
        // after the loop sees the last pass alone.
        out.count = 0;
        r.CollectRingBindings(vs, nullptr, out);
        benchmark::DoNotOptimize(out);
        // 4096 passes of 4 KiB are 16 MiB, half of a 32 MiB ring, so space is given back before
        // the copies can fill it.
        if (++iterations % kReleaseEvery == 0) {
            // Stage B's reports around a completed tick release the space.
            state.PauseTiming();
            // The order matters: one report before the tick completes, then the wait for the GPU,
            // then a report with a higher position after it. The clock is stopped, so the wait
            // does not count as copying cost.
            ring->Report(ring->WritePos());
            scheduler.Finish();
            ring->Report(ring->WritePos() + 1);
            state.ResumeTiming();
        }
    }
    if (out.count != kBuffers) {
        state.SkipWithError("the buffers were not copied");
    }
    // 4 * 1024 = 4096 bytes per iteration, the same as both memcpy baselines, so the three rates
    // compare directly.
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * kBuffers * kBufferBytes);
}
BENCHMARK(CollectFourConstantBuffers);

void MemcpyFourKilobytes(benchmark::State& state) {
    std::vector<u8> from(kBuffers * kBufferBytes, 1);
    std::vector<u8> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * static_cast<s64>(from.size()));
}
BENCHMARK(MemcpyFourKilobytes);

// The same copies walking through 32 MiB, as the ring's do: the destination
// is never in the cache.
void MemcpyFourKilobytesThroughRingSizedMemory(benchmark::State& state) {
    std::vector<u8> from(kBuffers * kBufferBytes, 1);
    std::vector<u8> to(Vulkan::ConstantRingSpace::kSize);
    std::memset(to.data(), 0, to.size());
    u64 offset = 0;
    for (auto _ : state) {
        std::memcpy(to.data() + offset, from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        // A 32 MiB destination takes 8192 copies before the offset returns to 0. Its size is a
        // multiple of 4 KiB, so no copy runs past the end.
        offset = (offset + from.size()) % to.size();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * static_cast<s64>(from.size()));
}
BENCHMARK(MemcpyFourKilobytesThroughRingSizedMemory);

} // namespace
