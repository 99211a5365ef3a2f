// The layout barriers of the host passes, the presenter and the overlay: one
// colour level and layer of an image each, synchronization-2, the queue
// family kept.
#pragma once

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::HostPasses {

inline vk::ImageMemoryBarrier2 ColourBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                             vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                             vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    return barrier;
}

inline void RecordBarriers(vk::CommandBuffer cmdbuf, std::span<const vk::ImageMemoryBarrier2> barriers) {
    vk::DependencyInfo dependency{};
    dependency.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    dependency.pImageMemoryBarriers = barriers.data();
    cmdbuf.pipelineBarrier2(dependency);
}

// One barrier of the kind above.
inline void RecordBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                          vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                          vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier =
        ColourBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access);
    RecordBarriers(cmdbuf, std::span(&barrier, 1));
}

// The same order for all memory, with no layout to change.
inline void RecordMemoryBarrier(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags2 src_stage,
                                vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                vk::AccessFlags2 dst_access) {
    const vk::MemoryBarrier2 barrier{src_stage, src_access, dst_stage, dst_access};
    vk::DependencyInfo dependency{};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(dependency);
}

} // namespace Vulkan::HostPasses
