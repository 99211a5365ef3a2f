// The buffer cache's page states over the 40-bit guest address space: one
// region of 1024 pages per 4 MiB, made on first use by the GPU side and
// found by a direct index.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logging/log.h"
#include "video_core/buffer_cache/region_manager.h"

namespace VideoCore {

class MemoryTracker {
public:
    static constexpr u64 kRegionCount = kTrackedAddressEnd >> kRegionBits;
    static constexpr std::size_t kBlockRegions = 32;

    explicit MemoryTracker(const PageManager* page_manager, TrackerOptions options = TrackerOptions::FromSettings());
    ~MemoryTracker();
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // Stores a fresh region in the null slot `region` and returns it. Only
    // GPU-side paths create regions.
    RegionManager* CreateRegion(u64 region);
    // Null for a region never used. Fault handlers read slots while the GPU
    // side fills them: a slot is published with release ordering.
    RegionManager* Region(u64 region) const { return regions[region].load(std::memory_order_acquire); }

    // Splits [address, address + size) into its per-region pieces and calls
    // fn(region, piece address, piece size) for each; a missing region is
    // created (`create`) or skipped. A range reaching past the tracked
    // address space is refused with a message; returns false then.
    template <bool create, typename Fn>
    bool ForEachRegion(u64 address, u64 size, Fn&& fn) {
        if (address >= kTrackedAddressEnd || size > kTrackedAddressEnd - address) {
            LOG_ERROR("Render", "Refusing guest range {:#x}+{:#x}: it lies beyond the 40-bit guest address space",
                      address, size);
            return false;
        }
        while (size > 0) {
            const u64 region = address >> kRegionBits;
            const u64 piece = std::min(size, kRegionSize - (address & (kRegionSize - 1)));
            RegionManager* manager = Region(region);
            if (manager == nullptr && create) {
                manager = CreateRegion(region);
            }
            if (manager != nullptr) {
                fn(*manager, address, piece);
            }
            address += piece;
            size -= piece;
        }
        return true;
    }

    // Under each region's lock: the CPU wrote the range (a write fault's
    // invalidation).
    void MarkCpuModified(u64 address, u64 size);
    // Opens the fault window over the range: its write-watched, GPU-clean
    // pages are taken as written and stop faulting.
    void ExtendWriteFault(u64 address, u64 size);

private:
    const PageManager* page_manager;
    const TrackerOptions options;
    std::deque<std::array<RegionManager, kBlockRegions>> region_blocks;
    std::vector<RegionManager*> spare_regions;
    std::unique_ptr<std::atomic<RegionManager*>[]> regions;
};

} // namespace VideoCore
