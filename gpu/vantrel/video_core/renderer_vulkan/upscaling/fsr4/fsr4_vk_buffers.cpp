// Buffers and images of the FSR 4 context, each with its own device memory,
// and the one-image barrier its recording uses.
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

namespace Vulkan::Fsr4 {
namespace {

// The first memory type the requirements allow that has the properties, or
// UINT32_MAX.
uint32_t MemoryType(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions,
                    uint32_t allowed, VkMemoryPropertyFlags properties) {
    // Zeroed so that a missing query function leaves memoryTypeCount at 0; the loop then finds
    // nothing and the search ends in UINT32_MAX.
    VkPhysicalDeviceMemoryProperties types{};
    if (functions.get_physical_device_memory_properties) {
        functions.get_physical_device_memory_properties(context.physical_device, &types);
    }
    for (uint32_t i = 0; i < types.memoryTypeCount; ++i) {
        // Bit i of the allowed mask stands for memory type i, so a mask of 0b1010 admits types 1
        // and 3 only. The type must carry all the wanted property bits; extra ones do not matter.
        if ((allowed & (1u << i)) && (types.memoryTypes[i].propertyFlags & properties) == properties) {
            return i;
        }
    }
    return UINT32_MAX;
}

} // namespace

// Makes the buffer, finds a memory type for it, allocates and binds, and undoes the earlier steps
// when a later one fails. Returns 0, -3 for a size of 0, -2 when no memory type fits, or the
// VkResult of the failing call. memory_size is written only on success.
int32_t CreateBuffer(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, uint64_t size,
                     VkBufferUsageFlags usage, VkMemoryPropertyFlags properties, VkBuffer& buffer,
                     VkDeviceMemory& memory, uint64_t& memory_size) {
    if (size == 0) {
        return -3;
    }
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage,
                                  VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VkResult result = d.vkCreateBuffer(context.device, &info, context.allocator, &buffer);
    if (result != VK_SUCCESS) {
        buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements{};
    d.vkGetBufferMemoryRequirements(context.device, buffer, &requirements);
    const uint32_t type = MemoryType(context, functions, requirements.memoryTypeBits, properties);
    if (type == UINT32_MAX) {
        d.vkDestroyBuffer(context.device, buffer, context.allocator);
        buffer = VK_NULL_HANDLE;
        return -2;
    }
    // The size comes from the requirements and not from the argument, because the driver may ask
    // for more than the buffer's own size. The buffer has the allocation to itself, so it is bound
    // at offset 0.
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, type};
    result = d.vkAllocateMemory(context.device, &allocate, context.allocator, &memory);
    if (result == VK_SUCCESS) {
        result = d.vkBindBufferMemory(context.device, buffer, memory, 0);
        if (result != VK_SUCCESS) {
            // Only a failed bind has memory to give back; after a failed allocation there is none.
            // Both cases then share the block below, which destroys the buffer and clears the two
            // handles.
            d.vkFreeMemory(context.device, memory, context.allocator);
        }
    }
    if (result != VK_SUCCESS) {
        d.vkDestroyBuffer(context.device, buffer, context.allocator);
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return result;
    }
    memory_size = requirements.size;
    return 0;
}

// Tells whether the memory type picked for a device-local buffer can also be mapped by the CPU. It
// repeats the search instead of reading a stored index, so the answer holds only for buffers
// created with exactly the device-local property.
bool HostVisible(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, VkBuffer buffer) {
    // The type creation chose: the first device-local one the buffer allows.
    VkMemoryRequirements requirements{};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetBufferMemoryRequirements(context.device, buffer, &requirements);
    const uint32_t type =
        MemoryType(context, functions, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == UINT32_MAX) {
        return false;
    }
    VkPhysicalDeviceMemoryProperties types{};
    // Needs no check of the function pointer: without it MemoryType would have found no type and
    // the method would have returned above.
    functions.get_physical_device_memory_properties(context.physical_device, &types);
    return (types.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
}

// Makes a 2D colour image with one mip level and one layer, its own device-local memory and a view
// of the whole image. On failure all three handles are null and memory_size is untouched; the
// codes are those of CreateBuffer, except that no size is checked here.
int32_t CreateImage(const FfxFsr4VkContext& context, const FfxFsr4VkInstanceFunctions& functions, uint32_t width,
                    uint32_t height, VkFormat format, VkImage& image, VkDeviceMemory& memory, VkImageView& view,
                    uint64_t& memory_size) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Every image gets the same usage, so it can be copied from, copied to, sampled and written as
    // a storage image. The format passed in has to support all four.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                 VK_IMAGE_USAGE_STORAGE_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // An undefined layout means the image has no usable contents yet, and it must be moved to
    // another layout by a barrier before its first use.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Cleared before the first call because fail looks at memory to decide whether there is
    // something to free.
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    view = VK_NULL_HANDLE;
    VkResult result = d.vkCreateImage(context.device, &info, context.allocator, &image);
    if (result != VK_SUCCESS) {
        image = VK_NULL_HANDLE;
        return result;
    }
    // Undoes a half-made image and hands the code back, so each later step can leave in one
    // statement. It destroys the image without a test and may therefore be used only once
    // vkCreateImage has succeeded.
    const auto fail = [&](int32_t code) {
        if (memory) {
            d.vkFreeMemory(context.device, memory, context.allocator);
            memory = VK_NULL_HANDLE;
        }
        d.vkDestroyImage(context.device, image, context.allocator);
        image = VK_NULL_HANDLE;
        view = VK_NULL_HANDLE;
        return code;
    };
    VkMemoryRequirements requirements{};
    d.vkGetImageMemoryRequirements(context.device, image, &requirements);
    const uint32_t type =
        MemoryType(context, functions, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == UINT32_MAX) {
        return fail(-2);
    }
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, type};
    result = d.vkAllocateMemory(context.device, &allocate, context.allocator, &memory);
    if (result != VK_SUCCESS) {
        // Keeps fail from freeing an allocation that was never made.
        memory = VK_NULL_HANDLE;
        return fail(result);
    }
    result = d.vkBindImageMemory(context.device, image, memory, 0);
    if (result != VK_SUCCESS) {
        return fail(result);
    }
    // The view comes after the bind because Vulkan requires an image to have its memory before a
    // view of it is created.
    const VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                          nullptr,
                                          0,
                                          image,
                                          VK_IMAGE_VIEW_TYPE_2D,
                                          format,
                                          {},
                                          {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    result = d.vkCreateImageView(context.device, &view_info, context.allocator, &view);
    if (result != VK_SUCCESS) {
        return fail(result);
    }
    memory_size = requirements.size;
    return 0;
}

// Records a barrier for the single mip level and layer that CreateImage gives its images. The
// queue family fields are ignored values, so ownership stays with the same queue family. An old
// layout of UNDEFINED allows the driver to drop the contents, so pass the real layout when they
// must survive.
void ImageBarrier(VkCommandBuffer cmdbuf, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                  VkAccessFlags source_access, VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                  VkPipelineStageFlags destination_stage) {
    const VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                       nullptr,
                                       source_access,
                                       destination_access,
                                       old_layout,
                                       new_layout,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       image,
                                       {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier(cmdbuf, source_stage, destination_stage, 0, 0, nullptr, 0,
                                                       nullptr, 1, &barrier);
}

} // namespace Vulkan::Fsr4
