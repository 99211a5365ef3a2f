// The draw preparation made and fed for the rasterizer's seam.
#include "video_core/renderer_vulkan/vk_rasterizer_caches_prep.h"
#include "video_core/amdgpu/draw_preparation.h"

namespace Vulkan {

void DrawPreparationDeleter::operator()(DrawPreparation* preparation) const {
    delete preparation;
}

DrawPreparationOwner MakeDrawPreparation() {
    return DrawPreparationOwner{new DrawPreparation(nullptr)};
}

void CountPrepared(DrawPreparation& preparation, bool used) {
    preparation.Count(used);
}

} // namespace Vulkan
