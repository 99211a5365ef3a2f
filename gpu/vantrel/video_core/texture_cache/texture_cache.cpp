// Registration of cached images in the page table and the LRU list, their
// deferred release, and the lookup by guest description.
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/rate_limited_warning.h"
#include "emulator_settings.h"
#include "kw_stats.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/format_compatibility.h"

namespace VideoCore {
namespace {

constexpr u64 GiB = u64{1} << 30;
constexpr u64 MiB = u64{1} << 20;

// Tests both directions because a copy may be possible one way only. The answer is the same
// whichever image comes first, so registration and deletion agree on who belongs to a group.
bool AliasRelated(const ImageInfo& a, const ImageInfo& b) {
    return GetAliasCopyExtent(a, b).has_value() || GetAliasCopyExtent(b, a).has_value();
}

} // namespace

// The ratios are taken in 64 bits, so the products cannot overflow: a limit of 4000 gives 3000,
// 3500 and 3750. The fixed set for the one driver ignores the limit passed in and equals what a
// limit of 1024 would give.
TextureCache::Levels TextureCache::SamplerLevels(u32 driver_id, u32 max_sampler_allocations) {
    if (driver_id == 28) {
        return {768, 896, 960};
    }
    const u64 limit = max_sampler_allocations;
    return {limit * 3 / 4, limit * 7 / 8, limit * 15 / 16};
}

// At most 8 GiB of the memory (m) enters the ratios. With 16 GiB usable, m is 8 GiB: pressure is
// 16 - 4.8 = 11.2 GiB, critical 16 - 1.6 = 14.4 GiB, and trigger (16 - 8) / 2 = 4 GiB. Up to 8 GiB
// usable, trigger is 0. The sums are signed because the subtractions go below zero on small
// devices, where the floors of 1.5 and 3 GiB take over.
TextureCache::Levels TextureCache::MemoryLevels(s64 usable_memory, bool memory_budget) {
    // Without a reported budget the size is not trusted: trigger 0, pressure 1.5 GiB and critical
    // 3 GiB, the last two being the floors used below.
    if (!memory_budget) {
        return {0, 0x60000000ull, 0xC0000000ull};
    }
    const s64 m_total = usable_memory;
    const s64 m = std::min<s64>(m_total, static_cast<s64>(8 * GiB));
    const s64 pressure = std::max<s64>(std::min<s64>(m_total - 6 * m / 10, m_total - static_cast<s64>(GiB)),
                                       static_cast<s64>(3 * GiB / 2));
    const s64 critical = std::max<s64>(std::min<s64>(m_total - m / 5, m_total - static_cast<s64>(512 * MiB)),
                                       static_cast<s64>(3 * GiB));
    const s64 trigger = (m_total - m) / 2;
    return {static_cast<u64>(std::max<s64>(trigger, 0)), static_cast<u64>(pressure), static_cast<u64>(critical)};
}

// The limits in the text are written out by hand and match kMaxPendingReadbacks and
// kMaxPendingReadbackBytes; a change of those constants needs one here too.
std::string TextureCache::StartupLine(bool deferred, bool stale) {
    return fmt::format("GPU: deferred image readback {} (64 copies, 64 MiB pending limit){}",
                       deferred ? "enabled" : "disabled", stale ? "; CPU reads use the previous frame's copy" : "");
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, ImageRuntime* runtime_,
                           PageWatcher* page_watcher_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, page_watcher{page_watcher_} {
    slot_images.Reserve(2048);
    slot_image_views.Reserve(2048);
    // 1024 tables of 1024 pages of 1 MiB cover exactly 2^40 bytes, which is kAddressLimit. The
    // tables themselves are made by EntryOf when an image is first registered in them.
    page_table.assign(1024, nullptr);
    for (MemoEntry& entry : image_memo) {
        entry = MemoEntry{};
    }
    readback_linear_images = EmulatorSettingsImpl::IsReadbackLinearImagesEnabled();
    use_device_usage = instance.IsMemoryBudgetSupported();
    samplers.max_load_factor(0.5f);
    surface_metas.max_load_factor(0.5f);
    deferred_readback = KwSettings::EnvOn(KwSettings::Env::DeferredReadback, KwSettings::Reading::One);
    // Stale reads need the copies that deferred readback makes, so this setting has no effect on
    // its own.
    stale_readback = deferred_readback && KwSettings::EnvOn(KwSettings::Env::StaleReadback, KwSettings::Reading::One);
    std::printf("%s\n", StartupLine(deferred_readback, stale_readback).c_str());
    std::fflush(stdout);
    sampler_levels = SamplerLevels(static_cast<u32>(instance.GetDriverID()),
                                   instance.GetProperties().limits.maxSamplerAllocationCount);
    // Both report windows start from the same clock reading, so the first reports measure from
    // construction and not from the clock's epoch.
    last_create_report = readback_window_start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    memory_levels = MemoryLevels(static_cast<s64>(instance.GetTotalMemoryBudget()),
                                 instance.IsMemoryBudgetSupported());
}

TextureCache::~TextureCache() {
    if (deferred_readback) {
        // Copies still queued reach guest memory before the cache goes.
        scheduler.Finish();
        std::scoped_lock lock{readback_mutex};
        RetireReadbacks();
    }
    // Views go before the images they were made of.
    pending_release.clear();
}

// The upper bits of the page number pick the table and the low ten the entry: address 0x123456789
// is page 0x1234, so table 4, entry 0x234. There is no range check here; the page must lie below
// 2^20, which the assertion in RegisterImage guarantees. Readers do not come through here, so
// looking up an address never allocates a table.
TextureCache::PageEntries& TextureCache::EntryOf(u64 page) {
    PageTable*& table = page_table[page >> 10];
    if (!table) {
        table = page_pool.Create();
    }
    return (*table)[page & 1023];
}

// Missing tables are skipped, since nothing was ever registered there. An image spanning several
// pages is handed to `f` once per page, so callers must weed out repeats themselves.
template <typename F>
void TextureCache::ForEachPage(u64 address, u64 size, F&& f) {
    if (size == 0 || address >= kAddressLimit) {
        return;
    }
    // Written so that no sum can wrap past 2^64.
    const u64 end = address + std::min(size - 1, kAddressLimit - 1 - address);
    // The last page is included: address 0xFFFFF with size 2 ends at 0x100000 and visits pages 0
    // and 1.
    for (u64 page = address >> kPageBits; page <= end >> kPageBits; ++page) {
        PageTable* const table = page_table[page >> 10];
        if (table) {
            f((*table)[page & 1023]);
        }
    }
}

// Returns a copy, so the entry may change while a caller goes through the ids. The list holds
// whatever touches the 1 MiB page, not just images starting at `address`; callers compare
// addresses themselves.
std::vector<Common::SlotId> TextureCache::PageEntry(u64 address) const {
    if (address >= kAddressLimit) {
        return {};
    }
    const u64 page = address >> kPageBits;
    const PageTable* const table = page_table[page >> 10];
    if (!table) {
        return {};
    }
    const PageEntries& entry = (*table)[page & 1023];
    return {entry.begin(), entry.end()};
}

// The stamp is written first and unconditionally, so TouchImage stops at its inline test for the
// rest of the tick. An unregistered image has no list item any more, hence the flag test before
// `lru_id` is used.
void TextureCache::TouchImageOnce(Image& image) {
    image.touch_tick = gc_tick;
    if ((image.flags & Registered) && lru_cache.ItemTick(image.lru_id) < gc_tick) {
        lru_cache.Touch(image.lru_id, gc_tick);
    }
}

void TextureCache::RegisterImage(Common::SlotId id) {
    KwStats::Add(KwStats::images_registered, 1);
    Image& image = slot_images[id];
    ASSERT_MSG(!(image.flags & Registered), "Trying to register an already registered image");
    // Lookups refuse such addresses; an image past the table is a caller's
    // fault. Written so that no sum can wrap, which the page ranges below
    // rely on.
    ASSERT_MSG(image.info.guest_address < kAddressLimit &&
                   image.info.guest_size <= kAddressLimit - image.info.guest_address,
               "Image address {:#x} outside the page table", image.info.guest_address);
    image.flags |= Registered;
    // Memo entries of the older generation no longer match by generation alone and must pass the
    // image check in MemoMatches.
    image_generation.fetch_add(1);
    // UnregisterImage subtracts the same figure and walks the same pages, both computed afresh
    // from `info`. Address and size must therefore not change while the image is registered.
    total_used_memory += UsedMemoryOf(image.info);
    image.lru_id = lru_cache.Insert(id, gc_tick);
    image.touch_tick = gc_tick;

    // Images at the same address whose contents can be copied one way or
    // the other form an alias group.
    AliasState* state = nullptr;
    bool inserted = false;
    u32 members = 0;
    // The new image is not in the page lists yet, so this loop cannot meet it and count it as its
    // own alias.
    for (const Common::SlotId other_id : PageEntry(image.info.guest_address)) {
        Image& other = slot_images[other_id];
        if (other.info.guest_address != image.info.guest_address || !AliasRelated(other.info, image.info)) {
            continue;
        }
        if (!state) {
            // An existing group keeps its state and writer; `added` tells whether the count must
            // start from scratch.
            const auto [it, added] = alias_states.try_emplace(image.info.guest_address);
            state = &it.value();
            inserted = added;
        }
        ++members;
        other.flags |= Aliased;
        // The slot may have been given to another image since the writer was recorded, so an
        // allocated slot is not enough: the uid must agree as well.
        const bool writer_valid = state->writer && slot_images.is_allocated(state->writer) &&
                                  slot_images[state->writer].uid == state->writer_uid;
        // Leaves the related image with the highest write serial as writer, or the first one met
        // when no valid writer was recorded.
        if (!writer_valid || slot_images[state->writer].write_seq < other.write_seq) {
            state->writer = other_id;
            state->writer_uid = other.uid;
        }
    }
    if (members > 0) {
        image.flags |= Aliased;
        // A new group counts every related image found plus this one, an existing one just grows
        // by one. The second image at an address thus gives 2, the third 3.
        state->image_count = inserted ? members + 1 : state->image_count + 1;
    }

    // Size 0 counts as one byte, so even an empty image is listed in one page. An image at
    // 0x1FF000 of size 0x2000 ends at 0x200FFF and is listed in pages 1 and 2.
    const u64 last_page = (image.info.guest_address + std::max<u64>(image.info.guest_size, 1) - 1) >> kPageBits;
    for (u64 page = image.info.guest_address >> kPageBits; page <= last_page; ++page) {
        EntryOf(page).push_back(id);
    }
}

// Undoes RegisterImage but leaves the alias group alone; DeleteImage settles that, and it requires
// this call to have come first.
void TextureCache::UnregisterImage(Common::SlotId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(image.flags & Registered, "Trying to unregister an already unregistered image");
    image.flags &= ~Registered;
    image_generation.fetch_add(1);
    lru_cache.Free(image.lru_id);
    total_used_memory -= UsedMemoryOf(image.info);
    const u64 last_page = (image.info.guest_address + std::max<u64>(image.info.guest_size, 1) - 1) >> kPageBits;
    for (u64 page = image.info.guest_address >> kPageBits; page <= last_page; ++page) {
        PageTable* const table = page_table[page >> 10];
        if (!table) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << kPageBits);
        }
        PageEntries& entry = (*table)[page & 1023];
        const auto it = std::find(entry.begin(), entry.end(), id);
        ASSERT_MSG(it != entry.end(), "Unregistering unregistered image in page=0x{:x}", page << kPageBits);
        // Keeps the order of the remaining ids, which decides the order in which FindImage
        // resolves overlaps.
        entry.erase(it);
    }
}

// Expects an image already untracked and unregistered, as FreeImage arranges. The slot stays
// occupied after this call, with Registered cleared, so its id can still be indexed until
// ReleaseRetired erases it.
void TextureCache::DeleteImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if (lookup_on_gpu_thread) {
        CancelReadbacks(image.info.guest_address, image.info.guest_size, true);
    }
    ASSERT_MSG(image.track_addr == 0 || image.track_addr_end == 0, "Image was not untracked");
    ASSERT_MSG(!(image.flags & Registered), "Image was not unregistered");
    if (image.flags & Aliased) {
        if (const auto it = alias_states.find(image.info.guest_address); it != alias_states.end()) {
            AliasState& state = it.value();
            // The uid keeps a record about another image that had the same slot from being taken
            // for this one. Either match clears both roles.
            if ((state.writer == id && state.writer_uid == image.uid) ||
                (state.pending == id && state.pending_uid == image.uid)) {
                state.writer = {};
                state.pending = {};
                state.writer_uid = 0;
                state.pending_uid = 0;
            }
            // With a count of 2 at most one alias would remain, and a group of one has nothing to
            // synchronize: its flag is cleared and the state dropped. With 3 or more the state
            // lives on with one member less.
            if (state.image_count < 3) {
                for (const Common::SlotId other_id : PageEntry(image.info.guest_address)) {
                    Image& other = slot_images[other_id];
                    if (other_id != id && other.info.guest_address == image.info.guest_address &&
                        AliasRelated(other.info, image.info)) {
                        other.flags &= ~Aliased;
                    }
                }
                alias_states.erase(it);
            } else {
                --state.image_count;
            }
        }
    }
    ForgetBindings(id, image);
    // Called while the image still holds its memory and views, since both go only with the slot.
    if (image_free_handler) {
        image_free_handler(image);
    }
    // Released once the GPU is past every command buffer recorded so far.
    pending_release.emplace_back(scheduler.CurrentTick(), id);
}

void TextureCache::ReleaseRetired() {
    if (pending_release.empty()) {
        return;
    }
    // One refresh of the GPU's progress serves all entries tested below.
    scheduler.GetMasterSemaphore().Refresh();
    // This predicate also frees the slot. That works because std::remove_if applies it exactly
    // once to each element; an algorithm that could test an entry twice would erase its slot
    // twice.
    const auto retired = [this](const std::pair<u64, Common::SlotId>& entry) {
        if (!scheduler.GetMasterSemaphore().IsCompleted(entry.first)) {
            return false;
        }
        Image& image = slot_images[entry.second];
        bool views_erased = false;
        // The view ids are stored in the image, so they must be read and erased before the image's
        // own slot is.
        for (Image::BackingImage& backing : image.backing_images) {
            for (const Common::SlotId view : backing.image_view_ids) {
                slot_image_views.erase(view);
                views_erased = true;
            }
        }
        if (views_erased) {
            // Bindings compare this generation to notice that a view they recorded may be gone.
            view_generation.fetch_add(1, std::memory_order_acq_rel);
        }
        slot_images.erase(entry.second);
        return true;
    };
    pending_release.erase(std::remove_if(pending_release.begin(), pending_release.end(), retired),
                          pending_release.end());
}

// The order matters: pending copies over the range are resolved while the image is still whole,
// and DeleteImage asserts that tracking and registration are both undone.
void TextureCache::FreeImage(Common::SlotId id) {
    const Image& image = slot_images[id];
    if (lookup_on_gpu_thread) {
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageFree);
    }
    UntrackImage(id);
    UnregisterImage(id);
    DeleteImage(id);
}

// The hash only chooses an entry. Fields left out of it, such as depth, levels, layers and image
// type, cost at worst a collision, because MemoMatches compares them all.
u32 TextureCache::MemoIndex(const ImageDesc& desc, bool exact_format) {
    const ImageInfo& info = desc.info;
    u64 h = (u64{exact_format} << 63) ^ info.guest_address ^ u64{info.height} ^
            u64{static_cast<u32>(info.guest_size << 17)} ^
            (static_cast<u64>(static_cast<s64>(static_cast<s32>(info.pixel_format))) << 40) ^
            (u64{info.width} << 24) ^ (u64{static_cast<u32>(desc.type)} << 58) ^ (u64{desc.texel_addressed} << 62);
    // Shifts and multiplications carry the high bits, where format and binding type sit, down into
    // the low ten bits that form the index.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<u32>(h & (kMemoEntries - 1));
}

// First the request must equal the remembered one field by field, then the remembered image must
// still be good. The second part is free while no image was registered or unregistered since the
// entry was written.
bool TextureCache::MemoMatches(const MemoEntry& e, const ImageDesc& desc, bool exact_format) const {
    const ImageInfo& info = desc.info;
    if (e.address != info.guest_address || e.size != info.guest_size || e.width != info.width ||
        e.height != info.height || e.depth != info.depth || e.format != info.pixel_format || e.type != info.type ||
        e.exact_format != exact_format || e.binding != desc.type || e.texel_addressed != desc.texel_addressed ||
        e.levels != info.levels || e.layers != info.layers) {
        return false;
    }
    if (e.generation == image_generation.load()) {
        return true;
    }
    // An older answer still holds when it named the whole of an image that is
    // still registered as it was; the slot may have been reused since, so
    // occupancy and uid come first.
    if (e.view_level >= 0 || e.view_layer >= 0 || !e.image_id || !slot_images.is_allocated(e.image_id)) {
        return false;
    }
    const Image& image = slot_images[e.image_id];
    return image.uid == e.image_uid && (image.flags & Registered) && image.info.guest_address == info.guest_address &&
           image.info.guest_size == info.guest_size && image.info.width == info.width &&
           image.info.height == info.height && image.info.depth == info.depth &&
           image.info.pixel_format == info.pixel_format;
}

// Level and layer -1 (the whole image) and 0 both leave the request's own base in place. A
// positive value replaces the base and is not added to it.
void TextureCache::ApplyView(ImageDesc& desc, s32 level, s32 layer) const {
    if (level > 0) {
        desc.view_info.range.base_level = static_cast<u32>(level);
    }
    if (layer > 0) {
        desc.view_info.range.base_layer = static_cast<u32>(layer);
    }
}

// Makes at most two attempts, with one eviction pass between them. Inserting can move the slot
// storage, so references into it from before this call must not be used after it; the code here
// indexes by id each time for that reason.
Common::SlotId TextureCache::CreateImage(const ImageInfo& info) {
    for (u32 attempt = 0;; ++attempt) {
        const Common::SlotId id = slot_images.insert(instance, runtime, slot_image_views, info, image_allocator);
        // An image of no format (the null image) has no memory by design.
        if (slot_images[id].HasBacking() || info.pixel_format == vk::Format::eUndefined) {
            RegisterImage(id);
            return id;
        }
        // No image that should have memory stays without: it would be bound
        // as a null view at every draw and never be retried.
        const bool over_limits = slot_images[id].exceeds_device_limits;
        slot_images.erase(id);
        // Eviction cannot help an image the device's limits refuse, so there is no second attempt.
        if (over_limits) {
            return {};
        }
        if (attempt > 0) {
            if (Common::RateLimitedWarning(allocation_failures)) {
                LOG_WARNING("Render.Vulkan", "Image {:#x} {}x{} not allocated", info.guest_address, info.width,
                            info.height);
            }
            return {};
        }
        EvictForAllocation();
    }
}

// Tries the cheapest answer first: the memo, then an equal image among the overlapping ones, then
// an image merged from the overlaps, and last a new one. The mutex is held from the memo test to
// the return, and the answer is remembered for the next equal request.
Common::SlotId TextureCache::FindImage(ImageDesc& desc, bool exact_format) {
    // A reference into `desc`, so the level count trimmed below is also what the memo, the
    // comparisons and the creation see.
    const ImageInfo& info = desc.info;
    // The null descriptor lies at address 0 and descriptors reach 2^46:
    // neither has a cached image.
    if (!info.IsValid() || info.guest_address == 0 || info.guest_address >= kAddressLimit ||
        info.guest_size > kAddressLimit - info.guest_address) {
        return {};
    }
    // Levels past the extent's chain are none the image can have: matched
    // and created without them.
    desc.info.levels = HostLevels(desc.info);
    std::scoped_lock lock{mutex};
    ReleaseRetired();

    const u32 memo_index = MemoIndex(desc, exact_format);
    MemoEntry& memo = image_memo[memo_index];
    // A hit does not rewrite the entry. One from an older generation goes through the full image
    // check at each hit until a page walk replaces it.
    if (MemoMatches(memo, desc, exact_format) && !KwToggle::Disabled(kDisableMemoBit)) {
        Image& image = slot_images[memo.image_id];
        image.last_access_tick = scheduler.CurrentTick();
        TouchImage(image);
        ApplyView(desc, memo.view_level, memo.view_layer);
        return memo.image_id;
    }

    ++page_walks;
    boost::container::small_vector<Common::SlotId, 16> overlaps;
    const u64 begin = info.guest_address;
    const u64 end = begin + info.guest_size;
    ForEachPage(begin, info.guest_size, [&](PageEntries& entry) {
        for (const Common::SlotId id : entry) {
            Image& image = slot_images[id];
            // An image listed in several pages is collected once: the flag marks it as taken. The
            // flags are cleared right after the walk, or later lookups would miss these images.
            if (image.flags & Picked) {
                continue;
            }
            // Both ranges are half-open, so images that merely touch do not overlap: one ending at
            // 0x2000 is no overlap for a request starting there.
            if (begin < image.info.guest_address + image.info.guest_size && image.info.guest_address < end) {
                image.flags |= Picked;
                overlaps.push_back(id);
            }
        }
    });
    for (const Common::SlotId id : overlaps) {
        slot_images[id].flags &= ~Picked;
    }

    Common::SlotId found{};
    // The loop does not stop at a match, so of several equal images the last in walk order is
    // used.
    for (const Common::SlotId id : overlaps) {
        const ImageInfo& cached = slot_images[id].info;
        // For a single texel the image type makes no difference to the match.
        const bool unit = info.width == 1 && info.height == 1 && info.depth == 1;
        if (cached.guest_address == info.guest_address && cached.guest_size == info.guest_size &&
            cached.width == info.width && cached.height == info.height && cached.depth == info.depth &&
            IsVulkanFormatCompatible(cached.pixel_format, info.pixel_format) && (cached.type == info.type || unit) &&
            (!exact_format || cached.pixel_format == info.pixel_format)) {
            found = id;
        }
    }
    // -1 stands for the whole image. An equal image keeps both at -1, which also lets its memo
    // entry outlive later registrations.
    s32 view_level = -1;
    s32 view_layer = -1;
    // Removals on behalf of the presenter or video out leave pending copies
    // queued: those threads must not wait on the scheduler.
    lookup_on_gpu_thread = desc.type != BindingType::VideoOut;
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    ImageInfo previous{};
    const u32 cached_count = found ? 0 : static_cast<u32>(overlaps.size());
    if (!found && !overlaps.empty()) {
        if (diagnostics) {
            const auto same = std::find_if(overlaps.begin(), overlaps.end(), [&](Common::SlotId id) {
                return slot_images[id].info.guest_address == info.guest_address;
            });
            // Copied now, because resolving the overlaps can free this image or move its slot.
            previous = slot_images[same != overlaps.end() ? *same : overlaps.front()].info;
        }
        // Each step may create images and so move the slot storage: the
        // description passed on is a copy.
        Common::SlotId merged{};
        ImageInfo current = info;
        bool last_none = false;
        for (const Common::SlotId id : overlaps) {
            // An earlier step may have unregistered this image or returned it as the merged one.
            if (!(slot_images[id].flags & Registered) || id == merged) {
                continue;
            }
            const OverlapResult result = ResolveOverlap(current, desc.type, id, merged, desc.texel_addressed);
            if (result.image_id) {
                merged = result.image_id;
                // The remaining overlaps are resolved against the merged image, not the original
                // request, so that one image gathers them all.
                current = slot_images[merged].info;
                view_level = result.level;
                view_layer = result.layer;
                last_none = false;
            } else {
                current = merged ? slot_images[merged].info : info;
                last_none = true;
            }
        }
        // Level and layer belong to the step that returned them. When the last step gave no image,
        // an earlier position no longer applies, though the merged image is still used.
        if (last_none) {
            view_level = -1;
            view_layer = -1;
        }
        found = merged;
    }

    const char* reason = overlaps.empty() ? "nothing cached" : "overlap unresolved";
    if (found) {
        const ImageInfo& cached = slot_images[found].info;
        // The cached image is left registered; the request gets one of its own beside it.
        if (exact_format && cached.pixel_format != info.pixel_format) {
            found = {};
            // Pairs compare levels first and layers only on a tie: (1, 6) is less than (2, 1),
            // while (2, 6) is not less than (2, 1).
            reason = "exact format";
        } else if (std::pair{cached.levels, cached.layers} < std::pair{info.levels, info.layers}) {
            FreeImage(found);
            LOG_WARNING("Render.Vulkan", "Image overlap resolve failed");
            found = {};
            reason = "fewer resources";
        }
        if (!found) {
            view_level = -1;
            view_layer = -1;
        }
    }
    // Back to the default before the mutex is released, so that removals outside a lookup settle
    // their pending copies again.
    lookup_on_gpu_thread = true;
    if (!found) {
        found = CreateImage(info);
        if (diagnostics) {
            NoteImageCreate(info, desc.type, desc.texel_addressed, reason, cached_count,
                            cached_count ? &previous : nullptr);
        }
        // Nothing is remembered for a failure, so the next equal request tries again.
        if (!found) {
            return {};
        }
    }

    // Taken only now, as the creations above may have moved the slots.
    Image& image = slot_images[found];
    image.last_access_tick = scheduler.CurrentTick();
    TouchImage(image);
    ApplyView(desc, view_level, view_layer);
    MemoEntry& entry = image_memo[memo_index];
    // The generation is read after any registration made by this lookup, so the entry starts out
    // current. Level and layer are kept with it because a hit has to apply them to a fresh
    // description.
    entry = MemoEntry{info.guest_address, info.guest_size, info.width, info.height, info.depth, info.pixel_format,
                      info.type, exact_format, desc.type, desc.texel_addressed, info.levels, info.layers,
                      image_generation.load(), found, image.uid, view_level, view_layer};
    return found;
}

} // namespace VideoCore
