/*
 * Serves each request from a ring chunk or a dedicated buffer. RequestFromRing reserves space in
 * the existing chunks and adds one when all refuse; RequestLarge looks for a buffer of fitting
 * size whose tick has completed before creating one. The frame counter, advanced by TickFrame,
 * dates each use, and the trim methods drop memory that has been idle long enough and that the GPU
 * has finished with. Nothing here locks, so calls must not overlap between threads.
 */
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

using VideoCore::MemoryType;

// Whole chunks only: "512" gives 512 / 16 = 32 and "20" gives 1. Trailing text or a leading minus,
// which strtoull would accept and wrap, gives 0, and trimming may then empty a ring.
u64 StagingBufferPool::KeepChunksFor(const char* setting) {
    if (!setting) {
        return 32;
    }
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(setting, &end, 10);
    if (end == setting || *end != '\0' || setting[0] == '-') {
        return 0;
    }
    return (mib * 1024 * 1024) / kChunkSize;
}

u64 StagingBufferPool::LargeSize(u64 size) {
    if (size <= 1) {
        return 64 * 1024;
    }
    const u64 p = std::bit_floor(size);
    // From 256 KiB up the step grows with the size, so rounding adds less than a quarter: for 17
    // MiB, p is 16 MiB, the step 4 MiB and the result 20 MiB.
    const u64 granularity = p < 256 * 1024 ? 64 * 1024 : p / 4;
    return (size + granularity - 1) / granularity * granularity;
}

u32 StagingBufferPool::Index(MemoryType type) {
    ASSERT_MSG(static_cast<u32>(type) < 3, "Staging request of memory type {}", VideoCore::BufferTypeName(type));
    return static_cast<u32>(type);
}

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance(instance_), scheduler(scheduler_),
      keep_chunks(KeepChunksFor(KwSettings::EnvText(KwSettings::Env::StagingKeepMb))) {
    Ring& upload = rings[Index(MemoryType::HostUncached)];
    for (u32 i = 0; i < kInitialUploadChunks; ++i) {
        auto chunk = std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, MemoryType::HostUncached, kChunkSize);
        if (!chunk->Mapped().empty()) {
            std::memset(chunk->Mapped().data(), 0, chunk->Mapped().size());
        }
        upload.chunks.push_back({std::move(chunk), 0});
    }
}

StagingBufferPool::~StagingBufferPool() {
    for (std::vector<LargeBuffer>& list : large_buffers) {
        list.clear();
    }
    for (u32 i = 3; i-- > 0;) {
        rings[i].chunks.clear();
    }
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment, bool force_large) {
    if (size > kChunkSize || force_large) {
        // The alignment is not passed on: a dedicated buffer is handed out from offset 0.
        return RequestLarge(size, type, force_large);
    }
    return RequestFromRing(rings[Index(type)], size, alignment, type);
}

StagingBufferRef StagingBufferPool::RequestFromRing(Ring& ring, u64 size, u64 alignment, MemoryType type) {
    std::optional<u64> offset;
    const u64 count = ring.chunks.size();
    for (u64 i = 0; i < count && !offset; ++i) {
        // The search starts at the chunk that served last and wraps: with 4 chunks and cursor 2 it
        // tries 2, 3, 0, 1. An empty ring skips the loop, so the modulo never divides by 0.
        const u64 index = (ring.cursor + i) % count;
        offset = ring.chunks[index].buffer->Reserve(size, alignment, false);
        if (offset) {
            ring.cursor = index;
        }
    }
    if (!offset) {
        ring.chunks.push_back(
            {std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type, kChunkSize), frame_counter});
        ring.cursor = ring.chunks.size() - 1;
        offset = ring.chunks.back().buffer->Reserve(size, alignment, false);
        ASSERT_MSG(offset.has_value(), "A fresh staging chunk refused {} bytes", size);
    }
    Chunk& chunk = ring.chunks[ring.cursor];
    chunk.last_frame = frame_counter;
    u8* const mapped = chunk.buffer->Mapped().empty() ? nullptr : chunk.buffer->Mapped().data() + *offset;
    return {chunk.buffer.get(), *offset, size, mapped, type};
}

bool StagingBufferPool::TickDone(u64 tick) {
    Semaphore& master = scheduler.GetMasterSemaphore();
    if (master.IsCompleted(tick)) {
        return true;
    }
    master.Refresh();
    return master.IsCompleted(tick);
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool held) {
    std::vector<LargeBuffer>& list = large_buffers[Index(type)];
    const u64 rounded = LargeSize(size);
    // A reused buffer may be a quarter larger than the request, or as large as the rounded size if
    // that is more. A held 10 KiB request rounds to 64 KiB; without the max, its buffer could not
    // serve the same request again.
    const u64 limit = std::max(size + size / 4, rounded);
    LargeBuffer* chosen = nullptr;
    for (LargeBuffer& entry : list) {
        const u64 have = entry.buffer->SizeBytes();
        if (entry.held || have < size || have > limit) {
            continue;
        }
        if (chosen && have >= chosen->buffer->SizeBytes()) {
            continue;
        }
        // Tested last, as it may refresh the semaphore; among free buffers the smallest that fits
        // wins.
        if (TickDone(entry.tick)) {
            chosen = &entry;
        }
    }
    if (!chosen) {
        list.push_back({std::make_unique<VideoCore::Buffer>(instance, 0, rounded, type, "StagingBufferPool:Dedicated"),
                        0, frame_counter, false});
        // Taken after push_back, which may move the entries; the Buffer objects stay put, so
        // pointers already handed out remain valid.
        chosen = &list.back();
    }
    chosen->tick = scheduler.CurrentTick();
    chosen->last_frame = frame_counter;
    chosen->held = held;
    VideoCore::Buffer* const buffer = chosen->buffer.get();
    return {buffer, 0, size, buffer->Mapped().empty() ? nullptr : buffer->Mapped().data(), type};
}

void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    for (LargeBuffer& entry : large_buffers[Index(ref.memory_type)]) {
        if (entry.buffer.get() == ref.buffer) {
            ASSERT_MSG(entry.held, "FreeDeferred on an allocation that is not held");
            entry.held = false;
            // Commands may have used the buffer while it was held, so the release tick replaces
            // the older request tick.
            entry.tick = scheduler.CurrentTick();
            entry.last_frame = frame_counter;
            return;
        }
    }
    ASSERT_MSG(false, "FreeDeferred on an allocation that is not held");
}

void StagingBufferPool::TickFrame() {
    ++frame_counter;
    for (Ring& ring : rings) {
        TrimRing(ring);
    }
    for (std::vector<LargeBuffer>& list : large_buffers) {
        TrimLarge(list);
    }
    PublishStats();
}

void StagingBufferPool::TrimRing(Ring& ring) {
    // Walking backwards keeps the unvisited indices valid across an erase. The size is tested anew
    // each time, so trimming stops at keep_chunks.
    for (u64 i = ring.chunks.size(); i-- > 0;) {
        const Chunk& chunk = ring.chunks[i];
        if (ring.chunks.size() <= keep_chunks || frame_counter - chunk.last_frame < kIdleFrames ||
            !TickDone(chunk.buffer->LastTick())) {
            continue;
        }
        ring.chunks.erase(ring.chunks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps the cursor on the same chunk: erasing index 3 with the cursor at 5 moves it to 4.
        if (i < ring.cursor) {
            --ring.cursor;
        } else if (i == ring.cursor) {
            ring.cursor = 0;
        }
    }
    if (ring.cursor >= ring.chunks.size()) {
        ring.cursor = 0;
    }
}

void StagingBufferPool::TrimLarge(std::vector<LargeBuffer>& list) {
    std::erase_if(list, [this](const LargeBuffer& entry) {
        // Unlike the rings, no minimum count is kept; a held buffer stays however long it is idle.
        return !entry.held && frame_counter - entry.last_frame >= kIdleFrames && TickDone(entry.tick);
    });
}

} // namespace Vulkan
