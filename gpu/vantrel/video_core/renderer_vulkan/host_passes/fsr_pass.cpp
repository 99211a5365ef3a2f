#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

namespace Vulkan::HostPasses {

void FsrPass::Create(vk::Device device_, VmaAllocator_T*, u32 num_images_) {
    device = device_;
    num_images = num_images_ < 1 ? 1 : num_images_;
}

vk::ImageView FsrPass::Render(vk::CommandBuffer, vk::ImageView input, vk::Extent2D, vk::Extent2D, Settings, bool) {
    return input;
}

} // namespace Vulkan::HostPasses
