// A presenter over a window of the test's X server and guest memory of the
// fake runtime, mapped through the rasterizer's memory bridge as the runtime
// maps it: what the presenter's probe and benchmark share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>

#include "common/singleton.h"
#include "core/libraries/videoout/video_out_records.h"
#include "core/memory.h"
#include "fake_runtime.h"
#include "frame_image.h"
#include "kw_settings.h"
#include "runtime_interface.h"
#include "scripted_scene.h"
#include "vk_host_buffer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace kwtest {

using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PixelFormat;

// The window as the presenter reads it, with a minimised state and a size
// the scenario sets.
class ProbeWindow final : public Vulkan::PresenterWindow {
public:
    ProbeWindow(SDL_Window* window, s32 width_, s32 height_)
        : info{Vulkan::WindowSystemInfoOf(window)}, width{width_}, height{height_} {}
    const Frontend::WindowSystemInfo& WindowInfo() const override { return info; }
    s32 Width() const override { return width.load(); }
    s32 Height() const override { return height.load(); }
    bool IsMinimized() const override { return minimized.load(); }

    Frontend::WindowSystemInfo info;
    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> minimized{false};
};

// The real swapchain calls, with failing acquisitions on request, and a
// copy of each presented image: on an X server that many tests share,
// another window may cover this one.
struct TestDriver : Vulkan::SwapchainDriver {
    std::atomic<u32> failing_acquires{0};
    bool add_hdr_pair = false;
    std::vector<vk::Result> create_results; // consumed one per creation
    u32 presents = 0;
    // Set once the presenter exists; null: nothing is copied.
    const Vulkan::Instance* instance = nullptr;
    // The last presented image's texels (4 bytes each) and size.
    std::vector<u8> presented;
    vk::Extent2D presented_extent{};

    vk::Result GetFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                          std::vector<vk::SurfaceFormatKHR>& out) override {
        const vk::Result result = SwapchainDriver::GetFormats(gpu, surface, out);
        if (add_hdr_pair) {
            out.push_back({Vulkan::HdrFormat, Vulkan::HdrColorSpace});
        }
        return result;
    }
    vk::Result CreateSwapchain(vk::Device device, const vk::SwapchainCreateInfoKHR& info,
                               vk::SwapchainKHR& out) override {
        if (!create_results.empty()) {
            const vk::Result result = create_results.front();
            create_results.erase(create_results.begin());
            return result;
        }
        extent = info.imageExtent;
        return SwapchainDriver::CreateSwapchain(device, info, out);
    }
    vk::Result AcquireNextImage(vk::Device device, vk::SwapchainKHR swapchain, vk::Semaphore signal,
                                u32& image_index) override {
        if (failing_acquires.load() > 0) {
            failing_acquires.fetch_sub(1);
            return vk::Result::eErrorOutOfDateKHR;
        }
        return SwapchainDriver::AcquireNextImage(device, swapchain, signal, image_index);
    }
    // The caller holds the submit mutex: the copy goes to the queue itself.
    vk::Result Present(vk::Queue queue, const vk::PresentInfoKHR& info) override {
        ++presents;
        if (instance) {
            Copy(queue, info);
        }
        return SwapchainDriver::Present(queue, info);
    }

private:
    void Copy(vk::Queue queue, const vk::PresentInfoKHR& info) {
        const vk::Device device = instance->GetDevice();
        Vulkan::Check(queue.waitIdle());
        const std::vector<vk::Image> images = Vulkan::Check(device.getSwapchainImagesKHR(info.pSwapchains[0]));
        const vk::Image image = images[info.pImageIndices[0]];
        HostBuffer buffer(instance->GetAllocator(), u64{extent.width} * extent.height * 4,
                          vk::BufferUsageFlagBits::eTransferDst);
        vk::CommandPoolCreateInfo pool_info{};
        pool_info.queueFamilyIndex = instance->GetQueueFamilyIndex();
        const vk::CommandPool pool = Vulkan::Check(device.createCommandPool(pool_info));
        vk::CommandBufferAllocateInfo alloc{};
        alloc.commandPool = pool;
        alloc.commandBufferCount = 1;
        vk::CommandBuffer cmdbuf{};
        Vulkan::Check(device.allocateCommandBuffers(&alloc, &cmdbuf));
        Vulkan::Check(cmdbuf.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        Barrier(cmdbuf, image, vk::ImageLayout::ePresentSrcKHR, vk::ImageLayout::eTransferSrcOptimal);
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{extent.width, extent.height, 1};
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer.buffer, region);
        Barrier(cmdbuf, image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::ePresentSrcKHR);
        Vulkan::Check(cmdbuf.end());
        vk::SubmitInfo submit{};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmdbuf;
        Vulkan::Check(queue.submit(submit));
        Vulkan::Check(queue.waitIdle());
        vmaInvalidateAllocation(instance->GetAllocator(), buffer.memory, 0, VK_WHOLE_SIZE);
        const u8* bytes = reinterpret_cast<const u8*>(buffer.mapped);
        presented.assign(bytes, bytes + u64{extent.width} * extent.height * 4);
        presented_extent = extent;
        device.destroyCommandPool(pool);
    }

    vk::Extent2D extent{};
};

// A presenter over a probe window and a guest window mapped through its
// rasterizer's memory bridge.
class Rig {
public:
    // `setup` readies the test driver before the presenter is made.
    explicit Rig(SDL_Window* sdl_window, Vulkan::PresenterParts parts = {}, std::size_t guest_bytes_ = 4u << 20,
                 const std::function<void(TestDriver&)>& setup = {})
        : guest_bytes{guest_bytes_} {
        if (setup) {
            setup(driver);
        }
        // Scenarios compare frames with their buffers texel for texel: no
        // sharpening unless one turns it on.
        KwSettings::Get()->rcas = false;
        s32 w = 0;
        s32 h = 0;
        SDL_GetWindowSizeInPixels(sdl_window, &w, &h);
        auto owned = std::make_unique<ProbeWindow>(sdl_window, w, h);
        window = owned.get();
        parts.swapchain_driver = &driver;
        // The rasterizer's scene targets and upscaler answer as the real ones
        // until a scenario scripts them.
        kwtest::WithScriptedScene(parts.rasterizer);
        if (!parts.startup_switches) {
            // No on-demand binaries and no background threads: an empty
            // cache warms up at once.
            Vulkan::StartupSwitches switches{};
            switches.pipeline_binaries = "0";
            switches.background_warmup = "0";
            parts.startup_switches = switches;
        }
        guest = static_cast<u8*>(FakeRuntime::MapLowPagesWithBacking(guest_bytes));
        if (guest == nullptr) {
            std::fprintf(stderr, "no guest window below 2^40\n");
            std::abort();
        }
        Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(runtime_memory_write_backing);
        presenter = std::make_unique<Vulkan::Presenter>(std::move(owned), &liverpool, std::move(parts));
        const u64 base = reinterpret_cast<u64>(guest);
        FakeRuntime::regions.push_back({base, base + guest_bytes, true});
        std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
                  [](const FakeRuntime::Region& x, const FakeRuntime::Region& y) { return x.start < y.start; });
        FakeRuntime::map_hook(base, guest_bytes);
        scheduler = std::make_unique<Vulkan::Scheduler>(presenter->GetInstance(), false);
        driver.instance = &presenter->GetInstance();
    }
    ~Rig() {
        scheduler.reset();
        presenter.reset();
        Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(nullptr);
    }

    // A display buffer at the next 64 KiB of guest memory.
    u64 Buffer(const std::vector<u8>& texels) {
        const u64 address = reinterpret_cast<u64>(guest) + used;
        used += (texels.size() + 0xFFFF) & ~std::size_t{0xFFFF};
        std::memcpy(reinterpret_cast<void*>(address), texels.data(), texels.size());
        return address;
    }
    // A CPU write of the game, as the runtime reports it.
    void Rewrite(u64 address, const std::vector<u8>& texels) {
        runtime_memory_write_backing(address, texels.data(), texels.size());
        FakeRuntime::invalidate_hook(address, texels.size());
    }

    static BufferAttributeGroup Group(PixelFormat format, u32 width, u32 height) {
        BufferAttributeGroup group{};
        group.is_occupied = true;
        group.attrib.pixel_format = static_cast<u32>(format);
        group.attrib.tiling_mode = 1;
        group.attrib.width = width;
        group.attrib.height = height;
        group.attrib.pitch_in_pixel = width;
        return group;
    }

    // The frame's texels once its preparation finished.
    std::vector<u8> Texels(const Vulkan::Frame& frame) {
        presenter->DrawScheduler().Finish();
        presenter->PresentScheduler().Finish();
        return kwtest::ReadBack(presenter->GetInstance(), *scheduler, frame.image, vk::ImageLayout::eGeneral,
                                frame.width, frame.height, 4);
    }

    bool FenceSignalled(const Vulkan::Frame& frame) {
        return presenter->GetInstance().GetDevice().getFenceStatus(frame.present_done) == vk::Result::eSuccess;
    }
    // Whether the presentation that last used the frame completes.
    bool PresentDone(const Vulkan::Frame& frame) {
        return presenter->GetInstance().GetDevice().waitForFences(frame.present_done, vk::True, 30'000'000'000ull) ==
               vk::Result::eSuccess;
    }
    // Runs after the scheduler's priority operations queued so far (they run
    // in order); false when that takes over a minute.
    static bool DrainPriority(Vulkan::Scheduler& scheduler) {
        const auto done = std::make_shared<std::atomic<bool>>(false);
        scheduler.DeferPriorityOperation([done] { done->store(true); });
        scheduler.Flush();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done->load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done->load();
    }

    u32 TimesFree(const Vulkan::Frame* frame) {
        const std::vector<Vulkan::Frame*> free = presenter->FreeFrames();
        return static_cast<u32>(std::count(free.begin(), free.end(), frame));
    }

    TestDriver driver;
    ProbeWindow* window = nullptr;
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Presenter> presenter;
    std::unique_ptr<Vulkan::Scheduler> scheduler;

private:
    std::size_t guest_bytes;
    u8* guest = nullptr;
    std::size_t used = 0;
};

} // namespace kwtest
