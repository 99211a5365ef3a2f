// Detiling a 1920x1080 32-bit Thin2DThin surface: the GPU path on the
// device next to the CPU evaluation of the same equations and a plain copy
// of the same bytes. Reported as bytes per second.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "emulator_settings.h"
#include "tc_descriptors.h"
#include "tc_host_runtime.h"
#include "video_core/texture_cache/tile.h"

namespace {

VideoCore::ImageInfo Surface() {
    return tctest::Describe(tctest::Texture(1920, 1080, AmdGpu::TileMode::Thin2DThin, AmdGpu::ImageType::Color2D,
                                            AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint));
}

void BM_Memcpy(benchmark::State& state) {
    const VideoCore::ImageInfo info = Surface();
    std::vector<u8> src(info.guest_size, 1);
    std::vector<u8> dst(info.guest_size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}
BENCHMARK(BM_Memcpy);

void BM_CpuDetile(benchmark::State& state) {
    const VideoCore::ImageInfo info = Surface();
    std::vector<u8> tiled(info.guest_size, 1);
    std::vector<u8> linear(info.guest_size);
    for (auto _ : state) {
        VideoCore::CpuDetile(info, tiled, linear);
        benchmark::DoNotOptimize(linear.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}
BENCHMARK(BM_CpuDetile);

// One detile dispatch recorded, submitted and waited for per iteration.
void BM_GpuDetile(benchmark::State& state) {
    static Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), false);
    const VideoCore::ImageInfo info = Surface();
    Vulkan::Scheduler scheduler(instance, false);
    tctest::TestRuntime runtime(instance, scheduler, u64{info.guest_size} + 4096);
    VideoCore::TileManager tiles(instance, scheduler, runtime);
    tctest::HostBuffer tiled(instance, info.guest_size, tctest::kStorage);
    tiles.DetileImage(tiled.buffer, 0, info);
    scheduler.Finish();
    for (auto _ : state) {
        runtime.Reset();
        tiles.DetileImage(tiled.buffer, 0, info);
        scheduler.Finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}
BENCHMARK(BM_GpuDetile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
