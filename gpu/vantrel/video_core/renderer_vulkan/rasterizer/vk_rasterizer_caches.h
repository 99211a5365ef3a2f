// The rasterizer's seams over the real caches: each adapter owns its cache
// and forwards every call; the buffer cache reaches the texture cache it is
// built before through a link that the texture adapter attaches.
#pragma once

#include <memory>

#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore {
class BufferCache;
class PageManager;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class DrawPreparation;
class PipelineCache;
class Runtime;
class Scheduler;

// What the real caches are built from.
struct CacheDeps {
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    VideoCore::PageManager& page_manager;
};


// Each answers the real cache behind a seam; null cache pointers when the
// seam is a test's own form.
std::unique_ptr<RasterizerBufferCache> MakeBufferCacheSeam(const CacheDeps& deps);
std::unique_ptr<RasterizerTextureCache> MakeTextureCacheSeam(const CacheDeps& deps, RasterizerBufferCache* buffers);
std::unique_ptr<RasterizerPipelines> MakePipelineCacheSeam(const CacheDeps& deps, u32 block_shift);
// With a null cache (a test's pipeline seam) the workers prepare no record.
std::unique_ptr<RasterizerDrawPreparation> MakeDrawPreparationSeam(PipelineCache* cache);

VideoCore::BufferCache* RealBufferCache(RasterizerBufferCache& seam);
VideoCore::TextureCache* RealTextureCache(RasterizerTextureCache& seam);
PipelineCache* RealPipelineCache(RasterizerPipelines& seam);
DrawPreparation* RealDrawPreparation(RasterizerDrawPreparation& seam);

// Fills every empty cache member with its inert form (tests that want no
// device caches at all).
RasterizerParts& WithInertCaches(RasterizerParts& parts, const Instance& instance);

} // namespace Vulkan
