// Temporary buffer space for transfers: requests up to 16 MiB are carved
// from rings of 16 MiB stream buffers, one ring per memory type; larger or
// held requests get a dedicated buffer that is reused once free. Memory idle
// for 3000 frame ticks goes back to the device.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    u8* mapped_data = nullptr;
    VideoCore::MemoryType memory_type = VideoCore::MemoryType::HostUncached;
};

class StagingBufferPool {
public:
    static constexpr u64 kChunkSize = 0x1000000;
    static constexpr u64 kIdleFrames = 3000;
    static constexpr u32 kInitialUploadChunks = 8;

    struct Chunk {
        std::unique_ptr<VideoCore::StreamBuffer> buffer;
        u64 last_frame = 0;
    };
    struct Ring {
        std::vector<Chunk> chunks;
        u64 cursor = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick = 0;
        u64 last_frame = 0;
        bool held = false;
    };

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();
    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    // Types DeviceLocal, HostUncached and HostCached only. force_large: a
    // dedicated buffer held until FreeDeferred.
    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0, bool force_large = false);
    void FreeDeferred(const StagingBufferRef& ref);
    void TickFrame();

    // KW_STAGING_KEEP_MB as chunks per ring (null: 32).
    static u64 KeepChunksFor(const char* setting);
    // Size of a dedicated buffer for a request.
    static u64 LargeSize(u64 size);

    const Ring& GetRing(VideoCore::MemoryType type) const { return rings[Index(type)]; }
    const std::vector<LargeBuffer>& GetLarge(VideoCore::MemoryType type) const { return large_buffers[Index(type)]; }
    u64 KeepChunks() const { return keep_chunks; }
    u64 FrameCounter() const { return frame_counter; }

private:
    static u32 Index(VideoCore::MemoryType type);
    StagingBufferRef RequestFromRing(Ring& ring, u64 size, u64 alignment, VideoCore::MemoryType type);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool held);
    // True when the tick completed, refreshing the semaphore once if needed.
    bool TickDone(u64 tick);
    void TrimRing(Ring& ring);
    void TrimLarge(std::vector<LargeBuffer>& list);
    void PublishStats() {}

    const Instance& instance;
    Scheduler& scheduler;
    std::array<Ring, 3> rings;
    u64 keep_chunks;
    std::array<std::vector<LargeBuffer>, 3> large_buffers;
    u64 frame_counter = 0;
};

} // namespace Vulkan
