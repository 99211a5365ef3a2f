// Buffers of the FSR 4 context, each with its own device memory.
#include "video_core/renderer_vulkan/fsr4/fsr4_vk_internal.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::Fsr4 {

// The outputs are filled in step: memory_size is written on success alone, and a failure after the
// buffer exists destroys it and nulls its handle. The memory handle is left as the caller passed
// it when the function returns before the allocation.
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
    // The driver states the size, alignment and permitted memory types for this buffer; they can
    // only be asked for once it exists.
    VkMemoryRequirements requirements{};
    d.vkGetBufferMemoryRequirements(context.device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties types{};
    // Without this function the type count stays 0, the search finds nothing and the result is -2.
    if (functions.get_physical_device_memory_properties) {
        functions.get_physical_device_memory_properties(context.physical_device, &types);
    }
    // The count itself means "none found", since valid indices end one below it.
    uint32_t type = types.memoryTypeCount;
    for (uint32_t i = 0; i < types.memoryTypeCount; ++i) {
        // Bit i of the mask permits type i: with a mask of 0b0110, types 1 and 2 are tried and
        // type 0 is passed over even if its properties fit.
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (types.memoryTypes[i].propertyFlags & properties) == properties) {
            type = i;
            break;
        }
    }
    if (type == types.memoryTypeCount) {
        d.vkDestroyBuffer(context.device, buffer, context.allocator);
        buffer = VK_NULL_HANDLE;
        return -2;
    }
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, type};
    result = d.vkAllocateMemory(context.device, &allocate, context.allocator, &memory);
    if (result == VK_SUCCESS) {
        result = d.vkBindBufferMemory(context.device, buffer, memory, 0);
        if (result != VK_SUCCESS) {
            d.vkFreeMemory(context.device, memory, context.allocator);
        }
    }
    if (result != VK_SUCCESS) {
        d.vkDestroyBuffer(context.device, buffer, context.allocator);
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return result;
    }
    // This is the allocated size, which can exceed the requested one through the driver's
    // rounding.
    memory_size = requirements.size;
    return 0;
}

} // namespace Vulkan::Fsr4
