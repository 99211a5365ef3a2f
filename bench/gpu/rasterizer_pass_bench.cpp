// Per-draw cost of render-state preparation and pass begin for one colour
// and one depth target: the memo road (first-level target hit, pass memo
// hit) against the same draws with both memos switched off.
#include <benchmark/benchmark.h>

#include <memory>

#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace Vulkan::TargetRegs;

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

class Pipelines final : public Vulkan::RasterizerPipelines {
public:
    Vulkan::PipelineTargets TargetsOf(const Vulkan::GraphicsPipeline*) const override { return {1}; }
};

// Colour image 1 and depth image 2, both 1920x1080 and current.
class Textures final : public Vulkan::RasterizerTextureCache {
public:
    Textures() {
        info.width = 1920;
        info.height = 1080;
    }
    Common::SlotId FindImage(VideoCore::TextureCache::ImageDesc& desc, bool) override {
        return Common::SlotId{desc.type == VideoCore::TextureCache::BindingType::DepthTarget ? 2u : 1u};
    }
    const VideoCore::ImageInfo* Info(Common::SlotId) const override { return &info; }
    VideoCore::ImageInfo info{};
};

void PassBegin(benchmark::State& state) {
    const u64 saved = runtime_disabled_optimizations;
    if (state.range(0) == 0) {
        runtime_disabled_optimizations |= (u64{1} << 10) | (u64{1} << 44);
    }
    Vulkan::Scheduler scheduler(SharedInstance(), false);
    Vulkan::Runtime runtime(SharedInstance(), scheduler);
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    auto& regs = liverpool->regs.reg_array;
    regs[kCbColorControl] = 1u << 4;
    regs[kCbTargetMask] = 0xF;
    regs[kCbColor0Base] = 0x1000;
    regs[kCbColor0Base + kColorInfoOffset] = 10u << 2;
    regs[kDbZInfo] = 3;
    regs[kDbZReadBase] = 0x800;
    regs[kDbDepthControl] = 0b110 | (1u << 4);
    Vulkan::RasterizerParts parts;
    parts.pipeline_cache = std::make_unique<Pipelines>();
    parts.texture_cache = std::make_unique<Textures>();
    {
        Vulkan::Rasterizer r(SharedInstance(), scheduler, runtime, liverpool.get(), std::move(parts));
        const auto* pipeline = reinterpret_cast<const Vulkan::GraphicsPipeline*>(&r);
        r.PrepareRenderState(pipeline);
        scheduler.BeginRendering(r.BeginRendering(pipeline));
        for (auto _ : state) {
            r.targets.num_bound_images = 0;
            r.PrepareRenderState(pipeline);
            benchmark::DoNotOptimize(r.BeginRendering(pipeline));
        }
        scheduler.EndRendering();
        scheduler.Finish();
    }
    runtime_disabled_optimizations = saved;
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(PassBegin)->Arg(1)->Arg(0)->ArgName("memo");

} // namespace
