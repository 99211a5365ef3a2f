// The draw preparation behind the rasterizer's seam: built on the real
// pipeline cache, its workers prepare each direct draw through the cache's
// preparer; without a real cache they prepare nothing.
#include "video_core/amdgpu/draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pipeline_cache_prepare_draw.h"

namespace Vulkan {

namespace {

// The counts stay readable on the seam; the real preparation's frame
// statistics hear them too. The preparer is declared first so that the
// preparation's workers are joined before it goes.
class DrawPreparationSeam final : public RasterizerDrawPreparation {
public:
    explicit DrawPreparationSeam(PipelineCache* cache)
        : preparer(cache ? std::make_unique<PipelineCacheDrawPreparer>(*cache) : nullptr),
          preparation(preparer.get()) {}
    void Count(bool prepared) override {
        RasterizerDrawPreparation::Count(prepared);
        preparation.Count(prepared);
    }
    std::shared_ptr<const void> CurrentSubmission() override { return preparation.CurrentSubmission(); }
    AmdGpu::DrawPreparationInterface* Interface() override { return &preparation; }

    std::unique_ptr<PipelineCacheDrawPreparer> preparer;
    DrawPreparation preparation;
};

} // namespace

std::unique_ptr<RasterizerDrawPreparation> MakeDrawPreparationSeam(PipelineCache* cache) {
    return std::make_unique<DrawPreparationSeam>(cache);
}

DrawPreparation* RealDrawPreparation(RasterizerDrawPreparation& seam) {
    auto* real = dynamic_cast<DrawPreparationSeam*>(&seam);
    return real ? &real->preparation : nullptr;
}

} // namespace Vulkan
