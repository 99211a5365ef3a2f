// The texture cache's registration and lookup on the device, in a fresh
// process per scenario. Prints one "name value" line per fact.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <tuple>
#include <utility>

#include <vk_mem_alloc.h>

#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "tc_descriptors.h"
#include "tc_probe_main.h"

namespace {

using tctest::Fact;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

// Drives the texture cache's registration and lookup directly and prints what each scenario
// observed. Request or a hand-made sharp gives a description, FindImage turns it into a slot id,
// and the page entries, walk counts, memory totals and image state are then compared with
// baselines. A scenario has its own cache, but the optimisation switches and the FailingAllocator
// counters are process-wide, so they must be set and restored around the calls they are meant for.
// Page arithmetic is done in units of 1 MiB.
constexpr u64 kPage = u64{1} << 20;

// A single-level 2D description; an Undefined format makes a placeholder
// without device memory, which is all the page table needs.
TextureCache::ImageDesc Request(u64 address, u32 size, vk::Format format = vk::Format::eUndefined, u32 width = 1,
                                u32 height = 1) {
    // The byte size is independent of the extent, which defaults to 1 x 1, so page tests can cover
    // any guest range without a matching texture size.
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

// A cache without a transfer runtime or page watcher, both null, for scenarios that look only at
// registration and lookup.
struct Cache {
    explicit Cache(const Vulkan::Instance& instance) : scheduler{instance, false}, cache{instance, scheduler, nullptr, nullptr} {}
    // Declared before the cache, which is built from a reference to it; members are destroyed in
    // reverse order, so the scheduler also outlives the cache.
    Vulkan::Scheduler scheduler;
    TextureCache cache;
};

int Pages(const Vulkan::Instance& instance) {
    Cache c{instance};
    // One byte at 0x2FFFFF, the last byte of page 2. An end computed as address + size without
    // subtracting 1 would register it on page 3 too.
    auto last_byte = Request(3 * kPage - 1, 1);
    c.cache.FindImage(last_byte, false);
    Fact("last_byte_page_entries", c.cache.PageEntry(2 * kPage).size());
    Fact("last_byte_next_page_entries", c.cache.PageEntry(3 * kPage).size());
    // From 8 MiB, kPage + 1 bytes end with the byte at exactly 9 MiB, so pages 8 and 9 hold the
    // image and page 10 must not.
    auto spill = Request(8 * kPage, static_cast<u32>(kPage + 1));
    c.cache.FindImage(spill, false);
    Fact("spill_first_page", c.cache.PageEntry(8 * kPage).size());
    Fact("spill_second_page", c.cache.PageEntry(9 * kPage).size());
    Fact("spill_third_page", c.cache.PageEntry(10 * kPage).size());
    Fact("used_memory", c.cache.TotalUsedMemory());
    return 0;
}

// Registers two images over the same 16384 guest bytes with different formats, then checks which
// of them answers. The second argument of FindImage asks for an exact format match.
int Duplicates(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto unorm = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    auto srgb = Request(16 * kPage, 64 * 64 * 4, vk::Format::eB8G8R8A8Srgb, 64, 64);
    const Common::SlotId first = c.cache.FindImage(unorm, false);
    const Common::SlotId second = c.cache.FindImage(srgb, true);
    Fact("exact_creates_second", first != second && c.cache.IsLive(first) && c.cache.IsLive(second));
    auto again = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    again.type = TextureCache::BindingType::Storage;
    // Without the exact flag either image could serve, and the one registered last is expected
    // although the first has the very format asked for.
    Fact("compatible_returns_last", c.cache.FindImage(again, false) == second);
    auto exact = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    exact.type = TextureCache::BindingType::RenderTarget;
    // With the exact flag the older image must be found behind the newer one.
    Fact("exact_returns_own", c.cache.FindImage(exact, true) == first);
    return 0;
}

int Memo(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto desc = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    const Common::SlotId id = c.cache.FindImage(desc, false);
    // Read after the registering lookup, so just the ten repeats are counted.
    const u64 walks = c.cache.PageWalks();
    bool same = true;
    for (int i = 0; i < 10; ++i) {
        auto repeat = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
        // The && stops further lookups after the first mismatch, so memo_walks covers all ten
        // repeats only when memo_same_id is true.
        same = same && c.cache.FindImage(repeat, false) == id;
    }
    Fact("memo_same_id", same);
    Fact("memo_walks", c.cache.PageWalks() - walks);
    // Another registration changes the generation; the whole-image answer
    // is still trusted.
    auto other = Request(40 * kPage, 4096);
    c.cache.FindImage(other, false);
    // Taken after the other image is registered, so the walks of that registration are not charged
    // to the repeated lookup.
    const u64 after_other = c.cache.PageWalks();
    auto repeat = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    Fact("memo_after_generation", c.cache.FindImage(repeat, false) == id);
    Fact("memo_after_generation_walks", c.cache.PageWalks() - after_other);
    runtime_disabled_optimizations |= TextureCache::kDisableMemoBit;
    const u64 before_off = c.cache.PageWalks();
    for (int i = 0; i < 3; ++i) {
        auto off = Request(32 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
        // The result of the first loop is carried in here: had it failed, none of these lookups
        // would run and both facts below would show it.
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
    // The uid is saved now because the slot is expected to be released later in the scenario.
    const u64 old_uid = c.cache.GetImage(old_id).uid;
    std::vector<u64> told;
    c.cache.SetImageFreeHandler([&told](const VideoCore::Image& image) { told.push_back(image.uid); });
    auto two_levels = Request(48 * kPage, 4096, vk::Format::eR8G8B8A8Unorm, 32, 32);
    // Address, size and format stay the same and only the level count grows, which is what makes
    // the cache replace the old image instead of returning it.
    two_levels.info.levels = 2;
    const Common::SlotId new_id = c.cache.FindImage(two_levels, false);
    Fact("replaced", new_id != old_id);
    // Comparing the whole vector also catches a handler that is called twice or for the wrong
    // image.
    Fact("free_told", told == std::vector<u64>{old_uid});
    Fact("old_live_before_tick", c.cache.IsLive(old_id));
    Fact("pending", c.cache.PendingReleases());
    // The old slot stays live while submitted work may still use it. Finish completes that work,
    // and only then can ReleaseRetired free the slot; without the wait it could stay pending.
    c.scheduler.Finish();
    c.cache.ReleaseRetired();
    Fact("old_live_after_tick", c.cache.IsLive(old_id));
    Fact("pending_after_tick", c.cache.PendingReleases());
    return 0;
}

int Addresses(const Vulkan::Instance& instance) {
    Cache c{instance};
    // At 32 bytes each: a start at the 2^40 limit, a range that begins 16 bytes below the limit
    // and ends 16 past it, a start far above it, and the null address. invalid_ids is 4 when all
    // are refused.
    const u64 addresses[] = {u64{1} << 40, (u64{1} << 40) - 16, u64{1} << 46, 0};
    u32 invalid = 0;
    for (const u64 address : addresses) {
        auto desc = Request(address, 32);
        invalid += !c.cache.FindImage(desc, false);
    }
    Fact("invalid_ids", invalid);
    // The range ends exactly at 2^40, so its last byte is still inside and the lookup must
    // succeed.
    auto below = Request((u64{1} << 40) - 4096, 4096);
    Fact("last_page_valid", static_cast<bool>(c.cache.FindImage(below, false)));
    ImageInfo refused;
    refused.Refuse();
    TextureCache::ImageDesc refused_desc{};
    refused_desc.info = refused;
    // The address is a usable one, so the refused state and not the address has to cause the
    // rejection.
    refused_desc.info.guest_address = kPage;
    Fact("refused_invalid", !c.cache.FindImage(refused_desc, false));
    return 0;
}

// Hostile T#s and display buffers through the lookup: refused before any
// image is created, or bounded to what the device creates.
int Hostile(const Vulkan::Instance& instance) {
    using AmdGpu::ImageType;
    using AmdGpu::TileMode;
    Cache c{instance};
    u64 next = 64 * kPage;
    const auto lookup = [&](AmdGpu::Image sharp) {
        // The sharp stores its address in units of 256 bytes: 64 MiB >> 8 = 0x40000. Stepping by
        // 256 MiB gives each lookup its own start, away from the images of earlier ones.
        sharp.base_address = next >> 8;
        next += u64{256} << 20;
        TextureCache::ImageDesc desc{tctest::Describe(sharp), VideoCore::ImageViewInfo{sharp, {}}};
        return c.cache.FindImage(desc, false);
    };
    // Prints the running memory total with each result, so a refused description that still took
    // memory shows up. The id is passed through for use in the caller's condition.
    const auto facts_of = [&](const std::string& name, const Common::SlotId id) {
        Fact((name + "_found").c_str(), static_cast<bool>(id));
        Fact((name + "_used").c_str(), c.cache.TotalUsedMemory());
        return id;
    };
    // Word 3 bits 16-19 give 2^n fragments: 32 and 32768 are more than any
    // device samples.
    using Msaa = std::tuple<const char*, u32, TileMode, u32>;
    for (const auto& [name, size, mode, last_level] :
         {Msaa{"msaa32", 64, TileMode::DisplayLinearAligned, 5}, Msaa{"msaa32768", 8, TileMode::Thin1DThin, 15}}) {
        AmdGpu::Image sharp = tctest::Texture(size, size, mode, ImageType::Color2DMsaa);
        sharp.last_level = last_level;
        facts_of(name, lookup(sharp));
    }
    AmdGpu::Image msaa8 = tctest::Texture(64, 64, TileMode::Thin2DThin, ImageType::Color2DMsaa);
    // 2^3 = 8 fragments, a count that devices may support, so this is the accepted counterpart of
    // the two above. Its detail facts are printed only when an image was found.
    msaa8.last_level = 3;
    if (const Common::SlotId id = facts_of("msaa8", lookup(msaa8))) {
        Fact("msaa8_samples", c.cache.GetImage(id).info.num_samples);
        Fact("msaa8_backed", c.cache.GetImage(id).HasBacking());
    }
    const u64 used = c.cache.TotalUsedMemory();

    // A display as wide as 2^32 - 1 would round its pitch to 0; one near
    // 2^64 would wrap the lookup's range.
    using Display = std::tuple<const char*, u32, u64>;
    // The high address is 4096 bytes below 2^64, while 1280 x 720 pixels need at least 921600
    // bytes even at one byte each, so the end of the range would wrap to a small address.
    for (const auto& [name, width, address] :
         {Display{"display_wide", 4294967295u, next}, Display{"display_high", 1280u, 0xFFFFFFFFFFFFF000ull}}) {
        TextureCache::ImageDesc desc{ImageInfo{VideoCore::DisplayBufferAttributes{0x80000000u, 0, width, 720}, address},
                                     VideoCore::ImageViewInfo{}};
        desc.type = TextureCache::BindingType::VideoOut;
        Fact((std::string(name) + "_found").c_str(), static_cast<bool>(c.cache.FindImage(desc, false)));
    }
    Fact("displays_used_unchanged", c.cache.TotalUsedMemory() == used);

    // Levels past the chain of the extent are cut.
    AmdGpu::Image levels = tctest::Texture(4, 4, TileMode::DisplayLinearAligned);
    // Asks for levels 0 to 15, but a 4 x 4 extent has only three: 4, 2 and 1. The description and
    // the created host image are both checked for the cut.
    levels.last_level = 15;
    if (const Common::SlotId id = facts_of("levels", lookup(levels))) {
        Fact("levels_count", c.cache.GetImage(id).info.levels);
        Fact("levels_host", c.cache.GetImage(id).backing->image.image_ci.mipLevels);
    }
    // A new baseline, since the levels image may have added to the total.
    const u64 before_limits = c.cache.TotalUsedMemory();
    // Past the device's array and extent limits: refused, nothing
    // registered.
    for (const auto& [name, type] :
         {std::pair{"array", ImageType::Color2DArray}, std::pair{"volume", ImageType::Color3D}}) {
        AmdGpu::Image sharp = tctest::Texture(16, 16, TileMode::DisplayLinearAligned, type);
        sharp.depth = 8191;
        facts_of(name, lookup(sharp));
    }
    AmdGpu::Image cube = tctest::Texture(16, 16, TileMode::DisplayLinearAligned, ImageType::Cube);
    cube.depth = 8191;
    cube.pow2pad = 1;
    // Described outside the cache, so the layer count is printed even when the lookup refuses the
    // cube.
    const ImageInfo cube_info = tctest::Describe(cube);
    Fact("cube_layers", cube_info.layers);
    facts_of("cube", lookup(cube));
    Fact("limits_used_unchanged", c.cache.TotalUsedMemory() == before_limits);
    return 0;
}

// An allocator of image memory whose device allocations fail while the
// image creation count is at most `fail_through`.
struct FailingAllocator {
    // These are static because Vulkan hooks are plain function pointers: the lambdas cannot
    // capture an object. All instances therefore share the same counters and limit.
    static inline PFN_vkCreateImage create = nullptr;
    static inline PFN_vkAllocateMemory allocate = nullptr;
    static inline u64 creations = 0;
    // With creations at 0 and a limit of 1, the first image raises the count to 1 and its
    // allocation fails; the second raises it to 2 and its allocation goes through.
    static inline u64 fail_through = 0;

    explicit FailingAllocator(const Vulkan::Instance& instance) {
        const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        create = d.vkCreateImage;
        allocate = d.vkAllocateMemory;
        VmaVulkanFunctions functions{};
        // VMA can fetch the entry points left null through these two, while the create and
        // allocate hooks set below are used as given.
        functions.vkGetInstanceProcAddr = d.vkGetInstanceProcAddr;
        functions.vkGetDeviceProcAddr = d.vkGetDeviceProcAddr;
        functions.vkCreateImage = [](VkDevice device, const VkImageCreateInfo* info, const VkAllocationCallbacks* a,
                                     VkImage* image) {
            // Counted before the image is made, so the allocation that follows is judged by the
            // number of its own image.
            ++creations;
            return create(device, info, a, image);
        };
        functions.vkAllocateMemory = [](VkDevice device, const VkMemoryAllocateInfo* info,
                                        const VkAllocationCallbacks* a, VkDeviceMemory* memory) {
            return creations <= fail_through ? VK_ERROR_OUT_OF_DEVICE_MEMORY : allocate(device, info, a, memory);
        };
        VmaAllocatorCreateInfo info{};
        info.physicalDevice = instance.GetPhysicalDevice();
        info.device = instance.GetDevice();
        info.instance = instance.GetInstance();
        info.pVulkanFunctions = &functions;
        info.vulkanApiVersion = VK_API_VERSION_1_3;
        if (vmaCreateAllocator(&info, &allocator) != VK_SUCCESS) {
            std::abort();
        }
    }
    ~FailingAllocator() { vmaDestroyAllocator(allocator); }
    // The destructor destroys the allocator handle, so a copy would destroy it twice.
    FailingAllocator(const FailingAllocator&) = delete;
    FailingAllocator& operator=(const FailingAllocator&) = delete;

    VmaAllocator allocator = nullptr;
};

// A failed image allocation: one eviction pass, then a second try; when
// that fails too, no image.
int Allocation(const Vulkan::Instance& instance) {
    // Fresh allocators: an image that fits a block already allocated takes
    // no device allocation.
    FailingAllocator failing{instance};
    FailingAllocator failing_always{instance};
    // Declared after both allocators so that it is destroyed first, while the allocators its
    // images came from still exist.
    Cache c{instance};
    // The collector only counts ticks here.
    c.cache.UseDeviceMemoryUsage(false);
    // With every level at the largest value no usage reaches pressure, so the old image survives
    // the ticks below and can be evicted only by the failed allocation.
    c.cache.SetMemoryLevels({~u64{0}, ~u64{0}, ~u64{0}});
    auto old = Request(16 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    const Common::SlotId old_id = c.cache.FindImage(old, false);
    // Idle for longer than a pressured pass spares.
    for (int i = 0; i < 100; ++i) {
        c.cache.RunGarbageCollector();
    }
    c.cache.SetImageAllocator(failing.allocator);
    // Only the next creation is made to fail: with N images created so far, the allocation for N +
    // 1 fails and the one for N + 2 succeeds.
    FailingAllocator::fail_through = FailingAllocator::creations + 1;
    const u64 creations = FailingAllocator::creations;
    auto retried = Request(32 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    const Common::SlotId retried_id = c.cache.FindImage(retried, false);
    Fact("retried_found", static_cast<bool>(retried_id));
    Fact("retried_backed", retried_id && c.cache.GetImage(retried_id).HasBacking());
    Fact("retried_creations", FailingAllocator::creations - creations);
    // An evicted image may keep its slot until its release, so a cleared Registered flag counts as
    // evicted too. IsLive is tested first so that GetImage is not called on a dead slot.
    Fact("old_evicted", !c.cache.IsLive(old_id) || !(c.cache.GetImage(old_id).flags & VideoCore::Registered));

    c.cache.SetImageAllocator(failing_always.allocator);
    // No count can exceed this limit, so the allocation after the eviction pass fails as well.
    FailingAllocator::fail_through = ~u64{0};
    const u64 used = c.cache.TotalUsedMemory();
    auto failed = Request(48 * kPage, 64 * 64 * 4, vk::Format::eR8G8B8A8Unorm, 64, 64);
    Fact("failed_found", static_cast<bool>(c.cache.FindImage(failed, false)));
    // A failed lookup must leave no trace: no entry on the page, and below, no change in the
    // memory total.
    Fact("failed_entries", c.cache.PageEntry(48 * kPage).size());
    Fact("failed_used_unchanged", c.cache.TotalUsedMemory() == used);
    return 0;
}

int DoubleRegister(const Vulkan::Instance& instance) {
    Cache c{instance};
    auto desc = Request(64 * kPage, 4096);
    const Common::SlotId id = c.cache.FindImage(desc, false);
    // Output still in the stdio buffer would be lost if the next call aborts the process.
    std::fflush(stdout);
    // FindImage has already registered this slot, so this call is the second registration of the
    // same image.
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
                                {"hostile", Hostile},
                                {"allocation", Allocation},
                                {"double-register", DoubleRegister}});
}
