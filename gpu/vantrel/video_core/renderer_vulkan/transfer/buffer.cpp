#include "video_core/renderer_vulkan/transfer/buffer.h"

#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace VideoCore {

std::string_view BufferTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return "DeviceLocal";
    case MemoryType::HostUncached:
        return "HostUncached";
    case MemoryType::HostCached:
        return "HostCached";
    case MemoryType::Stream:
        return "Stream";
    case MemoryType::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

u32 StreamMemorySetting(const char* value) {
    if (value && std::strcmp(value, "device") == 0) {
        return 0;
    }
    if (value && std::strcmp(value, "host") == 0) {
        return 1;
    }
    return 2;
}

u32 StreamMemoryType() {
    static const u32 setting = StreamMemorySetting(KwSettings::EnvText(KwSettings::Env::StreamMemory));
    return setting;
}

VmaMemoryUsage MemoryUsageVma(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    case MemoryType::HostUncached:
    case MemoryType::HostCached:
        return VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    case MemoryType::Stream:
        return StreamMemoryType() == 0 ? VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE : VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    case MemoryType::Sparse:
        break;
    }
    return VMA_MEMORY_USAGE_UNKNOWN;
}

VmaAllocationCreateFlags MemoryUsageVmaFlags(MemoryType type) {
    constexpr VmaAllocationCreateFlags sequential =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    constexpr VmaAllocationCreateFlags random =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    switch (type) {
    case MemoryType::HostUncached:
        return sequential;
    case MemoryType::HostCached:
        return random;
    case MemoryType::Stream:
        return StreamMemoryType() == 2 ? random : sequential;
    case MemoryType::DeviceLocal:
    case MemoryType::Sparse:
        break;
    }
    return 0;
}

VkMemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return 0;
    case MemoryType::Stream:
        return StreamMemoryType() == 2 ? VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT
                                       : VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    default:
        return VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
}

UniqueBuffer::UniqueBuffer(vk::Device device_, VmaAllocator allocator_) : device(device_), allocator(allocator_) {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

void UniqueBuffer::Create(vk::BufferCreateInfo& info, MemoryType type, VmaAllocationInfo* out) {
    const bool with_address = static_cast<bool>(info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    if (type == MemoryType::Sparse) {
        info.flags |= vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        buffer = Vulkan::Check(device.createBuffer(info));
    } else {
        VmaAllocationCreateInfo request{};
        request.flags = MemoryUsageVmaFlags(type) | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                        (with_address ? VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT : 0);
        request.usage = MemoryUsageVma(type);
        request.preferredFlags = MemoryUsagePreferredVmaFlags(type);
        VkBuffer raw = VK_NULL_HANDLE;
        const VkBufferCreateInfo& native = info;
        const vk::Result result =
            static_cast<vk::Result>(vmaCreateBuffer(allocator, &native, &request, &raw, &allocation, out));
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating buffer with error {}", vk::to_string(result));
        buffer = raw;
    }
    if (with_address) {
        vk::BufferDeviceAddressInfo address_info{};
        address_info.buffer = buffer;
        device_address = device.getBufferAddress(address_info);
        ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    }
}

void UniqueBuffer::Destroy() {
    if (allocation) {
        vmaDestroyBuffer(allocator, buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    buffer = vk::Buffer{};
    allocation = nullptr;
    device_address = 0;
}

Buffer::Buffer(const Vulkan::Instance& instance, u64 cpu_addr_, u64 size_bytes_, MemoryType type_,
               std::string_view name)
    : cpu_addr(cpu_addr_), size_bytes(size_bytes_), type(type_),
      buffer(instance.GetDevice(), instance.GetAllocator()) {
    vk::BufferCreateInfo info{};
    info.size = size_bytes;
    info.usage = kBufferUsage;
    info.sharingMode = vk::SharingMode::eExclusive;
    VmaAllocationInfo allocation_info{};
    buffer.Create(info, type, &allocation_info);
    if (!name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "{}", name);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "Buffer {:#x}:{:#x}", cpu_addr, size_bytes);
    }
    if (type != MemoryType::Sparse) {
        VkMemoryPropertyFlags properties = 0;
        vmaGetAllocationMemoryProperties(instance.GetAllocator(), buffer.allocation, &properties);
        if (allocation_info.pMappedData) {
            mapped_data = std::span<u8>(static_cast<u8*>(allocation_info.pMappedData), size_bytes);
        }
        is_coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    }
}

void Buffer::Flush(u64 offset, u64 size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaFlushAllocation(buffer.allocator, buffer.allocation, offset, size);
}

void Buffer::Invalidate(u64 offset, u64 size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaInvalidateAllocation(buffer.allocator, buffer.allocation, offset, size);
}

} // namespace VideoCore
