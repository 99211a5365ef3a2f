/*
 * Hashes every raw byte of the graphics key, reserved ones included.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_keys.h"

#include <xxhash.h>

namespace Vulkan {

u64 GraphicsPipelineKey::Hash() const noexcept {
    return XXH3_64bits(this, sizeof(*this));
}

} // namespace Vulkan
