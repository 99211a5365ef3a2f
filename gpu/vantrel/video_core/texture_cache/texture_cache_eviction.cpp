// Image eviction once per submission: the least recently used images go
// when memory use passes the cache's levels; images whose newest contents
// exist only on the GPU are written back first under pressure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/assert.h"
#include "kw_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

constexpr s64 kReportIntervalNs = 4'999'999'999;

s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

u64 TickMinus(u64 tick, u64 age) {
    return tick >= age ? tick - age : 0;
}

} // namespace

TextureCache::Levels TextureCache::BudgetLevels(u64 budget) {
    return {7 * (budget / 10), 85 * (budget / 100), 95 * (budget / 100)};
}

u64 TextureCache::BudgetOverride(const char* value) {
    if (!value || *value < '0' || *value > '9') {
        return 0;
    }
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(value, &end, 10);
    if (*end != '\0' || mib > (~u64{0} >> 20)) {
        return 0;
    }
    return u64{mib} << 20;
}

u64 TextureCache::DownloadSize(const ImageInfo& info) {
    if (info.num_samples > 1) {
        return 0;
    }
    u64 row = info.pitch;
    u64 rows = info.height;
    if (info.props.is_block) {
        // num_bits is per 4x4 block.
        row = (row + 3) / 4;
        rows = (rows + 3) / 4;
    }
    return row * rows * info.depth * info.layers * (info.num_bits / 8);
}

bool TextureCache::DownloadImageMemory(Common::SlotId id) {
    Image& image = slot_images[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageDownload);
    if (!(image.flags & GpuModified) || !image.HasBacking() || !runtime) {
        return false;
    }
    const u64 size = DownloadSize(image.info);
    if (size == 0) {
        return false;
    }
    ASSERT(size <= image.info.guest_size);
    return runtime->WriteBackImage(image, size);
}

void TextureCache::EvictionPass(u64 min_tick, u32 budget, bool& pressured, bool& aggressive) {
    const auto* item = lru_cache.First();
    while (item && static_cast<s64>(item->tick) <= static_cast<s64>(min_tick) && budget > 0) {
        const auto* next = item->next;
        const Common::SlotId id = item->obj;
        --budget;
        Image& image = slot_images[id];
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::CacheCleanup);
        const u32 flags = image.flags;
        if ((flags & GpuModified) && !(flags & kDirtyBits)) {
            // The newest contents exist only on the GPU: kept, unless memory
            // is short, when they go back to guest memory (re-tiled when the
            // image is tiled) first.
            if (!pressured || !DownloadImageMemory(id)) {
                item = next;
                continue;
            }
            ++written_back_since_report;
        }
        ++evicted_since_report;
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true, ReadbackSource::ImageFree);
        UntrackImage(id);
        UnregisterImage(id);
        DeleteImage(id);
        if (total_used_memory >= memory_levels.critical) {
            // Unchanged.
        } else if (aggressive) {
            budget >>= 2;
            aggressive = false;
        } else if (pressured && total_used_memory < memory_levels.pressure) {
            budget >>= 1;
            pressured = false;
        }
        item = next;
    }
}

void TextureCache::GarbageCollectImages() {
    KwStats::Timer timer{KwStats::t_gc};
    if (use_device_usage) {
        total_used_memory = instance.GetDeviceMemoryUsage();
        static const u64 override_bytes = BudgetOverride(std::getenv("KW_GC_BUDGET_MB"));
        u64 budget = override_bytes;
        if (budget == 0 && instance.GetDeviceType() == vk::PhysicalDeviceType::eIntegratedGpu) {
            budget = instance.GetDeviceMemoryBudgetNow();
        }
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
    struct NextTick {
        u64& tick;
        ~NextTick() { ++tick; }
    } next_tick{gc_tick};
    {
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
        if (slot_images.is_allocated(id)) {
            DownloadImageMemory(id);
        }
    }
    download_images.clear();
}

} // namespace VideoCore
