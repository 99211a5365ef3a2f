// Presentation: a prepared frame blitted into the next swapchain image with
// its aspect ratio kept, the overlay on top, then the hand-back to the
// pool; the loading frame of the blocking warm-up; and the capture of a
// game-only screenshot.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "kw_stats.h"
#include "overlay/kw_overlay.h"
#include "video_core/renderer_vulkan/diagnostics/vk_host_readback.h"
#include "video_core/renderer_vulkan/host_passes/host_marker.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_rules.h"
#include "video_core/renderer_vulkan/presenter/vk_screenshot.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"
#include "video_core_hooks.h"

namespace Vulkan {

namespace {

using HostPasses::ColourBarrier;
using HostPasses::RecordBarriers;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;

// Records the clear and does nothing more. The image must already be in the transfer destination
// layout with transfer writes allowed, so both callers place a barrier before the call. Alpha is
// cleared to 1, which leaves the bars opaque.
void ClearToBlack(vk::CommandBuffer cmdbuf, vk::Image image) {
    const vk::ClearColorValue black{std::array{0.0f, 0.0f, 0.0f, 1.0f}};
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    cmdbuf.clearColorImage(image, Layout::eTransferDstOptimal, black, range);
}

} // namespace

vk::ImageSubresourceLayers MakeImageSubresourceLayers() {
    return vk::ImageSubresourceLayers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
}

// The source is always the whole frame. The second offset of a blit is the corner just past the
// rectangle, not a size, so the destination size is added to the offset: 1280 x 720 at (0, 152)
// ends at (1280, 872). Depth runs from 0 to 1, as Vulkan asks for 2D images.
vk::ImageBlit MakeImageBlit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height, s32 offset_x,
                            s32 offset_y) {
    vk::ImageBlit blit{};
    blit.srcSubresource = MakeImageSubresourceLayers();
    blit.srcOffsets[0] = vk::Offset3D{0, 0, 0};
    blit.srcOffsets[1] = vk::Offset3D{frame_width, frame_height, 1};
    blit.dstSubresource = MakeImageSubresourceLayers();
    blit.dstOffsets[0] = vk::Offset3D{offset_x, offset_y, 0};
    blit.dstOffsets[1] = vk::Offset3D{offset_x + dst_width, offset_y + dst_height, 1};
    return blit;
}

vk::ImageBlit MakeImageBlitStretch(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height) {
    return MakeImageBlit(frame_width, frame_height, dst_width, dst_height, 0, 0);
}

// Scales the frame until one side meets the destination and centres the other. A 1920 x 1080 frame
// on 1280 x 1024 has ratio 1.78 against 1.25, so the width is kept, the height becomes 720 and the
// offset (1024 - 720) / 2 = 152. A 1024 x 1024 frame on 1920 x 1080 takes the other road: width
// 1080, offset 420. The heights must not be 0, since both are divisors.
vk::ImageBlit MakeImageBlitFit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height) {
    const f32 frame_aspect = static_cast<f32>(frame_width) / static_cast<f32>(frame_height);
    const f32 dst_aspect = static_cast<f32>(dst_width) / static_cast<f32>(dst_height);
    if (frame_aspect > dst_aspect) {
        const s32 height = static_cast<s32>(static_cast<f32>(dst_width) / frame_aspect);
        const s32 offset = static_cast<s32>(static_cast<u32>(dst_height - height) >> 1);
        return MakeImageBlit(frame_width, frame_height, dst_width, height, 0, offset);
    }
    const s32 width = static_cast<s32>(frame_aspect * static_cast<f32>(dst_height));
    // Sizes and offsets are cut to whole texels, so with an odd remainder the right bar is one
    // texel wider than the left. Equal ratios also come this way and normally give the full width
    // and offset 0.
    const s32 offset = static_cast<s32>(static_cast<u32>(dst_width - width) >> 1);
    return MakeImageBlit(frame_width, frame_height, width, dst_height, offset, 0);
}

// Asks for optimal tiling only, and only whether the format can be the destination of a blit; the
// frame's format, as the source, is not covered by the answer.
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format) {
    const vk::FormatProperties properties = physical_device.getFormatProperties(format);
    return static_cast<bool>(properties.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitDst);
}

// Compares sizes, not positions: a 1280 x 720 frame centred on a 1280 x 1024 image still counts as
// unscaled and gets the nearest filter. Present relies on this to choose between a copy and a
// blit.
vk::Filter BlitFilter(const vk::ImageBlit& blit) {
    const bool same_width = blit.srcOffsets[1].x - blit.srcOffsets[0].x == blit.dstOffsets[1].x - blit.dstOffsets[0].x;
    const bool same_height =
        blit.srcOffsets[1].y - blit.srcOffsets[0].y == blit.dstOffsets[1].y - blit.dstOffsets[0].y;
    return same_width && same_height ? vk::Filter::eNearest : vk::Filter::eLinear;
}

// The far corner is exclusive, so reaching the extent is enough. The 1280 x 720 picture at y = 152
// on 1280 x 1024 fails on its first y offset, and Present then clears the image.
bool BlitCoversImage(const vk::ImageBlit& blit, vk::Extent2D extent) {
    return blit.dstOffsets[0].x <= 0 && blit.dstOffsets[0].y <= 0 &&
           blit.dstOffsets[1].x >= static_cast<s32>(extent.width) &&
           blit.dstOffsets[1].y >= static_cast<s32>(extent.height);
}

// A swapchain cannot be made for a window with an empty side, so this is asked before the
// swapchain is used or recreated.
bool Presenter::WindowUsable() const {
    return !window->IsMinimized() && window->Width() >= 1 && window->Height() >= 1;
}

// The casts to unsigned expect a window that WindowUsable has accepted. Present and
// PresentLoadingFrame check it before AcquireImage, and the recreations after a failure check it
// again.
void Presenter::RecreateSwapchainForWindow() {
    swapchain.Recreate(static_cast<u32>(window->Width()), static_cast<u32>(window->Height()));
}

// Makes the swapchain match the window, then acquires. On success swapchain.image_index names the
// image to draw into; on false there is no image and the caller must drop its frame.
bool Presenter::AcquireImage() {
    swapchain.UpdateVsync();
    if (static_cast<u32>(window->Width()) != swapchain.width ||
        static_cast<u32>(window->Height()) != swapchain.height) {
        RecreateSwapchainForWindow();
    }
    if (swapchain.AcquireNextImage()) {
        return true;
    }
    // The first failure is answered with a new swapchain, unless the window has become unusable
    // since the caller's check. There is one retry and no loop, so a lasting failure costs a frame
    // instead of holding up the presenting thread.
    if (WindowUsable()) {
        RecreateSwapchainForWindow();
    }
    return swapchain.AcquireNextImage();
}

void Presenter::QueuePresent() {
    bool presented = false;
    {
        // Vulkan requires that a queue is not used by two threads at once, hence the mutex shared
        // with the schedulers' submits. The lock covers the present alone and is gone before a
        // recreation starts.
        std::scoped_lock lock{Scheduler::submit_mutex};
        presented = swapchain.Present();
    }
    // A failed present is not repeated: the swapchain is renewed for the next frame and this
    // picture is lost.
    if (!presented && WindowUsable()) {
        RecreateSwapchainForWindow();
    }
}

// Expects the frame's image in the general layout and returns it to that layout on both the
// overlay road and the plain one, so that it can be rendered into again. The frame goes back to
// the pool while the GPU may still be reading it; present_done is signalled once that work has
// finished.
void Presenter::Present(Frame* frame, bool reused) {
    // A reused frame was taken out of the free queue for its redraw: every
    // road hands it back as well.
    if (!WindowUsable()) {
        HandBack(frame);
        return;
    }
    if (!AcquireImage()) {
        LOG_WARNING("Render.Vulkan", "Skipping frame!");
        HandBack(frame);
        return;
    }
    // The fence is reset only once an image is certain. On the early returns above nothing is
    // submitted that could signal it, so a reset before them would leave a later wait on this
    // frame hanging.
    const vk::Result reset = instance.GetDevice().resetFences(frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    // Read after AcquireImage, because a recreation in there replaces the images and may change
    // the extent.
    const vk::Image image = swapchain.images[swapchain.image_index];
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    const bool marked = HostPasses::BeginMarker(cmdbuf, "Present");
    const vk::Extent2D extent = swapchain.extent;
    SetExpectedGameSize(static_cast<s32>(extent.width), static_cast<s32>(extent.height));

    // The undefined old layout lets the driver discard what the swapchain image held. That is
    // allowed because every texel is written again, by a blit that covers the image or by the
    // clear and the blit together.
    RecordBarriers(cmdbuf, std::array{
                               ColourBarrier(image, Layout::eUndefined, Layout::eTransferDstOptimal,
                                             Stage::eAllCommands, {}, Stage::eTransfer, AccessBit::eTransferWrite),
                               ColourBarrier(frame->image, Layout::eGeneral, Layout::eTransferSrcOptimal,
                                             Stage::eAllCommands, AccessBit::eColorAttachmentWrite, Stage::eTransfer,
                                             AccessBit::eTransferRead),
                           });
    const vk::ImageBlit blit =
        MakeImageBlitFit(static_cast<s32>(frame->width), static_cast<s32>(frame->height),
                         static_cast<s32>(extent.width), static_cast<s32>(extent.height));
    // Black bars beside a frame of another ratio; a frame that fills the
    // image overwrites every texel (on a CPU device the clear costs as much
    // as the blit).
    if (!BlitCoversImage(blit, extent)) {
        ClearToBlack(cmdbuf, image);
        // The blit writes over the cleared texels.
        HostPasses::RecordMemoryBarrier(cmdbuf, Stage::eTransfer, AccessBit::eTransferWrite, Stage::eTransfer,
                                        AccessBit::eTransferWrite);
    }
    // An image copy moves the raw bits of each texel without conversion, so the formats must be
    // equal: between an RGBA and a BGRA format red and blue would change places.
    if (BlitFilter(blit) == vk::Filter::eNearest && frame->format == swapchain.ImageFormat()) {
        // Texel for texel in the same format the blit is a copy, which a CPU
        // device does without converting each texel.
        vk::ImageCopy copy{};
        copy.srcSubresource = blit.srcSubresource;
        copy.dstSubresource = blit.dstSubresource;
        copy.dstOffset = blit.dstOffsets[0];
        // The frame's own size serves as the extent, since the nearest filter is chosen only when
        // source and destination sizes are equal.
        copy.extent = vk::Extent3D{frame->width, frame->height, 1};
        cmdbuf.copyImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, image,
                         vk::ImageLayout::eTransferDstOptimal, copy);
    } else {
        cmdbuf.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, image,
                         vk::ImageLayout::eTransferDstOptimal, blit, BlitFilter(blit));
    }

    // Must come while the frame is still a transfer source, so before the barriers below. The
    // overlay is drawn into the swapchain image and not into the frame, which keeps it out of the
    // picture. Requests are consumed only here, so a skipped frame leaves them for the next one,
    // and several at once give one screenshot.
    if (VideoCore::ConsumeGameOnlyScreenshotRequests() != 0) {
        CaptureScreenshot(cmdbuf, *frame);
    }

    if (KwOverlay::Visible()) {
        RecordBarriers(cmdbuf, std::array{
                                   ColourBarrier(image, Layout::eTransferDstOptimal, Layout::eColorAttachmentOptimal,
                                                 Stage::eTransfer, AccessBit::eTransferWrite, Stage::eAllCommands,
                                                 AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite),
                                   ColourBarrier(frame->image, Layout::eTransferSrcOptimal, Layout::eGeneral,
                                                 Stage::eTransfer, AccessBit::eTransferRead, Stage::eAllCommands,
                                                 AccessBit::eColorAttachmentWrite),
                               });
        KwOverlay::Render(cmdbuf, swapchain.image_views[swapchain.image_index], extent, vk::Format::eUndefined,
                          !reused);
        // No destination access is named, because the semaphore signalled by the submit makes the
        // image's content visible to the presentation engine.
        RecordBarriers(cmdbuf, std::array{ColourBarrier(image, Layout::eColorAttachmentOptimal,
                                                        Layout::ePresentSrcKHR, Stage::eColorAttachmentOutput,
                                                        AccessBit::eColorAttachmentWrite, Stage::eBottomOfPipe, {})});
    } else {
        KwOverlay::NoteFrameWithoutOverlay();
        RecordBarriers(cmdbuf, std::array{
                                   ColourBarrier(image, Layout::eTransferDstOptimal, Layout::ePresentSrcKHR,
                                                 Stage::eTransfer, AccessBit::eTransferWrite, Stage::eAllCommands, {}),
                                   ColourBarrier(frame->image, Layout::eTransferSrcOptimal, Layout::eGeneral,
                                                 Stage::eTransfer, AccessBit::eTransferRead, Stage::eAllCommands, {}),
                               });
    }
    HostPasses::EndMarker(cmdbuf, marked);

    // The GPU waits for the acquired image and the frame's content; the host
    // waits for nothing.
    SubmitInfo info{};
    // The acquire semaphore goes by frame_index, since the image's index is unknown until the
    // acquire has returned, while present_ready goes by the image. Swapchain semaphores are
    // binary, so their value of 0 is ignored; ready_tick is the value the frame's own semaphore
    // has to reach.
    info.AddWait(swapchain.image_acquired[swapchain.frame_index], 0, vk::PipelineStageFlagBits2::eAllCommands);
    info.AddWait(frame->ready_semaphore, frame->ready_tick, vk::PipelineStageFlagBits2::eAllCommands);
    info.AddSignal(swapchain.present_ready[swapchain.image_index], 0);
    info.fence = frame->present_done;
    // The submit comes before the present, which needs the signal of present_ready to be already
    // on its way.
    present_scheduler.Flush(info);
    QueuePresent();

    if (KwPresentTrace::Enabled()) {
        std::printf("PresentTrace: %s %llu %.3f\n", reused ? "redraw" : "present",
                    static_cast<unsigned long long>(frame->trace_id), KwPresentTrace::NowMs());
        std::fflush(stdout);
    }
    HandBack(frame);
}

bool Presenter::NeedsRedraw() {
    // A minimised window shows nothing to bring up to date.
    return WindowUsable() && KwOverlay::NeedsRedraw();
}

// Draws the overlay on a black image with no game frame behind it, so there is nothing to hand
// back. Without a usable window or an image the loading frame is silently left out.
void Presenter::PresentLoadingFrame() {
    if (!WindowUsable() || !AcquireImage()) {
        return;
    }
    const vk::Image image = swapchain.images[swapchain.image_index];
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    RecordBarriers(cmdbuf, std::array{ColourBarrier(image, Layout::eUndefined, Layout::eTransferDstOptimal,
                                                    Stage::eAllCommands, {}, Stage::eAllCommands,
                                                    AccessBit::eTransferWrite)});
    ClearToBlack(cmdbuf, image);
    RecordBarriers(cmdbuf, std::array{ColourBarrier(image, Layout::eTransferDstOptimal, Layout::eColorAttachmentOptimal,
                                                    Stage::eTransfer, AccessBit::eTransferWrite,
                                                    Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite)});
    KwOverlay::Render(cmdbuf, swapchain.image_views[swapchain.image_index], swapchain.extent);
    RecordBarriers(cmdbuf, std::array{ColourBarrier(image, Layout::eColorAttachmentOptimal, Layout::ePresentSrcKHR,
                                                    Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite,
                                                    Stage::eBottomOfPipe, {})});
    SubmitInfo info{};
    info.AddWait(swapchain.image_acquired[swapchain.frame_index], 0, vk::PipelineStageFlagBits2::eAllCommands);
    info.AddSignal(swapchain.present_ready[swapchain.image_index], 0);
    present_scheduler.Flush(info);
    QueuePresent();
    // No frame, and so no present_done fence, tells when this work ends; the host waits for it
    // here instead.
    present_scheduler.Finish();
}

// Records a copy of the frame into a host buffer and leaves the file to a later operation. The
// frame's image must be in the transfer source layout.
void Presenter::CaptureScreenshot(vk::CommandBuffer cmdbuf, const Frame& frame) {
    std::optional<HostReadback> readback =
        HostReadback::Create(instance.GetAllocator(), u64{frame.width} * frame.height * 4);
    // A failed allocation loses only the screenshot; the caller goes on to present the frame.
    if (!readback) {
        LOG_ERROR("Render.Vulkan", "Screenshot: no memory for the readback");
        return;
    }
    // The buffer row length and image height stay 0, which Vulkan reads as rows packed without
    // padding.
    vk::BufferImageCopy region{};
    region.imageSubresource = MakeImageSubresourceLayers();
    region.imageExtent = vk::Extent3D{frame.width, frame.height, 1};
    cmdbuf.copyImageToBuffer(frame.image, vk::ImageLayout::eTransferSrcOptimal, readback->Buffer(), region);
    // Waiting for the GPU does not by itself make the copied bytes visible to the CPU; this
    // barrier to the host stage does.
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, to_host, {},
                           {});

    const std::filesystem::path& directory = Common::FS::GetUserPath(Common::FS::PathType::Screenshots);
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, so a folder that
    // cannot be made does not interrupt presenting.
    std::filesystem::create_directories(directory, ignored);
    const std::string base = ScreenshotBaseName(Common::Singleton<Common::ElfInfo>::Instance()->GameSerial());
    // The time is taken now, so the name tells when the picture was captured and not when the file
    // was written.
    const std::string name = ScreenshotFileName(base, std::chrono::system_clock::now());
    ScreenshotImage image{frame.width, frame.height, frame.format, frame.is_hdr, (directory / name).string()};
    // The copy is only recorded at this point, so the bytes cannot be read yet. The operation owns
    // the readback and a description of the image by move and holds no reference to the frame,
    // which is back in the pool and may be reused by then.
    present_scheduler.DeferPriorityOperation(
        [readback = std::move(*readback), image = std::move(image)]() mutable {
            WriteScreenshot(image, readback.Read());
            readback.Release();
        });
}

} // namespace Vulkan
