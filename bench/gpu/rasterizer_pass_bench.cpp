// Per-draw cost of render-state preparation and pass begin for one colour
// and one depth target: the memo road (first-level target hit, pass memo
// hit) against the same draws with both memos switched off.
#include <benchmark/benchmark.h>

#include <bit>
#include <memory>

#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace {

using namespace Vulkan::TargetRegs;

// Built on the first call and kept until the process exits, so it outlives each benchmark's
// scheduler and runtime. Google Benchmark may call a benchmark function several times to settle
// its iteration count, and the device is not created again for each call.
Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

class Pipelines final : public Vulkan::RasterizerPipelines {
public:
    // Answers the same for whatever pointer it gets and never reads through it, which PassBegin
    // relies on.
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
        // The slot depends on the binding type alone: DepthTarget gives 2, any other type gives 1.
        // The address in the description plays no part.
        return Common::SlotId{desc.type == VideoCore::TextureCache::BindingType::DepthTarget ? 2u : 1u};
    }
    // Both slots share one info, so the colour and depth targets cannot differ in size.
    const VideoCore::ImageInfo* Info(Common::SlotId) const override { return &info; }
    VideoCore::ImageInfo info{};
};

void PassBegin(benchmark::State& state) {
    // The switches are global to the process, so the old value is put back at the end; otherwise
    // the run with memo 0 would leave both memos off for later benchmarks.
    const u64 saved = runtime_disabled_optimizations;
    if (state.range(0) == 0) {
        // Set before the rasterizer is constructed, so its constructor and its draws see the same
        // switches.
        runtime_disabled_optimizations |= (u64{1} << 10) | (u64{1} << 44);
    }
    Vulkan::Scheduler scheduler(SharedInstance(), false);
    Vulkan::Runtime runtime(SharedInstance(), scheduler);
    auto liverpool = std::make_unique<AmdGpu::Liverpool>();
    // Registers are written raw, and the timed loop never touches them: each draw repeats the same
    // state, as a memo hit requires.
    auto& regs = liverpool->regs.reg_array;
    regs[RegNumber(AmdGpu::Reg::CB_COLOR_CONTROL)] = 1u << 4;
    regs[RegNumber(AmdGpu::Reg::CB_TARGET_MASK)] = 0xF;
    regs[RegNumber(AmdGpu::Reg::CB_COLOR_BASE)] = 0x1000;
    regs[RegNumber(AmdGpu::Reg::CB_COLOR_BASE) + kColorInfoOffset] = 10u << 2;
    regs[RegNumber(AmdGpu::Reg::DB_Z_INFO)] = 3;
    regs[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] = 0x800;
    regs[RegNumber(AmdGpu::Reg::DB_DEPTH_CONTROL)] = 0b110 | (1u << 4);
    Vulkan::RasterizerParts parts;
    parts.pipeline_cache = std::make_unique<Pipelines>();
    parts.texture_cache = std::make_unique<Textures>();
    {
        Vulkan::Rasterizer r(SharedInstance(), scheduler, runtime, liverpool.get(),
                             std::move(Vulkan::WithInertCaches(parts, SharedInstance())));
        const auto* pipeline = reinterpret_cast<const Vulkan::GraphicsPipeline*>(&r);
        // One untimed draw goes first, so the loop does not time the first target lookup, and its
        // pass is really opened on the scheduler.
        r.PrepareRenderState(pipeline);
        scheduler.BeginRendering(r.BeginRendering(pipeline));
        for (auto _ : state) {
            // The count is cleared by hand so that bound images do not carry over from one
            // iteration to the next.
            r.targets.num_bound_images = 0;
            r.PrepareRenderState(pipeline);
            // The result is not passed to the scheduler, so the loop times working out the pass
            // and not recording it.
            benchmark::DoNotOptimize(r.BeginRendering(pipeline));
        }
        // Closes the pass opened before the loop; it has to end before Finish submits the work.
        scheduler.EndRendering();
        scheduler.Finish();
    }
    runtime_disabled_optimizations = saved;
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(PassBegin)->Arg(1)->Arg(0)->ArgName("memo");

// Dynamic state of a draw whose registers did not change, against a draw
// that changes every state (arg 1).
void DynamicStateUpdate(benchmark::State& state) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    auto& r = regs->reg_array;
    r[RegNumber(AmdGpu::Reg::PA_CL_VTE_CNTL)] = 0x3F;
    r[RegNumber(AmdGpu::Reg::PA_CL_VPORT_XSCALE)] = std::bit_cast<u32>(960.0f);
    // The corner packs x in the low half and y in the high half: 1920 | 1080 << 16 is 0x04380780.
    r[KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, bottom_right)] = 1920 | (1080u << 16);
    r[KW_AMDGPU_REG_FIELD(PA_SC_GENERIC_SCISSOR, bottom_right)] = 1920 | (1080u << 16);
    r[KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, bottom_right)] = 0x7FFF7FFF;
    r[RegNumber(AmdGpu::Reg::DB_Z_INFO)] = 3;
    r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] = 0x800;
    r[RegNumber(AmdGpu::Reg::VGT_PRIMITIVE_TYPE)] = 4;
    Vulkan::DynamicCaps caps{};
    caps.depth_bounds = true;
    Vulkan::ViewportInputs in{};
    // Lives outside the loop, so each draw is updated on top of what the previous one left.
    Vulkan::DynamicState dynamic{};
    const std::array<u32, 8> masks{0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
    const bool changing = state.range(0) != 0;
    u32 n = 0;
    u64 commands = 0;
    for (auto _ : state) {
        if (changing) {
            // Counting before the writes makes even the first draw differ from the setup: n = 1
            // gives a scale of 961 against 960. After that each of the five registers changes
            // every time, since n & 1, n & 3 and n & 7 all move when n grows by one.
            ++n;
            r[RegNumber(AmdGpu::Reg::PA_CL_VPORT_XSCALE)] = std::bit_cast<u32>(960.0f + static_cast<f32>(n & 1));
            r[RegNumber(AmdGpu::Reg::DB_DEPTH_CONTROL)] = 0b110 | ((n & 7) << 4);
            r[RegNumber(AmdGpu::Reg::PA_SU_SC_MODE_CNTL)] = n & 3;
            r[RegNumber(AmdGpu::Reg::CB_BLEND_RGBA)] = n;
            r[RegNumber(AmdGpu::Reg::PA_SU_LINE_CNTL)] = 8 + (n & 1);
        }
        Vulkan::UpdateViewportScissor(*regs, caps, in, dynamic);
        Vulkan::UpdateDepthStencil(*regs, caps, false, dynamic);
        Vulkan::UpdatePrimitive(*regs, caps, true, dynamic);
        Vulkan::UpdateRasterization(*regs, caps, dynamic);
        Vulkan::UpdateColorBlending(*regs, masks, false, dynamic);
        // Commits after all five updates. The callback only counts what it is handed, so no
        // command buffer is needed and the driver's cost stays out of the time.
        dynamic.CommitWith(true, false, false, [&](auto&&) { ++commands; });
    }
    benchmark::DoNotOptimize(commands);
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(DynamicStateUpdate)->Arg(0)->Arg(1)->ArgName("changing");

} // namespace
