// The root of the renderer: the Vulkan instance, the three schedulers, the
// swapchain, the transfer runtime, the rasterizer, the two host passes and
// the pool of presentable frames. A frame cycles from the pool through a
// preparation (a flipped display buffer, a blank clear or the last frame
// again) to its presentation in the window, and back into the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_perf_gauge.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/post_processing_pass.h"
#include "video_core/renderer_vulkan/host_passes/vk_frame.h"
#include "video_core/renderer_vulkan/presenter/presenter_link.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_startup.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/swapchain/vk_swapchain.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace AmdGpu {
class Liverpool;
struct ColorBuffer;
} // namespace AmdGpu

namespace Frontend {
class WindowSDL;
}

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Rasterizer;

// What the presenter reads of its window: the handles the surface is made
// from, and the size and state that the window thread keeps.
class PresenterWindow {
public:
    virtual ~PresenterWindow() = default;
    virtual const Frontend::WindowSystemInfo& WindowInfo() const = 0;
    virtual s32 Width() const = 0;
    virtual s32 Height() const = 0;
    // True while minimised or without a drawable size.
    virtual bool IsMinimized() const = 0;
};

// What the presenter is built from besides its window and the GPU model.
struct PresenterParts {
    // Empty members are the real caches.
    RasterizerParts rasterizer;
    // The swapchain's driver calls; null: the forwarding driver.
    SwapchainDriver* swapchain_driver = nullptr;
    // The pipeline-cache start-up is chosen from these in place of the
    // environment and the device.
    std::optional<StartupSwitches> startup_switches;
};

class Presenter final : public Libraries::VideoOut::PresenterLink {
public:
    // The library's window; the other form with every part real.
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    Presenter(std::unique_ptr<PresenterWindow> window, AmdGpu::Liverpool* liverpool, PresenterParts parts = {});
    ~Presenter() override;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // A free frame for preparation, waiting for one to be handed back when
    // none is free; never null. Its image has the expected size and the
    // swapchain's HDR state.
    Frame* GetRenderFrame();
    // (Re)creates the frame's image and view at the size, in the swapchain's
    // current image format.
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    // Whether the colour buffer's guest address is a registered display
    // buffer's.
    bool IsVideoOutSurface(const AmdGpu::ColorBuffer& color_buffer) const;

    // Frames become the largest rectangle of the last source's aspect ratio
    // that fits width x height; a size below 1 changes nothing.
    void SetExpectedGameSize(s32 width, s32 height);
    // Shows a black image with the overlay on top and waits until it is
    // done (the blocking warm-up's loading screen).
    void PresentLoadingFrame();

    // The video-out driver's side.
    VideoCore::TextureCache* GetTextureCache() override { return &texture_cache; }
    void AddVideoOutAddress(u64 address) override;
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address) override;
    Frame* PrepareBlankFrame(bool present_thread) override;
    // The frame shown last, taken out of the free queue and prepared again;
    // null before any was shown and while a preparation holds it. Its
    // presentation puts it back.
    Frame* PrepareLastFrame() override;
    void Present(Frame* frame, bool reused) override;
    bool NeedsRedraw() override;
    u64 FrameTraceId(const Frame& frame) const override { return frame.trace_id; }
    bool FrameReady(const Frame& frame) const override;
    bool IsHdrAvailable() const override { return swapchain.hdr_available; }
    void SetHdr(bool on) override;
    void SetGamma(f32 gamma) override;
    void ReportCompilerStats() override;

    // Observers.
    Rasterizer& GetRasterizer() { return *rasterizer; }
    const Instance& GetInstance() const { return instance; }
    Swapchain& GetSwapchain() { return swapchain; }
    Scheduler& DrawScheduler() { return draw_scheduler; }
    Scheduler& PresentScheduler() { return present_scheduler; }
    std::vector<Frame>& FramePool() { return frame_pool; }
    // Copies, under the pool's mutex.
    std::vector<Frame*> FreeFrames();
    Frame* LastFrame() const { return last_frame; }
    const std::deque<u64>& InFlightTicks() const { return in_flight_ticks; }
    u32 ExpectedFrameWidth() const { return expected_frame_width.load(std::memory_order_relaxed); }
    u32 ExpectedFrameHeight() const { return expected_frame_height.load(std::memory_order_relaxed); }
    f32 ExpectedRatio() const { return expected_ratio.load(std::memory_order_relaxed); }
    const HostPasses::PostProcessingPass::Settings& PostProcessingSettings() const { return pp_settings; }
    const HostPasses::FsrPass::Settings& FsrSettings() const { return fsr_settings; }
    HostPasses::PostProcessingPass& PostProcessing() { return pp_pass; }
    // The road the pipeline cache's start-up took; none without the real
    // pipeline cache.
    std::optional<StartupMode> StartupRoad() const { return startup_road; }

private:
    class Loading;

    // Returns the frame to the free queue as the last frame and wakes a
    // waiting preparation.
    void HandBack(Frame* frame);
    // Waits for the frame's present-done fence without a time limit.
    void WaitPresentDone(const Frame& frame);
    void DestroyFrameImage(Frame& frame);
    // Records a copy of the image into a host-visible buffer and writes it to
    // "<dir>/<name>_<index>_<w>x<h>.raw" once the GPU passed it.
    void DumpImage(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout, u32 width, u32 height,
                   const char* name);
    void TakeTraceSamples(vk::CommandBuffer cmdbuf, const Frame& frame);
    void LimitFramesQueued(const Frame& frame);
    // Acquires a swapchain image, recreating the swapchain once on failure;
    // false when the second attempt fails too (or the window is unusable).
    bool AcquireImage();
    bool WindowUsable() const;
    void RecreateSwapchainForWindow();
    // Presents under the submit mutex, recreating the swapchain after a
    // failed present.
    void QueuePresent();
    void CaptureScreenshot(vk::CommandBuffer cmdbuf, const Frame& frame);
    void RunPipelineStartup(const PresenterParts& parts);

    // Written on the preparing and the presenting threads, read on both.
    std::atomic<f32> expected_ratio{16.0f / 9.0f};
    std::atomic<u32> expected_frame_width{1920};
    std::atomic<u32> expected_frame_height{1080};
    std::unique_ptr<PresenterWindow> window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{};
    // gamma and hdr are written from other threads through atomic_ref.
    HostPasses::PostProcessingPass::Settings pp_settings{};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    // On the draw scheduler's submissions before anything else can submit.
    PerfGauge perf_gauge;
    std::deque<u64> in_flight_ticks;
    Scheduler present_scheduler;
    Scheduler last_frame_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache& texture_cache;
    std::vector<Frame> frame_pool;
    std::deque<Frame*> free_frames;
    Frame* last_frame = nullptr;
    std::mutex free_frames_mutex;
    std::condition_variable free_frames_cv;
    // Registered on game threads, read on the command-processor thread;
    // each address once.
    mutable std::mutex video_out_mutex;
    std::vector<u64> video_out_addresses;
    std::optional<StartupMode> startup_road;
};

} // namespace Vulkan
