// Obtaining buffers for guest ranges and uploading their CPU-modified pages.
#include <algorithm>

#include "core/memory.h"
#include "kw_copy.h"
#include "kw_stats.h"
#include "kw_toggle.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_cache_stats.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace VideoCore {

namespace {

// A host copy of one deferred upload batch.
struct HostCopy {
    // The guest address to read from. The destination points into mapped staging memory, so the
    // allocation must stay reserved until the copy has run.
    u64 address;
    u8* destination;
    u64 size;
};
using HostCopyBatch = boost::container::small_vector<HostCopy, 8>;

// Copy items this thread batched become one pool job before the entry point
// returns: a submission waits for the pool's jobs, but not for what sits in
// the batch of another thread (the draw pipe's consumer, say).
struct FlushBatchOnReturn {
    // Not copyable, so each guarded scope flushes exactly once, on every return path.
    FlushBatchOnReturn() = default;
    FlushBatchOnReturn(const FlushBatchOnReturn&) = delete;
    FlushBatchOnReturn& operator=(const FlushBatchOnReturn&) = delete;
    ~FlushBatchOnReturn() { KwCopy::FlushBatch(); }
};

} // namespace

// The function behind each Item built here: it reads guest memory into a mapped buffer and flushes
// just those bytes. The flush offset comes from the distance between the destination and the start
// of the mapping, so the destination must lie inside item.buffer.
void BufferCache::RunGuestCopy(KwCopy::Item& item) {
    item.cache->memory->CopySparseMemory(item.address, item.destination, item.size);
    item.buffer->Flush(static_cast<u64>(item.destination - item.buffer->Mapped().data()), item.size);
}

// Defers one small copy by one of two routes: into the scheduler's recorded stream when its
// recorder is in use, or else into this thread's batch. Callers of the second route need a
// FlushBatchOnReturn in scope, or the copy could stay in the batch past a submission.
void BufferCache::SmallGuestCopy(const KwCopy::Item& item) {
    if (scheduler.UsesRecorder() && !scheduler.DirectMode() &&
        !KwToggle::Disabled(Vulkan::kToggleRecorderThread | kToggleRecordedHostCopy)) {
        // The closure owns its own copy of the item, because the caller's item is gone by the time
        // it runs.
        scheduler.RecordHostCopy([copy = KwCopy::Item(item)]() mutable { copy.run(copy); });
        return;
    }
    KwCopy::QueueCopy(item);
}

// Returns a buffer and the offset in it where the guest range can be read or written. Small
// read-only ranges are copied into the stream buffer, and everything else is served from the
// arena.
std::pair<Buffer*, u64> BufferCache::ObtainBuffer(u64 address, u32 size, bool is_written, bool is_texel_buffer) {
    const FlushBatchOnReturn flush;
    // Runs before any path reads guest memory, so the copies below see what the read-backs put
    // there.
    texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::BufferObtain);
    const bool stats = BufferStats::Enabled();
    if (stats) {
        BufferStats::Get().OnCall(address, size, KwStats::Read(KwStats::gpu_frames), BufferStats::NowNs(), stdout);
    }
    const auto arena_path = [&](bool written) {
        // The growth of the upload counter across the call is what gets charged to this range, so
        // a range that was already in sync reports 0 bytes.
        const u64 uploaded = KwStats::Read(KwStats::buffer_upload_bytes);
        const auto result = ObtainArenaBuffer(address, size, written, is_texel_buffer);
        if (stats) {
            BufferStats::Get().OnArena(address, size, KwStats::Read(KwStats::buffer_upload_bytes) - uploaded);
        }
        return result;
    };
    // Written ranges must use the arena: a stream copy is not entered in gpu_written_ranges, so a
    // GPU result left there could never be read back.
    if (is_written || size > kMaxStreamedSize) {
        return arena_path(is_written);
    }
    if (IsRegionGpuModified(address, size)) {
        // The GPU's copy is newer than guest memory: a guest copy must not
        // replace it.
        return arena_path(false);
    }
    if (stats) {
        BufferStats::Get().OnStream(address, size);
    }
    const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
    if (!stream_buffer.Mapped().empty() && !KwToggle::Disabled(kToggleSmallCopyDefer)) {
        // Only the offset is needed now, so the caller can bind the buffer while the copy itself
        // runs later. If no space can be reserved this way, the immediate copy below takes over.
        if (const std::optional<u64> offset = stream_buffer.Reserve(size, alignment, true)) {
            KwCopy::Item item{};
            item.run = &BufferCache::RunGuestCopy;
            item.cache = this;
            item.address = address;
            item.destination = stream_buffer.Mapped().data() + *offset;
            item.size = size;
            item.buffer = &stream_buffer;
            SmallGuestCopy(item);
            return {&stream_buffer, *offset};
        }
    }
    const auto [pointer, offset] = stream_buffer.Map(size, alignment, true);
    if (pointer != nullptr) {
        memory->CopySparseMemory(address, pointer, size);
        stream_buffer.Commit();
        return {&stream_buffer, offset};
    }
    // A stream buffer without a host mapping: the arena serves the range.
    stream_buffer.Commit();
    return arena_path(false);
}

// The order matters: the arena must exist before its blocks get memory, and they need memory
// before the upload is recorded into them. The returned offset is relative to the arena, so
// 0x12345 in an arena that starts at 0x10000 gives 0x2345.
std::pair<Buffer*, u64> BufferCache::ObtainArenaBuffer(u64 address, u32 size, bool is_written,
                                                       bool is_texel_buffer) {
    const u64 shift = geometry.sparse_block_shift;
    const u64 first = address >> shift;
    const u64 last = (address + std::max<u64>(size, 1) - 1) >> shift;
    Buffer* arena = GetArena(first, last);
    EnsureResident(arena, first, last);
    SynchronizeMemory(arena, address, size, is_written, is_texel_buffer);
    if (is_written && size > 0) {
        // DownloadMemory intersects with these exact bytes, since the page marks alone are too
        // coarse to tell what the GPU wrote.
        gpu_written_ranges.add(RangeSet::interval_type::right_open(address, address + size));
    }
    return {arena, address - arena->CpuAddr()};
}

// Uploads the CPU-modified pages of the range and, for a write, marks it GPU-modified. Taking the
// runs clears their CPU marks, so from then on this call is responsible for getting those bytes
// into the buffer. The result is true only if the image path at the end says so.
bool BufferCache::SynchronizeMemory(const Buffer* buffer, u64 address, u32 size, bool is_written,
                                    bool is_texel_buffer) {
    const FlushBatchOnReturn flush;
    CopyList copies;
    u64 total = 0;
    // A read can skip a clean region without taking its lock. A write cannot, because it has to
    // mark clean regions as well.
    const bool pretest = !is_written && !KwToggle::Disabled(kToggleSyncPretest);
    boost::container::small_vector<RegionManager*, 4> held;
    if (size > 0) {
        memory_tracker->ForEachRegion<true>(address, size, [&](RegionManager& region, u64 piece, u64 piece_size) {
            if (pretest && !region.IsCpuModified(piece, piece_size)) {
                return;
            }
            region.lock.lock();
            region.TakeCpuModifiedRuns(piece, piece_size, [&](u64 run_address, u64 run_size) {
                // Until UploadCopies rewrites it, the destination offset holds the guest address
                // and the source offset is packed from 0. Runs of 4096 and 8192 bytes get source
                // offsets 0 and 4096, with a total of 12288.
                copies.push_back({total, run_address, run_size});
                total += run_size;
            });
            if (is_written) {
                // For a write the lock stays held until the region is marked GPU-modified below,
                // so no other thread sees the pages with neither mark.
                held.push_back(&region);
            } else {
                region.lock.unlock();
            }
        });
    }
    Buffer* staging_buffer = UploadCopies(buffer, copies, total);
    if (is_written) {
        if (readbacks_mode == 2) {
            // Mode 2 read-watches the written pages right below. A host copy
            // or copy job still to run that reads them (this range's own, or
            // an earlier obtain's) would fault, and its fault waits for the
            // command processor, which may be the thread that then waits
            // for the copy: every outstanding copy lands first.
            scheduler.WaitHostCopies();
        }
        // Marked before any other thread can see the pages clean.
        for (RegionManager* region : held) {
            // The range is cut to the part inside this region, as it may start before the region
            // or end after it.
            const u64 base = region->BaseAddress();
            const u64 lo = std::max(address, base);
            const u64 hi = std::min(address + size, base + kRegionSize);
            region->MarkGpuModified(lo, hi - lo);
            region->lock.unlock();
        }
    }
    // Recorded after UploadCopies has rewritten the list to real buffer offsets. A null staging
    // buffer means nothing was modified.
    if (staging_buffer != nullptr) {
        runtime.CopyBuffer(staging_buffer, buffer, copies);
    }
    if (!is_written && is_texel_buffer) {
        return SynchronizeMemoryFromImage(buffer, address, size);
    }
    return false;
}

// Fills staging memory with the listed guest runs and rewrites each copy for the GPU. Small totals
// go through SmallGuestCopy, larger ones are split into pool jobs, and with deferral switched off
// the caller's thread waits for the bytes. Returns null for an empty list.
Buffer* BufferCache::UploadCopies(const Buffer* buffer, CopyList& copies, u64 total_size) {
    if (copies.empty()) {
        return nullptr;
    }
    for (const vk::BufferCopy& copy : copies) {
        texture_cache.ResolveReadbacks(copy.dstOffset, copy.size, true, ReadbackSource::BufferUpload);
    }
    KwStats::Add(KwStats::buffer_upload_bytes, total_size);
    const auto ref = staging.Request(total_size, MemoryType::HostUncached, 0, false);
    Buffer* const staging_buffer = ref.buffer;
    // Must run once per copy and after its guest address has been read. With a staging offset of
    // 0x1000 and an arena at 0x40000, a copy from 0x200 to 0x50300 becomes 0x1200 to 0x10300.
    const auto rewrite = [&](vk::BufferCopy& copy) {
        copy = vk::BufferCopy{ref.offset + copy.srcOffset, copy.dstOffset - buffer->CpuAddr(), copy.size};
    };
    const bool immediate = KwToggle::Disabled(kToggleDeferredUploads);
    if (!immediate && total_size < kDeferredBatchBytes) {
        for (vk::BufferCopy& copy : copies) {
            KwCopy::Item item{};
            item.run = &BufferCache::RunGuestCopy;
            item.cache = this;
            item.address = copy.dstOffset;
            item.destination = ref.mapped_data + copy.srcOffset;
            item.size = copy.size;
            item.buffer = staging_buffer;
            SmallGuestCopy(item);
            rewrite(copy);
        }
        return staging_buffer;
    }
    if (!immediate) {
        HostCopyBatch batch;
        u64 batch_bytes = 0;
        // The job owns the batch and the staging reference by value, because it can outlive this
        // call. The batch is then replaced by a new one, since a moved-from container has no
        // defined contents.
        const auto hand_over = [&] {
            KwCopy::Async([this, batch = std::move(batch), ref]() {
                for (const HostCopy& host : batch) {
                    memory->CopySparseMemory(host.address, host.destination, host.size);
                }
                ref.buffer->Flush(ref.offset, ref.size);
            });
            batch = HostCopyBatch{};
            batch_bytes = 0;
        };
        for (vk::BufferCopy& copy : copies) {
            batch.push_back({copy.dstOffset, ref.mapped_data + copy.srcOffset, copy.size});
            batch_bytes += copy.size;
            rewrite(copy);
            // A batch is closed once it reaches the limit and a run is never split, so one large
            // run forms a batch of its own. What is left over goes out after the loop.
            if (batch_bytes >= kDeferredBatchBytes) {
                hand_over();
            }
        }
        if (!batch.empty()) {
            hand_over();
        }
        return staging_buffer;
    }
    // Both branches read guest addresses out of the copies, so the rewrite has to wait until every
    // piece is done. A single run gains nothing from the parallel loop, which divides the work by
    // run.
    if (total_size >= kParallelUploadBytes && copies.size() > 1) {
        KwCopy::ParallelFor(copies.size(), [&](u64 i) {
            memory->CopySparseMemory(copies[i].dstOffset, ref.mapped_data + copies[i].srcOffset, copies[i].size);
        });
    } else {
        for (const vk::BufferCopy& copy : copies) {
            memory->CopySparseMemory(copy.dstOffset, ref.mapped_data + copy.srcOffset, copy.size);
        }
    }
    for (vk::BufferCopy& copy : copies) {
        rewrite(copy);
    }
    staging_buffer->Flush(ref.offset, ref.size);
    return staging_buffer;
}

// Provides the bytes of a guest range as the source of an image upload. If the GPU holds newer
// data the range comes from ObtainBuffer, and otherwise from a fresh staging copy that leaves the
// arena and the page marks alone.
std::pair<Buffer*, u64> BufferCache::ObtainBufferForImage(u64 address, u32 size) {
    const FlushBatchOnReturn flush;
    texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::BufferForImage);
    if (IsRegionGpuModified(address, size)) {
        return ObtainBuffer(address, size, false, false);
    }
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const auto ref = staging.Request(size, MemoryType::HostUncached, alignment, false);
    if (KwToggle::Disabled(kToggleDeferredUploads)) {
        memory->CopySparseMemory(address, ref.mapped_data, size);
        ref.buffer->Flush(ref.offset, size);
        return {ref.buffer, ref.offset};
    }
    // Describes the piece that starts at the given offset, with the last one cut to what remains.
    // A size of two and a half pieces gives two full ones and a half.
    const auto item_at = [&](u64 done) {
        KwCopy::Item item{};
        item.run = &BufferCache::RunGuestCopy;
        item.cache = this;
        item.address = address + done;
        item.destination = ref.mapped_data + done;
        item.size = std::min<u64>(size - done, kImagePieceBytes);
        item.buffer = ref.buffer;
        return item;
    };
    if (size < kImagePieceBytes) {
        // An empty range still returns a valid buffer and offset but queues no copy.
        if (size > 0) {
            SmallGuestCopy(item_at(0));
        }
        return {ref.buffer, ref.offset};
    }
    // Each piece is its own pool job and flushes its own bytes, so the jobs need no ordering among
    // themselves.
    for (u64 done = 0; done < size; done += kImagePieceBytes) {
        KwCopy::Async([item = item_at(done)]() mutable { item.run(item); });
    }
    return {ref.buffer, ref.offset};
}

// Brings every resident block up to date with CPU writes, for shaders that reach memory through
// the page table and so name no buffer beforehand. It only reads, so no page becomes GPU-modified
// here.
void BufferCache::SynchronizeDmaBuffers() {
    // Entries change only when blocks become resident, never in here.
    constexpr u64 kMaxPiece = u64{1} << 31;
    const u64 shift = geometry.sparse_block_shift;
    for (const Backing& backing : backings.Entries()) {
        u64 address = backing.start << shift;
        const u64 end = backing.end << shift;
        // Pieces within one arena that fit the 32-bit size of one
        // synchronisation.
        while (address < end) {
            // Looked up again for each piece, because one backing can cross from one arena into
            // the next.
            const Buffer* arena = arena_table[address >> geometry.arena_shift];
            const u64 arena_end = arena->CpuAddr() + arena->SizeBytes();
            // With 5 GiB left in one arena the pieces are 2, 2 and 1 GiB.
            const u64 piece = std::min({end - address, kMaxPiece, arena_end - address});
            SynchronizeMemory(arena, address, static_cast<u32>(piece), false, false);
            address += piece;
        }
    }
}

} // namespace VideoCore
