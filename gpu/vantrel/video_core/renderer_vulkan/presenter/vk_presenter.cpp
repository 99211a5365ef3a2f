// The presenter's construction and teardown, its frame pool and the
// video-out driver's registrations and settings.
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/assert.h"
#include "emulator_settings.h"
#include "overlay/kw_overlay.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"

namespace Vulkan {

namespace {

// Turns the rasterizer's texture-cache seam into the concrete cache. The constructor binds the
// result to a reference member, which cannot be rebound, so a rasterizer built on another kind of
// cache stops here and not at the first flip.
VideoCore::TextureCache& RealTextures(Rasterizer& rasterizer) {
    VideoCore::TextureCache* cache = RealTextureCache(rasterizer.GetTextureCache());
    ASSERT_MSG(cache != nullptr, "The presenter needs the real texture cache");
    return *cache;
}

// A swapchain not made yet (a window without size) reports no images; the
// pool still needs frames to prepare into.
constexpr u32 kMinimumPoolSize = 2;

} // namespace

// The blocking warm-up's loading screen: the overlay's loading state and
// black frames with the overlay on top.
class Presenter::Loading final : public LoadingScreen {
public:
    explicit Loading(Presenter& presenter_) : presenter{presenter_} {}
    void SetLoading(bool active, u32 done, u32 total) override { KwOverlay::SetLoading(active, done, total); }
    void PresentLoadingFrame() override { presenter.PresentLoadingFrame(); }

private:
    Presenter& presenter;
};

// Members are built in the header's declaration order, and the arguments lean on it: the instance
// needs the window's handles, the performance gauge and the runtime need the draw scheduler, and
// texture_cache is taken out of the finished rasterizer. Moving a member in the class moves its
// construction too.
Presenter::Presenter(std::unique_ptr<PresenterWindow> window_, AmdGpu::Liverpool* liverpool_, PresenterParts parts)
    : window{std::move(window_)},
      instance{window->WindowInfo(), EmulatorSettingsImpl::GetGpuId(), EmulatorSettingsImpl::IsVkValidationEnabled(),
               false},
      liverpool{liverpool_}, draw_scheduler{instance, true}, perf_gauge{instance, draw_scheduler},
      present_scheduler{instance, false},
      last_frame_scheduler{instance, false},
      swapchain{instance, window->WindowInfo(), window->Width(), window->Height(),
                parts.swapchain_driver ? *parts.swapchain_driver : DefaultSwapchainDriver()},
      runtime{instance, draw_scheduler},
      rasterizer{std::make_unique<Rasterizer>(instance, draw_scheduler, runtime, liverpool,
                                              std::move(parts.rasterizer))},
      texture_cache{RealTextures(*rasterizer)} {
    const vk::Device device = instance.GetDevice();
    // With 3 swapchain images the pool gets 3 frames, with none it gets 2. The vector must not
    // grow or shrink after this loop, because free_frames and last_frame hold plain pointers to
    // its elements.
    frame_pool.resize(std::max(swapchain.image_count, kMinimumPoolSize));
    for (std::size_t i = 0; i < frame_pool.size(); ++i) {
        Frame& frame = frame_pool[i];
        frame.id = static_cast<u8>(i);
        // Created signalled, so that WaitPresentDone returns at once for a frame that was never
        // presented. An unsignalled fence would block the first preparation for good.
        frame.present_done = Check<"create the present-done fence">(
            device.createFence(vk::FenceCreateInfo{vk::FenceCreateFlagBits::eSignaled}));
        // Frames enter the queue without an image. GetRenderFrame makes one when the recorded size
        // or HDR state differs from what is wanted.
        free_frames.push_back(&frame);
    }
    const u32 pool_size = static_cast<u32>(frame_pool.size());
    fsr_pass.Create(device, instance.GetAllocator(), pool_size, &draw_scheduler);
    pp_pass.Create(device, swapchain.ImageFormat());
    KwOverlay::Init(instance, swapchain.ImageFormat(), pool_size, present_scheduler);
    // Comes last because a blocking warm-up may present loading frames from inside this call, and
    // those need the swapchain and the overlay set up above.
    RunPipelineStartup(parts);
}

Presenter::~Presenter() {
    // The performance sampler stops reading the device (and the GPU
    // profiler, which goes with the rasterizer).
    perf_gauge.Detach();
    // The overlay records into the present scheduler and lives on the
    // device: it goes first.
    KwOverlay::Shutdown();
    // Work the caches recorded and the recorder holds back is submitted
    // while their buffers live; then the rasterizer goes, before any command
    // buffer is reset: its caches finish their work on the draw scheduler,
    // which must still be recording then.
    draw_scheduler.Finish();
    // The texture_cache reference dangles from here on, so nothing below may use it.
    rasterizer.reset();
    // Finished a second time for the work that the caches recorded while they were being
    // destroyed.
    draw_scheduler.Finish();
    present_scheduler.Finish();
    last_frame_scheduler.Finish();
    // The command buffers let go of the frame images and views they recorded before those are
    // destroyed below.
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler, &last_frame_scheduler}) {
        Check(scheduler->CommandBuffer().reset());
    }
    const vk::Device device = instance.GetDevice();
    for (Frame& frame : frame_pool) {
        DestroyFrameImage(frame);
        device.destroyFence(frame.present_done);
    }
    video_out_addresses.clear();
    free_frames.clear();
    frame_pool.clear();
}

// Leaves startup_road empty when the rasterizer was built without the real pipeline cache.
// Otherwise switches handed in with the parts take precedence over a choice made from the
// instance.
void Presenter::RunPipelineStartup(const PresenterParts& parts) {
    PipelineCache* cache = RealPipelineCache(rasterizer->GetPipelines());
    if (!cache) {
        return;
    }
    const StartupMode mode =
        parts.startup_switches ? ChooseStartupMode(*parts.startup_switches) : ChooseStartupMode(instance);
    PipelineCacheStartup target{*cache};
    Loading screen{*this};
    startup_road = StartPipelineCache(mode, target, screen);
}

// Only waits and leaves the fence signalled, so waiting twice for the same presentation is
// harmless. A result other than success or a lost device goes round the loop again; a lost device
// has to stop here, since the loop would otherwise never end.
void Presenter::WaitPresentDone(const Frame& frame) {
    const vk::Device device = instance.GetDevice();
    while (true) {
        const vk::Result result = device.waitForFences(frame.present_done, vk::True, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            return;
        }
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during waiting for a frame");
    }
}

// Frames are taken from the front while HandBack appends at the back, so the frame that has been
// free longest is reused first and its presentation has had the most time to finish.
Frame* Presenter::GetRenderFrame() {
    Frame* frame = nullptr;
    {
        std::unique_lock lock{free_frames_mutex};
        free_frames_cv.wait(lock, [this] { return !free_frames.empty(); });
        // One less than the size, as the frame is still in the queue at this point.
        LOG_DEBUG("Render.Vulkan", "Got render frame, remaining {}", free_frames.size() - 1);
        frame = free_frames.front();
        free_frames.pop_front();
    }
    // Outside the mutex: a slow GPU never holds up a hand-back.
    WaitPresentDone(*frame);
    const u32 width = expected_frame_width.load(std::memory_order_relaxed);
    const u32 height = expected_frame_height.load(std::memory_order_relaxed);
    // Images are resized lazily: SetExpectedGameSize only stores numbers, and each frame catches
    // up when it is next taken. The HDR state is compared because RecreateFrame takes the image
    // format from the swapchain.
    if (frame->width != width || frame->height != height || frame->is_hdr != swapchain.hdr_enabled) {
        RecreateFrame(frame, width, height);
    }
    return frame;
}

// The caller must make sure that the GPU no longer uses the image. The view goes before the image
// it was made from, and both handles are cleared, so a second call does nothing.
void Presenter::DestroyFrameImage(Frame& frame) {
    const vk::Device device = instance.GetDevice();
    if (frame.image_view) {
        device.destroyImageView(frame.image_view);
        frame.image_view = vk::ImageView{};
    }
    if (frame.image) {
        vmaDestroyImage(instance.GetAllocator(), static_cast<VkImage>(frame.image), frame.allocation);
        frame.image = vk::Image{};
        frame.allocation = nullptr;
    }
}

void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    // A frame handed back without a presentation (minimised window, skipped
    // frame) still carries an older presentation's fence: its last
    // preparation may be writing the image yet.
    if (frame->ready_semaphore) {
        // ready_tick is a value of the timeline semaphore of whichever scheduler prepared the
        // frame last, so the pair must be read together.
        const vk::SemaphoreWaitInfo wait{{}, 1, &frame->ready_semaphore, &frame->ready_tick};
        Check<"wait for the frame's last preparation">(device.waitSemaphores(wait, std::numeric_limits<u64>::max()));
    }
    DestroyFrameImage(*frame);

    const vk::Format format = swapchain.ImageFormat();
    // Storage writes let the sharpening write the frame itself.
    const bool storage =
        instance.GetFeatures().shaderStorageImageWriteWithoutFormat &&
        static_cast<bool>(instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures &
                          vk::FormatFeatureFlagBits::eStorageImage);
    vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
    if (storage) {
        usage |= vk::ImageUsageFlagBits::eStorage;
    }
    const VkImageCreateInfo image_info = vk::ImageCreateInfo{
        vk::ImageCreateFlagBits::eMutableFormat,
        vk::ImageType::e2D,
        format,
        vk::Extent3D{width, height, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        usage,
        vk::SharingMode::eExclusive,
        {},
        vk::ImageLayout::eUndefined,
    };
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // With this flag the allocation fails when it would exceed the memory budget, and a failure
    // ends the program just below.
    alloc_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    VkImage image = VK_NULL_HANDLE;
    const VkResult result =
        vmaCreateImage(instance.GetAllocator(), &image_info, &alloc_info, &image, &frame->allocation, nullptr);
    if (result != VK_SUCCESS) {
        LOG_CRITICAL("Render.Vulkan", "Failed allocating texture with error {}",
                     vk::to_string(static_cast<vk::Result>(result)));
        UNREACHABLE();
    }
    frame->image = vk::Image{image};
    SetObjectName(device, frame->image, "Frame image #{}", frame->id);

    vk::ImageViewCreateInfo view_info{};
    view_info.image = frame->image;
    view_info.viewType = vk::ImageViewType::e2D;
    view_info.format = format;
    view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    frame->image_view = Check<"create the frame image view">(device.createImageView(view_info));
    // Records what the image was really made with; GetRenderFrame compares these values to decide
    // whether the image still fits.
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->storage = storage;
    frame->is_hdr = swapchain.hdr_enabled;
}

bool Presenter::FrameReady(const Frame& frame) const {
    // A frame that was never prepared has no semaphore and nothing to wait for.
    if (!frame.ready_semaphore) {
        return true;
    }
    const vk::ResultValue<u64> value = instance.GetDevice().getSemaphoreCounterValue(frame.ready_semaphore);
    // A lost device never completes: its flips complete as before, and the
    // presentation reports the loss.
    return value.result != vk::Result::eSuccess || value.value >= frame.ready_tick;
}

void Presenter::HandBack(Frame* frame) {
    // The frame is then both the last frame and a free one. GetRenderFrame may take it for a flip,
    // in which case PrepareLastFrame no longer finds it in the queue and returns null.
    last_frame = frame;
    {
        std::scoped_lock lock{free_frames_mutex};
        free_frames.push_back(frame);
    }
    // One frame came back, so one waiter is enough. The mutex is already released, so the woken
    // thread can take it straight away.
    free_frames_cv.notify_one();
}

std::vector<Frame*> Presenter::FreeFrames() {
    std::scoped_lock lock{free_frames_mutex};
    return {free_frames.begin(), free_frames.end()};
}

bool Presenter::IsVideoOutSurface(const AmdGpu::ColorBuffer& color_buffer) const {
    // The register holds the address in units of 256 bytes: 0x12345 becomes 0x1234500. For a
    // linear general surface the low byte comes from the view register, so 0x40 there gives
    // 0x1234540. Widening before the shift keeps the upper bits.
    u64 address = u64{color_buffer.base_address} << 8;
    if (color_buffer.info.linear_general) {
        address |= color_buffer.view.raw & 0xFF;
    }
    std::scoped_lock lock{video_out_mutex};
    // Only an exact start address matches; a surface that begins inside a display buffer does not
    // count.
    return std::find(video_out_addresses.begin(), video_out_addresses.end(), address) != video_out_addresses.end();
}

void Presenter::AddVideoOutAddress(u64 address) {
    std::scoped_lock lock{video_out_mutex};
    // A game may register the same buffer repeatedly, and since nothing is removed, the list would
    // otherwise grow with each registration.
    if (std::find(video_out_addresses.begin(), video_out_addresses.end(), address) == video_out_addresses.end()) {
        video_out_addresses.push_back(address);
    }
}

void Presenter::SetHdr(bool on) {
    swapchain.SetHDR(on);
    // Pairs with the atomic load in PrepareFrame. Pooled frames made under the previous HDR state
    // are recreated when GetRenderFrame next hands them out.
    std::atomic_ref<u32>{pp_settings.hdr}.store(on ? 1 : 0, std::memory_order_relaxed);
}

void Presenter::SetGamma(f32 gamma) {
    // Stored as given, without a range check. A frame already recorded keeps the gamma it was
    // recorded with.
    std::atomic_ref<f32>{pp_settings.gamma}.store(gamma, std::memory_order_relaxed);
}

void Presenter::ReportCompilerStats() {
    if (PipelineCache* cache = RealPipelineCache(rasterizer->GetPipelines())) {
        cache->ReportCompilerStats();
    }
}

} // namespace Vulkan
