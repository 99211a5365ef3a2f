// The buffer cache behind the rasterizer's seam, and the texture link it
// reads images through.
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches_link.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The link can exist with a null cache, since the buffer cache is built before the texture cache.
// Until one is attached there are no images to read back, so the call does nothing.
void TextureCacheLink::ResolveReadbacks(u64 address, u64 size, bool gpu_thread, VideoCore::ReadbackSource source) {
    if (cache) {
        cache->ResolveReadbacks(address, size, gpu_thread, source);
    }
}

// The acquire load means a reader that sees a new generation also sees the writes made before the
// matching release store. With no texture cache attached the answer stays 0.
u64 TextureCacheLink::ImageGeneration() const {
    return cache ? cache->image_generation.load(std::memory_order_acquire) : 0;
}

// Folds "no cache" and "no metadata at this address" into -1; otherwise the result is the
// metadata's type value widened to s64.
s64 TextureCacheLink::MetadataAt(u64 address) const {
    const auto* meta = cache ? cache->FindSurfaceMeta(address) : nullptr;
    return meta ? static_cast<s64>(meta->type) : -1;
}

// Answers a slot index rather than an image reference, so the buffer cache can hand it back later
// to DescribeImage, TouchImage or TileImage. A miss, and an image that can't be copied out, both
// come back as kNoImage.
u32 TextureCacheLink::FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) {
    if (!cache) {
        return kNoImage;
    }
    const Common::SlotId id = cache->FindImageFromRange(address, size, gpu_modified_only);
    if (!id) {
        return kNoImage;
    }
    const VideoCore::Image& image = cache->GetImage(id);
    // A tiled image is tiled again on its way out, which takes the guest
    // route's tile manager.
    const bool readable = !image.info.IsTiled() || runtime.guest_route != nullptr;
    // The conditional applies to the whole "and": a tiled image with a backing but no guest route
    // yields kNoImage. TileImage relies on this when it uses the guest route without checking it.
    return image.HasBacking() && readable ? id.index : kNoImage;
}

// Copies the geometry out by value, so the result holds no reference into the texture cache. The
// slot has to be one that FindImageFromRange returned.
VideoCore::TexelImage TextureCacheLink::DescribeImage(u32 slot) {
    const VideoCore::Image& image = cache->GetImage(Common::SlotId{slot});
    const VideoCore::ImageInfo& info = image.info;
    VideoCore::TexelImage out;
    out.guest_address = info.guest_address;
    out.width = info.width;
    out.height = info.height;
    out.depth = info.depth;
    out.layers = info.layers;
    out.aspect = image.aspect_mask;
    // Bounded by both counts: with 5 levels and 3 layout entries, only levels 0 to 2 are
    // described.
    for (u32 level = 0; level < info.levels && level < info.mips_layout.size(); ++level) {
        const auto& mip = info.mips_layout[level];
        out.levels.push_back({mip.offset, mip.pitch, mip.height, mip.size});
    }
    return out;
}

void TextureCacheLink::TouchImage(u32 slot) {
    if (cache) {
        cache->TouchImage(cache->GetImage(Common::SlotId{slot}));
    }
}

// Records the copy of an image into a buffer at the given offset, by one of two routes: tiled
// images go through the guest route, linear ones through a plain image-to-buffer copy.
void TextureCacheLink::TileImage(u32 slot, std::span<vk::BufferImageCopy> copies, const VideoCore::Buffer& buffer,
                                 u64 offset) {
    VideoCore::Image& image = cache->GetImage(Common::SlotId{slot});
    if (image.info.IsTiled()) {
        // The guest reads the buffer in the image's tiled layout.
        if (offset + image.info.guest_size > buffer.SizeBytes()) {
            LOG_WARNING("Render.Vulkan", "Tiled image {:#x} of {} bytes does not fit its texel buffer",
                        image.info.guest_address, image.info.guest_size);
            return;
        }
        runtime.guest_route->TileInto(image, copies, buffer, offset);
        runtime.FlushBarriers();
        return;
    }
    // Rebases the caller's own copies in place, so 256 with an offset of 4096 becomes 4352.
    // Passing the same span in again would add the offset twice.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += offset;
    }
    // The copy below names eTransferSrcOptimal as the source layout, so the transition has to be
    // flushed into the command buffer ahead of it.
    runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                    vk::AccessFlags2(vk::AccessFlagBits2::eTransferRead), std::nullopt);
    runtime.FlushBarriers();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    cmd.copyImageToBuffer(image.backing->image.image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
                          static_cast<u32>(copies.size()), copies.data());
    // Makes the copied bytes visible to reads and writes in every later stage, whichever way the
    // buffer is used next.
    const vk::MemoryBarrier2 written{vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                                     vk::PipelineStageFlagBits2::eAllCommands,
                                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, written});
}

namespace {

class BufferCacheSeam final : public RasterizerBufferCache {
public:
    // Members are initialised in declaration order, so the link is already built when the cache's
    // constructor receives it.
    explicit BufferCacheSeam(const CacheDeps& deps)
        : link(deps.scheduler, deps.runtime),
          cache(deps.instance, deps.scheduler, deps.runtime, deps.liverpool, link, deps.page_manager) {}

    const VideoCore::Buffer& GdsBuffer() override { return cache.GetGdsBuffer(); }
    u32 BlockShift() const override { return cache.SparseBlockShift(); }
    Slice ObtainBuffer(u64 address, u32 size, bool written, bool formatted_access) override {
        const auto [buffer, offset] = cache.ObtainBuffer(address, size, written, formatted_access);
        return {buffer, offset};
    }
    void InvalidateMemory(u64 address, u64 size, bool from_gpu_thread) override {
        cache.InvalidateMemory(address, size, from_gpu_thread);
    }
    bool IsRegionGpuModified(u64 address, u64 size) override { return cache.IsRegionGpuModified(address, size); }
    void ReadMemory(u64 address, u64 size, bool try_flush, bool from_gpu_thread) override {
        cache.ReadMemory(address, size, try_flush, from_gpu_thread);
    }
    void ExtendWriteFault(u64 address) override { cache.ExtendWriteFault(address); }
    void ProcessFaultBuffer() override { cache.ProcessFaultBuffer(); }
    void SubmitPendingArenaBinds(SubmitInfo& info) override { cache.SubmitPendingArenaBinds(info); }
    VideoCore::StreamBuffer* StreamBuffer() override { return &cache.GetStreamBuffer(); }
    // The table is a buffer of its own, so its slice starts at offset 0.
    Slice BdaPageTable() override { return {&cache.GetPageTableBuffer(), 0}; }
    Slice FaultBuffer() override { return {&cache.GetFaultManager().GetFaultBuffer(), 0}; }
    void SynchronizeDmaBuffers() override { cache.SynchronizeDmaBuffers(); }

    // The link outlives the cache that holds a reference to it.
    TextureCacheLink link;
    VideoCore::BufferCache cache;
};

} // namespace

std::unique_ptr<RasterizerBufferCache> MakeBufferCacheSeam(const CacheDeps& deps) {
    return std::make_unique<BufferCacheSeam>(deps);
}

VideoCore::BufferCache* RealBufferCache(RasterizerBufferCache& seam) {
    // The pointer form of dynamic_cast gives null for another implementation of the seam instead
    // of throwing.
    auto* real = dynamic_cast<BufferCacheSeam*>(&seam);
    return real ? &real->cache : nullptr;
}

// Takes a pointer so that a null seam is accepted: dynamic_cast passes null through, and the
// result is null as well. The link belongs to the seam and must not be used after it is destroyed.
TextureCacheLink* BufferCacheLink(RasterizerBufferCache* seam) {
    auto* real = dynamic_cast<BufferCacheSeam*>(seam);
    return real ? &real->link : nullptr;
}

} // namespace Vulkan
