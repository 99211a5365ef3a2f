// The renderer's one transfer and barrier service. Every transfer, clear,
// draw and dispatch states what it does to a buffer range (AccessBuffer)
// after asking whether the range conflicts with what was done since the
// last barrier (IsBufferAccessed); all pending synchronisation is emitted as
// one pipeline barrier (FlushBarriers) only when a conflict needs it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/transfer/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
struct HleCopyPipeline;

// Bits of the runtime's toggle mask: 9, every access goes to the tracker
// (no memo); 11, reads are tracked exactly instead of by whole pages.
inline constexpr u64 kToggleAccessMemo = u64{1} << 9;
inline constexpr u64 kTogglePageReads = u64{1} << 11;

// Access bits that count as writes and as reads for hazard tracking. The
// synchronisation-2 storage and sampled bits and indirect reads count too:
// a storage write that tracked nothing would be invisible to later readers.
inline constexpr u64 kWriteAccessBits = 0x2011540ull | (u64{1} << 34);
inline constexpr u64 kReadAccessBits = 0x8aaeull | 0x1ull | (u64{1} << 32) | (u64{1} << 33);

// The bytes a buffer-image region spans from its buffer offset to the end of
// its last texel row, in the format's texel blocks. Partial blocks count
// whole: a block-compressed row or row count is rounded up.
u32 GetCopyRegionByteSize(const vk::BufferImageCopy& region, vk::Format format);

// The layer counts an image-to-image region may use on each side: a 3D side
// copies one layer whose depth slices stand for the 2D side's layers; equal
// kinds copy the smaller count. Warns on every coercion.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst, u32 depth);

// Draws that move texels between images of different sample counts, and
// colour texels into depth; the texture cache's blit helper provides them.
class MsBlitter {
public:
    virtual ~MsBlitter() = default;
    virtual void CopyBetweenMsImages(u32 width, u32 height, u32 samples, vk::Format format, bool src_msaa,
                                     vk::Image src, vk::Image dst) = 0;
    virtual void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 samples, vk::Format src_format,
                                           vk::Format dst_format, vk::Image src, vk::Image dst) = 0;
};

// Image uploads from guest memory and write-backs into it: the guest bytes
// come through the buffer cache and tiled layouts are converted by the tile
// manager, neither of which the runtime owns; the texture cache's guest route
// provides them.
class GuestRoute {
public:
    virtual ~GuestRoute() = default;
    // Records the copies (buffer offsets are guest offsets from the image's
    // address) from the image's current guest bytes, detiled first when the
    // image is tiled; clears the image's dirty bits.
    virtual void Upload(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies) = 0;
    // Records `size` bytes of level 0 in the image's guest layout (all of
    // level 0 when tiled) into held readback staging of the runtime; none
    // when the size exceeds the image or no staging could be had.
    virtual std::optional<VideoCore::ReadbackCopy> RecordWriteBack(VideoCore::Image& image, u64 size) = 0;
    // Writes the copies' levels of the image into `buffer` at `offset` in
    // its guest layout, tiled again when the image is tiled.
    virtual void TileInto(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies,
                          const VideoCore::Buffer& buffer, u64 offset) = 0;
};

class Runtime final : public VideoCore::ImageRuntime {
public:
    // Gives one image transfer its own profiler label while it lives.
    class TransferMark;

    struct AccessMemoEntry {
        u64 buffer = 0;
        u64 first = 0;
        u64 last = 0;
        u64 generation = 0;
        u32 kind = 0;
    };
    static constexpr u32 kMemoEntries = 512;

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime() override;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void TickFrame() {
        ReturnReleasedReadbacks();
        staging_pool.TickFrame();
    }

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

    // Queues the image's transition for its next use; true when a barrier
    // was added. Records nothing.
    bool Transit(VideoCore::Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access, std::optional<VideoCore::SubresourceRange> range = std::nullopt);
    // The barrier hook: joins whatever else may record transitions.
    void RunBarrierHook() {
        if (barrier_hook) {
            barrier_hook(barrier_hook_data);
        }
    }
    // Transit of a shader read of the range, for the bindings that repeat
    // one: when it changes nothing, only the join of the barrier hook and
    // the test.
    bool TransitRead(VideoCore::Image& image, vk::ImageLayout layout, const VideoCore::SubresourceRange& range) {
        RunBarrierHook();
        return TransitReadJoined(image, layout, range);
    }
    // TransitRead past the join, for a run of reads that joined once before
    // its first (RunBarrierHook): nothing forks while a binding runs.
    bool TransitReadJoined(VideoCore::Image& image, vk::ImageLayout layout, const VideoCore::SubresourceRange& range) {
        constexpr vk::AccessFlags2 kRead = vk::AccessFlagBits2::eShaderRead;
        if (!image.proxy && image.Unchanged(layout, kRead, &range)) {
            return false;
        }
        return Transit(&image, layout, vk::PipelineStageFlagBits2::eAllCommands, kRead, range);
    }

    // What Transit does first after the barrier hook: the proxy hook hears of
    // the access when the image ever had a proxy. One flag test otherwise.
    void NoteNativeAccess(VideoCore::Image* image, vk::AccessFlags2 access) {
        if (image->proxy && proxy_hook) {
            proxy_hook(proxy_hook_data, *image, access);
        }
    }

    void ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range, const vk::ClearValue& value);
    // Copies the aspects both images have among `aspects`.
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                          vk::ImageAspectFlags aspects = vk::ImageAspectFlagBits::eDepth |
                                                         vk::ImageAspectFlagBits::eStencil);

    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 level, u32 layer);
    void CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst, const vk::Extent3D& extent);
    void CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst, const VideoCore::Buffer* buffer,
                             u64 offset);

    void UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                     std::span<const vk::BufferImageCopy> regions);
    void DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                       std::span<const vk::BufferImageCopy> regions);
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst, const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);

    // Makes the image's backing of that guest sample count current, creating
    // it on first demand; with copy, its contents become the previous ones.
    void SetBackingSamples(VideoCore::Image& image, u32 samples, bool copy) override;
    void SetBackingSamples(VideoCore::Image* image, u32 samples, bool copy) { SetBackingSamples(*image, samples, copy); }
    // The texture cache's alias copy.
    void CopyAliasImage(VideoCore::Image& source, VideoCore::Image& destination,
                        const VideoCore::Extent3D& extent) override {
        CopyAliasImage(&source, &destination, vk::Extent3D{extent.width, extent.height, extent.depth});
    }
    // Uploads from guest memory and write-backs into it go through the buffer
    // cache and the tile manager, which the transfer runtime does not own:
    // the guest route does.
    void UploadImage(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies) override;
    std::optional<VideoCore::ReadbackCopy> RecordWriteBack(VideoCore::Image& image, u64 size) override;
    // One write-back recorded, waited for and written into guest memory;
    // false when it could not be recorded or the memory is not mapped.
    bool WriteBackImage(VideoCore::Image& image, u64 size);
    // The texture cache's overlap copies.
    void CopyImage(VideoCore::Image& source, VideoCore::Image& destination) override {
        CopyImage(&source, &destination);
    }
    void CopyMip(VideoCore::Image& source, VideoCore::Image& destination, u32 level, u32 layer) override {
        CopyMip(&source, &destination, level, layer);
    }
    void CopyColorAndDepth(VideoCore::Image& source, VideoCore::Image& destination) override {
        CopyColorAndDepth(&source, &destination);
    }
    // Readbacks: level-0 copies into host-cached staging, written into guest
    // memory through the memory manager's backing write.
    std::optional<VideoCore::ReadbackCopy> RecordReadback(VideoCore::Image& image, const vk::BufferImageCopy& region,
                                                          u64 size, bool hold) override;
    const u8* ReadReadback(const VideoCore::ReadbackCopy& copy) override;
    bool WriteReadback(const VideoCore::ReadbackCopy& copy, u64 address) override;
    void ReleaseReadback(const VideoCore::ReadbackCopy& copy) override;
    // Enters staging the GPU fills before the current tick ends into the
    // readback table.
    VideoCore::ReadbackCopy AddReadback(const StagingBufferRef& staging, u64 size, bool hold);

    // Records one image-to-image copy of all regions; the command keeps its
    // own copy of the list.
    void RecordImageCopy(vk::Image src, vk::Image dst, std::span<const vk::ImageCopy> regions);

    const Instance& GetInstance() const { return instance; }
    // The copy-shader replacement's pipeline, made on first use.
    const HleCopyPipeline& HleCopy();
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
    // The sample-count draws; the rasterizer, owner of the caches, lends its
    // own while it lives unless one is set. Without one, contents are not
    // carried between backings (logged) and colour-to-depth draws are skipped
    // (logged).
    MsBlitter* blit_helper = nullptr;
    // Uploads from guest memory and write-backs into it; set by the owner of
    // the buffer cache and the texture cache while both live. Without one,
    // uploads are skipped (logged) and write-backs fail.
    GuestRoute* guest_route = nullptr;
    // Told before every transition of an image that has had a proxy; set by
    // the scene targets while they live.
    void (*proxy_hook)(void*, VideoCore::Image&, vk::AccessFlags2) = nullptr;
    void* proxy_hook_data = nullptr;

private:
    void TransferImageBuffer(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                             std::span<const vk::BufferImageCopy> regions, bool download);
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
    std::unique_ptr<HleCopyPipeline> hle_copy;
    // Readback staging by handle: copies are recorded on the recording
    // thread and may be written out and released on another GPU-side thread.
    // The pool is the recording thread's, so held staging released elsewhere
    // waits in `released_readbacks` until the recording thread returns it.
    struct ReadbackStaging {
        StagingBufferRef staging;
        bool held = false;
    };
    void ReturnReleasedReadbacks();
    std::mutex readback_table_mutex;
    std::unordered_map<u64, ReadbackStaging> readback_table;
    std::vector<StagingBufferRef> released_readbacks;
    u64 next_readback_handle = 1;
};

} // namespace Vulkan
