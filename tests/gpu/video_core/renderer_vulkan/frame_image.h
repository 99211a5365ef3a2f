// Images for the presenter's and the host passes' probes: a frame of the
// pool made by hand, texels uploaded into an image, and an image read back
// to the host, each on a scheduler that is finished before it returns.
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "../../../support/image_barrier.h"
#include "video_core/renderer_vulkan/host_passes/vk_frame.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "vk_host_buffer.h"

namespace kwtest {

// Makes a device-local 2D colour image with one mip and one layer, and moves texels between it and
// host memory. OwnedImage owns the image, its memory and its view, and keeps only a reference to
// the instance, which must outlive it. Upload and ReadBack record into the scheduler's current
// command buffer and finish it before they return, so their host buffers can be freed at once. The
// image needs transfer-destination usage for the first and transfer-source usage for the second.
struct OwnedImage {
    OwnedImage(const Vulkan::Instance& instance_, vk::Format format_, u32 width_, u32 height_,
               vk::ImageUsageFlags usage)
        : instance{instance_}, format{format_}, width{width_}, height{height_} {
        // Held as the C struct because VMA takes C types. The mutable format flag allows views in
        // other compatible formats.
        const VkImageCreateInfo info = vk::ImageCreateInfo{
            vk::ImageCreateFlagBits::eMutableFormat, vk::ImageType::e2D, format, vk::Extent3D{width, height, 1}, 1, 1,
            vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal, usage, vk::SharingMode::eExclusive, {},
            vk::ImageLayout::eUndefined};
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(instance.GetAllocator(), &info, &alloc, &raw, &allocation, nullptr);
        image = raw;
        vk::ImageViewCreateInfo view_info{};
        view_info.image = image;
        view_info.viewType = vk::ImageViewType::e2D;
        view_info.format = format;
        view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        view = Vulkan::Check(instance.GetDevice().createImageView(view_info));
    }
    ~OwnedImage() {
        // The view refers to the image, so it goes first. The GPU must be done with both by now.
        instance.GetDevice().destroyImageView(view);
        vmaDestroyImage(instance.GetAllocator(), static_cast<VkImage>(image), allocation);
    }
    // A copy would destroy the same handles twice.
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;

    // A frame over this image, as the pool's RecreateFrame leaves one.
    Vulkan::Frame AsFrame() const {
        // The frame borrows the handles, so it must not be used after this object is gone. Fields
        // not set below keep their defaults.
        Vulkan::Frame frame{};
        frame.width = width;
        frame.height = height;
        frame.image = image;
        frame.image_view = view;
        frame.format = format;
        return frame;
    }

    const Vulkan::Instance& instance;
    vk::Format format;
    u32 width;
    u32 height;
    VmaAllocation allocation = nullptr;
    vk::Image image{};
    vk::ImageView view{};
};

// Fills the whole image with the bytes and leaves it in `layout`.
inline void Upload(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, const OwnedImage& target,
                   std::span<const u8> bytes, vk::ImageLayout layout) {
    HostBuffer staging(instance.GetAllocator(), bytes.size(), vk::BufferUsageFlagBits::eTransferSrc);
    std::memcpy(staging.mapped, bytes.data(), bytes.size());
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Undefined as the old layout discards the old texels, which is fine as the copy overwrites
    // the whole image.
    Barrier(cmdbuf, target.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
    // Row length and image height stay zero, which means tightly packed: `bytes` must hold width *
    // height texels without padding.
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{target.width, target.height, 1};
    cmdbuf.copyBufferToImage(staging.buffer, target.image, vk::ImageLayout::eTransferDstOptimal, region);
    Barrier(cmdbuf, target.image, vk::ImageLayout::eTransferDstOptimal, layout);
    // The copy reads the staging buffer on the GPU, so it must be over before the buffer is
    // destroyed on return.
    scheduler.Finish();
}

// The image's texels, tightly packed; it stays in `layout`.
inline std::vector<u8> ReadBack(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Image image,
                                vk::ImageLayout layout, u32 width, u32 height, u32 texel_bytes) {
    // Widened before the multiplication so that it cannot wrap at 32 bits. 1920x1080 with 4 bytes
    // each gives 8,294,400.
    const u64 size = u64{width} * height * texel_bytes;
    HostBuffer buffer(instance.GetAllocator(), size, vk::BufferUsageFlagBits::eTransferDst);
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // `layout` must be the layout the image is really in, or its contents may be lost in the
    // transition.
    Barrier(cmdbuf, image, layout, vk::ImageLayout::eTransferSrcOptimal);
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{width, height, 1};
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer.buffer, region);
    Barrier(cmdbuf, image, vk::ImageLayout::eTransferSrcOptimal, layout);
    // Makes the copy's writes visible to the host, so it has to be recorded before the scheduler
    // finishes.
    CopyToHostBarrier(cmdbuf);
    scheduler.Finish();
    // Needed when the memory is not host-coherent: without it the CPU could read stale cache
    // lines. It must come after the GPU is done and before the copy below.
    vmaInvalidateAllocation(instance.GetAllocator(), buffer.memory, 0, VK_WHOLE_SIZE);
    std::vector<u8> bytes(size);
    std::memcpy(bytes.data(), buffer.mapped, size);
    return bytes;
}

} // namespace kwtest
