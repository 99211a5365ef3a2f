// The texture cache's registration and lookup on the device, in a fresh
// process per scenario. Prints one "name value" line per fact.
#include <cstdio>
#include <string>

#include "runtime_interface.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "tc_probe_main.h"

namespace {

using tctest::Fact;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

constexpr u64 kPage = u64{1} << 20;

// A single-level 2D description; an Undefined format makes a placeholder
// without device memory, which is all the page table needs.
TextureCache::ImageDesc Request(u64 address, u32 size, vk::Format format = vk::Format::eUndefined, u32 width = 1,
                                u32 height = 1) {
    TextureCache::ImageDesc desc{};
    ImageInfo& info = desc.info;
    info.guest_address = address;
    info.guest_size = size;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.num_bits = 32;
    info.mips_layout[0] = {size, width, height, 0};
    return desc;
}

struct Cache {
    explicit Cache(const Vulkan::Instance& instance) : scheduler{instance, false}, cache{instance, scheduler, nullptr, nullptr} {}
    Vulkan::Scheduler scheduler;
    TextureCache cache;
};

int Pages(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto last_byte = Request(3 * kPage - 1, 1);
    c.cache.FindImage(last_byte, false);
    Fact("last_byte_page_entries", c.cache.PageEntry(2 * kPage).size());
    Fact("last_byte_next_page_entries", c.cache.PageEntry(3 * kPage).size());
    auto spill = Request(8 * kPage, static_cast<u32>(kPage + 1));
    c.cache.FindImage(spill, false);
    Fact("spill_first_page", c.cache.PageEntry(8 * kPage).size());
    Fact("spill_second_page", c.cache.PageEntry(9 * kPage).size());
    Fact("spill_third_page", c.cache.PageEntry(10 * kPage).size());
    Fact("used_memory", c.cache.TotalUsedMemory());
    return 0;
}

int Duplicates(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto unorm = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    auto srgb = Request(16 * kPage, 64 * 64 * 4, vk::Format::eB8G8R8A8Srgb, 64, 64);
    const Common::SlotId first = c.cache.FindImage(unorm, false);
    const Common::SlotId second = c.cache.FindImage(srgb, true);
    Fact("exact_creates_second", first != second && c.cache.IsLive(first) && c.cache.IsLive(second));
    auto again = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    again.type = TextureCache::BindingType::Storage;
    Fact("compatible_returns_last", c.cache.FindImage(again, false) == second);
    auto exact = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    exact.type = TextureCache::BindingType::RenderTarget;
    Fact("exact_returns_own", c.cache.FindImage(exact, true) == first);
    return 0;
}

int Memo(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto desc = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    const Common::SlotId id = c.cache.FindImage(desc, false);
    const u64 walks = c.cache.PageWalks();
    bool same = true;
    for (int i = 0; i < 10; ++i) {
        auto repeat = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
        same = same && c.cache.FindImage(repeat, false) == id;
    }
    Fact("memo_same_id", same);
    Fact("memo_walks", c.cache.PageWalks() - walks);
    // Another registration changes the generation; the whole-image answer
    // is still trusted.
    auto other = Request(40 * kPage, 4096);
    c.cache.FindImage(other, false);
    const u64 after_other = c.cache.PageWalks();
    auto repeat = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    Fact("memo_after_generation", c.cache.FindImage(repeat, false) == id);
    Fact("memo_after_generation_walks", c.cache.PageWalks() - after_other);
    runtime_disabled_optimizations |= TextureCache::kDisableMemoBit;
    const u64 before_off = c.cache.PageWalks();
    for (int i = 0; i < 3; ++i) {
        auto off = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
        same = same && c.cache.FindImage(off, false) == id;
    }
    runtime_disabled_optimizations &= ~TextureCache::kDisableMemoBit;
    Fact("memo_off_same_id", same);
    Fact("memo_off_walks", c.cache.PageWalks() - before_off);
    return 0;
}

int Release(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto one_level = Request(48 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    const Common::SlotId old_id = c.cache.FindImage(one_level, false);
    auto two_levels = Request(48 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    two_levels.info.levels = 2;
    const Common::SlotId new_id = c.cache.FindImage(two_levels, false);
    Fact("replaced", new_id != old_id);
    Fact("old_live_before_tick", c.cache.IsLive(old_id));
    Fact("pending", c.cache.PendingReleases());
    c.scheduler.Finish();
    c.cache.ReleaseRetired();
    Fact("old_live_after_tick", c.cache.IsLive(old_id));
    Fact("pending_after_tick", c.cache.PendingReleases());
    return 0;
}

int Addresses(const Vulkan::Instance& instance) {
    Cache c{instance};
    const u64 addresses[] = {u64{1} << 40, (u64{1} << 40) - 16, u64{1} << 46, 0};
    u32 invalid = 0;
    for (const u64 address : addresses) {
        auto desc = Request(address, 32);
        invalid += !c.cache.FindImage(desc, false);
    }
    Fact("invalid_ids", invalid);
    auto below = Request((u64{1} << 40) - 4096, 4096);
    Fact("last_page_valid", static_cast<bool>(c.cache.FindImage(below, false)));
    ImageInfo refused;
    refused.Refuse();
    TextureCache::ImageDesc refused_desc{};
    refused_desc.info = refused;
    refused_desc.info.guest_address = kPage;
    Fact("refused_invalid", !c.cache.FindImage(refused_desc, false));
    return 0;
}

int DoubleRegister(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto desc = Request(64 * kPage, 4096);
    const Common::SlotId id = c.cache.FindImage(desc, false);
    std::fflush(stdout);
    c.cache.RegisterImage(id);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv,
                               {{"pages", Pages},
                                {"duplicates", Duplicates},
                                {"memo", Memo},
                                {"release", Release},
                                {"addresses", Addresses},
                                {"double-register", DoubleRegister}});
}
