// Stage A's cost per draw for a stream of identical draws that each change
// two register blocks: posted to the draw pipe against recorded directly
// (bit 37 keeps the pipe out), on the command-processor thread. Twice: over
// stand-in pipelines, and as the end-to-end tests draw, the real rasterizer
// over the real buffer, texture and pipeline caches on the device.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "bench_ratios.h"
#include "runtime_interface.h"
#include "stage_pipelines.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_filter.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

#ifdef E2E_SHADER_DIR
#include "common/elf_info.h"
#include "common/singleton.h"
#include "end_to_end_fixture.h"
#include "end_to_end_scenes.h"
#include "kw_settings.h"
#endif

namespace {

constexpr u64 kNoDrawPipe = u64{1} << 37;
// User data 0 of the pixel and of the vertex stage: two register blocks.
constexpr u32 kPsUserData0 = 0x2C0C;
constexpr u32 kVsUserData0 = 0x2C4C;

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
    regs[RegNumber(AmdGpu::Reg::CB_COLOR_CONTROL)] = 1u << 4;
    regs[RegNumber(AmdGpu::Reg::VGT_PRIMITIVE_TYPE)] = 4;
    const u64 saved = runtime_disabled_optimizations;
    if (!piped) {
        runtime_disabled_optimizations |= kNoDrawPipe;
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

#ifdef E2E_SHADER_DIR

// Draws between two submissions; the pause around each submission is not
// timed, and keeps stage B within one batch of stage A.
constexpr u64 kBatch = 512;

// The end-to-end triangle over the real caches, its pipeline built by one
// draw before any clock runs; shared by both runs of the stream.
struct RealTriangle {
    RealTriangle() : world(SharedInstance()) {
        const u64 vs = world.Place(e2e::LoadShader("triangle_vs"), e2e::kVsHash);
        const u64 ps = world.Place(e2e::LoadShader("constant_ps"), e2e::kPsHash);
        const u8* target = world.Alloc(e2e::kSize * e2e::kSize * 4);
        e2e::Pm4 pm4;
        pm4.SetGraphicsState(*e2e::TriangleRegs(vs, ps, e2e::World::Address(target)));
        pm4.DrawIndexAuto(3);
        world.Submit(pm4);
        built = world.WaitIdle() && world.rasterizer->GetDrawPipe() != nullptr;
    }
    e2e::World world;
    bool built = false;
};

RealTriangle& Triangle() {
    static const bool settings = [] {
        setenv("KW_DRAW_PIPE", "1", 1);
        // As the end-to-end tests run: a game is loaded and shaders are
        // built at the draw that needs them.
        Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
        elf.initialized = true;
        elf.game_serial = "E2E000001";
        KwSettings::Get()->async_shaders = false;
        return true;
    }();
    static RealTriangle triangle;
    (void)settings;
    return triangle;
}

void RealDrawStream(benchmark::State& state) {
    const bool piped = state.range(0) != 0;
    RealTriangle& scene = Triangle();
    if (!scene.built) {
        state.SkipWithError("the triangle's first draw did not finish");
        return;
    }
    Vulkan::Rasterizer& r = *scene.world.rasterizer;
    AmdGpu::Liverpool& liverpool = scene.world.liverpool;
    const u64 saved = runtime_disabled_optimizations;
    if (!piped) {
        runtime_disabled_optimizations |= kNoDrawPipe;
    }
    const u64 packets = r.GetDrawPipe()->packets;
    liverpool.SendCommand<true>([&] {
        auto& regs = liverpool.regs.reg_array;
        u32 value = 0;
        u64 draws = 0;
        for (auto _ : state) {
            // Two register blocks change per draw, as a draw's constants do.
            regs[kVsUserData0] = ++value;
            liverpool.dirty.Mark(kVsUserData0);
            regs[kPsUserData0] = value;
            liverpool.dirty.Mark(kPsUserData0);
            r.Draw(false, 0, nullptr);
            if (++draws % kBatch == 0) {
                state.PauseTiming();
                r.Finish();
                state.ResumeTiming();
            }
        }
        r.Finish();
    });
    runtime_disabled_optimizations = saved;
    // Every draw took the road asked for.
    const u64 posted = r.GetDrawPipe()->packets - packets;
    if (posted != (piped ? static_cast<u64>(state.iterations()) : 0)) {
        state.SkipWithError("draws took the other road");
    }
    state.SetLabel(piped ? "real caches, pipe on" : "real caches, recorded directly");
}
BENCHMARK(RealDrawStream)->Arg(1)->Arg(0)->UseRealTime();

#endif

// Stage A's cost per draw with the pipe on over recording directly.
constexpr kwbench::Ratio kRatios[] = {
    {"real caches, pipe on / recorded directly", "RealDrawStream/1/real_time", "RealDrawStream/0/real_time"},
    {"stand-ins, pipe on / recorded directly", "DrawStream/1/real_time", "DrawStream/0/real_time"},
};

} // namespace

int main(int argc, char** argv) {
    return kwbench::RunWithRatios(argc, argv, kRatios);
}
