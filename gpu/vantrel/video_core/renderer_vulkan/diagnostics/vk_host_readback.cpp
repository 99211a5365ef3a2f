/*
 * Wraps one persistently mapped, host-readable Vulkan buffer as a move-only owner. Create either
 * hands over a complete buffer or nothing, a recorded copy then fills it, and Read exposes the
 * bytes. The allocation handle doubles as the ownership flag: Release, Read and the moves all
 * depend on it being null when nothing is held.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_host_readback.h"

#include <utility>

namespace Vulkan {

std::optional<HostReadback> HostReadback::Create(VmaAllocator allocator, u64 size) {
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // The mapping lasts as long as the allocation, so no map or unmap call is needed; random host
    // access asks for memory suited to reading back.
    alloc_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VkBuffer handle = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info{};
    // Vulkan forbids buffers of size zero, so that case is turned away before the allocator is
    // called.
    if (size == 0 || vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &handle, &allocation, &info) != VK_SUCCESS) {
        return std::nullopt;
    }
    // Memory the host cannot see is no readback.
    if (!info.pMappedData) {
        // The buffer already exists here and no HostReadback owns it yet, so it has to be freed by
        // hand.
        vmaDestroyBuffer(allocator, handle, allocation);
        return std::nullopt;
    }
    HostReadback readback;
    readback.allocator = allocator;
    readback.buffer = handle;
    readback.allocation = allocation;
    readback.mapped = static_cast<const u8*>(info.pMappedData);
    readback.size = size;
    return readback;
}

// Leaves the source with a null allocation, so its destructor frees nothing.
HostReadback::HostReadback(HostReadback&& other) noexcept
    : allocator{other.allocator}, buffer{std::exchange(other.buffer, vk::Buffer{})},
      allocation{std::exchange(other.allocation, nullptr)}, mapped{std::exchange(other.mapped, nullptr)},
      size{std::exchange(other.size, 0)} {}

HostReadback& HostReadback::operator=(HostReadback&& other) noexcept {
    if (this != &other) {
        // The buffer held so far is freed before its handles are overwritten; the self-check keeps
        // an object from freeing what it is about to take.
        Release();
        allocator = other.allocator;
        buffer = std::exchange(other.buffer, vk::Buffer{});
        allocation = std::exchange(other.allocation, nullptr);
        mapped = std::exchange(other.mapped, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

HostReadback::~HostReadback() { Release(); }

// Can be called repeatedly: the first call nulls the allocation, and later ones, the destructor's
// included, skip the free.
void HostReadback::Release() {
    if (allocation) {
        vmaDestroyBuffer(allocator, static_cast<VkBuffer>(buffer), allocation);
    }
    buffer = vk::Buffer{};
    allocation = nullptr;
    mapped = nullptr;
    size = 0;
}

std::span<const u8> HostReadback::Read() {
    if (!allocation) {
        return {};
    }
    // Needed where the memory is not host-coherent, else stale cached bytes could be read. The
    // span points into the mapping and dies with Release.
    vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    return {mapped, size};
}

} // namespace Vulkan
