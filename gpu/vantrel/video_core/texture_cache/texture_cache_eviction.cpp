// Image eviction once per submission: the least recently used images go
// when memory use passes the cache's levels; images whose newest contents
// exist only on the GPU are written back first under pressure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_util.h"

namespace VideoCore {
namespace {

constexpr s64 kReportIntervalNs = 4'999'999'999;

// Stops at zero instead of wrapping: tick 50 with age 80 gives 0, so early on only images still at
// tick 0 are old enough to go.
u64 TickMinus(u64 tick, u64 age) {
    return tick >= age ? tick - age : 0;
}

} // namespace

// Shares of 70, 85 and 95 percent. Dividing before multiplying keeps the products from overflowing
// and rounds down a little: 1999 gives 1393, 1615 and 1805.
TextureCache::Levels TextureCache::BudgetLevels(u64 budget) {
    return {7 * (budget / 10), 85 * (budget / 100), 95 * (budget / 100)};
}

// Turns a decimal count of MiB into bytes, with 0 for no override: "512" gives 536870912. The
// first character must be a digit because strtoull would otherwise skip blanks and accept a minus
// sign.
u64 TextureCache::BudgetOverride(const char* value) {
    if (!value || *value < '0' || *value > '9') {
        return 0;
    }
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(value, &end, 10);
    // The limit is the largest count that survives the shift by 20 bits. It also rejects the
    // all-ones value that strtoull returns on overflow.
    if (*end != '\0' || mib > (~u64{0} >> 20)) {
        return 0;
    }
    return u64{mib} << 20;
}

// Counts level 0 with all its layers. Zero means the image cannot be written back, as with
// multisampled ones, and RecordWriteBack then gives no copy.
u64 TextureCache::DownloadSize(const ImageInfo& info) {
    if (info.num_samples > 1) {
        return 0;
    }
    // A linear level's rows are those of its layout, whose pitch may be
    // padded past the descriptor's; never more than the layout's bytes.
    const ImageInfo::MipInfo& mip = info.mips_layout[0];
    const bool layout_rows = !info.props.is_tiled && mip.pitch != 0;
    u64 row = layout_rows ? mip.pitch : info.pitch;
    u64 rows = layout_rows && mip.height != 0 ? mip.height : info.height;
    if (info.props.is_block) {
        // num_bits is per 4x4 block.
        row = (row + 3) / 4;
        // Rounded up, so a partly filled block counts whole: 10 rows of texels are 3 rows of
        // blocks.
        rows = (rows + 3) / 4;
    }
    const u64 bytes = row * rows * info.depth * info.layers * (info.num_bits / 8);
    return layout_rows && mip.size != 0 ? std::min<u64>(bytes, mip.size) : bytes;
}

// Only records the copy: the caller must let the scheduler finish before it passes the result to
// FinishWriteBack. No copy comes back when the GPU has not modified the image or its download size
// is 0.
std::optional<ReadbackCopy> TextureCache::RecordWriteBack(Common::SlotId id) {
    Image& image = slot_images[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageDownload);
    if (!(image.flags & GpuModified) || !image.HasBacking() || !runtime) {
        return std::nullopt;
    }
    const u64 size = DownloadSize(image.info);
    if (size == 0) {
        return std::nullopt;
    }
    // FinishWriteBack writes from the image's guest address on, so a larger copy would overwrite
    // memory behind the image.
    ASSERT(size <= image.info.guest_size);
    return runtime->RecordWriteBack(image, size);
}

// Needs the copy to be complete on the GPU. The readback is released even when the write fails, so
// each copy is passed here once.
bool TextureCache::FinishWriteBack(const Image& image, const ReadbackCopy& copy) {
    const bool written = runtime->WriteReadback(copy, image.info.guest_address);
    runtime->ReleaseReadback(copy);
    if (!written) {
        LOG_WARNING("Render.Vulkan", "Image write-back of {} bytes at {:#x} found unmapped guest memory",
                    copy.size, image.info.guest_address);
    }
    return written;
}

bool TextureCache::DownloadImageMemory(Common::SlotId id) {
    const std::optional<ReadbackCopy> copy = RecordWriteBack(id);
    if (!copy) {
        return false;
    }
    scheduler.Finish();
    return FinishWriteBack(slot_images[id], *copy);
}

// DeleteImage comes last because the steps before it still work on the slot.
void TextureCache::EvictImage(Common::SlotId id) {
    const Image& image = slot_images[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageFree);
    UntrackImage(id);
    UnregisterImage(id);
    DeleteImage(id);
}

// Walks from the least recently used image until one is newer than min_tick or the budget runs
// out. Both flags go in and out: the pass clears them as memory use falls, and
// GarbageCollectImages reads pressured afterwards.
void TextureCache::EvictionPass(u64 min_tick, u32 budget, bool& pressured, bool& aggressive) {
    // Images whose contents go back to guest memory first: recorded in the
    // pass, drained once at its end, then freed. Until then they count as
    // gone for the pass's levels.
    boost::container::small_vector<std::pair<Common::SlotId, ReadbackCopy>, 8> write_backs;
    u64 leaving = 0;
    const auto used = [&] { return total_used_memory - leaving; };
    const auto* item = lru_cache.First();
    while (item && static_cast<s64>(item->tick) <= static_cast<s64>(min_tick) && budget > 0) {
        const auto* next = item->next;
        const Common::SlotId id = item->obj;
        // Images that are kept cost budget too, which bounds the walk even when nothing can be
        // evicted.
        --budget;
        Image& image = slot_images[id];
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::CacheCleanup);
        const u32 flags = image.flags;
        if ((flags & GpuModified) && !(flags & kDirtyBits)) {
            // The newest contents exist only on the GPU: kept, unless memory
            // is short, when they go back to guest memory (re-tiled when the
            // image is tiled) first.
            const std::optional<ReadbackCopy> copy = pressured ? RecordWriteBack(id) : std::nullopt;
            if (!copy) {
                item = next;
                continue;
            }
            write_backs.emplace_back(id, *copy);
            leaving += UsedMemoryOf(slot_images[id].info);
            ++written_back_since_report;
        } else {
            EvictImage(id);
        }
        ++evicted_since_report;
        if (used() >= memory_levels.critical) {
            // Unchanged.
        } else if (aggressive) {
            // Each cut happens at most once per pass, as its flag falls with it. Starting from 40,
            // if the first eviction brings use below critical, 39 becomes 9; if the next leaves
            // use below the pressure level, 8 becomes 4 and write-backs stop.
            budget >>= 2;
            aggressive = false;
        } else if (pressured && used() < memory_levels.pressure) {
            budget >>= 1;
            pressured = false;
        }
        item = next;
    }
    if (write_backs.empty()) {
        return;
    }
    // One wait covers every copy of the pass. Until it returns, the readbacks may be incomplete
    // and the GPU may still be reading the images.
    scheduler.Finish();
    for (const auto& [id, copy] : write_backs) {
        FinishWriteBack(slot_images[id], copy);
        EvictImage(id);
    }
}

// Starts out pressured so that images with GPU-only contents can go as well. If use is already
// below the pressure level, the first eviction clears the flag and cuts the budget from 19 to 9.
void TextureCache::EvictForAllocation() {
    bool pressured = true;
    bool aggressive = false;
    EvictionPass(TickMinus(gc_tick, 80), 20, pressured, aggressive);
    // What the GPU is done with frees its memory now.
    ReleaseRetired();
}

void TextureCache::GarbageCollectImages() {
    KwStats::Timer timer{KwStats::t_gc};
    if (use_device_usage) {
        total_used_memory = instance.GetDeviceMemoryUsage();
        static const u64 override_bytes = BudgetOverride(KwSettings::EnvText(KwSettings::Env::GcBudgetMb));
        u64 budget = override_bytes;
        if (budget == 0 && instance.GetDeviceType() == vk::PhysicalDeviceType::eIntegratedGpu) {
            budget = instance.GetDeviceMemoryBudgetNow();
        }
        // A budget of 0 leaves the levels as they are. On an integrated GPU without an override
        // they follow the device's budget on each run.
        if (budget != 0) {
            memory_levels = BudgetLevels(budget);
        }
    }
    if (total_used_memory < memory_levels.trigger) {
        return;
    }
    std::scoped_lock lock{mutex};
    bool pressured = total_used_memory >= memory_levels.pressure;
    bool aggressive = false;
    EvictionPass(TickMinus(gc_tick, pressured ? 80 : 16), pressured ? 20 : 10, pressured, aggressive);
    if (total_used_memory >= memory_levels.critical) {
        pressured = total_used_memory >= memory_levels.pressure;
        aggressive = true;
        EvictionPass(TickMinus(gc_tick, 160), 40, pressured, aggressive);
    }
    const s64 now = NowNs();
    // The counters are reset only when a line is printed, so they cover the whole time between
    // reports. An image written back counts as evicted too.
    if ((pressured || written_back_since_report != 0) && now - last_gc_report > kReportIntervalNs) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu images evicted, %llu "
                    "written back since the last report\n",
                    static_cast<unsigned long long>(total_used_memory >> 20),
                    static_cast<unsigned long long>(memory_levels.pressure >> 20),
                    static_cast<unsigned long long>(memory_levels.critical >> 20),
                    static_cast<unsigned long long>(evicted_since_report),
                    static_cast<unsigned long long>(written_back_since_report));
        std::fflush(stdout);
        last_gc_report = now;
        evicted_since_report = 0;
        written_back_since_report = 0;
    }
}

void TextureCache::RunGarbageCollector() {
    // Raises gc_tick when the function is left, so both collectors work with the same tick.
    struct NextTick {
        u64& tick;
        ~NextTick() { ++tick; }
    } next_tick{gc_tick};
    {
        // Released before GarbageCollectImages, which takes the mutex itself.
        std::scoped_lock lock{mutex};
        ApplyBackingWrites();
    }
    GarbageCollectImages();
    GarbageCollectSamplers();
}

void TextureCache::ProcessDownloadImages() {
    if (Vulkan::WaitDiagnostics::Enabled()) {
        ReportImageCreates();
    }
    if (deferred_readback) {
        ProcessDeferredDownloads();
        return;
    }
    // The cache mutex first: the presenter and video-out threads may grow
    // the slot vector meanwhile.
    std::scoped_lock lock{mutex};
    std::scoped_lock download_lock{download_mutex};
    for (const u32 index : download_images) {
        const Common::SlotId id{index};
        // An image may have been freed since its index was queued.
        if (slot_images.is_allocated(id)) {
            DownloadImageMemory(id);
        }
    }
    download_images.clear();
}

} // namespace VideoCore
