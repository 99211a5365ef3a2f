// The page state of one 4 MiB region of guest memory as the buffer cache
// sees it: which pages the CPU wrote since the GPU copy was made, which the
// GPU wrote since the guest copy was made, and which this region watches for
// CPU writes and reads; plus the hot-page heuristic, which stops pages that
// are written every frame from faulting after every upload.
#pragma once

#include <array>

#include "common/adaptive_mutex.h"
#include "common/types.h"
#include "video_core/page_manager.h"

namespace VideoCore {

// What a tracker's regions read instead of process-wide settings and the
// clock, so that several trackers (and tests) can differ.
struct TrackerOptions {
    bool hot_pages;      // KW_HOT_PAGES
    s32 readbacks_mode;  // KW_READBACKS; 2 watches CPU reads of GPU-written pages
    u64 (*clock_ns)();   // steady clock in nanoseconds

    static TrackerOptions FromSettings();
};

class RegionManager {
public:
    static constexpr u64 kPages = 1024;
    // A hot set is dropped at the first collection after this long.
    static constexpr u64 kHotLifetimeNs = 20'000'000'000;

    RegionManager() = default;
    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    // The state of a region handed out: every page CPU-modified and unwatched.
    void Reset(const PageManager* page_manager, const TrackerOptions* options, u64 base_address);
    void Rebase(u64 base) { base_address = base; }
    u64 BaseAddress() const { return base_address; }

    // All but the queries expect `lock` to be held.
    void MarkCpuModified(u64 address, u64 size);
    // Reports and clears the CPU-modified pages of the range:
    // callback(guest address, size) per run of pages, ascending.
    template <typename Fn>
    void TakeCpuModifiedRuns(u64 address, u64 size, Fn&& callback) {
        const RegionBits dirty = TakeCpuModified(address, size);
        dirty.ForEachRun([&](std::size_t start, std::size_t end) {
            callback(base_address + start * kTrackedPageSize, (end - start) * kTrackedPageSize);
        });
    }
    // callback(guest address, size) per run of GPU-modified pages of the
    // range, ascending; nothing changes.
    template <typename Fn>
    void ForEachGpuModifiedRun(u64 address, u64 size, Fn&& callback) const {
        const PageRange pages = Pages(address, size);
        if (pages.Empty()) {
            return;
        }
        gpu_modified.Range(pages.start, pages.end).ForEachRun([&](std::size_t start, std::size_t end) {
            callback(base_address + start * kTrackedPageSize, (end - start) * kTrackedPageSize);
        });
    }
    void MarkGpuModified(u64 address, u64 size);
    void ClearGpuModified(u64 address, u64 size);
    // Treats the range's pages as already written, so they stop faulting;
    // GPU-modified pages stay watched.
    void ExtendWriteFault(u64 address, u64 size);

    template <bool track>
    void SyncWriteWatchers();
    template <bool track>
    void SyncReadWatchers();

    // Without the lock: a stale answer is accepted.
    bool IsCpuModified(u64 address, u64 size) const;
    bool IsGpuModified(u64 address, u64 size) const;

    u32 HotCount() const { return hot_count; }

    // KW_HOT_PAGES beginning with '1', read once.
    static bool HotPagesEnabled();

    Common::AdaptiveMutex lock;

private:
    struct PageRange {
        u64 start;
        u64 end;
        bool Empty() const { return start >= end; }
    };
    PageRange Pages(u64 address, u64 size) const;
    bool AnyInRange(const RegionBits& bits, u64 address, u64 size) const;
    RegionBits TakeCpuModified(u64 address, u64 size);
    bool HotRecording() const;
    void DropHotSet();

    std::array<u8, kPages> fault_counts{};
    RegionBits hot_pages;
    u32 hot_count = 0;
    u64 hot_since = 0;
    const PageManager* page_manager = nullptr;
    const TrackerOptions* options = nullptr;
    u64 base_address = 0;
    RegionBits cpu_modified;
    RegionBits gpu_modified;
    RegionBits write_enabled;
    RegionBits read_enabled;
};

} // namespace VideoCore
