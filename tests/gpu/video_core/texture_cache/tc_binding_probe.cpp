// The binding lookups and samplers of the texture cache on the device, one
// fresh process per scenario. Prints one "name value" line per fact.
#include <cmath>
#include <cstring>
#include <vector>

#include "fake_runtime.h"
#include "runtime_interface.h"
#include "tc_cache_fakes.h"
#include "tc_probe_main.h"

namespace {

using tctest::CacheRig;
using tctest::Fact;
using tctest::GuestWindow;
using tctest::Rgba8;
using namespace VideoCore;

// Runs four scenarios against a real cache over fake guest memory and prints what each observed. A
// scenario builds its own CacheRig, registers images through Find, passes the returned slot to a
// binding call such as FindTexture or FindRenderTarget, then reads flags and counters back.
// Counter facts are mostly differences from a baseline read earlier, so moving a lookup across a
// baseline changes the printed value. Guest addresses are offsets from the start of the rig's
// mapped window.
constexpr u64 kBase = GuestWindow::kBase;

int Memo(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    auto desc = Rgba8(kBase + 0x10000, 64, 64);
    const Common::SlotId id = rig.Find(desc);
    TextureCache::ViewMemo memo{};
    ImageView* first = rig.cache.FindTexture(id, desc, &memo, true);
    // Both baselines are read after the first lookup, which has to fill the empty memo, so its
    // work is left out of the facts below.
    const u64 searches = rig.cache.ViewSearches();
    const u64 locked = rig.cache.LockedPreparations();
    ImageView* second = rig.cache.FindTexture(id, desc, &memo, true);
    Fact("memo_same_view", first && first == second);
    Fact("memo_searches", rig.cache.ViewSearches() - searches);
    Fact("current_locked", rig.cache.LockedPreparations() - locked);

    // The switch is a process-wide global, so it is set for just one lookup and cleared before the
    // next step.
    runtime_disabled_optimizations |= TextureCache::kDisableViewMemoBit;
    ImageView* off = rig.cache.FindTexture(id, desc, &memo, true);
    runtime_disabled_optimizations &= ~TextureCache::kDisableViewMemoBit;
    Fact("memo_off_same_view", off == first);
    // Still measured from the first baseline: the figure covers the memoised lookup as well as the
    // one with the memo off.
    Fact("memo_off_searches", rig.cache.ViewSearches() - searches);

    runtime_disabled_optimizations |= TextureCache::kDisableCurrentFastPathBit;
    rig.cache.FindTexture(id, desc, &memo, true);
    rig.cache.FindTexture(id, desc, &memo, true);
    runtime_disabled_optimizations &= ~TextureCache::kDisableCurrentFastPathBit;
    // Cumulative too: it spans all four lookups made since the baseline, the last two of which ran
    // with the fast path off.
    Fact("forced_locked", rig.cache.LockedPreparations() - locked);

    // A memo naming this slot, backing and view but another image's uid
    // (the slot was reused): it does not answer.
    const u64 before = rig.cache.ViewSearches();
    TextureCache::ViewMemo stale = memo;
    // The rest of the memo is copied unchanged, so the uid is the one field that can make the
    // cache reject it.
    stale.image_uid = rig.Get(id).uid + 1000;
    ImageView* found = rig.cache.FindTexture(id, desc, &stale, true);
    Fact("stale_uid_searches", rig.cache.ViewSearches() - before);
    // The lookup must both find the original view and write the right uid back into the caller's
    // memo.
    Fact("stale_uid_refilled", stale.image_uid == rig.Get(id).uid && found == first);
    return 0;
}

// Binds a colour target, a depth target and a storage image in one cache, and checks the side
// effects of each binding: flags, download marks, surface metadata and the stencil image. The
// order matters, since the depth part reuses the colour target's metadata address.
int Targets(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    rig.cache.SetReadbackLinearImages(true);
    auto color = Rgba8(kBase + 0x100000, 64, 64);
    color.type = TextureCache::BindingType::RenderTarget;
    color.info.cmask_addr = kBase + 0x300000;
    const Common::SlotId rt = rig.Find(color);
    Fact("rt_view", rig.cache.FindRenderTarget(rt, color) != nullptr);
    Fact("rt_gpu_modified", (rig.Get(rt).flags & GpuModified) != 0);
    Fact("rt_bound_as", rig.Get(rt).bound_as);
    Fact("rt_marked", rig.cache.IsMarkedForDownload(rt));
    const auto* cmask = rig.cache.FindSurfaceMeta(kBase + 0x300000);
    // 99 is printed when no metadata is registered at the address, so the output still has its
    // line.
    Fact("cmask_type", cmask ? static_cast<u32>(cmask->type) : 99);

    auto depth = Rgba8(kBase + 0x400000, 64, 64);
    depth.info.pixel_format = vk::Format::eD32Sfloat;
    depth.info.props.is_depth = 1;
    depth.view_info.format = vk::Format::eD32Sfloat;
    depth.type = TextureCache::BindingType::DepthTarget;
    depth.info.htile_addr = kBase + 0x300000; // already a CMASK: kept
    depth.info.stencil_addr = kBase + 0x500000;
    depth.info.stencil_size = 4096;
    const Common::SlotId ds = rig.Find(depth);
    Fact("ds_view", rig.cache.FindDepthTarget(ds, depth) != nullptr);
    Fact("ds_gpu_modified", (rig.Get(ds).flags & GpuModified) != 0);
    Fact("ds_bound_as", rig.Get(ds).bound_as);
    Fact("ds_marked", rig.cache.IsMarkedForDownload(ds));
    Fact("first_meta_kept", static_cast<u32>(rig.cache.FindSurfaceMeta(kBase + 0x300000)->type));
    // The depth image takes 64 * 64 * 4 = 0x4000 bytes from 0x400000 and ends well before
    // 0x500000, so an entry here comes from the stencil address and not from the depth range.
    const std::vector<Common::SlotId> at_stencil = rig.cache.PageEntry(kBase + 0x500000);
    Fact("stencil_images", at_stencil.size());
    if (at_stencil.size() == 1) {
        const Image& stencil = rig.Get(at_stencil[0]);
        Fact("stencil_formatless", !stencil.HasBacking() && stencil.info.pixel_format == vk::Format::eUndefined);
        Fact("stencil_owner", stencil.depth_owner == ds && stencil.depth_owner_uid == rig.Get(ds).uid);
        Fact("stencil_untracked", stencil.track_addr == 0);
    }
    // Binding the same depth target again shows whether a second stencil image gets registered
    // beside the first.
    rig.cache.FindDepthTarget(ds, depth);
    Fact("stencil_images_again", rig.cache.PageEntry(kBase + 0x500000).size());

    auto storage = Rgba8(kBase + 0x600000, 64, 64);
    storage.type = TextureCache::BindingType::Storage;
    const Common::SlotId st = rig.Find(storage);
    rig.cache.FindTexture(st, storage, nullptr, true);
    Fact("storage_gpu_modified", (rig.Get(st).flags & GpuModified) != 0);
    Fact("storage_marked", rig.cache.IsMarkedForDownload(st));
    Fact("storage_write_seq", rig.Get(st).write_seq > 0);
    // The range covers the colour image at 0x100000 but not its CMASK at 0x300000, so the next
    // fact tells whether metadata goes away together with its image.
    rig.cache.UnmapMemory(kBase + 0x100000, 0x100000);
    Fact("unmapped_meta_gone", rig.cache.FindSurfaceMeta(kBase + 0x300000) == nullptr);
    Fact("unmapped_unmarked", !rig.cache.IsMarkedForDownload(rt));
    return 0;
}

AmdGpu::Sampler Bilinear() {
    AmdGpu::Sampler s{};
    s.xy_mag_filter = 1;
    s.xy_min_filter = 1;
    s.mip_filter = 1;
    s.max_lod = 0xFFF;
    return s;
}

int Samplers(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const AmdGpu::Sampler s = Bilinear();
    // 0.0f and -0.0f compare equal as floats and differ only in the sign bit, so two samplers
    // result only if the cache tells the bit patterns apart.
    const vk::Sampler zero = rig.cache.GetSampler(s, {}, false, 0.0f);
    const vk::Sampler negative = rig.cache.GetSampler(s, {}, false, -0.0f);
    Fact("signed_zero_two", zero != negative);
    Fact("again_same", rig.cache.GetSampler(s, {}, false, 0.0f) == zero);
    Fact("compare_other", rig.cache.GetSampler(s, {}, true, 0.0f) != zero);
    Fact("count", rig.cache.NumSamplers());

    // Custom border colours from two tables, and from one that is not mapped.
    FakeRuntime::CatchGuardedFaults();
    AmdGpu::Sampler custom = Bilinear();
    custom.border_color_type = 3;
    // Index 1 selects the second entry of a table of four-float colours: 1 * 16 bytes = 0x10,
    // which is why the colours are written at table + 0x10.
    custom.border_color_ptr = 1;
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::memcpy(rig.guest.At(kBase + 0x10010), red, 16);
    std::memcpy(rig.guest.At(kBase + 0x20010), blue, 16);
    AmdGpu::BorderColorBuffer table_a{};
    // The field holds the address in units of 256 bytes: 0x4000010000 >> 8 = 0x40000100.
    table_a.base_address = (kBase + 0x10000) >> 8;
    AmdGpu::BorderColorBuffer table_b{};
    table_b.base_address = (kBase + 0x20000) >> 8;
    AmdGpu::BorderColorBuffer unmapped{};
    // 0x7F00000000 lies far past the 64 MiB window that starts at 0x4000000000.
    unmapped.base_address = (u64{0x7F} << 32) >> 8;
    const vk::Sampler a = rig.cache.GetSampler(custom, table_a, false, 0.0f);
    const vk::Sampler b = rig.cache.GetSampler(custom, table_b, false, 0.0f);
    const vk::Sampler none = rig.cache.GetSampler(custom, unmapped, false, 0.0f);
    Fact("custom_supported", instance.IsCustomBorderColorSupported());
    // The expectation depends on the device: with custom border colours the tables must give two
    // samplers, without them both requests must share one.
    Fact("tables_two", instance.IsCustomBorderColorSupported() ? a != b : a == b);
    Fact("unmapped_made", static_cast<bool>(none));
    return 0;
}

int Eviction(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    rig.cache.SetSamplerLevels(TextureCache::SamplerLevels(1, 1024));
    std::vector<AmdGpu::Sampler> all;
    for (u32 i = 0; i < 1000; ++i) {
        AmdGpu::Sampler s = Bilinear();
        // A different min_lod for each i makes 1000 distinct descriptions, so no request reuses an
        // earlier sampler.
        s.min_lod = i % 4096;
        s.max_lod = 0xFFF;
        all.push_back(s);
        rig.cache.GetSampler(s, {}, false, 0.0f);
    }
    // The second half is used again at tick 100.
    rig.cache.SetGcTick(100);
    for (u32 i = 500; i < 1000; ++i) {
        rig.cache.GetSampler(all[i], {}, false, 0.0f);
    }
    rig.cache.SetGcTick(185);
    // Baseline of the deferred queue, so the fact counts just the destructions queued by the first
    // pass.
    const s32 deferred = rig.scheduler.DeferredCount();
    rig.cache.GarbageCollectSamplers();
    Fact("critical_pass_left", rig.cache.NumSamplers());
    Fact("destroy_deferred", rig.scheduler.DeferredCount() - deferred);
    rig.cache.GarbageCollectSamplers();
    Fact("pressure_pass_left", rig.cache.NumSamplers());
    // The second half has not been idle for 80 ticks.
    rig.cache.SetGcTick(190);
    for (int i = 0; i < 3; ++i) {
        rig.cache.GarbageCollectSamplers();
    }
    Fact("idle_left", rig.cache.NumSamplers());
    rig.cache.SetGcTick(190);
    // The lookup runs before the count is read: an evicted sampler would be made again and raise
    // the count above idle_left. A null handle prints 0.
    Fact("recent_kept", rig.cache.GetSampler(all[999], {}, false, 0.0f) ? rig.cache.NumSamplers() : 0);
    // Finish has to come first, so that the deferred destructions are due when the pending
    // operations are popped. The fact prints what is still queued, so 0 means everything ran.
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
    Fact("destroyed_after_tick", rig.scheduler.DeferredCount());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(
        argc, argv, {{"memo", Memo}, {"targets", Targets}, {"samplers", Samplers}, {"eviction", Eviction}});
}
