// GPU buffers of the renderer: one Vulkan buffer with its memory from the
// allocator, chosen by a memory type, persistently mapped when host-visible
// and carrying its device address.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

enum class MemoryType : u8 {
    DeviceLocal = 0,
    HostUncached = 1,
    HostCached = 2,
    // Host-visible data written each frame; KW_STREAM_MEMORY places it.
    Stream = 3,
    // No memory of its own: bound later through sparse binds.
    Sparse = 4,
};

std::string_view BufferTypeName(MemoryType type);
VmaMemoryUsage MemoryUsageVma(MemoryType type);
VmaAllocationCreateFlags MemoryUsageVmaFlags(MemoryType type);
VkMemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type);
// KW_STREAM_MEMORY, read once: 0 "device", 1 "host", 2 cached (anything else).
u32 StreamMemoryType();
u32 StreamMemorySetting(const char* value);

// Usage of every buffer: transfers, uniform, storage, index, vertex,
// indirect and device address.
inline constexpr vk::BufferUsageFlags kBufferUsage{0x201F3};

class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, VmaAllocator allocator);
    ~UniqueBuffer();
    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;

    // The sparse flags are written into info for Sparse.
    void Create(vk::BufferCreateInfo& info, MemoryType type, VmaAllocationInfo* out);
    void Destroy();

    vk::Device device;
    vk::Buffer buffer{};
    u64 device_address = 0;
    VmaAllocator allocator;
    VmaAllocation allocation = nullptr;
};

class Buffer {
public:
    // A non-empty name is the debug name; else "Buffer {cpu:#x}:{size:#x}".
    Buffer(const Vulkan::Instance& instance, u64 cpu_addr, u64 size_bytes, MemoryType type,
           std::string_view name = {});
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    // A DeviceLocal buffer (cpu address 0) over anonymous zero pages of the
    // process, imported into the device (VK_EXT_external_memory_host) where a
    // device-local memory type takes host pages, as on a CPU device: it
    // reads as zero without a fill, and only the pages written take memory.
    // Null where the device cannot; the caller then makes a plain buffer.
    static std::unique_ptr<Buffer> OverZeroPages(const Vulkan::Instance& instance, u64 size_bytes,
                                                 std::string_view name);

    // Make CPU writes visible to the device, or device writes to the CPU;
    // nothing on coherent or unmapped memory.
    void Flush(u64 offset, u64 size);
    void Invalidate(u64 offset, u64 size);

    vk::Buffer Handle() const { return buffer.buffer; }
    u64 CpuAddr() const { return cpu_addr; }
    u64 SizeBytes() const { return size_bytes; }
    std::span<u8> Mapped() const { return mapped_data; }
    MemoryType Type() const { return type; }
    bool IsCoherent() const { return is_coherent; }
    u64 DeviceAddress() const { return buffer.device_address; }
    VmaAllocation Allocation() const { return buffer.allocation; }

protected:
    u64 cpu_addr;
    u64 size_bytes;
    std::span<u8> mapped_data;
    bool is_coherent = false;
    MemoryType type;
    UniqueBuffer buffer;

private:
    struct HostPages;
    Buffer(const Vulkan::Instance& instance, u64 size_bytes, std::unique_ptr<HostPages> pages, std::string_view name);

    // The imported memory and the mapping under it (OverZeroPages only);
    // given back after the buffer.
    std::unique_ptr<HostPages> host_pages;
};

} // namespace VideoCore
