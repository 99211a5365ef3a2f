// Raw dumps of the upscaler's images, taken on request by a trigger file.
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

void TemporalUpscaler::CheckFrameDump(vk::CommandBuffer, vk::Image, vk::Image, u32, u32) {}

void TemporalUpscaler::CheckPresentDump(const Display&) {}

} // namespace Vulkan
