// Per-call cost of binding an 8-image fragment stage: a texture-set hit,
// the entries' fast path (sets off, bit 45) and texture-cache lookups for
// every image (sets and the fast path off, bits 45 and 10). Twice: over a
// stand-in texture cache whose lookup is a scan of ten images (what the
// rasterizer itself costs), and over the real caches with the textures in
// guest memory, where a lookup is the texture cache's own. Beside them the
// floor of the fast path: per image one hash-map lookup of its key and one
// copy of the descriptor found. The end of the run prints the best of each
// road's repetitions over the floor's.
#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

#include "bench_ratios.h"
#include "guest_tsharp.h"
#include "rasterizer_rig.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "texture_stage.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"

#ifdef E2E_SHADER_DIR
#include "end_to_end_fixture.h"
#endif

namespace {

constexpr u32 kImages = 8;
constexpr u64 kNoTextureSets = u64{1} << 45;
constexpr u64 kNoFastPath = u64{1} << 10;

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

// The road of a run: 0 set hits, 1 the entries' fast path, 2 lookups.
struct Road {
    explicit Road(s64 road) : saved(runtime_disabled_optimizations) {
        if (road >= 1) {
            runtime_disabled_optimizations |= kNoTextureSets;
        }
        if (road >= 2) {
            runtime_disabled_optimizations |= kNoFastPath;
        }
    }
    ~Road() { runtime_disabled_optimizations = saved; }
    u64 saved;
};

// Binds the stage as the first of a draw, twice before the clock runs (the
// first calls allocate the caches and record the set), then per iteration.
template <typename Before>
void Measure(benchmark::State& state, Vulkan::Rasterizer& r, kwtest::TextureStage& stage, Before&& before) {
    kwtest::StageBinder binder;
    const Vulkan::PreparedStage* prepared = stage.Prepared(true);
    const auto bind = [&] {
        before();
        return binder.Bind(r, stage, prepared);
    };
    bind();
    bind();
    const u64 hits_before = r.pass_counters.set_hits;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bind());
    }
    state.counters["set_hits"] = static_cast<double>(r.pass_counters.set_hits - hits_before);
}

void BindTextures(benchmark::State& state) {
    const Road road(state.range(0));
    rig::Rig rig(SharedInstance());
    kwtest::TextureStage stage;
    stage.info.stage = Shader::HwStage::Fragment;
    for (u32 i = 0; i < kImages; ++i) {
        const u64 address = 0x300000 + u64{i} * 0x10000;
        rig.textures->Add(rig::Describe(vk::Format::eR8G8B8A8Unorm, rig::kSize, rig::kSize, address));
        stage.Add(kwtest::LinearTsharp(address, rig::kSize, rig::kSize));
    }
    rig.textures->find_texture = [&rig](const VideoCore::TextureCache::ImageDesc& desc) {
        for (u32 i = 0; i < rig.textures->images.size(); ++i) {
            if (rig.textures->images[i].info.guest_address == desc.info.guest_address) {
                return Common::SlotId{i + 1};
            }
        }
        return Common::SlotId{rig::kColorId};
    };
    Measure(state, *rig.r, stage, [&rig] {
        rig.textures->texture_ranges.clear();
        rig.textures->transits.clear();
    });
}
BENCHMARK(BindTextures)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"road"});

// Eight lookups of the stage's image keys in a map of descriptors, each
// found descriptor copied into the draw's image infos.
void LookupFloor(benchmark::State& state) {
    kwtest::TextureStage stage;
    std::unordered_map<u64, vk::DescriptorImageInfo> views;
    for (u32 i = 0; i < kImages; ++i) {
        stage.Add(kwtest::LinearTsharp(0x300000 + u64{i} * 0x10000, rig::kSize, rig::kSize));
    }
    stage.Prepared(true);
    for (u32 i = 0; i < kImages; ++i) {
        views[stage.keys[i]] = {{}, vk::ImageView{reinterpret_cast<VkImageView>(u64{i + 1} << 4)},
                                vk::ImageLayout::eShaderReadOnlyOptimal};
    }
    std::vector<vk::DescriptorImageInfo> infos;
    infos.reserve(Vulkan::kMaxImageInfos);
    for (auto _ : state) {
        infos.clear();
        for (u32 i = 0; i < kImages; ++i) {
            u64 key = stage.keys[i];
            benchmark::DoNotOptimize(key);
            infos.push_back(views.find(key)->second);
        }
        benchmark::DoNotOptimize(infos.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(LookupFloor);

#ifdef E2E_SHADER_DIR

// Eight 64x64 linear textures in guest memory, found and uploaded by the
// real texture cache on the first bind; one world for every run (building
// one takes longer than a run).
struct RealTextures {
    static constexpr u32 kSize = 64;
    RealTextures() : world(SharedInstance()) {
        stage.info.stage = Shader::HwStage::Fragment;
        for (u32 i = 0; i < kImages; ++i) {
            const u64 address = e2e::World::Address(world.Alloc(kSize * kSize * 4, 0x1000));
            stage.Add(kwtest::LinearTsharp(address, kSize, kSize));
        }
    }
    e2e::World world;
    kwtest::TextureStage stage;
};

void RealBindTextures(benchmark::State& state) {
    static RealTextures* scene = new RealTextures();
    const Road road(state.range(0));
    e2e::World& world = scene->world;
    Vulkan::Rasterizer& r = *world.rasterizer;
    u64 n = 0;
    Measure(state, r, scene->stage, [&] {
        // The queued transitions are flushed as a draw would, off the clock.
        if ((++n & 1023) == 0) {
            state.PauseTiming();
            world.runtime.FlushBarriers();
            state.ResumeTiming();
        }
    });
    r.ResetBindings(false);
    world.runtime.FlushBarriers();
    world.scheduler.Finish();
}
BENCHMARK(RealBindTextures)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"road"});

#endif

// Each road over its floor: per image one lookup and one descriptor copy.
constexpr kwbench::Ratio kRatios[] = {
    {"real caches, set hit / floor", "RealBindTextures/road:0", "LookupFloor"},
    {"real caches, entries' fast path / floor", "RealBindTextures/road:1", "LookupFloor"},
    {"real caches, lookups / floor", "RealBindTextures/road:2", "LookupFloor"},
    {"stand-in cache, entries' fast path / floor", "BindTextures/road:1", "LookupFloor"},
};

} // namespace

int main(int argc, char** argv) {
    return kwbench::RunWithRatios(argc, argv, kRatios);
}
