// Deferred readbacks of GPU-written images: copies queued with the tick that
// produces them, their guest pages watched, and waits only for the copies an
// access actually touches.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/assert.h"
#include "kw_stats.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_util.h"

namespace VideoCore {
namespace {

// Pending copies up to this size stop faulting on writes that share their
// pages but miss their bytes (stale mode).
constexpr u64 kByteRuleMaxSize = 65536;
// The test against this is strict and in whole nanoseconds, so a report comes once at least
// 5,000,000,000 ns have passed.
constexpr s64 kProfileIntervalNs = 4'999'999'999;
constexpr double kMiB = 1048576.0;

// Indexed by the row number in ReadbackSourceStats, so the order here decides which label a row is
// printed with.
constexpr const char* kSourceNames[kNumReadbackSources] = {
    "unknown",           "buffer-obtain",  "buffer-for-image", "buffer-upload", "cpu-write",  "cpu-read",
    "image-download",    "gpu-partial-write", "image-refresh", "cache-cleanup", "image-free",
};

// Both ranges are half-open: 0x1000 to 0x2000 and 0x2000 to 0x3000 touch but do not overlap. An
// empty range strictly inside the other would count as overlapping, so callers rule out size 0
// first.
bool RangesOverlap(u64 a, u64 a_size, u64 b, u64 b_size) {
    return a < b + b_size && b < a + a_size;
}

} // namespace

// An index past the table falls back to entry 0, "unknown", instead of reading out of bounds.
const char* ReadbackSourceStats::Name(u32 index) {
    return kSourceNames[index < kNumReadbackSources ? index : 0];
}

// Prints the rows that had hits and then clears them all, so the next report covers a new window.
void ReadbackSourceStats::Report(std::FILE* out) {
    for (u32 i = 0; i < kNumReadbackSources; ++i) {
        const Row& row = rows[i];
        if (row.hits == 0) {
            continue;
        }
        std::fprintf(out, "Readback source %s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, %.2f MiB\n",
                     Name(i), static_cast<unsigned long long>(row.hits), static_cast<unsigned long long>(row.waits),
                     static_cast<double>(row.wait_ns) / 1e6, static_cast<double>(row.max_wait_ns) / 1e6,
                     static_cast<double>(row.bytes) / kMiB);
    }
    rows.fill(Row{});
}

// Tells whether an access touches a copy that is still active and watched. The Page rule first
// widens the copy to whole pages: one at 0x1F00 of 0x200 bytes covers 0x1000 to 0x3000, so a write
// at 0x2800 matches by Page but not by Byte, where the copy ends at 0x2100.
bool TextureCache::EntryMatches(const ReadbackEntry& entry, u64 address, u64 size, MatchRule rule) {
    if (!entry.active || !entry.watched || size == 0) {
        return false;
    }
    u64 begin = entry.address;
    u64 end = entry.address + entry.size;
    if (rule == MatchRule::Page) {
        begin = PageDown(begin);
        end = PageUp(end);
    }
    return RangesOverlap(begin, end - begin, address, size);
}

// Entries are queued in tick order, so the last match has the highest tick, and waiting for it
// covers the earlier matches too. With ticks 7, 9 and 12 of which the first two match, the result
// is 9. Zero means no match. The caller holds readback_mutex.
u64 TextureCache::NewestMatch(u64 address, u64 size, MatchRule rule) const {
    u64 tick = 0;
    for (const ReadbackEntry& entry : readback_queue) {
        if (EntryMatches(entry, address, size, rule)) {
            tick = entry.tick;
        }
    }
    return tick;
}

// Removes the watch at most once per entry, since the flag is cleared first and checked on entry.
// The kind of watch and the range must mirror what ProcessDeferredDownloads added, so
// stale_readback must not change while entries are queued.
void TextureCache::UnwatchReadback(ReadbackEntry& entry) {
    if (!entry.watched) {
        return;
    }
    entry.watched = false;
    if (page_watcher) {
        if (stale_readback) {
            page_watcher->RemoveWriteWatch(entry.address, entry.size);
        } else {
            page_watcher->RemoveReadWatch(entry.address, entry.size);
        }
    }
}

// Makes pending copies that the access touches land in guest memory before the caller goes on.
// Returns false when nothing matched and no wait was needed, true once WaitReadbacks has run.
bool TextureCache::ResolveReadbacks(u64 address, u64 size, bool in_gpu_thread, ReadbackSource source) {
    // The atomic flag lets the common case, with nothing pending, leave without taking
    // readback_mutex. It pairs with the release stores made when copies are queued or retired.
    if (!deferred_readback || !has_pending_readbacks.load(std::memory_order_acquire)) {
        return false;
    }
    // These three sources are matched by exact bytes, in stale mode and with the toggle not set. A
    // neighbour that merely shares a page then causes no wait. Other sources keep the page rule.
    const bool byte_source = source == ReadbackSource::BufferForImage || source == ReadbackSource::ImageRefresh ||
                             source == ReadbackSource::ImageFree;
    const MatchRule rule = stale_readback && byte_source && !KwToggle::Disabled(kDisableReadbackByteRuleBit)
                               ? MatchRule::Byte
                               : MatchRule::Page;
    {
        std::scoped_lock lock{readback_mutex};
        // A CPU write that misses the bytes of a small copy drops that copy's watch, so the
        // page-rule search below no longer finds it and the write need not wait. The entry stays
        // active and is still written out when its tick completes.
        if (stale_readback && source == ReadbackSource::CpuWrite) {
            for (ReadbackEntry& entry : readback_queue) {
                if (entry.size <= kByteRuleMaxSize && EntryMatches(entry, address, size, MatchRule::Page) &&
                    !EntryMatches(entry, address, size, MatchRule::Byte)) {
                    UnwatchReadback(entry);
                    ++readback_counters.byte_rule;
                }
            }
        }
        if (NewestMatch(address, size, rule) == 0) {
            // Counts the waits the byte rule avoided: no byte matched, though a page did.
            if (rule == MatchRule::Byte && NewestMatch(address, size, MatchRule::Page) != 0) {
                ++readback_counters.exact_waits;
            }
            return false;
        }
    }
    // The lock is already released here. WaitReadbacks takes it again, possibly on another thread
    // while this one blocks, so holding it across the call would deadlock.
    if (in_gpu_thread || !gpu_thread_runner) {
        WaitReadbacks(address, size, source, rule);
    } else {
        // Only the command-processor thread drives the scheduler; the caller
        // blocks until the job ran there.
        gpu_thread_runner([this, address, size, source, rule] { WaitReadbacks(address, size, source, rule); });
    }
    return true;
}

// Waits for the newest matching copy and writes out everything finished by then. It searches
// again, because the queue may have changed between the caller's check and this lock. The mutex
// stays held throughout the wait, so no entry can be queued or canceled meanwhile.
void TextureCache::WaitReadbacks(u64 address, u64 size, ReadbackSource source, MatchRule rule) {
    std::scoped_lock lock{readback_mutex};
    const s64 start = NowNs();
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    if (diagnostics && (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        for (ReadbackImageStat& row : readback_image_stats) {
            // The first factor is widened to 64 bits so that the product cannot wrap in 32. An
            // image of 1920x1080 at 32 bits gives 8,294,400 bytes.
            const u64 bytes = u64{row.width} * row.height * row.bits / 8;
            if (row.copies != 0 && size != 0 && RangesOverlap(row.address, bytes, address, size)) {
                ++row.cpu_accesses;
            }
        }
    }
    bool real_wait = false;
    if (const u64 tick = NewestMatch(address, size, rule); tick != 0) {
        ++readback_counters.waits;
        Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
        // The first check may rest on an old completed tick, so it is refreshed before the access
        // counts as a real wait.
        if (!semaphore.IsCompleted(tick)) {
            semaphore.Refresh();
            real_wait = !semaphore.IsCompleted(tick);
        }
        scheduler.Wait(tick);
        // Waiting alone moves no data to guest memory; this call writes the finished copies there
        // and drops their watches.
        RetireReadbacks();
    }
    // The clock started after the lock was taken, so this covers the wait and the write-out but
    // not the time spent on the mutex. Each call counts as a hit, while the wait figures below
    // take in real waits alone.
    const s64 elapsed = NowNs() - start;
    if (diagnostics) {
        ReadbackSourceStats::Row& row = readback_source_stats.Of(source);
        ++row.hits;
        row.bytes += size;
        if (real_wait) {
            ++row.waits;
            row.wait_ns += static_cast<u64>(elapsed);
            row.max_wait_ns = std::max(row.max_wait_ns, static_cast<u64>(elapsed));
        }
    }
    if (KwStats::enabled) {
        KwStats::Add(KwStats::t_readback_wait, static_cast<u64>(elapsed));
    }
}

// Drains the queue from the front up to the first unfinished tick. Going in order matters: if two
// copies cover the same bytes, the newer one is written last and wins. The caller holds
// readback_mutex.
void TextureCache::RetireReadbacks() {
    Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    bool refreshed = false;
    while (!readback_queue.empty()) {
        ReadbackEntry& entry = readback_queue.front();
        if (!semaphore.IsCompleted(entry.tick)) {
            // The semaphore is refreshed at most once per call; a tick still unfinished after that
            // ends the drain rather than polling again.
            if (refreshed) {
                break;
            }
            semaphore.Refresh();
            refreshed = true;
            if (!semaphore.IsCompleted(entry.tick)) {
                break;
            }
        }
        if (entry.active) {
            // Unmapped guest memory refuses the write; the entry goes all
            // the same.
            runtime->WriteReadback(entry.staging, entry.address);
            // The watch goes after the write, so the pages stay watched until the new contents are
            // in place.
            UnwatchReadback(entry);
            ++readback_counters.completed;
        }
        // Canceled entries come through here too. Their staging memory is held until the tick
        // completes because the GPU may still be copying into it.
        runtime->ReleaseReadback(entry.staging);
        pending_readback_bytes -= entry.size;
        readback_queue.pop_front();
    }
    // Queued sizes are never zero, so a byte total of zero means the queue is empty.
    has_pending_readbacks.store(pending_readback_bytes != 0, std::memory_order_release);
}

// Keeps pending copies from being written to a guest range, by exact bytes or by whole pages.
void TextureCache::CancelReadbacks(u64 address, u64 size, bool exact) {
    if (!deferred_readback || size == 0) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    for (ReadbackEntry& entry : readback_queue) {
        if (!entry.active) {
            continue;
        }
        // An entry the byte rule unwatched still must not be written into
        // memory that goes away.
        ReadbackEntry probe = entry;
        // EntryMatches rejects unwatched entries, so the test runs on a copy with the flag forced
        // on, leaving the real entry's state alone.
        probe.watched = true;
        if (!EntryMatches(probe, address, size, exact ? MatchRule::Byte : MatchRule::Page)) {
            continue;
        }
        UnwatchReadback(entry);
        // The entry is only marked, not erased: its staging memory and its share of the byte
        // budget are given back by RetireReadbacks.
        entry.active = false;
        ++readback_counters.canceled;
    }
}

// Records the copy of an image into staging memory without waiting for it. An invalid result means
// there was nothing to copy or no staging copy could be recorded, and the caller skips the image.
TextureCache::PendingDownload TextureCache::RecordImageDownload(Common::SlotId id) {
    Image& image = slot_images[id];
    if (!(image.flags & GpuModified) || !image.HasBacking() || !runtime) {
        return {};
    }
    const ImageInfo& info = image.info;
    const u64 size = DownloadSize(info);
    if (size == 0) {
        return {};
    }
    ASSERT(size <= info.guest_size);
    const vk::ImageAspectFlags aspect =
        info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    // Covers mip level 0 with all layers, its buffer rows spaced by the image's pitch.
    vk::BufferImageCopy region{0,
                               info.pitch,
                               info.height,
                               vk::ImageSubresourceLayers{aspect, 0, 0, info.layers},
                               vk::Offset3D{0, 0, 0},
                               vk::Extent3D{info.width, info.height, info.depth}};
    if (!info.props.is_tiled && info.mips_layout[0].pitch != 0) {
        // A linear image in the rows of its layout, as it was uploaded.
        region = info.LevelCopy(0, aspect);
    }
    const std::optional<ReadbackCopy> copy = runtime->RecordReadback(image, region, size, true);
    if (!copy) {
        return {};
    }
    return {info.guest_address, size, *copy, true};
}

// The entry count must leave room for one more. Testing the size alone first keeps a huge value
// from wrapping the sum in the last test.
bool TextureCache::OverReadbackBudget(u64 size) const {
    return readback_queue.size() > kMaxPendingReadbacks - 1 || size > kMaxPendingReadbackBytes ||
           pending_readback_bytes + size > kMaxPendingReadbackBytes;
}

// Finishes the GPU work before reading the staging memory. The data lands before this returns, so
// the download needs neither a watch nor a queue entry.
void TextureCache::WriteOutNow(PendingDownload& download) {
    scheduler.Finish();
    runtime->WriteReadback(download.staging, download.address);
    runtime->ReleaseReadback(download.staging);
}

// Rows are keyed by address alone, so an image recreated there with another size updates the same
// row. Address 0 marks a free row; once the table is full, new addresses are left out.
void TextureCache::NoteReadbackImage(const ImageInfo& info) {
    auto row = std::find_if(readback_image_stats.begin(), readback_image_stats.end(),
                            [&](const ReadbackImageStat& stat) { return stat.address == info.guest_address; });
    if (row == readback_image_stats.end()) {
        row = std::find_if(readback_image_stats.begin(), readback_image_stats.end(),
                           [](const ReadbackImageStat& stat) { return stat.address == 0; });
    }
    if (row == readback_image_stats.end()) {
        return;
    }
    row->address = info.guest_address;
    row->width = info.width;
    row->height = info.height;
    row->bits = info.num_bits;
    row->format = info.pixel_format;
    ++row->copies;
}

void TextureCache::ProcessDeferredDownloads() {
    scheduler.WaitHostCopies();
    // The cache mutex first: the presenter and video-out threads may grow
    // the slot vector meanwhile.
    std::scoped_lock lock{mutex};
    std::scoped_lock readback_lock{readback_mutex};
    // Retiring first frees budget, which may spare the loop below a full wait.
    RetireReadbacks();
    std::scoped_lock download_lock{download_mutex};
    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    for (const u32 index : download_images) {
        const Common::SlotId id{index};
        // The slot may have been freed, or the image may have lost its GPU-modified state, since
        // it was listed.
        if (!slot_images.is_allocated(id) || !(slot_images[id].flags & GpuModified)) {
            continue;
        }
        // Room is made before the copy is recorded, so that the copy's tick is read after this
        // finish and not before it.
        if (OverReadbackBudget(DownloadSize(slot_images[id].info))) {
            ++readback_counters.waits;
            scheduler.Finish();
            RetireReadbacks();
        }
        PendingDownload download = RecordImageDownload(id);
        if (!download.valid) {
            continue;
        }
        // After the finish above has emptied the queue, this still holds for a copy larger than
        // the whole byte budget, which is then written at once.
        if (OverReadbackBudget(download.size)) {
            WriteOutNow(download);
            continue;
        }
        if (page_watcher) {
            // Stale mode watches for writes alone, so a CPU read can see the older bytes until the
            // copy retires.
            if (stale_readback) {
                page_watcher->AddWriteWatch(download.address, download.size);
            } else {
                page_watcher->AddReadWatch(download.address, download.size);
            }
        }
        if (diagnostics) {
            NoteReadbackImage(slot_images[id].info);
        }
        // The tick is taken after recording, so it belongs to the work that contains the copy.
        // Appending here keeps the queue in tick order, which NewestMatch and RetireReadbacks rely
        // on.
        readback_queue.push_back({download.address, download.size, scheduler.CurrentTick(), download.staging});
        pending_readback_bytes += download.size;
        has_pending_readbacks.store(true, std::memory_order_release);
        ++readback_counters.queued;
        readback_counters.peak = std::max(readback_counters.peak, pending_readback_bytes);
    }
    download_images.clear();
    if (diagnostics) {
        const s64 now = NowNs();
        if (now - readback_window_start > kProfileIntervalNs) {
            PrintReadbackProfile();
            readback_window_start = now;
        }
    }
}

// Prints and restarts the window's statistics; the caller holds readback_mutex.
void TextureCache::PrintReadbackProfile() {
    ReadbackCounters& c = readback_counters;
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, canceled %llu, pending "
                "%.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.completed),
                static_cast<unsigned long long>(c.waits), static_cast<unsigned long long>(c.canceled),
                static_cast<double>(pending_readback_bytes) / kMiB, static_cast<double>(c.peak) / kMiB);
    c.queued = c.completed = c.waits = c.canceled = 0;
    // Copies still pending carry over, so the new window's peak starts from them and not from
    // zero.
    c.peak = pending_readback_bytes;
    readback_source_stats.Report(stdout);
    if (stale_readback) {
        std::printf("Readback byte rule: %llu CPU writes went on without waiting\n",
                    static_cast<unsigned long long>(c.byte_rule));
        std::printf("Readback exact waits: %llu image uploads/frees skipped a copy on a shared page\n",
                    static_cast<unsigned long long>(c.exact_waits));
        c.byte_rule = c.exact_waits = 0;
    }
    // Sorting by copies, highest first, moves unused rows to the end, so the loop below can stop
    // at the first zero.
    std::stable_sort(readback_image_stats.begin(), readback_image_stats.end(),
                     [](const ReadbackImageStat& a, const ReadbackImageStat& b) { return a.copies > b.copies; });
    for (const ReadbackImageStat& row : readback_image_stats) {
        if (row.copies == 0) {
            break;
        }
        std::printf("Readback image %#llx: %ux%u, %u bits, %s, %u copies, %u CPU accesses while pending\n",
                    static_cast<unsigned long long>(row.address), row.width, row.height, row.bits,
                    vk::to_string(row.format).c_str(), row.copies, row.cpu_accesses);
    }
    readback_image_stats.fill(ReadbackImageStat{});
}

TextureCache::ReadbackCounters TextureCache::GetReadbackCounters() {
    std::scoped_lock lock{readback_mutex};
    return readback_counters;
}

u64 TextureCache::PendingReadbackBytes() {
    std::scoped_lock lock{readback_mutex};
    return pending_readback_bytes;
}

// Canceled entries count here as well until their tick completes.
std::size_t TextureCache::QueuedReadbacks() {
    std::scoped_lock lock{readback_mutex};
    return readback_queue.size();
}

} // namespace VideoCore
