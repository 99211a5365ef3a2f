/*
 * Creates page-state regions on demand and passes fault-side range operations on to them.
 * CreateRegion takes managers from blocks of 32 and publishes them in the index, while the marking
 * methods skip regions that were never created and hold one region's lock at a time, for its piece
 * only.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include "common/assert.h"

namespace VideoCore {

MemoryTracker::MemoryTracker(const PageManager* page_manager_, TrackerOptions options_)
    : page_manager(page_manager_), options(options_),
      regions(std::make_unique<std::atomic<RegionManager*>[]>(kRegionCount)) {}

MemoryTracker::~MemoryTracker() = default;

RegionManager* MemoryTracker::CreateRegion(u64 region) {
    ASSERT_MSG(region < kRegionCount, "Region {:#x} lies beyond the guest address space", region);
    if (spare_regions.empty()) {
        // A deque does not move its elements when it grows at the end, so the pointers to managers
        // stay valid.
        auto& block = region_blocks.emplace_back();
        for (RegionManager& manager : block) {
            manager.Reset(page_manager, &options, 0);
            spare_regions.push_back(&manager);
        }
    }
    RegionManager* manager = spare_regions.back();
    spare_regions.pop_back();
    // The base must be set before the pointer is published, as lock-free readers may use it at
    // once. Region 3 starts at 0xC00000.
    manager->Rebase(region << kRegionBits);
    regions[region].store(manager, std::memory_order_release);
    return manager;
}

void MemoryTracker::MarkCpuModified(u64 address, u64 size) {
    ForEachRegion<false>(address, size, [](RegionManager& region, u64 piece, u64 piece_size) {
        std::scoped_lock lock(region.lock);
        region.MarkCpuModified(piece, piece_size);
    });
}

void MemoryTracker::ExtendWriteFault(u64 address, u64 size) {
    ForEachRegion<false>(address, size, [](RegionManager& region, u64 piece, u64 piece_size) {
        std::scoped_lock lock(region.lock);
        region.ExtendWriteFault(piece, piece_size);
    });
}

} // namespace VideoCore
