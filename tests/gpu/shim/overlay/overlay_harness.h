// The overlay on lavapipe without a window: an image to draw into, a
// scheduler whose command buffers stand for the presenter's, and the
// pixels read back. Each scenario runs in a forked child with the
// validation layer on; the parent fails it on any message of the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vk_mem_alloc.h>

#include "image_barrier.h"
#include "layer_messages.h"
#include "overlay/kw_overlay.h"
#include "process.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

// A failed check in the child: its line on standard error, status 1.
#define OVERLAY_CHECK(condition)                                                    \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition); \
            std::fflush(stderr);                                                    \
            std::_Exit(1);                                                          \
        }                                                                           \
    } while (0)

namespace KwOverlay {
class Renderer;
}

namespace overlay_test {

// What the scenarios set and read of the library's calls (overlay_doubles.cpp):
// a system without a CJK font; a renderer start refused once; the frames
// the renderer recorded, and the renderer.
extern bool no_cjk_font;
extern bool refuse_renderer_start;
extern int recorded_frames;
extern KwOverlay::Renderer* renderer;

// The layer's warnings are logged at info: shown from the first log line on.
inline const bool log_info = (setenv("KW_GPU_LOG", "info", 1), true);

struct Pixel {
    u8 c[4];
    bool operator==(const Pixel&) const = default;
};

// A colour image with a host buffer of its pixels.
class Target {
public:
    Target(const Vulkan::Instance& instance_, vk::Format format_, vk::Extent2D extent_)
        : instance(instance_), format(format_), extent(extent_) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = static_cast<VkFormat>(format);
        info.extent = {extent.width, extent.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        OVERLAY_CHECK(vmaCreateImage(instance.GetAllocator(), &info, &alloc, &image, &image_memory, nullptr) ==
                      VK_SUCCESS);
        vk::ImageViewCreateInfo view_info{};
        view_info.image = image;
        view_info.viewType = vk::ImageViewType::e2D;
        view_info.format = format;
        view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        view = Vulkan::Check(instance.GetDevice().createImageView(view_info));
        VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer_info.size = u64{extent.width} * extent.height * 4;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo host{};
        host.usage = VMA_MEMORY_USAGE_AUTO;
        host.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo host_info{};
        OVERLAY_CHECK(vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &host, &readback, &readback_memory,
                                      &host_info) == VK_SUCCESS);
        mapped = static_cast<const u8*>(host_info.pMappedData);
    }
    ~Target() {
        instance.GetDevice().destroyImageView(view);
        vmaDestroyImage(instance.GetAllocator(), image, image_memory);
        vmaDestroyBuffer(instance.GetAllocator(), readback, readback_memory);
    }

    // Clears the image to the colour and leaves it ready to be drawn into.
    void Clear(vk::CommandBuffer cmdbuf, const std::array<float, 4>& colour) const {
        kwtest::Barrier(cmdbuf, vk::Image{image}, vk::ImageLayout::eUndefined,
                        vk::ImageLayout::eTransferDstOptimal);
        vk::ClearColorValue value{colour};
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmdbuf.clearColorImage(vk::Image{image}, vk::ImageLayout::eTransferDstOptimal, value, range);
        kwtest::Barrier(cmdbuf, vk::Image{image}, vk::ImageLayout::eTransferDstOptimal,
                        vk::ImageLayout::eColorAttachmentOptimal);
    }
    // Copies the drawn image to the host buffer.
    void Read(vk::CommandBuffer cmdbuf) const {
        kwtest::Barrier(cmdbuf, vk::Image{image}, vk::ImageLayout::eColorAttachmentOptimal,
                        vk::ImageLayout::eTransferSrcOptimal);
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{extent.width, extent.height, 1};
        cmdbuf.copyImageToBuffer(vk::Image{image}, vk::ImageLayout::eTransferSrcOptimal, vk::Buffer{readback},
                                 region);
        kwtest::CopyToHostBarrier(cmdbuf);
    }
    Pixel At(u32 x, u32 y) const {
        Pixel p{};
        vmaInvalidateAllocation(instance.GetAllocator(), readback_memory, 0, VK_WHOLE_SIZE);
        std::memcpy(p.c, mapped + (u64{y} * extent.width + x) * 4, 4);
        return p;
    }

    const Vulkan::Instance& instance;
    const vk::Format format;
    const vk::Extent2D extent;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation image_memory = nullptr;
    vk::ImageView view;
    VkBuffer readback = VK_NULL_HANDLE;
    VmaAllocation readback_memory = nullptr;
    const u8* mapped = nullptr;
};

// The device, the present scheduler and one target of the swapchain's
// format on lavapipe (B8G8R8A8 under Xvfb). The overlay keeps its objects
// for the process's life, as it does on the presenter's device, so the
// device and the scheduler are never destroyed. The benchmark runs without
// the validation layer.
struct Device {
    explicit Device(vk::Format format = vk::Format::eB8G8R8A8Unorm, vk::Extent2D extent = {640, 360},
                    bool validation = true)
        : instance(*new Vulkan::Instance(-1, validation)), scheduler(*new Vulkan::Scheduler(instance, false)),
          target(instance, format, extent) {}
    void Init() { KwOverlay::Init(instance, vk::Format::eB8G8R8A8Unorm, 3, scheduler); }
    // One presented frame: cleared, the overlay drawn on it, read back;
    // `new_frame` false for a frame shown again.
    void Frame(const std::array<float, 4>& clear = {0.0f, 0.0f, 0.0f, 1.0f}, bool new_frame = true) {
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        target.Clear(cmdbuf, clear);
        KwOverlay::Render(cmdbuf, target.view, target.extent, target.format, new_frame);
        target.Read(cmdbuf);
        scheduler.Finish();
    }

    Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Target target;
};

// Runs the scenario in a child; it must end with status 0 and no message
// of the validation layer. Returns what it printed.
inline kwtest::Result OnDevice(const std::function<void()>& scenario) {
    const kwtest::Result r = kwtest::run_in_child([&] {
        scenario();
        std::fflush(stdout);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << r.err;
    return r;
}

inline SDL_Event Key(SDL_Keycode key, bool down = true, bool repeat = false, SDL_Keymod mod = SDL_KMOD_NONE) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.key = key;
    e.key.down = down;
    e.key.repeat = repeat;
    e.key.mod = mod;
    return e;
}

inline SDL_Event Axis(SDL_GamepadAxis axis, s16 value) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.axis = static_cast<u8>(axis);
    e.gaxis.value = value;
    return e;
}

inline SDL_Event Button(SDL_GamepadButton button, bool down = true) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.button = static_cast<u8>(button);
    e.gbutton.down = down;
    return e;
}

inline SDL_Event Mouse(SDL_EventType type) {
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.motion.x = 10.0f;
    e.motion.y = 10.0f;
    return e;
}

// A settable clock for the overlay, in ns.
inline s64 clock_ns = 1'000'000'000'000;
inline s64 TestClock() { return clock_ns; }

} // namespace overlay_test
