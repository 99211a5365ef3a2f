// Stage A's cost per draw for a stream of identical draws that each change
// two register blocks: posted to the draw pipe against recorded directly
// (bit 37 keeps the pipe out), on the command-processor thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "runtime_interface.h"
#include "stage_pipelines.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_filter.h"
#include "video_core/renderer_vulkan/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

void DrawStream(benchmark::State& state) {
    setenv("KW_DRAW_PIPE", "1", 1);
    const bool piped = state.range(0) != 0;
    Vulkan::Scheduler scheduler(SharedInstance(), false);
    Vulkan::Runtime runtime(SharedInstance(), scheduler);
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    stagepipe::NullHeap heap;
    Shader::Profile profile;
    std::array<u32, 16> vs_data{};
    std::array<u32, 16> ps_data{};
    Shader::Info vs(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 1, 0, vs_data);
    Shader::Info ps(Shader::HwStage::Fragment, Shader::SwStage::Fragment, 2, 0, ps_data);
    vs.flattened_ud_buf.assign(24, 0);
    ps.flattened_ud_buf.assign(24, 0);
    stagepipe::StagePipeline graphics(SharedInstance(), scheduler, heap, profile, false, {&ps, &vs});
    Vulkan::RasterizerParts parts;
    auto pipelines = std::make_unique<stagepipe::StagePipelines>();
    pipelines->graphics = &graphics;
    parts.pipeline_cache = std::move(pipelines);
    Vulkan::Rasterizer r(SharedInstance(), scheduler, runtime, liverpool.get(), std::move(parts));
    auto& regs = liverpool->regs.reg_array;
    regs[Vulkan::TargetRegs::kCbColorControl] = 1u << 4;
    regs[Vulkan::FilterRegs::kPrimitiveType] = 4;
    const u64 saved = runtime_disabled_optimizations;
    if (!piped) {
        runtime_disabled_optimizations |= u64{1} << 37;
    }
    liverpool->SendCommand<true>([&] {
        u32 value = 0;
        for (auto _ : state) {
            // Two register blocks change per draw, as a draw's constants do.
            regs[0xA100] = ++value;
            liverpool->dirty.Mark(0xA100);
            regs[0x2C0C] = value;
            liverpool->dirty.Mark(0x2C0C);
            r.Draw(false, 0, nullptr);
        }
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "bench");
    });
    runtime_disabled_optimizations = saved;
    state.SetLabel(piped ? "pipe on" : "recorded directly");
}
BENCHMARK(DrawStream)->Arg(1)->Arg(0)->UseRealTime();

} // namespace
