// The renderer's one transfer and barrier service. Every transfer, clear,
// draw and dispatch states what it does to a buffer range (AccessBuffer)
// after asking whether the range conflicts with what was done since the
// last barrier (IsBufferAccessed); all pending synchronisation is emitted as
// one pipeline barrier (FlushBarriers) only when a conflict needs it.
#pragma once

#include <array>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Instance;
class Scheduler;

// Bits of the runtime's toggle mask: 9, every access goes to the tracker
// (no memo); 11, reads are tracked exactly instead of by whole pages.
inline constexpr u64 kToggleAccessMemo = u64{1} << 9;
inline constexpr u64 kTogglePageReads = u64{1} << 11;

// Access bits that count as writes and as reads for hazard tracking. The
// synchronisation-2 storage and sampled bits and indirect reads count too:
// a storage write that tracked nothing would be invisible to later readers.
inline constexpr u64 kWriteAccessBits = 0x2011540ull | (u64{1} << 34);
inline constexpr u64 kReadAccessBits = 0x8aaeull | 0x1ull | (u64{1} << 32) | (u64{1} << 33);

class Runtime {
public:
    struct AccessMemoEntry {
        u64 buffer = 0;
        u64 first = 0;
        u64 last = 0;
        u64 generation = 0;
        u32 kind = 0;
    };
    static constexpr u32 kMemoEntries = 512;

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void TickFrame() { staging_pool.TickFrame(); }

    // Queues an image barrier for the next flush (the texture cache's
    // transitions arrive here); true when the batch grew.
    bool QueueImageBarrier(const vk::ImageMemoryBarrier2& barrier);

    void AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, vk::PipelineStageFlags2 stage,
                      vk::AccessFlags2 access);
    bool IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size, bool include_reads) const;
    void FlushBarriers();

    void CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst, std::span<const vk::BufferCopy> regions);
    void FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value);
    void InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value);

    StagingBufferPool& GetStagingPool() { return staging_pool; }
    Scheduler& GetScheduler() { return scheduler; }
    const BarrierTracker& Tracker() const { return barrier_tracker; }
    u64 Generation() const { return barrier_generation; }
    u64 PendingImageBarriers() const { return image_barriers.size(); }
    vk::PipelineStageFlags2 PendingSourceStages() const { return memory_barrier.srcStageMask; }
    vk::AccessFlags2 PendingSourceAccess() const { return memory_barrier.srcAccessMask; }
    // Barrier commands recorded so far.
    u64 BarriersRecorded() const { return barriers_recorded; }

    // Called first by every flush; the rasterizer joins its helper thread.
    void (*barrier_hook)(void*) = nullptr;
    void* barrier_hook_data = nullptr;

private:
    void Insert(const AddressRange& range, Access kind);

    const Instance& instance;
    Scheduler& scheduler;
    StagingBufferPool staging_pool;
    BarrierTracker barrier_tracker;
    boost::container::small_vector<vk::ImageMemoryBarrier2, 32> image_barriers;
    vk::MemoryBarrier2 memory_barrier{};
    std::array<AccessMemoEntry, kMemoEntries> access_memo{};
    // 64-bit: a wrapped generation would let stale memo entries suppress
    // inserts.
    u64 barrier_generation = 1;
    u64 barriers_recorded = 0;
};

} // namespace Vulkan
