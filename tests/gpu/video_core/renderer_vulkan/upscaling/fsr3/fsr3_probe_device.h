// The layer's device and resource records as the FSR 3.1 probes hand them
// over.
#pragma once

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"

namespace kwtest {

// Fills a zeroed record with raw handles borrowed from `instance`, which keeps ownership and so
// must outlive whatever uses the record.
inline ffxVkPortableDevice Fsr3DeviceOf(const Vulkan::Instance& instance) {
    ffxVkPortableDevice d{};
    d.size = sizeof(d);
    d.instance = static_cast<VkInstance>(instance.GetInstance());
    d.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    d.device = static_cast<VkDevice>(instance.GetDevice());
    d.get_device_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    // VkQueue is a dispatchable handle, a pointer, so it takes a reinterpret_cast to fit the
    // integer field.
    d.queue = reinterpret_cast<uint64_t>(static_cast<VkQueue>(instance.GetGraphicsQueue()));
    d.queue_family_index = instance.GetQueueFamilyIndex();
    d.version = 1;
    return d;
}

// A single-sampled 2D image of one mip and layer.
inline ffxVkPortableResource Fsr3Resource(vk::Image image, vk::Format format, uint32_t width, uint32_t height,
                                          vk::ImageUsageFlags usage, uint32_t state) {
    ffxVkPortableResource r{};
    r.size = sizeof(r);
    r.image = static_cast<VkImage>(image);
    // The format to view the image as, which may differ from the one it was created with: the
    // "scaled" probe passes UNORM for an sRGB image.
    r.format = static_cast<uint32_t>(format);
    r.width = width;
    r.height = height;
    r.mip_levels = 1;
    r.array_layers = 1;
    r.usage = static_cast<uint32_t>(usage);
    r.sample_count = 1;
    // Only recorded, with no transition made here: the caller must pass the state the image is
    // really in, as Rig does with 0 before the output's first dispatch and 3 after.
    r.state = state;
    return r;
}

} // namespace kwtest
