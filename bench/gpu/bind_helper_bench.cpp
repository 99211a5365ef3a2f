// Recording-thread time of one BindResources with the texture bind helper on
// and off, in one run: a draw of a fragment and a vertex stage with four
// guest buffers each, without images and with eight cached textures in the
// fragment stage (prepared T#s, so the serial road replays a texture set and
// the helper binds through the image descriptor entries), over the record
// probe's rasterizer on lavapipe without validation. "Off" keeps the helper
// thread but forces the serial road, so both measure the same rasterizer.
// Needs two or more CPUs.
#include <algorithm>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "guest_tsharp.h"
#include "record_probe_rig.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace {

constexpr u64 kSerialRoad = u64{1} << 10;
constexpr u32 kTextures = 8;

struct Scene {
    Scene() : instance(-1, false), probe(instance) {
        fs = recprobe::StageInfo(Shader::HwStage::Fragment, 0xF5, ud, 0b11);
        vs = recprobe::StageInfo(Shader::HwStage::Vertex, 0x75, ud, 0b1100);
        for (u32 i = 0; i < 4; ++i) {
            fs.buffers.push_back(recprobe::GuestBuffer(probe.Guest(0x100 * i), 16));
            vs.buffers.push_back(recprobe::GuestBuffer(probe.Guest(0x800 + 0x100 * i), 16, 4));
        }
        fs_tex = fs;
        std::vector<AmdGpu::Image> tsharps;
        for (u32 i = 0; i < kTextures; ++i) {
            const u64 address = 0x300000 + u64{i} * 0x10000;
            probe.rig.textures->Add(rig::Describe(vk::Format::eR8G8B8A8Unorm, rig::kSize, rig::kSize, address));
            fs_tex.images.push_back({});
            tsharps.push_back(kwtest::LinearTsharp(address, rig::kSize, rig::kSize));
        }
        prepared.Stage(fs_tex, std::move(tsharps));
    }
    // The stages of a draw and whether its fragment stage samples.
    void Use(bool textured) {
        probe.rig.pipelines->view.stages = {textured ? &fs_tex : &fs, nullptr, nullptr, &vs, nullptr, nullptr};
        probe.rig.r->draw_prepared = textured ? prepared.draw.get() : nullptr;
    }
    // The fake caches log every call for the tests; left to grow over a
    // run, the logs would reallocate in the middle of timed binds (on the
    // helper in one road and this thread in the other).
    void ClearLogs() {
        probe.buffers->obtained.clear();
        rig::Textures& textures = *probe.rig.textures;
        textures.transits.clear();
        textures.sampled.clear();
        textures.texture_ranges.clear();
        textures.sampler_sharps.clear();
        textures.sampler_biases.clear();
    }
    std::array<u32, 16> ud{1, 2, 3, 4};
    Vulkan::Instance instance;
    recprobe::Probe probe;
    Shader::Info fs;
    Shader::Info fs_tex;
    Shader::Info vs;
    recprobe::PreparedImages prepared;
};

Scene& SharedScene() {
    // The switch is read once, when the first rasterizer is built.
    static Scene* scene = [] {
        setenv("KW_TEXTURE_HELPER", "1", 1);
        return new Scene();
    }();
    return *scene;
}

void Bind(benchmark::State& state, bool textured) {
    if (Vulkan::AvailableCpus() < 2) {
        state.SkipWithError("needs two or more CPUs");
        return;
    }
    Scene& scene = SharedScene();
    scene.Use(textured);
    Vulkan::Rasterizer& r = *scene.probe.rig.r;
    const u64 saved = runtime_disabled_optimizations;
    if (state.range(0) == 0) {
        runtime_disabled_optimizations |= kSerialRoad;
    }
    const auto bind = [&] {
        const bool ok = r.BindResources(scene.probe.Pipeline());
        r.ResetBindings(false);
        return ok;
    };
    // The first binds fill the image descriptor entries and the texture set.
    bind();
    bind();
    const Vulkan::BindCounters before = r.HelperCounters();
    Vulkan::BindHelper& helper = r.GetBindHelper();
    helper.TakeHelperCycles();
    const u64 wait_before = helper.wait_cycles;
    u64 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bind());
        if ((++n & 1023) == 0) {
            state.PauseTiming();
            scene.probe.rig.runtime.FlushBarriers();
            scene.ClearLogs();
            state.ResumeTiming();
        }
    }
    scene.probe.rig.runtime.FlushBarriers();
    runtime_disabled_optimizations = saved;
    const Vulkan::BindCounters after = r.HelperCounters();
    // The helper road must have bound every stage on the helper.
    state.counters["parallel"] = static_cast<double>(after.parallel - before.parallel);
    state.counters["serial"] = static_cast<double>(after.serial - before.serial);
    const double forks = static_cast<double>(std::max<u64>(after.parallel - before.parallel, 1));
    state.counters["helper_cyc"] = static_cast<double>(helper.TakeHelperCycles()) / forks;
    state.counters["wait_cyc"] = static_cast<double>(helper.wait_cycles - wait_before) / forks;
    state.SetItemsProcessed(static_cast<s64>(state.iterations()));
}

void BindDraw(benchmark::State& state) {
    Bind(state, false);
}
void BindTexturedDraw(benchmark::State& state) {
    Bind(state, true);
}
BENCHMARK(BindDraw)->Arg(0)->Arg(1)->ArgName("helper");
BENCHMARK(BindTexturedDraw)->Arg(0)->Arg(1)->ArgName("helper");

} // namespace
