// The UI composed at the output size, and what the rasterizer renders into
// or samples instead of guest images: the UI images during the UI pass, host
// display images in the frame after it, the UI colour image for reads of the
// previous frame's UI target.
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
namespace {

// Key under which RunUiOnly registers its timestamp. The HasLabel test there keeps the name from
// being added again on later calls.
constexpr u64 kUiOnlyLabel = 0xf5a10000;

// Only the combined 32-bit float and stencil format adds the stencil aspect. The result feeds the
// barriers, the clear and the attachment view alike, so all of them address the same aspects of
// the UI depth.
vk::ImageAspectFlags DepthAspect(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint
               ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
               : vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth};
}

// One level and layer of the aspect.
vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::ImageAspectFlags aspect, vk::ImageLayout from,
                                vk::ImageLayout to, vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    // The colour helper builds the whole barrier and only its aspect is replaced below, so colour
    // and depth images share one path.
    vk::ImageMemoryBarrier2 barrier =
        HostPasses::ColourBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access);
    barrier.subresourceRange.aspectMask = aspect;
    return barrier;
}

// Records a single barrier straight into the given command buffer. Barriers that go through the
// runtime are separate and must be flushed before commands that rely on them.
void Emit(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    HostPasses::RecordBarriers(cmd, std::span(&barrier, 1));
}

// Maps the whole source rectangle onto the whole destination. The first offsets stay zero from the
// value initialisation, so both rectangles start at the origin: 1280x720 into 2560x1440 doubles
// each axis.
vk::ImageBlit Stretch(vk::ImageAspectFlags aspect, u32 src_width, u32 src_height, u32 dst_width, u32 dst_height) {
    vk::ImageBlit blit{};
    blit.srcSubresource = {aspect, 0, 0, 1};
    blit.srcOffsets[1] = vk::Offset3D{static_cast<s32>(src_width), static_cast<s32>(src_height), 1};
    blit.dstSubresource = {aspect, 0, 0, 1};
    blit.dstOffsets[1] = vk::Offset3D{static_cast<s32>(dst_width), static_cast<s32>(dst_height), 1};
    return blit;
}

// Makes a single-sampled 2D image with one level and one layer. Its layout is undefined and its
// contents are unset, so the first barrier on it has to start from the undefined layout. A failed
// allocation trips the assertion.
std::unique_ptr<VideoCore::UniqueImage> MakeImage(const Instance& instance, vk::Format format, u32 width,
                                                  u32 height, vk::ImageCreateFlags flags,
                                                  vk::ImageUsageFlags usage) {
    vk::ImageCreateInfo info{};
    info.flags = flags;
    info.imageType = vk::ImageType::e2D;
    info.format = format;
    info.extent = vk::Extent3D{width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    info.tiling = vk::ImageTiling::eOptimal;
    info.usage = usage;
    info.sharingMode = vk::SharingMode::eExclusive;
    info.initialLayout = vk::ImageLayout::eUndefined;
    auto image = std::make_unique<VideoCore::UniqueImage>(instance.GetDevice(), instance.GetAllocator());
    ASSERT_MSG(image->Create(info), "Upscaler image {}x{} {} not allocated", width, height, vk::to_string(format));
    return image;
}

} // namespace

// Waits for the GPU if any UI image, display entry or cached view exists, then destroys the cached
// views. The images are not reset here; they only count towards the decision to wait. With nothing
// held it returns without stalling.
void TemporalUpscaler::ReleaseUi() {
    const bool held = ui_color_image || ui_depth_image || !displays.empty() ||
                      std::any_of(view_cache.begin(), view_cache.end(), [](const auto& e) { return e.view; });
    if (!held) {
        return;
    }
    // Recorded work may still name these images and views.
    scheduler.Finish();
    // These are raw handles without an owner, unlike the unique views elsewhere in the class, so
    // they need an explicit destroy. Clearing the entry keeps CachedView from returning a dead
    // handle and makes a second call harmless for it.
    for (ViewCacheEntry& entry : view_cache) {
        if (entry.view) {
            instance.GetDevice().destroyImageView(entry.view);
            entry = {};
        }
    }
}

// Brings the UI images to the requested size and formats and rebuilds only what differs. If
// everything matches it returns at once. A new depth format alone replaces the depth image, a new
// colour format alone replaces the colour image, and a change from 1920x1080 to 2560x1440 replaces
// both.
void TemporalUpscaler::EnsureUiResources(u32 width, u32 height, vk::Format color, vk::Format depth) {
    const bool same_color = Size{width, height} == ui_size && ui_color_image && color == ui_color_format;
    if (same_color) {
        if (ui_depth_image && depth == ui_depth_format) {
            return;
        }
        // Only the depth differs here. Earlier commands may still use the old depth image, so the
        // GPU has to be done with it before the reset further down.
        scheduler.Finish();
    } else {
        // Has to be worked out before ui_size is overwritten below; afterwards the size comparison
        // would always find a match and a depth image of the old size would survive.
        const bool recreate_depth = Size{width, height} != ui_size || !ui_depth_image || depth != ui_depth_format;
        scheduler.Finish();
        ui_size = {width, height};
        // Mirror looks views up by format and mapping and does not compare the image. Views left
        // in this list would therefore be returned for the new image while still pointing at the
        // old one.
        mirror_views.clear();
        // The sharpening's 8-bit view is a view of the colour image too.
        ldr_target_view.reset();
        ui_color_image.reset();
        // Mutable format lets Mirror create views in the format the guest asks for. Extended usage
        // allows usages such as storage that the image's own format may not support, as long as
        // the format of the view that uses them does.
        ui_color_image =
            MakeImage(instance, color, width, height,
                      vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage,
                      vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                          vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                          vk::ImageUsageFlagBits::eColorAttachment);
        ui_color_format = color;
        if (!recreate_depth) {
            std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n", ui_size.width,
                        ui_size.height, render_size.width, render_size.height);
            std::fflush(stdout);
            return;
        }
    }
    // The view goes before the image it was made from. The colour image, if it was still right,
    // has been left alone.
    ui_depth_view.reset();
    ui_depth_image.reset();
    // Transfer source besides: the UI depth can be read back.
    ui_depth_image = MakeImage(instance, depth, ui_size.width, ui_size.height, {},
                               vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                                   vk::ImageUsageFlagBits::eDepthStencilAttachment);
    vk::ImageViewCreateInfo view{};
    view.image = ui_depth_image->image;
    view.viewType = vk::ImageViewType::e2D;
    view.format = depth;
    // The attachment view covers stencil as well when the format has it, matching the range that
    // PrepareUiDepth clears.
    view.subresourceRange = {DepthAspect(depth), 0, 1, 0, 1};
    ui_depth_view = Check(instance.GetDevice().createImageViewUnique(view));
    ui_depth_format = depth;
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n", ui_size.width,
                ui_size.height, render_size.width, render_size.height);
    std::fflush(stdout);
}

// Fills the UI depth for a new UI pass: cleared first, then overwritten with the guest depth
// scaled to the output size when a blit is possible. An empty slot, or a guest image that cannot
// be blitted, leaves the cleared value of 1.0 everywhere.
void TemporalUpscaler::PrepareUiDepth(Common::SlotId depth) {
    if (!ui_depth_image) {
        return;
    }
    // Clears, blits and these layout changes are not allowed inside a rendering scope, so an open
    // one is closed first.
    scheduler.EndRendering();
    const vk::ImageAspectFlags aspect = DepthAspect(ui_depth_format);
    VideoCore::Image* guest = nullptr;
    if (depth) {
        guest = texture_cache.GetImage(depth);
        texture_cache.TouchImage(depth);
    }
    // A blit needs both blit features on the guest depth's own format and a
    // single-sampled source: the UI depth stays cleared for any other.
    const bool copy = guest && guest->backing &&
                      guest->backing->image.image_ci.samples == vk::SampleCountFlagBits::e1 &&
                      guest->info.pixel_format == ui_depth_format && scene_targets.Blittable(ui_depth_format);
    // The guest image is moved to the transfer layout through the runtime, and the flush comes
    // before the commands below so that the blit finds it in that layout.
    if (copy) {
        runtime.Transit(guest, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead, {});
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image target = ui_depth_image->image;
    // Starting from the undefined layout drops the old contents, which the clear replaces anyway.
    // The source side covers all commands because the image may last have been used as an
    // attachment or by a transfer.
    Emit(cmd, Barrier(target, aspect, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                      vk::PipelineStageFlagBits2::eAllCommands,
                      vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                      vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite));
    const vk::ClearDepthStencilValue clear{1.0f, 0};
    const vk::ImageSubresourceRange range{aspect, 0, 1, 0, 1};
    // The clear is needed even when a blit follows: the blit carries only the depth aspect, so
    // this is what sets stencil to 0 for the pass.
    cmd.clearDepthStencilImage(target, vk::ImageLayout::eTransferDstOptimal, clear, range);
    if (copy) {
        // The layout stays the same, but the clear and the blit both write this image. Without the
        // dependency the two writes would be unordered and the clear could land on top of the
        // copied depth.
        Emit(cmd, Barrier(target, aspect, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eTransferDstOptimal,
                          vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite));
        // Source and destination sizes may differ, so the depth is scaled. Vulkan permits only
        // nearest filtering for depth blits, while the colour blit in RunUiOnly can be linear.
        const vk::ImageBlit blit = Stretch(vk::ImageAspectFlagBits::eDepth, guest->info.width, guest->info.height,
                                           ui_size.width, ui_size.height);
        cmd.blitImage(guest->backing->image.image, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eNearest);
    }
    // Leaves the image in the general layout, which RedirectDepth reports to the rasterizer, and
    // makes the transfer writes visible to the depth tests.
    Emit(cmd, Barrier(target, aspect, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                      vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests,
                      vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                          vk::AccessFlagBits2::eDepthStencilAttachmentWrite));
}

// Starts the UI pass. The finished scene colour is stretched into the UI colour image at output
// size, the UI depth is prepared, and the two guest slots are remembered so that RedirectColor and
// RedirectDepth can swap in the host images. If the colour slot has no usable image it returns
// before touching any of that state.
void TemporalUpscaler::RunUiOnly(Common::SlotId color, Common::SlotId depth) {
    if (GpuProfiler* const profiler = GpuProfiler::instance_ptr) {
        if (!profiler->HasLabel(kUiOnlyLabel)) {
            profiler->AddLabel(kUiOnlyLabel, "upscaler RunUiOnly");
        }
        profiler->WriteTimestamp(kUiOnlyLabel);
    }
    VideoCore::Image* const image = color ? texture_cache.GetImage(color) : nullptr;
    if (!image || !image->backing) {
        // Nothing to compose onto: the UI draws into the game's targets.
        return;
    }
    texture_cache.TouchImage(color);
    // Used when the guest has no depth target. A UI depth image is still created and cleared, but
    // the empty slot stored at the end keeps RedirectDepth from ever matching it.
    vk::Format depth_format = vk::Format::eD32SfloatS8Uint;
    if (depth) {
        if (const VideoCore::Image* const depth_image = texture_cache.GetImage(depth)) {
            texture_cache.TouchImage(depth);
            depth_format = depth_image->info.pixel_format;
        } else {
            depth = {};
        }
    }
    // Must precede PrepareUiDepth, which works on the image and format set here. The UI colour
    // takes the guest's format so that the default view needs no reinterpretation.
    EnsureUiResources(output_size.width, output_size.height, image->info.pixel_format, depth_format);
    PrepareUiDepth(depth);

    // Any one of these conditions selects the guest image itself as the source. Only an eligible
    // scene image, with a G-buffer depth known, no fixed render size and scene targets other than
    // 1920x1080, is read through its scene proxy.
    const bool native_source = render_fixed || !camera_motion.gbuffer_depth ||
                               (scene_targets.width == 1920 && scene_targets.height == 1080) ||
                               !scene_targets.EligibleScene(*image);
    vk::Image source;
    vk::ImageLayout source_layout;
    Size rect;
    if (native_source) {
        runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead, {});
        runtime.FlushBarriers();
        source = image->backing->image.image;
        source_layout = vk::ImageLayout::eTransferSrcOptimal;
        // The guest image is read over its full extent, whatever size it has.
        rect = {image->info.width, image->info.height};
    } else {
        VideoCore::ImageViewInfo view{};
        view.format = image->info.pixel_format;
        view.range.base_level = 0;
        view.range.level_count = 1;
        const SceneTargets::Proxy proxy = scene_targets.Read(color, view, vk::PipelineStageFlagBits2::eTransfer,
                                                             vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        source = proxy.image;
        source_layout = proxy.layout;
        // Only the render_size rectangle at the origin of the proxy is read. With a render size of
        // 1280x720 and an output of 2560x1440, the blit below enlarges that corner by two on each
        // axis.
        rect = render_size;
    }

    // Taken after EnsureUiResources and the flushes, since the former can finish the scheduler and
    // no command buffer handle should be held across that.
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image target = ui_color_image->image;
    Emit(cmd, Barrier(target, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                      vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eAllCommands,
                      vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                      vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite));
    const vk::ImageBlit blit =
        Stretch(vk::ImageAspectFlagBits::eColor, rect.width, rect.height, ui_size.width, ui_size.height);
    cmd.blitImage(source, source_layout, target, vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
    // The image stays in the general layout from here on, so it can serve as the UI's colour
    // target and later be sampled by RedirectSampled without another layout change. Read access is
    // included because blending reads the stretched scene underneath.
    Emit(cmd, Barrier(target, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eTransferDstOptimal,
                      vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eTransfer,
                      vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                      vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite));

    // Set only after both images have been recorded as filled. From this point a bind of either
    // remembered slot is redirected, so setting the state earlier would expose images that are not
    // ready.
    reset_history = true;
    ui_mode = true;
    native_pass = true;
    ui_target = color;
    ui_depth_target = depth;
}

void TemporalUpscaler::OnSceneColor(Common::SlotId slot) { scene_color = slot; }

// Remembers the latest RGBA8 colour target whose size equals the G-buffer depth's, so a later
// match replaces an earlier one. The counter also advances for targets bound during the UI pass or
// before a G-buffer depth is known, though neither can become the composite target.
void TemporalUpscaler::OnColorTarget(Common::SlotId slot) {
    ++color_targets_seen;
    const Common::SlotId gbuffer = camera_motion.gbuffer_depth;
    if (ui_mode || !gbuffer) {
        return;
    }
    const VideoCore::Image* const color = texture_cache.GetImage(slot);
    const VideoCore::Image* const depth = texture_cache.GetImage(gbuffer);
    if (!color || !depth) {
        return;
    }
    texture_cache.TouchImage(slot);
    texture_cache.TouchImage(gbuffer);
    if (color->info.pixel_format == vk::Format::eR8G8B8A8Unorm && color->info.width == depth->info.width &&
        color->info.height == depth->info.height) {
        composite_target = slot;
    }
}

// Chooses a host image for a colour target, in one of two cases: the UI target during the UI pass,
// or a display buffer while ui_mode_last is set. A false result leaves the rasterizer on the guest
// image.
bool TemporalUpscaler::RedirectColor(Common::SlotId slot, const VideoCore::ImageViewInfo& view, Target& target) {
    if (ui_mode && slot == ui_target && ui_color_image) {
        target = {Mirror(ui_color_image->image, mirror_views, view.format, {}), vk::ImageLayout::eGeneral,
                  ui_size.width, ui_size.height, true};
        return true;
    }
    VideoCore::Image* const image = texture_cache.GetImage(slot);
    if (!image) {
        return false;
    }
    texture_cache.TouchImage(slot);
    // Binding any other target ends the follow-up to the UI pass. After that RedirectSampled
    // declines too, and a display buffer bound later falls back to the guest image.
    if (!FrameCapture::IsDisplayBuffer(image->info.guest_address)) {
        ui_mode_last = false;
        return false;
    }

    // Entries are keyed by guest address, so each display buffer of the guest has its own host
    // image. The lock is held to the end because the entry is also rebuilt and marked below.
    std::scoped_lock lock{display_mutex};
    DisplayImage& display = displays[image->info.guest_address];
    // This display buffer is about to be drawn in guest memory, so its host copy is marked as not
    // current. The image is kept for reuse.
    if (!ui_mode_last) {
        display.active = false;
        return false;
    }
    const vk::Format format = image->info.pixel_format;
    // Compared with the UI size and not the guest's, since the host buffer is as large as the
    // composed output. The first use of an address has no image and takes this path as well.
    if (!display.image || display.format != format || display.width != ui_size.width ||
        display.height != ui_size.height) {
        // Wait first, then drop the views, then the image they refer to.
        scheduler.Finish();
        display.mirrors.clear();
        display.image.reset();
        std::printf("Display: host buffer %ux%u (live)\n", ui_size.width, ui_size.height);
        std::fflush(stdout);
        display.format = format;
        display.width = ui_size.width;
        display.height = ui_size.height;
        display.image = MakeImage(instance, format, ui_size.width, ui_size.height,
                                  vk::ImageCreateFlagBits::eMutableFormat,
                                  vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                                      vk::ImageUsageFlagBits::eColorAttachment);
    }
    scheduler.EndRendering();
    // Copied so that the recorded lambda holds the plain handle and does not depend on the map
    // entry.
    const vk::Image handle = display.image->image;
    scheduler.Record([handle](vk::CommandBuffer cmd) {
        // The previous contents are discarded.
        Emit(cmd, Barrier(handle, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                          vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands, {},
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                          vk::AccessFlagBits2::eColorAttachmentWrite));
    });
    display.active = true;
    // The format of the view being written, which can differ from the image's own format because
    // the image is mutable.
    display.written = view.format;
    target = {Mirror(handle, display.mirrors, view.format, {}), vk::ImageLayout::eGeneral, ui_size.width,
              ui_size.height, false};
    return true;
}

// Replaces the guest depth with the UI depth during the UI pass. The test for an empty slot
// matters: when the UI has no depth, ui_depth_target is empty too and the two would compare equal.
bool TemporalUpscaler::RedirectDepth(Common::SlotId slot, Target& target) {
    if (!ui_mode || !slot || slot != ui_depth_target || !ui_depth_view) {
        return false;
    }
    target = {*ui_depth_view, vk::ImageLayout::eGeneral, ui_size.width, ui_size.height, true};
    return true;
}

// Serves reads of the previous UI target from the composed UI image, because the UI was drawn
// there and not into the guest image. It applies while ui_mode_last is set, with ui_target still
// naming that slot.
bool TemporalUpscaler::RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo& info,
                                       vk::ImageView& view, vk::ImageLayout& layout) {
    if (!ui_mode_last || !slot || slot != ui_target || !ui_color_image) {
        return false;
    }
    // Only the first read needs the barrier. It makes the UI's colour writes visible to shader
    // reads in all later commands, so further reads skip it until ui_sampled is cleared. Rendering
    // is ended first because the barrier belongs outside it.
    if (!ui_sampled) {
        ui_sampled = true;
        scheduler.EndRendering();
        const vk::Image handle = ui_color_image->image;
        scheduler.Record([handle](vk::CommandBuffer cmd) {
            Emit(cmd, Barrier(handle, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eGeneral,
                              vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eAllCommands,
                              vk::AccessFlagBits2::eShaderRead));
        });
    }
    // The guest's component mapping is passed on, so a swizzled read gives the same channel order
    // as it would from the guest image.
    view = Mirror(ui_color_image->image, mirror_views, info.format, info.mapping);
    layout = vk::ImageLayout::eGeneral;
    return true;
}

// The same slot test as RedirectSampled, without asking for the UI image to exist. An empty slot
// never matches.
bool TemporalUpscaler::ReservesNativeInput(Common::SlotId slot) const {
    return ui_mode_last && slot && slot == ui_target;
}

// Returns the view of this format and mapping, creating it on first use. The list must belong to
// this one image, as the image is not part of the comparison, and whoever replaces the image has
// to clear the list first.
vk::ImageView TemporalUpscaler::Mirror(vk::Image image, std::vector<MirrorView>& list, vk::Format format,
                                       vk::ComponentMapping components) {
    for (const MirrorView& mirror : list) {
        if (mirror.format == format && mirror.components == components) {
            return *mirror.view;
        }
    }
    // A view in another format than the image's is valid for a
    // mutable-format image only with usages that format supports.
    vk::ImageViewUsageCreateInfo usage{};
    // Without this the view would inherit all of the image's usages. For the UI colour image that
    // includes storage, which sRGB formats commonly lack.
    usage.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
    vk::ImageViewCreateInfo info{};
    info.pNext = &usage;
    info.image = image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = format;
    info.components = components;
    info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    // The list owns the view and the caller gets the plain handle, which stays valid when the
    // vector grows and moves its elements.
    MirrorView& made =
        list.emplace_back(MirrorView{format, components, Check(instance.GetDevice().createImageViewUnique(info))});
    return *made.view;
}

// A fixed-size cache of single-level views that replaces the least recently used entry. With last
// uses of 7, 3 and 9, a miss replaces the entry at 3 and stamps it 10. An image without backing
// gives a null view.
vk::ImageView TemporalUpscaler::CachedView(const VideoCore::Image& image, vk::Format format,
                                           vk::ImageAspectFlags aspect) {
    if (!image.backing) {
        return {};
    }
    const vk::Image backing = image.backing->image.image;
    ViewCacheEntry* oldest = &view_cache[0];
    for (ViewCacheEntry& entry : view_cache) {
        // The uid is compared along with the handle because Vulkan may hand out the same handle
        // value again after an image is destroyed, and a view of the old image must not match.
        if (entry.view && entry.image == backing && entry.uid == image.uid && entry.format == format &&
            entry.aspect == aspect) {
            entry.last_use = ++view_clock;
            return entry.view;
        }
        if (entry.last_use < oldest->last_use) {
            oldest = &entry;
        }
    }
    // Commands already recorded may still use the evicted view, so its destruction is deferred.
    // Device and handle are captured by value because the entry is overwritten right away.
    if (oldest->view) {
        const vk::Device device = instance.GetDevice();
        const vk::ImageView gone = oldest->view;
        scheduler.DeferOperation([device, gone] { device.destroyImageView(gone); });
    }
    vk::ImageViewCreateInfo info{};
    info.image = backing;
    info.viewType = vk::ImageViewType::e2D;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, 0, 1};
    const vk::ImageView view = Check(instance.GetDevice().createImageView(info));
    *oldest = {backing, image.uid, format, aspect, view, ++view_clock};
    return view;
}

} // namespace Vulkan
