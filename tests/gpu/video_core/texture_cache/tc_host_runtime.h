// Host-visible buffers and a tiling runtime over them, for the tile
// manager's tests and benchmark: what the GPU writes, the host reads after
// the scheduler has finished.
#pragma once

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <vk_mem_alloc.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace tctest {

using VideoCore::BufferRange;

// A host-visible buffer the test reads and writes directly.
struct HostBuffer {
    // The buffer stays mapped from creation to destruction, so data can be used at any time
    // without mapping calls. Contents start as zeros, which makes bytes the GPU never wrote
    // recognisable. A failed allocation ends the process, so no object exists without memory.
    HostBuffer(const Vulkan::Instance& instance, u64 size_, vk::BufferUsageFlags usage) : allocator{instance.GetAllocator()}, size{size_} {
        VkBufferCreateInfo buffer_ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer_ci.size = size;
        buffer_ci.usage = static_cast<VkBufferUsageFlags>(usage);
        VmaAllocationCreateInfo alloc_ci{};
        alloc_ci.usage = VMA_MEMORY_USAGE_AUTO;
        // Random access lets the host read results back as well as write. With automatic memory
        // usage, a host access flag is needed for the mapping.
        alloc_ci.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        VkBuffer handle{};
        if (vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &handle, &allocation, &info) != VK_SUCCESS) {
            std::abort();
        }
        buffer = handle;
        data = static_cast<u8*>(info.pMappedData);
        std::memset(data, 0, size);
    }
    // The GPU must be done with the buffer before this runs; nothing here waits for it.
    ~HostBuffer() { vmaDestroyBuffer(allocator, buffer, allocation); }
    // A copy would hold the same handles and destroy them a second time.
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    VmaAllocator allocator;
    VmaAllocation allocation{};
    VkBuffer buffer{};
    u8* data = nullptr;
    u64 size;
};

inline constexpr vk::BufferUsageFlags kStorage =
    vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eTransferSrc;

// Uniform and staging space in host-visible buffers reset per scenario; a
// barrier after each compute write makes it visible to the host.
class TestRuntime final : public VideoCore::TilingRuntime {
public:
    TestRuntime(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, u64 staging_size = 4 << 20)
        : instance{instance_}, scheduler{scheduler_},
          uniforms{instance, 1 << 16, vk::BufferUsageFlagBits::eUniformBuffer},
          staging{instance, staging_size, kStorage} {}

    BufferRange UploadUniform(std::span<const u8> bytes) override {
        const u64 align = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
        // Rounds up to the device's offset alignment: with 256, a position of 100 becomes 256 and
        // 256 stays.
        uniform_used = (uniform_used + align - 1) / align * align;
        if (uniform_used + bytes.size() > uniforms.size) {
            // A full buffer gives an empty range instead of wrapping around, as earlier uniforms
            // may still be waiting for the GPU.
            return {};
        }
        std::memcpy(uniforms.data + uniform_used, bytes.data(), bytes.size());
        const BufferRange range{uniforms.buffer, uniform_used, bytes.size()};
        uniform_used += bytes.size();
        return range;
    }
    BufferRange RequestStaging(u64 size) override {
        ++staging_requests;
        // Each request gets the same place, so a result must be read before the next request
        // overwrites it. The fixed offset of 256 exposes code that assumes staging starts at 0.
        // The test must create the buffer with at least size + 256 bytes.
        return {staging.buffer, 256, size};
    }
    void FlushBarriers() override { ++flushes; }
    void AccessBuffer(vk::Buffer, u64, u64, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) override {
        ++accesses;
        // Stage and access are captured by value, because the recorded function may run after this
        // call has returned. The barrier covers all memory, so the buffer and its range are not
        // needed.
        scheduler.Record([stage, access](vk::CommandBuffer cmdbuf) {
            vk::MemoryBarrier2 barrier{stage, access, vk::PipelineStageFlagBits2::eHost | vk::PipelineStageFlagBits2::eComputeShader,
                                       vk::AccessFlagBits2::eHostRead | vk::AccessFlagBits2::eShaderRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
        });
    }
    // Records no copy; it keeps the target buffer and offsets of the latest call for the test to
    // check.
    void DownloadImage(VideoCore::Image&, vk::Buffer buffer, std::span<vk::BufferImageCopy> copies) override {
        ++downloads;
        download_buffer = buffer;
        download_offsets.clear();
        for (const auto& copy : copies) {
            download_offsets.push_back(copy.bufferOffset);
        }
    }

    // Only uniform space is rewound, and the counters go on. Call it once the GPU has finished
    // reading the earlier uniforms.
    void Reset() { uniform_used = 0; }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    HostBuffer uniforms;
    HostBuffer staging;
    u64 uniform_used = 0;
    u32 staging_requests = 0, flushes = 0, accesses = 0, downloads = 0;
    vk::Buffer download_buffer;
    std::vector<u64> download_offsets;
};

} // namespace tctest
