// The full barriers the Vulkan probes put between their own steps: image
// layout changes of one level and layer (colour unless told), and transfer writes made visible to the host.
#pragma once

#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace kwtest {

inline void Barrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.srcAccessMask = vk::AccessFlagBits2::eMemoryWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    vk::DependencyInfo dependency{};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(dependency);
}

// After a copy into a host-visible buffer, before the host reads it.
inline void CopyToHostBarrier(vk::CommandBuffer cmdbuf) {
    vk::MemoryBarrier2 to_host{};
    to_host.srcStageMask = vk::PipelineStageFlagBits2::eTransfer;
    to_host.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
    to_host.dstStageMask = vk::PipelineStageFlagBits2::eHost;
    to_host.dstAccessMask = vk::AccessFlagBits2::eHostRead;
    vk::DependencyInfo dependency{};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &to_host;
    cmdbuf.pipelineBarrier2(dependency);
}

} // namespace kwtest
