// The buffer cache's view of the texture cache, built before the texture
// cache exists: it answers "no image" until the texture adapter attaches the
// cache, and again after it detaches.
#pragma once

#include "video_core/buffer_cache/texture_link.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Runtime;
class Scheduler;

class TextureCacheLink final : public VideoCore::TextureLink {
public:
    TextureCacheLink(Scheduler& scheduler_, Runtime& runtime_) : scheduler(scheduler_), runtime(runtime_) {}

    void Attach(VideoCore::TextureCache* cache_) { cache = cache_; }

    void ResolveReadbacks(u64 address, u64 size, bool gpu_thread, VideoCore::ReadbackSource source) override;
    u64 ImageGeneration() const override;
    s64 MetadataAt(u64 address) const override;
    // Only linear images with device memory answer: their guest layout is
    // the buffer layout of a plain image-to-buffer copy; tiled ones leave
    // the range to guest memory.
    u32 FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) override;
    VideoCore::TexelImage DescribeImage(u32 slot) override;
    void TouchImage(u32 slot) override;
    void TileImage(u32 slot, std::span<vk::BufferImageCopy> copies, const VideoCore::Buffer& buffer,
                   u64 offset) override;

private:
    Scheduler& scheduler;
    Runtime& runtime;
    VideoCore::TextureCache* cache = nullptr;
};

class RasterizerBufferCache;
// The link of a real buffer cache's seam; null for any other form.
TextureCacheLink* BufferCacheLink(RasterizerBufferCache* seam);

} // namespace Vulkan
