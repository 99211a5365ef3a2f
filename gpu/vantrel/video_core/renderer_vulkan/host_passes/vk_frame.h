// One presentable image of the presenter's pool. The pool is made once and
// never resized, so a Frame* handed to video out stays valid for the
// presenter's life.
#pragma once

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct Frame {
    // 0 until the image is first created.
    u32 width = 0;
    u32 height = 0;
    VmaAllocation allocation = nullptr;
    vk::Image image{};
    vk::ImageView image_view{};
    // Signalled when the presentation that last used the frame finished;
    // created signalled.
    vk::Fence present_done{};
    // The content is complete once this timeline semaphore reaches ready_tick.
    vk::Semaphore ready_semaphore{};
    u64 ready_tick = 0;
    // The swapchain's HDR state when the image was created.
    bool is_hdr = false;
    // Index in the pool.
    u8 id = 0;
    // The swapchain's image format when the image was created.
    vk::Format format = vk::Format::eUndefined;
    // The image takes storage writes (its format allows them and the device
    // writes storage images without a format in the shader).
    bool storage = false;
    // Present-trace sequence number; 0 with the trace off.
    u64 trace_id = 0;
};

} // namespace Vulkan
