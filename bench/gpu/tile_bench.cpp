// Detiling on the CPU, each layout and size beside a plain copy of the same
// bytes, and the GPU path on the device for 1920x1080 surfaces beside three
// floors on the same device and bytes: the device's own buffer copy, and
// compute passes that copy one 32-bit word and one 16-byte vector per
// invocation. Every GPU iteration records, submits and waits for one pass;
// its CPU column is the whole process's (the software device's threads do
// the work). Reported as bytes per second; the main prints, after the table,
// each detile's best real time against its floors' (run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving).
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"
#include "buffer_copy_comp.h"
#include "buffer_copy_vec4_comp.h"
#include "emulator_settings.h"
#include "tc_descriptors.h"
#include "tc_host_runtime.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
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

struct Layout {
    TileMode mode;
    DataFormat format;
    const char* name;
};
constexpr Layout kLayouts[] = {
    {TileMode::Thin2DThin, DataFormat::Format32, "Thin2DThin_32"},
    {TileMode::Thin2DThin, DataFormat::Format32_32, "Thin2DThin_64"},
    {TileMode::Display2DThin, DataFormat::Format32, "Display2DThin_32"},
    {TileMode::Display2DThin, DataFormat::Format32_32, "Display2DThin_64"},
    {TileMode::Depth2DThin64, DataFormat::Format32, "Depth2DThin64_32"},
    {TileMode::Depth2DThin64, DataFormat::Format32_32, "Depth2DThin64_64"},
};

// Each layout and size registers its copy floor first, then its detile.
const bool registered = [] {
    const std::pair<u32, u32> sizes[] = {{256, 256}, {512, 512}, {1024, 1024}, {1920, 1080}, {2048, 2048},
                                         {4096, 4096}};
    for (const Layout& layout : kLayouts) {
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

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), false);
    return instance;
}

// The GPU surfaces: a 32-bit and a 64-bit one, and the layouts whose
// element orders and tile splits differ.
constexpr Layout kGpuLayouts[] = {
    {TileMode::Thin2DThin, DataFormat::Format32, "Thin2DThin_32"},
    {TileMode::Thin2DThin, DataFormat::Format32_32, "Thin2DThin_64"},
    {TileMode::Display2DThin, DataFormat::Format32, "Display2DThin_32"},
    {TileMode::Depth2DThin64, DataFormat::Format32, "Depth2DThin64_32"},
    {TileMode::Thin1DThin, DataFormat::Format32, "Thin1DThin_32"},
};

VideoCore::ImageInfo GpuSurface(const Layout& layout) {
    return Surface(layout.mode, layout.format, 1920, 1080);
}

// One detile dispatch recorded, submitted and waited for per iteration.
void GpuDetile(benchmark::State& state, const Layout& layout) {
    Vulkan::Instance& instance = SharedInstance();
    const VideoCore::ImageInfo info = GpuSurface(layout);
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

// One pass per iteration: `record` records it, then the detile's barrier to
// the host follows, the submission and the wait.
template <typename Record>
void TimePasses(benchmark::State& state, Vulkan::Scheduler& scheduler, tctest::TestRuntime& runtime, u32 bytes,
                vk::PipelineStageFlags2 stage, vk::AccessFlags2 access, Record&& record) {
    const auto pass = [&] {
        record();
        runtime.AccessBuffer(runtime.staging.buffer, 256, bytes, stage, access);
        scheduler.Finish();
    };
    pass();
    for (auto _ : state) {
        pass();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// The same bytes through the device's buffer copy.
void GpuCopyBuffer(benchmark::State& state, u32 bytes) {
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler(instance, false);
    tctest::TestRuntime runtime(instance, scheduler, u64{bytes} + 4096);
    tctest::HostBuffer source(instance, bytes, tctest::kStorage);
    const vk::Buffer from = source.buffer;
    const vk::Buffer to = runtime.staging.buffer;
    TimePasses(state, scheduler, runtime, bytes, vk::PipelineStageFlagBits2::eTransfer,
               vk::AccessFlagBits2::eTransferWrite, [&] {
                   scheduler.Record([from, to, bytes](vk::CommandBuffer cmdbuf) {
                       cmdbuf.copyBuffer(from, to, vk::BufferCopy{0, 256, bytes});
                   });
               });
}

// The same bytes through a compute pass of one copy per invocation (4 or 16
// bytes), in rows of groups of 64.
void GpuComputeCopy(benchmark::State& state, u32 bytes, std::span<const u32> code, u32 bytes_per_invocation) {
    Vulkan::Instance& instance = SharedInstance();
    const vk::Device device = instance.GetDevice();
    Vulkan::Scheduler scheduler(instance, false);
    tctest::TestRuntime runtime(instance, scheduler, u64{bytes} + 4096);
    tctest::HostBuffer source(instance, bytes, tctest::kStorage);
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    vk::DescriptorSetLayoutCreateInfo layout_ci{vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings};
    vk::UniqueDescriptorSetLayout set_layout =
        Vulkan::Check<"create descriptor set layout">(device.createDescriptorSetLayoutUnique(layout_ci));
    vk::UniquePipelineLayout layout = Vulkan::Check<"create pipeline layout">(
        device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo{{}, *set_layout}));
    auto [result, pipeline] = Vulkan::CreateComputePipeline(device, code, *layout, nullptr, "copy");
    if (result != vk::Result::eSuccess) {
        state.SkipWithError("the copy pipeline cannot be created");
        return;
    }
    const u32 groups = (bytes / bytes_per_invocation + 63) / 64;
    const u32 max_x = instance.GetProperties().limits.maxComputeWorkGroupCount[0];
    const u32 groups_x = std::min(groups, max_x);
    const u32 groups_y = (groups + groups_x - 1) / groups_x;
    const vk::DescriptorBufferInfo from{source.buffer, 0, bytes};
    const vk::DescriptorBufferInfo to{runtime.staging.buffer, 256, bytes};
    TimePasses(state, scheduler, runtime, bytes, vk::PipelineStageFlagBits2::eComputeShader,
               vk::AccessFlagBits2::eShaderWrite, [&] {
                   scheduler.Record([layout = *layout, pipeline = *pipeline, from, to, groups_x,
                                     groups_y](vk::CommandBuffer cmdbuf) {
                       cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
                       const std::array<vk::WriteDescriptorSet, 2> writes{{
                           {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &from},
                           {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &to},
                       }};
                       cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
                       cmdbuf.dispatch(groups_x, groups_y, 1);
                   });
               });
}

// The floors for each byte count the GPU surfaces have, then the detiles.
const bool gpu_registered = [] {
    std::vector<u32> sizes;
    for (const Layout& layout : kGpuLayouts) {
        const u32 bytes = GpuSurface(layout).guest_size;
        if (std::find(sizes.begin(), sizes.end(), bytes) == sizes.end()) {
            sizes.push_back(bytes);
            const std::string suffix = "/" + std::to_string(bytes);
            benchmark::RegisterBenchmark("BM_GpuCopyBuffer" + suffix, GpuCopyBuffer, bytes)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
            benchmark::RegisterBenchmark("BM_GpuComputeCopy" + suffix, GpuComputeCopy, bytes,
                                         std::span<const u32>{buffer_copy_comp}, 4u)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
            benchmark::RegisterBenchmark("BM_GpuComputeCopyVec4" + suffix, GpuComputeCopy, bytes,
                                         std::span<const u32>{buffer_copy_vec4_comp}, 16u)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
        }
        benchmark::RegisterBenchmark(std::string("BM_GpuDetile/") + layout.name + "/1920x1080", GpuDetile, layout)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    }
    return true;
}();

// The ratio rows' names, kept for the run; the rows point into them once all
// are added.
struct RatioNames {
    std::vector<std::string> names;
    std::vector<bool> by_cpu;
    std::vector<kwbench::Ratio> ratios;
    void Add(std::string label, std::string numerator, std::string denominator, bool cpu = false) {
        names.push_back(std::move(label));
        names.push_back(std::move(numerator));
        names.push_back(std::move(denominator));
        by_cpu.push_back(cpu);
    }
    void Finish() {
        for (std::size_t i = 0; i + 2 < names.size(); i += 3) {
            ratios.push_back({names[i].c_str(), names[i + 1].c_str(), names[i + 2].c_str(), by_cpu[i / 3]});
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    RatioNames table;
    // A CPU detile's time over memcpy's: 2.00 is half memcpy's speed.
    for (const Layout& layout : kLayouts) {
        const std::string suffix = std::string("/") + layout.name + "/1920x1080";
        table.Add(std::string("CPU detile / memcpy, ") + layout.name, "BM_CpuDetile" + suffix, "BM_Memcpy" + suffix);
    }
    // The GPU rows' names carry their time options.
    const std::string timed = "/process_time/real_time";
    for (const Layout& layout : kGpuLayouts) {
        const std::string detile = std::string("BM_GpuDetile/") + layout.name + "/1920x1080" + timed;
        const std::string bytes = "/" + std::to_string(GpuSurface(layout).guest_size) + timed;
        for (const bool cpu : {false, true}) {
            const std::string by = cpu ? " (process CPU), " : ", ";
            table.Add("GPU detile / device copy" + by + layout.name, detile, "BM_GpuCopyBuffer" + bytes, cpu);
            table.Add("GPU detile / word compute copy" + by + layout.name, detile, "BM_GpuComputeCopy" + bytes, cpu);
            table.Add("GPU detile / vector compute copy" + by + layout.name, detile, "BM_GpuComputeCopyVec4" + bytes,
                      cpu);
        }
    }
    table.Finish();
    return kwbench::RunWithRatios(argc, argv, table.ratios);
}
