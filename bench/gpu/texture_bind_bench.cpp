// Per-call cost of binding an 8-image fragment stage: a texture-set hit,
// the entries' fast path (sets off, bit 45) and texture-cache lookups for
// every image (sets and the fast path off, bits 45 and 10).
#include <benchmark/benchmark.h>

#include <vector>

#include "guest_tsharp.h"
#include "rasterizer_rig.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_rasterizer_textures.h"

namespace {

constexpr u32 kImages = 8;

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance(-1, false);
    return instance;
}

void BindTextures(benchmark::State& state) {
    const u64 saved = runtime_disabled_optimizations;
    if (state.range(0) >= 1) {
        runtime_disabled_optimizations |= u64{1} << 45;
    }
    if (state.range(0) >= 2) {
        runtime_disabled_optimizations |= u64{1} << 10;
    }
    {
        rig::Rig rig(SharedInstance());
        Shader::Info info;
        info.stage = Shader::HwStage::Fragment;
        std::vector<AmdGpu::Image> tsharps;
        std::vector<u64> keys;
        for (u32 i = 0; i < kImages; ++i) {
            const u64 address = 0x300000 + u64{i} * 0x10000;
            rig.textures->Add(rig::Describe(vk::Format::eR8G8B8A8Unorm, rig::kSize, rig::kSize, address));
            info.images.push_back({});
            tsharps.push_back(kwtest::LinearTsharp(address, rig::kSize, rig::kSize));
            keys.push_back(Vulkan::ImageKey(tsharps.back(), info.images[i]));
        }
        rig.textures->find_texture = [&rig](const VideoCore::TextureCache::ImageDesc& desc) {
            for (u32 i = 0; i < rig.textures->images.size(); ++i) {
                if (rig.textures->images[i].info.guest_address == desc.info.guest_address) {
                    return Common::SlotId{i + 1};
                }
            }
            return Common::SlotId{rig::kColorId};
        };
        Vulkan::PreparedStage stage{};
        stage.info = &info;
        stage.images = tsharps.data();
        stage.image_hashes = keys.data();
        stage.image_count = kImages;
        Vulkan::Rasterizer& r = *rig.r;
        const auto bind = [&] {
            r.ResetBindings(false);
            r.image_infos.clear();
            r.image_infos.reserve(Vulkan::kMaxImageInfos);
            r.set_writes.resize(kImages);
            rig.textures->texture_ranges.clear();
            rig.textures->transits.clear();
            Shader::Backend::Bindings bindings{};
            u32 write_index = 0;
            bool flush = false;
            return r.BindTextures(info, &stage, bindings, write_index, flush, false);
        };
        // The first calls allocate the caches and record the set.
        bind();
        bind();
        const u64 hits_before = r.pass_counters.set_hits;
        for (auto _ : state) {
            benchmark::DoNotOptimize(bind());
        }
        state.counters["set_hits"] = static_cast<double>(r.pass_counters.set_hits - hits_before);
    }
    runtime_disabled_optimizations = saved;
}
BENCHMARK(BindTextures)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"road"});

} // namespace
