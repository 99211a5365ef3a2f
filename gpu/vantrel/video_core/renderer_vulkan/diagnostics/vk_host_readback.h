// A host-visible buffer that a recorded copy fills and a deferred operation
// reads once the GPU has passed it: raw dumps, present-trace samples and
// screenshots.
#pragma once

#include <optional>
#include <span>

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class HostReadback {
public:
    // None when the memory cannot be had.
    static std::optional<HostReadback> Create(VmaAllocator allocator, u64 size);

    HostReadback(HostReadback&& other) noexcept;
    HostReadback& operator=(HostReadback&& other) noexcept;
    HostReadback(const HostReadback&) = delete;
    HostReadback& operator=(const HostReadback&) = delete;
    ~HostReadback();

    vk::Buffer Buffer() const { return buffer; }
    u64 Size() const { return size; }
    // Makes the GPU's writes visible to the host and returns the bytes;
    // none once released.
    std::span<const u8> Read();
    // Frees the buffer and its memory.
    void Release();

private:
    HostReadback() = default;

    VmaAllocator allocator = nullptr;
    vk::Buffer buffer{};
    VmaAllocation allocation = nullptr;
    const u8* mapped = nullptr;
    u64 size = 0;
};

} // namespace Vulkan
