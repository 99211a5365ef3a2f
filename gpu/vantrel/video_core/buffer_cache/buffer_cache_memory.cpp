// CPU writes into GPU-used memory, GPU results read back into guest memory,
// the write-fault window and the page-state queries.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"

namespace VideoCore {

namespace {

// Downloads are widened to this window so that a run of faulting accesses
// costs one trip to the GPU and back.
constexpr u64 kReadWindow = 512 * 1024;
// Staging copies of a download are padded to this.
constexpr u64 kDownloadPadding = 64;

} // namespace

// Turns a setting in KiB into a window in bytes. No setting gives 256 KiB. Text that does not
// start with a number, or a number too large to parse, counts as 0 and is raised to 4 KiB. Values
// are clamped to 4 to 1024 and rounded up to a power of two, which the mask in ExtendWriteFault
// relies on: 300 becomes 512 KiB and 5000 becomes 1 MiB.
u64 FaultWindowFor(const char* setting) {
    if (setting == nullptr) {
        return 256 * 1024;
    }
    u64 kib = 0;
    const char* end = setting + std::strlen(setting);
    if (std::from_chars(setting, end, kib).ec != std::errc{}) {
        kib = 0;
    }
    kib = std::clamp<u64>(kib, 4, 1024);
    return std::bit_ceil(kib) * 1024;
}

// The setting is read on the first call only, so a later change has no effect in a running
// process.
u64 FaultWindow() {
    static const u64 window = FaultWindowFor(KwSettings::EnvText(KwSettings::Env::FaultWindow));
    return window;
}

// Records a CPU write to guest memory. Regions without newer GPU data are marked at once. The
// first region that has some stops the marking and the whole range goes through ReadMemory
// instead.
void BufferCache::InvalidateMemory(u64 address, u64 size, bool gpu_thread) {
    if (size == 0) {
        return;
    }
    bool download = false;
    memory_tracker->ForEachRegion<false>(address, size, [&](RegionManager& region, u64 piece, u64 piece_size) {
        if (download) {
            return;
        }
        std::scoped_lock lock(region.lock);
        // The check and the mark happen under one hold of the region lock, so no GPU mark can slip
        // in between. With readbacks_mode 0 the CPU write wins and nothing is downloaded.
        if (readbacks_mode == 0 || !region.IsGpuModified(piece, piece_size)) {
            region.MarkCpuModified(piece, piece_size);
        } else {
            download = true;
        }
    });
    // The GPU's bytes come down first, so the CPU write lands on them; the
    // read-back marks the whole range afterwards. No region lock is held
    // across it.
    if (download) {
        ReadMemory(address, size, true, gpu_thread);
    }
}

// Brings GPU results back for a window around the range. The work runs in place when the caller is
// already on the GPU thread or there is no command processor, and is otherwise sent to it as a
// command.
void BufferCache::ReadMemory(u64 address, u64 size, bool mark_cpu_modified, bool gpu_thread) {
    const auto work = [this, address, size, mark_cpu_modified] {
        const u64 shift = geometry.sparse_block_shift;
        // A size of 0 is treated as one byte, which keeps the last block from falling below the
        // first.
        const Buffer* arena = GetArena(address >> shift, (address + std::max<u64>(size, 1) - 1) >> shift);
        const u64 arena_end = arena->CpuAddr() + arena->SizeBytes();
        // The window starts at a 512 KiB boundary and covers at least the request, cut to the
        // arena. With an arena starting at 0, a read of 0x100 bytes at 0x90000 downloads 0x80000
        // to 0x100000, and 0x200 bytes at 0xFFF00 extend the end to 0x100100.
        const u64 start = std::max(address & ~(kReadWindow - 1), arena->CpuAddr());
        const u64 end = std::min(arena_end, std::max(address + size, start + kReadWindow));
        DownloadMemory(arena, start, end - start);
        if (mark_cpu_modified) {
            memory_tracker->MarkCpuModified(address, size);
        }
    };
    if (gpu_thread || liverpool == nullptr) {
        work();
        return;
    }
    liverpool->SendCommand<true>(work);
}

// Copies to guest memory only the bytes that lie both in a GPU-modified run and in
// gpu_written_ranges. Page marks are coarser than the writes, and copying whole pages would
// overwrite neighbouring bytes the GPU never wrote.
void BufferCache::DownloadMemory(const Buffer* arena, u64 address, u64 size) {
    boost::container::small_vector<vk::BufferCopy, 1> copies;
    u64 total = 0;
    memory_tracker->ForEachRegion<false>(address, size, [&](RegionManager& region, u64 piece, u64 piece_size) {
        std::scoped_lock lock(region.lock);
        region.ForEachGpuModifiedRun(piece, piece_size, [&](u64 lo, u64 run_size) {
            const u64 hi = lo + run_size;
            const auto window = RangeSet::interval_type::right_open(lo, hi);
            for (auto it = gpu_written_ranges.find(window);
                 it != gpu_written_ranges.end() && it->lower() < hi; ++it) {
                const u64 s = std::max(it->lower(), lo);
                const u64 e = std::min(it->upper(), hi);
                if (s >= e) {
                    continue;
                }
                // The destination is relative to the staging allocation until ref.offset is added
                // below. Pieces of 100 and 10 bytes go to offsets 0 and 128 and make a total of
                // 192.
                copies.push_back({s - arena->CpuAddr(), total, e - s});
                total += (e - s + kDownloadPadding - 1) & ~(kDownloadPadding - 1);
            }
            // Erased after the loop, because erasing would invalidate the iterator it walks with.
            gpu_written_ranges.erase(window);
        });
    });
    if (total == 0) {
        return;
    }
    const auto ref = staging.Request(total, MemoryType::HostCached, 0, false);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += ref.offset;
    }
    runtime.CopyBuffer(arena, ref.buffer, copies);
    // The copies' writes become visible to the host reads below.
    scheduler.Record([](vk::CommandBuffer cmdbuf) { Vulkan::Transfer::RecordTransferToHostBarrier(cmdbuf); });
    // The copies are only recorded so far. The host may read the staging memory once the GPU has
    // finished them.
    scheduler.Finish();
    ref.buffer->Invalidate(ref.offset, total);
    for (const vk::BufferCopy& copy : copies) {
        memory->TryWriteBacking(reinterpret_cast<void*>(arena->CpuAddr() + copy.srcOffset),
                                ref.mapped_data + (copy.dstOffset - ref.offset), copy.size);
    }
    // The marks are cleared last, so a thread that finds a page no longer GPU-modified also finds
    // the downloaded bytes in guest memory.
    memory_tracker->ForEachRegion<false>(address, size, [](RegionManager& region, u64 piece, u64 piece_size) {
        std::scoped_lock lock(region.lock);
        region.ClearGpuModified(piece, piece_size);
    });
}

// Widens a write fault to the aligned window around it, so neighbouring writes need not fault one
// by one. With a 256 KiB window, a fault at 0x51234 covers 0x40000 to 0x80000. A window of 4 KiB
// switches the widening off.
void BufferCache::ExtendWriteFault(u64 address) {
    const u64 window = FaultWindow();
    if (window <= 4096 || KwToggle::Disabled(kToggleFaultWindow)) {
        return;
    }
    const u64 base = address & ~(window - 1);
    memory_tracker->ExtendWriteFault(base, window);
}

// Tells whether some page of the range holds newer GPU data. It takes no region lock, so the
// answer is a snapshot that another thread may change. An empty range is never modified.
bool BufferCache::IsRegionGpuModified(u64 address, u64 size) {
    bool hit = false;
    if (size == 0) {
        return false;
    }
    memory_tracker->ForEachRegion<false>(address, size, [&](RegionManager& region, u64 piece, u64 piece_size) {
        hit = hit || region.IsGpuModified(piece, piece_size);
    });
    return hit;
}

// The CPU-side counterpart, with the same lock-free snapshot. It uses the ForEachRegion<true>
// walk, as SynchronizeMemory does.
bool BufferCache::IsRegionCpuModified(u64 address, u64 size) {
    bool hit = false;
    if (size == 0) {
        return false;
    }
    memory_tracker->ForEachRegion<true>(address, size, [&](RegionManager& region, u64 piece, u64 piece_size) {
        hit = hit || region.IsCpuModified(piece, piece_size);
    });
    return hit;
}

} // namespace VideoCore
