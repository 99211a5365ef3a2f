/*
 * Keeps the page masks of one 4 MiB region and turns their changes into page watcher updates. A
 * CPU write marks pages modified and lifts their write watch; TakeCpuModified hands the modified
 * pages to its caller and sets the watch again. Pages that keep faulting become hot and stay
 * unwatched for a limited time. GPU writes are tracked in a separate mask, which drives read
 * watches in readback mode 2. The methods take no lock themselves, and MemoryTracker holds the
 * region's lock around its marking calls.
 */
#include "video_core/buffer_cache/region_manager.h"

#include <chrono>
#include <cstdlib>

#include "emulator_settings.h"
#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "kw_toggle.h"

namespace VideoCore {

namespace {

// Toggle bits: 2 collects even a clean range (the hot-page expiry and the
// watcher update run anyway); 15 turns hot pages off.
constexpr u64 kToggleEarlyOut = u64{1} << 2;
constexpr u64 kToggleHotPages = u64{1} << 15;

u64 SteadyNowNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Atomic-free reads of a mask another thread may be changing: each word is
// read whole, which is all a stale answer needs.
bool AnyRelaxed(const RegionBits& bits, const RegionBits& range) {
    for (std::size_t w = 0; w < RegionBits::kWords; ++w) {
        if (range.Word(w) == 0) {
            continue;
        }
        // Relies on RegionBits storing its words from its first byte on, in the order that Word()
        // counts them.
        const u64* word = reinterpret_cast<const u64*>(&bits) + w;
        if ((__atomic_load_n(word, __ATOMIC_RELAXED) & range.Word(w)) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

TrackerOptions TrackerOptions::FromSettings() {
    // The hot-page setting and the readback mode are sampled once here, whereas HotRecording also
    // checks a toggle on every call.
    return TrackerOptions{RegionManager::HotPagesEnabled(), EmulatorSettingsImpl::GetReadbacksMode(), SteadyNowNs};
}

bool RegionManager::HotPagesEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::HotPages);
    return value;
}

// Starts with every page CPU-modified and unwatched, so the first collection reports all pages it
// covers and sets their first watch.
void RegionManager::Reset(const PageManager* page_manager_, const TrackerOptions* options_, u64 base) {
    page_manager = page_manager_;
    options = options_;
    base_address = base;
    cpu_modified.SetAll();
    write_enabled.SetAll();
    read_enabled.SetAll();
    gpu_modified.ClearAll();
    fault_counts.fill(0);
    hot_pages.ClearAll();
    hot_count = 0;
    hot_since = 0;
}

// Converts a byte range to pages [start, end), rounding outwards. At base 0x400000, address
// 0x401800 with size 0x1000 touches pages 1 and 2 and gives {1, 3}. A range that begins below the
// base is cut to start at page 0.
RegionManager::PageRange RegionManager::Pages(u64 address, u64 size) const {
    const s64 offset = static_cast<s64>(address - base_address);
    if (offset > static_cast<s64>(kRegionSize - 1)) {
        return {0, 0};
    }
    const u64 start = static_cast<u64>(std::max<s64>(offset, 0)) >> kTrackedPageBits;
    const u64 end = (static_cast<u64>(std::max<s64>(offset + static_cast<s64>(size), 0)) + kTrackedPageSize - 1) >>
                    kTrackedPageBits;
    // A range running past the region keeps its part inside the region.
    return {start, std::min(end, kPages)};
}

bool RegionManager::HotRecording() const { return options->hot_pages && !KwToggle::Disabled(kToggleHotPages); }

// Leaves cpu_modified alone: the caller has already cleared the collected pages there, and its
// watcher update puts them under watch again.
void RegionManager::DropHotSet() {
    KwStats::Lower(KwStats::hot_pages, hot_count);
    hot_pages.ClearAll();
    fault_counts.fill(0);
    hot_count = 0;
}

void RegionManager::MarkCpuModified(u64 address, u64 size) {
    const PageRange pages = Pages(address, size);
    if (pages.Empty()) {
        return;
    }
    const bool recording = HotRecording();
    // Pages still write-watched: this write came through a fault.
    const RegionBits faulted = (~write_enabled).Range(pages.start, pages.end);
    faulted.ForEachRun([&](std::size_t start, std::size_t end) {
        KwStats::Add(KwStats::tracker_faults, end - start);
        if (!recording) {
            return;
        }
        for (std::size_t p = start; p < end; ++p) {
            // Two faults raise the count to 2 and the third makes the page hot.
            if (fault_counts[p] < 2) {
                ++fault_counts[p];
            } else if (!hot_pages.Test(p)) {
                // The first hot page starts the clock for the whole set; pages that join later
                // expire together with it.
                if (hot_count == 0) {
                    hot_since = options->clock_ns();
                }
                hot_pages.Set(p);
                ++hot_count;
                KwStats::Raise(KwStats::hot_pages, 1);
            }
        }
    });
    // This must come after the faulted mask is taken, since the sync makes write_enabled equal to
    // cpu_modified and the evidence of the fault is gone.
    cpu_modified.SetRange(pages.start, pages.end);
    SyncWriteWatchers<false>();
}

RegionBits RegionManager::TakeCpuModified(u64 address, u64 size) {
    const PageRange pages = Pages(address, size);
    if (pages.Empty()) {
        return {};
    }
    // Copied before the bits are cleared, because this is the result the caller gets.
    const RegionBits dirty = cpu_modified.Range(pages.start, pages.end);
    if (dirty.None() && !KwToggle::Disabled(kToggleEarlyOut)) {
        return {};
    }
    cpu_modified.ClearRange(pages.start, pages.end);
    if (hot_count != 0) {
        // Expiry is tested only here, on collection. After it a page needs three new faults to
        // become hot again.
        if (!HotRecording() || options->clock_ns() - hot_since > kHotLifetimeNs) {
            DropHotSet();
        } else {
            // Hot pages stay CPU-modified and unwatched: uploaded on every
            // collection instead of faulting after every upload.
            cpu_modified |= hot_pages.Range(pages.start, pages.end);
        }
    }
    SyncWriteWatchers<true>();
    return dirty;
}

void RegionManager::MarkGpuModified(u64 address, u64 size) {
    const PageRange pages = Pages(address, size);
    if (pages.Empty()) {
        return;
    }
    // The mask is kept in every readback mode, but only mode 2 makes CPU reads of these pages
    // fault.
    gpu_modified.SetRange(pages.start, pages.end);
    if (options->readbacks_mode == 2) {
        SyncReadWatchers<true>();
    }
}

void RegionManager::ClearGpuModified(u64 address, u64 size) {
    const PageRange pages = Pages(address, size);
    if (pages.Empty()) {
        return;
    }
    gpu_modified.ClearRange(pages.start, pages.end);
    if (options->readbacks_mode == 2) {
        SyncReadWatchers<false>();
    }
}

void RegionManager::ExtendWriteFault(u64 address, u64 size) {
    const PageRange pages = Pages(address, size);
    if (pages.Empty()) {
        return;
    }
    // GPU-modified pages are left out, so a CPU write to them still faults. Fault counts stay
    // untouched: widening the window does not bring a page closer to being hot.
    const RegionBits candidates = (~(gpu_modified | write_enabled)).Range(pages.start, pages.end);
    if (candidates.None()) {
        return;
    }
    cpu_modified |= candidates;
    SyncWriteWatchers<false>();
}

// Brings the watchers in line with cpu_modified, passing on only the pages that differ. With
// cpu_modified 0110 and write_enabled 0111, only page 0 changes. One `track` value applies to the
// whole mask, so between two syncs a caller may only add modified pages (false) or only remove
// them (true).
template <bool track>
void RegionManager::SyncWriteWatchers() {
    const RegionBits changed = cpu_modified ^ write_enabled;
    if (changed.None()) {
        return;
    }
    write_enabled = cpu_modified;
    page_manager->UpdatePageWatchersForRegion<track, false>(base_address, changed);
}

template <bool track>
void RegionManager::SyncReadWatchers() {
    // Reads are allowed exactly where the GPU has not written, so this mask is the inverse of
    // gpu_modified.
    const RegionBits wanted = ~gpu_modified;
    const RegionBits changed = wanted ^ read_enabled;
    if (changed.None()) {
        return;
    }
    read_enabled = wanted;
    page_manager->UpdatePageWatchersForRegion<track, true>(base_address, changed);
}

// The template bodies exist only in this source file, so calls from other translation units need
// these instantiations to link.
template void RegionManager::SyncWriteWatchers<true>();
template void RegionManager::SyncWriteWatchers<false>();
template void RegionManager::SyncReadWatchers<true>();
template void RegionManager::SyncReadWatchers<false>();

// Works on a relaxed read without the lock, so the answer may already be out of date when the
// caller gets it. A range outside the region gives false.
bool RegionManager::AnyInRange(const RegionBits& bits, u64 address, u64 size) const {
    const PageRange pages = Pages(address, size);
    if (pages.Empty()) {
        return false;
    }
    RegionBits range;
    range.SetRange(pages.start, pages.end);
    return AnyRelaxed(bits, range);
}

bool RegionManager::IsCpuModified(u64 address, u64 size) const { return AnyInRange(cpu_modified, address, size); }

bool RegionManager::IsGpuModified(u64 address, u64 size) const { return AnyInRange(gpu_modified, address, size); }

} // namespace VideoCore
