// FindImage answered from its memo and by a walk over a page holding 16
// images, next to a plain hash-map lookup of the same ids.
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "emulator_settings.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::TextureCache;

// Sixteen requests of 4096 bytes fill 0x500000 to 0x50FFFF without overlap; index 7 starts at
// 0x507000.
constexpr u64 kBase = u64{5} << 20;

TextureCache::ImageDesc Request(u32 index) {
    TextureCache::ImageDesc desc{};
    desc.info.guest_address = kBase + u64{index} * 4096;
    // Matches the extent below: 32 x 32 texels of 32 bits are 4096 bytes.
    desc.info.guest_size = 4096;
    desc.info.type = AmdGpu::ImageType::Color2D;
    desc.info.width = 32;
    desc.info.height = 32;
    desc.info.num_bits = 32;
    return desc;
}

// Looks up all sixteen images once, so the timed calls ask for known ones. The scheduler is
// declared before the cache that is built on it, and the static instance, completed first, is
// destroyed after the shared fixture.
struct Fixture {
    Fixture() : scheduler{Instance(), false}, cache{Instance(), scheduler, nullptr, nullptr} {
        for (u32 i = 0; i < 16; ++i) {
            auto desc = Request(i);
            ids.push_back(cache.FindImage(desc, false));
        }
    }
    static const Vulkan::Instance& Instance() {
        static Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), false);
        return instance;
    }
    Vulkan::Scheduler scheduler;
    TextureCache cache;
    std::vector<Common::SlotId> ids;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_FindImageMemoHit(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        // The request is rebuilt in each iteration here and in the walk, so both times carry the
        // same setup cost.
        auto desc = Request(7);
        benchmark::DoNotOptimize(f.cache.FindImage(desc, false));
    }
}
BENCHMARK(BM_FindImageMemoHit);

void BM_FindImageWalk(benchmark::State& state) {
    Fixture& f = Shared();
    // The switch is global, so it is cleared after the loop; otherwise a memo benchmark run later
    // would measure the walk.
    runtime_disabled_optimizations |= TextureCache::kDisableMemoBit;
    for (auto _ : state) {
        auto desc = Request(7);
        benchmark::DoNotOptimize(f.cache.FindImage(desc, false));
    }
    runtime_disabled_optimizations &= ~TextureCache::kDisableMemoBit;
}
BENCHMARK(BM_FindImageWalk);

// Uses the same sixteen addresses as keys, but builds no request, so its time is the bare lookup.
void BM_HashMapLookup(benchmark::State& state) {
    std::unordered_map<u64, Common::SlotId> map;
    for (u32 i = 0; i < 16; ++i) {
        map.emplace(kBase + u64{i} * 4096, Common::SlotId{i});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(kBase + 7 * 4096));
    }
}
BENCHMARK(BM_HashMapLookup);

} // namespace
