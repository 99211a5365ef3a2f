// Detiling on the CPU, each layout and size beside a plain copy of the same
// bytes, and the GPU path on the device for 1920x1080 32-bit Thin2DThin.
// Reported as bytes per second.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "emulator_settings.h"
#include "tc_descriptors.h"
#include "tc_host_runtime.h"
#include "video_core/texture_cache/tile.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::TileMode;

VideoCore::ImageInfo Surface(TileMode mode, DataFormat format, u32 width, u32 height) {
    return tctest::Describe(
        tctest::Texture(width, height, mode, AmdGpu::ImageType::Color2D, format, AmdGpu::NumberFormat::Uint));
}

void Memcpy(benchmark::State& state, const VideoCore::ImageInfo& info) {
    std::vector<u8> src(info.guest_size, 1);
    std::vector<u8> dst(info.guest_size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}

void CpuDetile(benchmark::State& state, const VideoCore::ImageInfo& info) {
    std::vector<u8> tiled(info.guest_size, 1);
    std::vector<u8> linear(info.guest_size);
    for (auto _ : state) {
        VideoCore::CpuDetile(info, tiled, linear);
        benchmark::DoNotOptimize(linear.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}

// Each layout and size registers its copy floor first, then its detile.
const bool registered = [] {
    struct Layout {
        TileMode mode;
        DataFormat format;
        const char* name;
    };
    const Layout layouts[] = {
        {TileMode::Thin2DThin, DataFormat::Format32, "Thin2DThin_32"},
        {TileMode::Thin2DThin, DataFormat::Format32_32, "Thin2DThin_64"},
        {TileMode::Display2DThin, DataFormat::Format32, "Display2DThin_32"},
        {TileMode::Display2DThin, DataFormat::Format32_32, "Display2DThin_64"},
        {TileMode::Depth2DThin64, DataFormat::Format32, "Depth2DThin64_32"},
        {TileMode::Depth2DThin64, DataFormat::Format32_32, "Depth2DThin64_64"},
    };
    const std::pair<u32, u32> sizes[] = {{256, 256}, {512, 512}, {1024, 1024}, {1920, 1080}, {2048, 2048},
                                         {4096, 4096}};
    for (const Layout& layout : layouts) {
        for (const auto& [width, height] : sizes) {
            const VideoCore::ImageInfo info = Surface(layout.mode, layout.format, width, height);
            const std::string suffix =
                std::string("/") + layout.name + "/" + std::to_string(width) + "x" + std::to_string(height);
            benchmark::RegisterBenchmark("BM_Memcpy" + suffix, Memcpy, info);
            benchmark::RegisterBenchmark("BM_CpuDetile" + suffix, CpuDetile, info);
        }
    }
    return true;
}();

// One detile dispatch recorded, submitted and waited for per iteration.
void BM_GpuDetile(benchmark::State& state) {
    static Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), false);
    const VideoCore::ImageInfo info = Surface(TileMode::Thin2DThin, DataFormat::Format32, 1920, 1080);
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
