// Recording-thread time of one BindResources with the texture bind helper on
// and off, in one run: a draw of a fragment and a vertex stage with four
// guest buffers each, over the record probe's rasterizer on lavapipe
// without validation. "Off" keeps the helper thread but forces the serial
// road, so both measure the same rasterizer. Needs two or more CPUs.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "record_probe_rig.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace {

constexpr u64 kSerialRoad = u64{1} << 10;

struct Scene {
    Scene() : instance(-1, false), probe(instance) {
        fs = recprobe::StageInfo(Shader::HwStage::Fragment, 0xF5, ud, 0b11);
        vs = recprobe::StageInfo(Shader::HwStage::Vertex, 0x75, ud, 0b1100);
        for (u32 i = 0; i < 4; ++i) {
            fs.buffers.push_back(recprobe::GuestBuffer(probe.Guest(0x100 * i), 16));
            vs.buffers.push_back(recprobe::GuestBuffer(probe.Guest(0x800 + 0x100 * i), 16, 4));
        }
        probe.rig.pipelines->view.stages = {&fs, nullptr, nullptr, &vs, nullptr, nullptr};
    }
    std::array<u32, 16> ud{1, 2, 3, 4};
    Vulkan::Instance instance;
    recprobe::Probe probe;
    Shader::Info fs;
    Shader::Info vs;
};

Scene& SharedScene() {
    // The switch is read once, when the first rasterizer is built.
    static Scene* scene = [] {
        setenv("KW_TEXTURE_HELPER", "1", 1);
        return new Scene();
    }();
    return *scene;
}

void BindDraw(benchmark::State& state) {
    if (Vulkan::AvailableCpus() < 2) {
        state.SkipWithError("needs two or more CPUs");
        return;
    }
    Scene& scene = SharedScene();
    Vulkan::Rasterizer& r = *scene.probe.rig.r;
    const u64 saved = runtime_disabled_optimizations;
    if (state.range(0) == 0) {
        runtime_disabled_optimizations |= kSerialRoad;
    }
    u64 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.BindResources(scene.probe.Pipeline()));
        r.ResetBindings(false);
        if ((++n & 1023) == 0) {
            state.PauseTiming();
            scene.probe.rig.runtime.FlushBarriers();
            state.ResumeTiming();
        }
    }
    scene.probe.rig.runtime.FlushBarriers();
    runtime_disabled_optimizations = saved;
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}
BENCHMARK(BindDraw)->Arg(0)->Arg(1)->ArgName("helper");

} // namespace
