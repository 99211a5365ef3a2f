// What the transfer runtime's buffer and image operations share: the stages,
// accesses and layouts of copies, and the spans of buffer-copy regions.
#pragma once

#include <algorithm>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::Transfer {

inline constexpr vk::PipelineStageFlags2 kCopy = vk::PipelineStageFlagBits2::eCopy;
inline constexpr vk::PipelineStageFlags2 kClear = vk::PipelineStageFlagBits2::eClear;
inline constexpr vk::PipelineStageFlags2 kResolve = vk::PipelineStageFlagBits2::eResolve;
inline constexpr vk::AccessFlags2 kRead = vk::AccessFlagBits2::eTransferRead;
inline constexpr vk::AccessFlags2 kWrite = vk::AccessFlagBits2::eTransferWrite;
inline constexpr vk::ImageLayout kSrcLayout = vk::ImageLayout::eTransferSrcOptimal;
inline constexpr vk::ImageLayout kDstLayout = vk::ImageLayout::eTransferDstOptimal;

// The flags a GPU write that replaces an image's contents clears.
inline constexpr u32 kDirtyBits = VideoCore::MaybeCpuDirty | VideoCore::CpuDirty | VideoCore::GpuDirty;

// The Vulkan image of the image's current backing: what every command uses.
inline vk::Image ActiveImage(const VideoCore::Image* image) {
    return image->backing->image.image;
}

// The bytes all regions touch on each side, as [first, end).
struct RegionSpans {
    u64 src_first = ~u64{0}, src_end = 0, dst_first = ~u64{0}, dst_end = 0;
};

inline RegionSpans SpansOf(std::span<const vk::BufferCopy> regions) {
    RegionSpans spans;
    for (const vk::BufferCopy& r : regions) {
        spans.src_first = std::min(spans.src_first, r.srcOffset);
        spans.src_end = std::max(spans.src_end, r.srcOffset + r.size);
        spans.dst_first = std::min(spans.dst_first, r.dstOffset);
        spans.dst_end = std::max(spans.dst_end, r.dstOffset + r.size);
    }
    return spans;
}

// Makes transfer writes visible to host reads of mapped memory, for readbacks
// that wait on the submission and then read the staging buffer.
inline void RecordTransferToHostBarrier(vk::CommandBuffer cmdbuf) {
    vk::MemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer;
    barrier.srcAccessMask = kWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eHost;
    barrier.dstAccessMask = vk::AccessFlagBits2::eHostRead;
    vk::DependencyInfo dependency{};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(&dependency);
}

// Copies image to image through the buffer: the second copy reads what the
// first wrote.
inline void RecordCopyThroughBuffer(vk::CommandBuffer cmdbuf, vk::Image src, vk::Image dst, vk::Buffer buffer,
                                    const vk::BufferImageCopy& src_region, const vk::BufferImageCopy& dst_region) {
    cmdbuf.copyImageToBuffer(src, kSrcLayout, buffer, 1, &src_region);
    const vk::MemoryBarrier2 barrier{kCopy, kWrite, kCopy, kRead};
    vk::DependencyInfo dependency{};
    dependency.dependencyFlags = vk::DependencyFlagBits::eByRegion;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(&dependency);
    cmdbuf.copyBufferToImage(buffer, dst, kDstLayout, 1, &dst_region);
}

} // namespace Vulkan::Transfer
