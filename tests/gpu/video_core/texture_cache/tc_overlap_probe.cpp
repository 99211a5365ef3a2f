// Overlap resolution of the texture cache on the device, one fresh process
// per scenario. Prints one "name value" line per fact.
#include <cstdlib>
#include <string>

#include "runtime_interface.h"
#include "tc_cache_fakes.h"
#include "tc_probe_main.h"

namespace {

using tctest::CacheRig;
using tctest::Fact;
using tctest::GuestWindow;
using tctest::Rgba8;
using namespace VideoCore;
using Binding = TextureCache::BindingType;

constexpr u64 kBase = GuestWindow::kBase;

bool Registered(CacheRig& rig, Common::SlotId id) {
    return rig.cache.IsLive(id) && (rig.Get(id).flags & VideoCore::Registered);
}

// Advances the scheduler so that images touched before are older than the
// drop age.
void Age(CacheRig& rig) {
    for (int i = 0; i < 34; ++i) {
        rig.scheduler.Flush();
    }
    // The scheduler does not wait for the GPU when it goes.
    rig.scheduler.Finish();
}

TextureCache::ImageDesc WithFormat(TextureCache::ImageDesc desc, vk::Format format) {
    desc.info.pixel_format = format;
    return desc;
}

u32 CopiesOf(CacheRig& rig, const std::string& kind) {
    u32 count = 0;
    for (const auto& copy : rig.runtime.copies) {
        count += copy.kind == kind;
    }
    return count;
}

int Mip(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const auto full = Rgba8(kBase, 64, 64, 3);
    const Common::SlotId cached = rig.Find(full);
    auto level2 = Rgba8(kBase + full.info.mips_layout[2].offset, 16, 16);
    const Common::SlotId id = rig.cache.FindImage(level2, false);
    Fact("mip_same_image", id == cached);
    Fact("mip_base_level", level2.view_info.range.base_level);
    Fact("mip_base_layer", level2.view_info.range.base_layer);
    const TextureCache::OverlapResult direct =
        rig.cache.ResolveOverlap(level2.info, Binding::Texture, cached, {}, true);
    Fact("direct_level", static_cast<u64>(direct.level));
    Fact("direct_layer", static_cast<u64>(direct.layer));
    Fact("direct_image", direct.image_id == cached);
    return 0;
}

// A two-level request over a compatible two-level image at its address and
// a single-level image at its mip 1; `mip_first` registers the mip first.
void Merge(CacheRig& rig, bool mip_first, u64 address, const char* prefix) {
    auto request = Rgba8(address, 64, 64, 2);
    // Padded, so that it is no exact match.
    auto whole = WithFormat(request, vk::Format::eB8G8R8A8Unorm);
    whole.info.guest_size += 4096;
    auto mip = Rgba8(address + request.info.mips_layout[1].offset, 32, 32);
    Common::SlotId whole_id;
    Common::SlotId mip_id;
    // The mip's own image: a lookup of any format would be served by the
    // whole image's level 1.
    if (mip_first) {
        mip_id = rig.cache.FindImage(mip, true);
        whole_id = rig.Find(whole);
    } else {
        whole_id = rig.Find(whole);
        mip_id = rig.cache.FindImage(mip, true);
    }
    Fact(std::string(prefix) + "_separate", mip_id != whole_id);
    const u32 mips_before = CopiesOf(rig, "mip");
    const Common::SlotId id = rig.cache.FindImage(request, false);
    const std::string p = prefix;
    Fact(p + "_result_is_whole", id == whole_id);
    Fact(p + "_mip_copies", CopiesOf(rig, "mip") - mips_before);
    Fact(p + "_copied_level", rig.runtime.copies.empty() ? 99 : rig.runtime.copies.back().level);
    Fact(p + "_mip_registered", Registered(rig, mip_id));
}

int Merged(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    Merge(rig, false, kBase, "after");
    Merge(rig, true, kBase + 0x100000, "before");
    return 0;
}

// A 256-row integer view of a 1024-row colour image at the same address.
TextureCache::ImageDesc PartialRequest(u64 address) {
    auto desc = WithFormat(Rgba8(address, 64, 256), vk::Format::eR32Uint);
    desc.type = Binding::Texture;
    return desc;
}

int Partial(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    u64 address = kBase;
    // Each case gets its own old render target at its own address.
    const auto run = [&](const char* name, auto&& change) {
        auto target = Rgba8(address, 64, 1024);
        target.type = Binding::RenderTarget;
        const Common::SlotId cached = rig.Find(target);
        Age(rig);
        auto request = PartialRequest(address);
        change(request);
        const Common::SlotId id = rig.cache.FindImage(request, false);
        Fact(std::string(name) + "_served", id == cached);
        Fact(std::string(name) + "_cached_registered", Registered(rig, cached));
        address += 0x100000;
    };
    run("view", [](TextureCache::ImageDesc&) {});
    run("render_target", [](TextureCache::ImageDesc& d) { d.type = Binding::RenderTarget; });
    run("sampled", [](TextureCache::ImageDesc& d) { d.texel_addressed = false; });
    runtime_disabled_optimizations |= TextureCache::kDisablePartialHeightViewsBit;
    run("bit58", [](TextureCache::ImageDesc&) {});
    runtime_disabled_optimizations &= ~TextureCache::kDisablePartialHeightViewsBit;
    run("bit58_cleared", [](TextureCache::ImageDesc&) {});
    // A young image that does not fit stays beside the new one.
    auto young = Rgba8(address, 64, 1024);
    const Common::SlotId young_id = rig.Find(young);
    auto sampled = PartialRequest(address);
    sampled.texel_addressed = false;
    const Common::SlotId fresh = rig.cache.FindImage(sampled, false);
    Fact("young_kept", Registered(rig, young_id) && fresh != young_id);
    return 0;
}

int PartialSwitchedOff(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const Common::SlotId cached = rig.Find(Rgba8(kBase, 64, 1024));
    Age(rig);
    auto request = PartialRequest(kBase);
    Fact("env_served", rig.cache.FindImage(request, false) == cached);
    Fact("env_cached_registered", Registered(rig, cached));
    return 0;
}

int Expand(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    // 64-bit texels over 64-bit blocks: the same pitch and height in blocks.
    auto plain = WithFormat(Rgba8(kBase, 16, 16), vk::Format::eR32G32Uint);
    plain.info.num_bits = 64;
    plain.info.mips_layout[0].size = plain.info.guest_size = 16 * 16 * 8;
    const Common::SlotId cached = rig.Find(plain);
    auto bc = WithFormat(Rgba8(kBase, 64, 64), vk::Format::eBc1RgbaUnormBlock);
    bc.info.num_bits = 64;
    bc.info.props.is_block = 1;
    bc.info.mips_layout[0].size = bc.info.guest_size = 16 * 16 * 8;
    const u64 old_uid = rig.Get(cached).uid;
    const Common::SlotId id = rig.cache.FindImage(bc, false);
    Fact("expanded_new", id != cached && Registered(rig, id));
    Fact("expanded_format_bc", rig.Get(id).info.pixel_format == vk::Format::eBc1RgbaUnormBlock);
    Fact("old_removed", !Registered(rig, cached));
    Fact("image_copies", CopiesOf(rig, "image"));
    // The old image's guest data went up before its contents were copied.
    Fact("old_refreshed", rig.runtime.contents.contains(old_uid));
    Fact("new_tracked", rig.Get(id).track_addr != rig.Get(id).track_addr_end);
    return 0;
}

int Unresolvable(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const Common::SlotId cached = rig.Find(Rgba8(kBase, 64, 64));
    Age(rig);
    auto larger = Rgba8(kBase, 64, 64);
    larger.info.guest_size += 4096;
    std::fflush(stdout);
    const Common::SlotId id = rig.cache.FindImage(larger, false);
    Fact("beside", id != cached && Registered(rig, id));
    Fact("cached_kept", Registered(rig, cached));
    return 0;
}

int Depth(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    auto color = WithFormat(Rgba8(kBase, 64, 64, 2), vk::Format::eR32Sfloat);
    const Common::SlotId cached = rig.Find(color);
    const u64 old_uid = rig.Get(cached).uid;
    auto depth = WithFormat(Rgba8(kBase, 64, 64), vk::Format::eD32Sfloat);
    depth.info.props.is_depth = 1;
    depth.type = Binding::DepthTarget;
    const Common::SlotId id = rig.cache.FindImage(depth, false);
    const Image& image = rig.Get(id);
    Fact("rebuilt_new", id != cached && Registered(rig, id));
    Fact("rebuilt_depth", image.info.props.is_depth && image.info.pixel_format == vk::Format::eD32Sfloat);
    Fact("rebuilt_levels", image.info.levels);
    Fact("rebuilt_clean", !(image.flags & kDirtyBits));
    Fact("color_depth_copies", CopiesOf(rig, "color-depth"));
    Fact("old_removed", !Registered(rig, cached));
    Fact("old_refreshed", rig.runtime.contents.contains(old_uid));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv,
                               {{"mip", Mip},
                                {"merged", Merged},
                                {"partial", Partial},
                                {"partial-off", PartialSwitchedOff},
                                {"expand", Expand},
                                {"unresolvable", Unresolvable},
                                {"depth", Depth}});
}
