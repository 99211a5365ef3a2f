// A host-visible, mapped storage buffer for probes that read back what the
// device wrote.
#pragma once

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace kwtest {

// Owns one buffer and its memory, created together through VMA and kept mapped until the
// destructor frees both, so the allocator must outlive it. Copying is deleted because two owners
// would destroy the same buffer twice. The size is in bytes while mapped counts u32 words: 64
// bytes give mapped[0] to mapped[15].
struct HostBuffer {
    HostBuffer(VmaAllocator allocator_, vk::DeviceSize size,
               vk::BufferUsageFlags usage = vk::BufferUsageFlagBits::eStorageBuffer)
        : allocator{allocator_} {
        vk::BufferCreateInfo info{{}, size, usage};
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        // Random access asks for memory that the CPU can also read back efficiently, not just
        // write in sequence.
        alloc.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo out{};
        const VkBufferCreateInfo& raw = info;
        vmaCreateBuffer(allocator, &raw, &alloc, &buffer, &memory, &out);
        mapped = static_cast<u32*>(out.pMappedData);
    }
    ~HostBuffer() { vmaDestroyBuffer(allocator, buffer, memory); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    VmaAllocator allocator;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation memory = nullptr;
    u32* mapped = nullptr;
};

} // namespace kwtest
