/*
 * Creates the renderer's buffers, either with memory from the Vulkan Memory Allocator (VMA) or
 * over host pages imported into the device. On the first path the Buffer constructor fills in the
 * create info, UniqueBuffer::Create turns the memory type into allocator settings and fetches the
 * device address, and the constructor then records the mapping and coherence it really got. On the
 * second, OverZeroPages gathers its handles in a HostPages object, so that each early return
 * releases what exists so far, and passes it to the private constructor. Flush and Invalidate act
 * on the recorded mapping and coherence. The placement of Stream memory comes from one setting
 * shared by the whole process.
 */
#include "video_core/renderer_vulkan/transfer/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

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
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "Invalid";
}

// The match is exact and case-sensitive: "host" gives 1, while "Host", an empty text and null all
// give 2.
u32 StreamMemorySetting(const char* value) {
    if (value && std::strcmp(value, "device") == 0) {
        return 0;
    }
    if (value && std::strcmp(value, "host") == 0) {
        return 1;
    }
    return 2;
}

// The environment is read on the first call and the result kept, so a later change has no effect
// and the three allocator mappings below agree on where Stream memory goes.
u32 StreamMemoryType() {
    static const u32 setting = StreamMemorySetting(KwSettings::EnvText(KwSettings::Env::StreamMemory));
    return setting;
}

// Only a preference for a heap. Stream with setting 0 prefers device memory, yet its flags still
// ask for a mapping, so it needs memory that is both device-local and host-visible to get its
// wish.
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
    // Sparse ends here; UniqueBuffer::Create does not go through the allocator for it.
    return VMA_MEMORY_USAGE_UNKNOWN;
}

// VMA's automatic usages need one of the two host access flags before memory may be mapped.
// Sequential suits memory the CPU only writes in order, as it may be write-combined and very slow
// to read; random is for memory the CPU also reads. DeviceLocal gets neither and so asks for no
// mapping.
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

// Preferred, not required: the allocator may still choose non-coherent memory. That is why the
// Buffer constructor queries the actual properties, and why Flush and Invalidate exist.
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

// Expects an empty object, since the handles are overwritten without being released. For Sparse no
// memory is allocated and out is not written.
void UniqueBuffer::Create(vk::BufferCreateInfo& info, MemoryType type, VmaAllocationInfo* out) {
    const bool with_address = static_cast<bool>(info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    if (type == MemoryType::Sparse) {
        info.flags |= vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        buffer = Vulkan::Check(device.createBuffer(info));
    } else {
        VmaAllocationCreateInfo request{};
        // The budget flag makes an allocation fail rather than exceed the heap's budget, and that
        // failure ends in the assertion below. Buffers with a device address get a memory block of
        // their own; kBufferUsage includes that usage, so this covers each non-sparse Buffer.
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
    // A non-sparse buffer must have its memory bound before its address is queried;
    // vmaCreateBuffer has already done that. A sparse buffer may be asked while still unbound.
    if (with_address) {
        vk::BufferDeviceAddressInfo address_info{};
        address_info.buffer = buffer;
        device_address = device.getBufferAddress(address_info);
        ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    }
}

// The allocation tells who made the buffer: with one, the allocator frees buffer and memory
// together; without one (Sparse or imported pages), only the buffer handle is destroyed. Clearing
// the fields makes a second call harmless, which matters because ~Buffer calls this before
// ~UniqueBuffer does.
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
        // For example, address 0x1000 and 256 bytes give "Buffer 0x1000:0x100".
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "Buffer {:#x}:{:#x}", cpu_addr, size_bytes);
    }
    // Sparse has no allocation to query, so it keeps an empty mapping and is_coherent false.
    if (type != MemoryType::Sparse) {
        VkMemoryPropertyFlags properties = 0;
        vmaGetAllocationMemoryProperties(instance.GetAllocator(), buffer.allocation, &properties);
        if (allocation_info.pMappedData) {
            // Covers the requested size, not the allocation's, which may be larger.
            mapped_data = std::span<u8>(static_cast<u8*>(allocation_info.pMappedData), size_bytes);
        }
        is_coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    }
}

// Anonymous pages imported into the device and the buffer over them, given
// back in the order Vulkan needs: the buffer before the memory bound to it,
// the memory before the pages it imported.
struct Buffer::HostPages {
    vk::Device device{};
    void* mapping = nullptr;
    // The full length passed to mmap, including the room for alignment; munmap needs this and the
    // original address, not the aligned start.
    u64 mapping_bytes = 0;
    vk::Buffer buffer{};
    vk::DeviceMemory memory{};

    HostPages() = default;
    HostPages(const HostPages&) = delete;
    HostPages& operator=(const HostPages&) = delete;
    // Each handle is tested, so a partly filled object can be dropped at any point of
    // OverZeroPages.
    ~HostPages() {
        if (buffer) {
            device.destroyBuffer(buffer);
        }
        if (memory) {
            device.freeMemory(memory);
        }
        if (mapping) {
            munmap(mapping, mapping_bytes);
        }
    }
};

std::unique_ptr<Buffer> Buffer::OverZeroPages(const Vulkan::Instance& instance, u64 size_bytes,
                                              std::string_view name) {
    // Neither a Vulkan buffer nor an mmap may have zero length.
    if (!instance.IsExternalMemoryHostSupported() || size_bytes == 0) {
        return nullptr;
    }
    constexpr vk::ExternalMemoryHandleTypeFlagBits kHostAllocation =
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT;
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    vk::PhysicalDeviceExternalBufferInfo external_info{};
    external_info.usage = kBufferUsage;
    external_info.handleType = kHostAllocation;
    const vk::ExternalBufferProperties external_properties = physical.getExternalBufferProperties(external_info);
    if (!(external_properties.externalMemoryProperties.externalMemoryFeatures &
          vk::ExternalMemoryFeatureFlagBits::eImportable)) {
        return nullptr;
    }
    vk::PhysicalDeviceExternalMemoryHostPropertiesEXT host_properties{};
    vk::PhysicalDeviceProperties2 properties{};
    properties.pNext = &host_properties;
    physical.getProperties2(&properties);
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    // The start must suit both the device and the kernel: an import alignment of 4096 with
    // 16384-byte pages gives 16384.
    const u64 alignment = std::max<u64>(host_properties.minImportedHostPointerAlignment, page);
    // The rounding masks below work only for powers of two. A failed sysconf, -1 cast to an
    // unsigned value, is also turned away here.
    if ((alignment & (alignment - 1)) != 0) {
        return nullptr;
    }

    auto pages = std::make_unique<HostPages>();
    pages->device = instance.GetDevice();
    const vk::Device device = pages->device;
    // A buffer must name the external handle type when it is created, or imported memory of that
    // type cannot be bound to it.
    vk::ExternalMemoryBufferCreateInfo external{};
    external.handleTypes = kHostAllocation;
    vk::BufferCreateInfo info{};
    info.pNext = &external;
    info.size = size_bytes;
    info.usage = kBufferUsage;
    info.sharingMode = vk::SharingMode::eExclusive;
    const auto [created, buffer] = device.createBuffer(info);
    if (created != vk::Result::eSuccess) {
        return nullptr;
    }
    pages->buffer = buffer;
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(pages->buffer);
    const u64 start_alignment = std::max<u64>(alignment, requirements.alignment);
    // Rounded up because an import's size must be a multiple of the import alignment: 5120
    // required bytes at alignment 4096 become 8192.
    const u64 bytes = (std::max<u64>(requirements.size, size_bytes) + alignment - 1) & ~(alignment - 1);
    // Mapped with room to align the start; never reserved, so untouched
    // pages cost nothing and read as the kernel's zero page.
    pages->mapping_bytes = bytes + start_alignment;
    void* mapping =
        mmap(nullptr, pages->mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not null, so storing it would make ~HostPages try to unmap it.
    if (mapping == MAP_FAILED) {
        pages->mapping = nullptr;
        return nullptr;
    }
    pages->mapping = mapping;
    // Rounds up to the next aligned address: a mapping at 0x7000 with alignment 0x4000 starts at
    // 0x8000. The shift is always less than start_alignment, so the imported bytes still fit in
    // the mapping.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(mapping) + start_alignment - 1) & ~(start_alignment - 1);
    void* start = reinterpret_cast<void*>(at);

    vk::MemoryHostPointerPropertiesEXT pointer{};
    // Asks which memory types can import this very pointer; the answer is a bit mask with one bit
    // per type.
    if (device.getMemoryHostPointerPropertiesEXT(kHostAllocation, start, &pointer) != vk::Result::eSuccess) {
        return nullptr;
    }
    const vk::PhysicalDeviceMemoryProperties& memory = instance.GetMemoryProperties();
    std::optional<u32> type;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        // A type must suit both the pointer and the buffer: masks 0110 and 1100 leave only type 2.
        // It must also be device-local, since the result is reported as DeviceLocal; with no such
        // type the caller gets null.
        const bool allowed = ((pointer.memoryTypeBits & requirements.memoryTypeBits) >> i) & 1;
        if (allowed && (memory.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
            type = i;
            break;
        }
    }
    if (!type) {
        return nullptr;
    }
    vk::ImportMemoryHostPointerInfoEXT import{};
    import.handleType = kHostAllocation;
    import.pHostPointer = start;
    vk::MemoryAllocateFlagsInfo flags{};
    flags.pNext = &import;
    // Needed because the buffer's usage includes a device address; memory bound to such a buffer
    // must be allocated with this flag.
    flags.flags = vk::MemoryAllocateFlagBits::eDeviceAddress;
    vk::MemoryAllocateInfo allocate{};
    allocate.pNext = &flags;
    allocate.allocationSize = bytes;
    allocate.memoryTypeIndex = *type;
    const auto [imported, device_memory] = device.allocateMemory(allocate);
    if (imported != vk::Result::eSuccess) {
        return nullptr;
    }
    pages->memory = device_memory;
    // Offset 0 meets the buffer's alignment because the start was aligned for it above.
    if (device.bindBufferMemory(pages->buffer, pages->memory, 0) != vk::Result::eSuccess) {
        return nullptr;
    }
    // Plain new, because std::make_unique cannot reach the private constructor.
    return std::unique_ptr<Buffer>(new Buffer(instance, size_bytes, std::move(pages), name));
}

Buffer::Buffer(const Vulkan::Instance& instance, u64 size_bytes_, std::unique_ptr<HostPages> pages,
               std::string_view name)
    : cpu_addr(0), size_bytes(size_bytes_), type(MemoryType::DeviceLocal),
      buffer(instance.GetDevice(), instance.GetAllocator()), host_pages(std::move(pages)) {
    const vk::Device device = instance.GetDevice();
    // Moves the handle so that it has one owner; left in both places it would be destroyed twice.
    // The allocation stays null, which makes UniqueBuffer::Destroy release only the buffer and
    // leaves the memory to host_pages.
    buffer.buffer = std::exchange(host_pages->buffer, vk::Buffer{});
    vk::BufferDeviceAddressInfo address_info{};
    address_info.buffer = buffer.buffer;
    buffer.device_address = device.getBufferAddress(address_info);
    ASSERT_MSG(buffer.device_address != 0, "Failed to get buffer device address");
    Vulkan::SetObjectName(device, buffer.buffer, "{}", name);
    is_coherent = true;
}

// Members are destroyed in reverse order of declaration, so host_pages would go before buffer; the
// explicit call keeps the order right.
Buffer::~Buffer() {
    // The buffer goes before the imported memory under it.
    buffer.Destroy();
}

// For use after CPU writes and before the device reads them. The range is relative to the
// allocation, and VMA widens it to the device's non-coherent atom size. An empty mapping returns
// early, so a null allocation does not reach VMA.
void Buffer::Flush(u64 offset, u64 size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaFlushAllocation(buffer.allocator, buffer.allocation, offset, size);
}

// The opposite direction: for use once the device has finished writing and before the CPU reads
// through Mapped.
void Buffer::Invalidate(u64 offset, u64 size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaInvalidateAllocation(buffer.allocator, buffer.allocation, offset, size);
}

} // namespace VideoCore
