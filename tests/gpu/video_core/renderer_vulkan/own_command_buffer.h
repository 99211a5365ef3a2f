// A command buffer of a test's own, from a pool of its own, recorded into
// and never submitted: for work too large to run on the test device, or
// whose commands alone are looked at.
#pragma once

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace kwtest {

struct OwnCommandBuffer {
    vk::Device device;
    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
    explicit OwnCommandBuffer(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        pool = Vulkan::Check(device.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                                        instance.GetQueueFamilyIndex()}));
        cmdbuf = Vulkan::Check(device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}))[0];
        (void)cmdbuf.begin(vk::CommandBufferBeginInfo{});
    }
    ~OwnCommandBuffer() {
        (void)cmdbuf.end();
        device.destroyCommandPool(pool);
    }
    OwnCommandBuffer(const OwnCommandBuffer&) = delete;
    OwnCommandBuffer& operator=(const OwnCommandBuffer&) = delete;

    // Drops what was recorded and begins again.
    void Restart() {
        (void)cmdbuf.end();
        (void)cmdbuf.reset();
        (void)cmdbuf.begin(vk::CommandBufferBeginInfo{});
    }
};

} // namespace kwtest
