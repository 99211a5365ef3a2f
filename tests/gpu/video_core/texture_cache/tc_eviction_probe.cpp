// Image eviction and write-back of the texture cache on the device, one
// fresh process per scenario. Prints one "name value" line per fact.
#include <vector>

#include "tc_cache_fakes.h"
#include "tc_probe_main.h"

namespace {

using tctest::CacheRig;
using tctest::Fact;
using tctest::GuestWindow;
using tctest::Rgba8;
using namespace VideoCore;

constexpr u64 kBase = GuestWindow::kBase;
// As a memory level this is the largest possible value, which no usage exceeds, so it switches
// that level off.
constexpr u64 kHuge = ~u64{0};

std::vector<Common::SlotId> MakeImages(CacheRig& rig, u32 count, u64 first) {
    std::vector<Common::SlotId> ids;
    for (u32 i = 0; i < count; ++i) {
        // Each image takes 64 x 64 x 4 = 16 KiB of a 64 KiB step, so no two share a page.
        ids.push_back(rig.Find(Rgba8(first + i * 0x10000, 64, 64)));
    }
    return ids;
}

u32 Live(CacheRig& rig, const std::vector<Common::SlotId>& ids) {
    u32 live = 0;
    for (const Common::SlotId id : ids) {
        // IsLive is asked first, so Get is not called for a slot that has been freed. An image
        // that is live but no longer registered doesn't count.
        live += rig.cache.IsLive(id) && (rig.Get(id).flags & Registered);
    }
    return live;
}

int Idle(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    rig.cache.UseDeviceMemoryUsage(false);
    rig.cache.SetMemoryLevels({0, kHuge, kHuge});
    // The collector runs before any image exists, so the images' ages have to be measured from a
    // later tick and not from zero.
    for (int i = 0; i < 20; ++i) {
        rig.cache.RunGarbageCollector();
    }
    const std::vector<Common::SlotId> ids = MakeImages(rig, 30, kBase);
    // The least recently used image holds GPU-produced contents: kept.
    rig.Get(ids[0]).flags |= GpuModified;
    // With the dirty bits off, the image counts as current, and its GPU contents are not waiting
    // to be replaced from guest memory.
    rig.Get(ids[0]).flags &= ~kDirtyBits;
    for (int i = 0; i < 16; ++i) {
        rig.cache.RunGarbageCollector();
    }
    Fact("young_kept", Live(rig, ids));
    rig.cache.RunGarbageCollector(); // idle for 16 ticks
    Fact("first_pass_left", Live(rig, ids));
    for (int i = 0; i < 3; ++i) {
        rig.cache.RunGarbageCollector();
    }
    Fact("gpu_modified_kept", rig.cache.IsLive(ids[0]) && (rig.Get(ids[0]).flags & Registered));
    Fact("later_left", Live(rig, ids));
    Fact("written_back", rig.runtime.written_back.size());
    return 0;
}

int Critical(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    rig.cache.UseDeviceMemoryUsage(false);
    // With all levels at 0, any usage is at or over each of them, the opposite of Idle.
    rig.cache.SetMemoryLevels({0, 0, 0});
    auto linear = Rgba8(kBase, 64, 64);
    auto tiled = Rgba8(kBase + 0x100000, 64, 64);
    // The mode and the is_tiled property are separate fields and must change together, or the
    // description contradicts itself.
    tiled.info.tile_mode = AmdGpu::TileMode::Thin1DThin;
    tiled.info.props.is_tiled = 1;
    const Common::SlotId a = rig.Find(linear);
    const Common::SlotId b = rig.Find(tiled);
    for (const Common::SlotId id : {a, b}) {
        rig.Get(id).flags |= GpuModified;
        rig.Get(id).flags &= ~kDirtyBits;
    }
    for (int i = 0; i < 200; ++i) {
        rig.cache.RunGarbageCollector();
    }
    Fact("linear_evicted", !(rig.Get(a).flags & Registered));
    Fact("tiled_evicted", !(rig.Get(b).flags & Registered));
    Fact("written_back", rig.runtime.written_back.size());
    Fact("written_bytes", rig.runtime.written_back.empty() ? 0 : rig.runtime.written_back[0].second);
    return 0;
}

int Report(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    rig.cache.UseDeviceMemoryUsage(false);
    // Only the last level is out of reach here. The scenario prints no fact of its own.
    rig.cache.SetMemoryLevels({0, 0, kHuge});
    MakeImages(rig, 4, kBase);
    for (int i = 0; i < 100; ++i) {
        rig.cache.RunGarbageCollector();
    }
    return 0;
}

int Downloads(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    // Switched on before the image is bound as a render target, so that the setting is already in
    // force at that point.
    rig.cache.SetReadbackLinearImages(true);
    auto color = Rgba8(kBase, 64, 64);
    color.type = TextureCache::BindingType::RenderTarget;
    const Common::SlotId rt = rig.Find(color);
    rig.cache.FindRenderTarget(rt, color);
    rig.Get(rt).flags &= ~kDirtyBits;
    rig.cache.ProcessDownloadImages();
    Fact("downloaded", rig.runtime.written_back.size());
    Fact("downloaded_bytes", rig.runtime.written_back.empty() ? 0 : rig.runtime.written_back[0].second);
    Fact("set_emptied", !rig.cache.IsMarkedForDownload(rt));
    // The first call should have emptied the set, so an unchanged total in again means that
    // nothing was downloaded twice.
    rig.cache.ProcessDownloadImages();
    Fact("again", rig.runtime.written_back.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(
        argc, argv, {{"idle", Idle}, {"critical", Critical}, {"report", Report}, {"downloads", Downloads}});
}
