// Frame preparation: a flipped display buffer (or the temporal upscaler's
// output, or a render-scaled proxy) through the sharpening and
// post-processing passes into a frame; blank frames; the last frame again;
// raw dumps, present-trace samples and the limit on frames in flight.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/durable_file.h"
#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "movie_bars.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/diagnostics/vk_host_readback.h"
#include "video_core/renderer_vulkan/diagnostics/vk_raw_dump.h"
#include "video_core/renderer_vulkan/presenter/display_buffer_attribute.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_rules.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/display_buffer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using Libraries::VideoOut::PixelFormat;

// The number in the names of dumped frames, and the last trace id handed
// out; the command-processor thread advances both.
std::atomic<s32> dump_index{0};
// Starts at 0 and PrepareFrame adds one to the value it fetches, so the first id is 1 and 0 stays
// free to mean an untraced frame.
std::atomic<u64> trace_counter{0};

// KW_FRAME_DUMP_TRIGGER, read once: a file whose removal requests a dump of
// the next flip.
bool ConsumeDumpTrigger() {
    static const std::string trigger = [] {
        const char* value = KwSettings::EnvText(KwSettings::Env::FrameDumpTrigger);
        return std::string(value ? value : "");
    }();
    // Removing the file is both the test and the acknowledgement: it succeeds once per file, so
    // each file created yields one dump. Without a configured path the file system is not touched.
    return !trigger.empty() && std::remove(trigger.c_str()) == 0;
}

std::string DumpDirectory() {
    return KwSettings::EnvTextOr(KwSettings::Env::DumpDir);
}

using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;

// Earlier writes of any command become visible to transfer reads.
void WritesToTransfer(vk::CommandBuffer cmdbuf) {
    HostPasses::RecordMemoryBarrier(cmdbuf, vk::PipelineStageFlagBits2::eAllCommands,
                                    vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eTransfer,
                                    vk::AccessFlagBits2::eTransferRead);
}

// The frame's previous content is discarded.
void FrameToAttachment(vk::CommandBuffer cmdbuf, const Frame& frame) {
    // An undefined old layout is valid whatever layout the image is in, so new and reused frames
    // take the same path. The caller has to write the whole frame afterwards.
    HostPasses::RecordBarrier(cmdbuf, frame.image, Layout::eUndefined, Layout::eColorAttachmentOptimal,
                              Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentRead,
                              Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite);
}

} // namespace

// Keeps one side and shortens the other. At a ratio of 16:9, 2560x1080 is too wide and becomes
// 1920x1080, while 1920x1200 is too tall and becomes 1920x1080. The shortened side is cut to a
// whole number but never below 1: 1x1000 would give a height of 0 and gets 1.
std::optional<FrameSize> FitFrameToRatio(s32 width, s32 height, f32 ratio) {
    if (width < 1 || height < 1) {
        return std::nullopt;
    }
    FrameSize size{static_cast<u32>(width), static_cast<u32>(height)};
    if (static_cast<f32>(width) / static_cast<f32>(height) > ratio) {
        size.width = static_cast<u32>(std::max(std::trunc(static_cast<f32>(height) * ratio), 1.0f));
    } else {
        size.height = static_cast<u32>(std::max(std::trunc(static_cast<f32>(width) / ratio), 1.0f));
    }
    return size;
}

vk::Format DisplayViewFormat(u32 pixel_format) {
    switch (static_cast<PixelFormat>(pixel_format)) {
    // The guest names list the channels from the highest bits down, Vulkan's 8-bit names list them
    // in byte order, hence the reversed letters.
    case PixelFormat::A8R8G8B8Srgb:
        return vk::Format::eB8G8R8A8Srgb;
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        // Vulkan has no sRGB variant of the 10-bit format, so these three share a view format.
        // PrepareFrame tells the sRGB one apart through pp_settings.srgb_input.
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", pixel_format);
    }
}

// Gives the part of the source to show as start x, start y, end x, end y in fractions of its size.
// The clock counts as current up to and including an age of 250 ms; after that, or with an empty
// source, the whole picture is shown.
std::array<f32, 4> MovieBarsPicture(u32 source_width, u32 source_height, s64 clock_ms, s64 now_ms) {
    constexpr std::array<f32, 4> whole{0.0f, 0.0f, 1.0f, 1.0f};
    if (clock_ms == MovieBars::kNoPicture || now_ms - clock_ms > 250 || source_width == 0 || source_height == 0) {
        return whole;
    }
    const f32 r = static_cast<f32>(source_width) / static_cast<f32>(source_height);
    constexpr f32 t = 16.0f / 9.0f;
    // Sizes within one percent of 16:9 are left whole, so 1920x1088, about 0.7 percent off, loses
    // nothing.
    if (std::abs(r / t - 1.0f) < 0.01f) {
        return whole;
    }
    if (r > t) {
        // A wide source loses its sides: for 2560x1080, t / r is 0.75 and b is 0.125, which keeps
        // x from 0.125 to 0.875, the middle 1920 pixels.
        const f32 b = (1.0f - t / r) * 0.5f;
        return {b, 0.0f, 1.0f - b, 1.0f};
    }
    // A narrow source loses top and bottom: for 1440x1080, r / t is 0.75 and b is again 0.125,
    // which keeps 810 of the 1080 rows.
    const f32 b = (1.0f - r / t) * 0.5f;
    return {0.0f, b, 1.0f, 1.0f - b};
}

// The scale runs backwards, as a lower attenuation sharpens more: strength 100 gives 0, 50 gives 1
// and 0 gives 2. A strength out of range gets 0.5, the same as 75.
f32 RcasAttenuation(s32 strength) {
    if (strength < 0 || strength > 100) {
        return 0.5f;
    }
    return (1.0f - static_cast<f32>(strength) / 100.0f) * 2.0f;
}

// The pass can run for upscaling alone, so its running does not yet mean that the frame is
// sharpened.
bool SharpensFrame(const HostPasses::FsrPass::Settings& settings, vk::Extent2D source, vk::Extent2D frame) {
    return settings.use_rcas && HostPasses::FsrPass::Runs(settings, source, frame);
}

// Returns the centre of a cell in a grid of 48 columns and 27 rows, numbered row by row. At
// 1920x1080, index 0 is at (20, 20), index 49 at (60, 60) and index 1295 at (1900, 1060). The
// index must stay below 1296; from there on the row lies beneath the image.
vk::Offset2D TraceSamplePosition(u32 index, u32 width, u32 height) {
    const u32 row = index / 48;
    const u32 column = index % 48;
    const u32 g = 2 * row + 1;
    const u32 j = 2 * column + 1;
    return {static_cast<s32>((j * width) / 96), static_cast<s32>((g * height) / 54)};
}

// Bytes per texel: four 16-bit channels take 8, and the remaining formats are taken to be 32 bits
// wide.
u32 TraceSampleSize(vk::Format format) { return format == vk::Format::eR16G16B16A16Sfloat ? 8 : 4; }

std::string DumpFileName(const std::string& dir, const char* name, s32 index, u32 width, u32 height) {
    char path[512];
    // The index is padded to three digits, as in output_007_1920x1080.raw. A path longer than 511
    // characters is cut off, not overrun.
    std::snprintf(path, sizeof(path), "%s/%s_%03d_%ux%u.raw", dir.c_str(), name, index, width, height);
    return path;
}

// The ratio is the one PrepareFrame stored for the last source with a size. Only numbers change
// here; the frames' images follow in GetRenderFrame.
void Presenter::SetExpectedGameSize(s32 width, s32 height) {
    if (const std::optional<FrameSize> size =
            FitFrameToRatio(width, height, expected_ratio.load(std::memory_order_relaxed))) {
        expected_frame_width.store(size->width, std::memory_order_relaxed);
        expected_frame_height.store(size->height, std::memory_order_relaxed);
    }
}

void Presenter::DumpImage(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout, u32 width, u32 height,
                          const char* name) {
    const RawDumpImage source{image, layout, vk::ImageAspectFlagBits::eColor, width, height, 4};
    // The file name is fixed now, while recording, because dump_index may have moved on by the
    // time the file is written. A failed write is only reported and does not disturb the flip.
    RecordRawDump(instance.GetAllocator(), draw_scheduler, cmdbuf, source,
                  DumpFileName(DumpDirectory(), name, dump_index.load(std::memory_order_relaxed), width, height),
                  [](const std::string& path, const Common::FS::FileResult& written) {
                      if (!written) {
                          std::printf("Frame dump: cannot write %s (%s)\n", path.c_str(), written.Text().c_str());
                          std::fflush(stdout);
                      }
                  });
}

void Presenter::TakeTraceSamples(vk::CommandBuffer cmdbuf, const Frame& frame) {
    const u32 sample_size = TraceSampleSize(frame.format);
    std::optional<HostReadback> readback =
        HostReadback::Create(instance.GetAllocator(), u64{kTraceSampleCount} * sample_size);
    // Without a readback buffer the frame is shown without samples; it keeps its trace id.
    if (!readback) {
        return;
    }
    std::vector<vk::BufferImageCopy> regions(kTraceSampleCount);
    for (u32 k = 0; k < kTraceSampleCount; ++k) {
        vk::BufferImageCopy& region = regions[k];
        // Samples are packed without gaps in index order: with 4-byte texels, sample 10 starts at
        // byte 40.
        region.bufferOffset = u64{k} * sample_size;
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const vk::Offset2D at = TraceSamplePosition(k, frame.width, frame.height);
        region.imageOffset = vk::Offset3D{at.x, at.y, 0};
        region.imageExtent = vk::Extent3D{1, 1, 1};
    }
    // The passes have just written the frame, so the copy needs this barrier to read finished
    // texels.
    WritesToTransfer(cmdbuf);
    cmdbuf.copyImageToBuffer(frame.image, vk::ImageLayout::eGeneral, readback->Buffer(), regions);
    // Taken at recording time; the operation below runs later and would note the readback's time
    // instead.
    const f64 noted = KwPresentTrace::NowMs();
    // The closure owns the readback buffer, which keeps it alive until the GPU has filled it. The
    // id is copied, as the pooled frame may carry another one by then.
    draw_scheduler.DeferPriorityOperation(
        [readback = std::move(*readback), id = frame.trace_id, noted, sample_size]() mutable {
            const std::span<const u8> bytes = readback.Read();
            KwPresentTrace::WriteSamples(id, noted, sample_size, bytes.data(), bytes.size());
        });
}

// Works in a fixed order: choose the source, take a free frame, bring the source into a readable
// state, run the passes, then flush and note the tick that marks the frame ready. The source comes
// first because a missing one is answered with a blank frame.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address) {
    // The scene targets and the upscaler record on the draw pipe's thread
    // while it runs: their calls below follow the draws queued before.
    rasterizer->DrainDrawPipe(Rasterizer::kDrainRasterizer, __LINE__, "PrepareFrame");
    const bool dump = ConsumeDumpTrigger();
    const u32 pixel_format = group.attrib.pixel_format;
    const vk::Format view_format = DisplayViewFormat(pixel_format);

    // The source: the upscaler's finished output, else the display buffer's
    // image, brought up to date unless it is clean and current.
    TemporalUpscaler::Display display{};
    // When this is true no cache image is looked up and image_id stays empty, so the upscaled case
    // must be tested first below.
    const bool upscaled = rasterizer->GetTemporalUpscaler().DisplayOverride(address, display);
    Common::SlotId image_id{};
    if (!upscaled) {
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo(VideoCore::DisplayBufferAttributes{pixel_format, group.attrib.tiling_mode,
                                                                            group.attrib.width, group.attrib.height},
                                         address);
        // This format serves the lookup only. The view that the passes sample is made later with
        // view_format.
        desc.view_info.format = vk::Format::eR8G8B8A8Unorm;
        desc.type = VideoCore::TextureCache::BindingType::VideoOut;
        image_id = texture_cache.FindImage(desc, false);
        // The cache refuses address 0 and addresses past its page table;
        // video out checks neither.
        if (!image_id || !texture_cache.GetImage(image_id).HasBacking()) {
            LOG_ERROR("Render.Vulkan", "Display buffer {:#x} has no image: the flip shows a blank frame", address);
            // Returns before a frame is taken for this flip, since PrepareBlankFrame takes its
            // own; taking one earlier would lose it to the pool.
            return PrepareBlankFrame(false);
        }
        texture_cache.PrepareBinding(image_id);
        // The camera-motion debug view goes over the finished frame, in the
        // order its texels are stored as video out shows them.
        rasterizer->GetCameraMotion().OnFlip(image_id, view_format);
    }

    Frame* const frame = GetRenderFrame();
    // The barriers, copies and dispatches recorded below are not allowed inside a rendering that
    // earlier draws left open.
    draw_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = draw_scheduler.CommandBuffer();

    VideoCore::ImageViewInfo view_info{};
    view_info.type = AmdGpu::ImageType::Color2D;
    view_info.format = view_format;
    view_info.range = VideoCore::SubresourceRange{0, 0, 1, 1};
    vk::ImageView source_view{};
    vk::Extent2D source_extent{};
    SceneTargets& scene = rasterizer->GetSceneTargets();
    if (upscaled) {
        // No "display" dump: the upscaler's output is no guest buffer.
        vk::ImageViewCreateInfo info{};
        info.image = display.image;
        info.viewType = vk::ImageViewType::e2D;
        info.format = view_format;
        // Alpha reads as one whatever the upscaler left in that channel.
        info.components = vk::ComponentMapping{vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                                               vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
        info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        source_view = Check(instance.GetDevice().createImageView(info));
        // The view is made for this flip alone, but the commands recorded with it still need it,
        // so its destruction is deferred.
        draw_scheduler.DeferOperation(
            [device = instance.GetDevice(), source_view] { device.destroyImageView(source_view); });
        // The upscaler's output is not an image of the texture cache, so its layout is changed by
        // hand and not through runtime.Transit as in the last branch.
        HostPasses::RecordBarrier(cmdbuf, display.image, Layout::eGeneral, Layout::eShaderReadOnlyOptimal,
                                  Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite,
                                  Stage::eAllCommands, AccessBit::eShaderRead);
        source_extent = display.extent;
    } else if (scene.locked && scene.ProxyCurrent(image_id, VideoCore::SubresourceRange{0, 0, 1, 1})) {
        VideoCore::Image& image = texture_cache.GetImage(image_id);
        texture_cache.TouchImage(image);
        // The passes must work with the proxy's own size, which can differ from the guest image's
        // because of the render scale.
        const SceneTargets::Size size = scene.ProxySize(image, 0);
        source_extent = vk::Extent2D{size.width, size.height};
        if (dump) {
            const vk::Image proxy = scene.Read(image_id, view_info, vk::PipelineStageFlagBits2::eTransfer,
                                               vk::AccessFlagBits2::eTransferRead)
                                        .image;
            // Barriers collected by the runtime have to be in the command buffer before the copy
            // that depends on them.
            runtime.FlushBarriers();
            if (proxy) {
                DumpImage(cmdbuf, proxy, vk::ImageLayout::eGeneral, size.width, size.height, "display");
            }
        }
        source_view = scene.SampleProxy(image_id, view_info).value_or(SceneTargets::Proxy{}).view;
        runtime.FlushBarriers();
    } else {
        VideoCore::Image& image = texture_cache.GetImage(image_id);
        texture_cache.TouchImage(image);
        if (dump) {
            // Only the dump needs the transfer layout. The transition further down starts from it
            // and takes the image on to the shader-readable layout.
            runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
            runtime.FlushBarriers();
            DumpImage(cmdbuf, image.backing->image.image, vk::ImageLayout::eTransferSrcOptimal, image.info.width,
                      image.info.height, "display");
        }
        source_view = image.FindView(view_info, true).image_view;
        source_extent = vk::Extent2D{image.info.width, image.info.height};
        // Read by the sharpening pass's compute shaders or by the
        // post-processing draw.
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eFragmentShader,
                        vk::AccessFlagBits2::eShaderRead);
        // Puts the transition ahead of the passes, which record into cmdbuf directly.
        runtime.FlushBarriers();
    }

    // A source without a size keeps the last ratio: frames never shrink to
    // nothing.
    if (source_extent.width > 0 && source_extent.height > 0) {
        // Takes effect with the next SetExpectedGameSize; the frame in hand keeps the size it was
        // given. A 3840x2160 source stores about 1.778.
        expected_ratio.store(static_cast<f32>(source_extent.width) / static_cast<f32>(source_extent.height),
                             std::memory_order_relaxed);
    }

    // Read anew for each flip, so changed settings apply from the next frame. The present_ fields
    // go the other way and report what this flip used.
    KwSettings::Record& settings = *KwSettings::Get();
    fsr_settings.enable = settings.fsr1;
    fsr_settings.use_rcas = settings.rcas;
    fsr_settings.rcas_attenuation = RcasAttenuation(settings.rcas_strength);
    const vk::Extent2D frame_extent{frame->width, frame->height};
    settings.present_source_width = source_extent.width;
    settings.present_source_height = source_extent.height;
    settings.present_frame_width = frame->width;
    settings.present_frame_height = frame->height;
    settings.present_sharpening = SharpensFrame(fsr_settings, source_extent, frame_extent);

    // The 8-bit sRGB formats are decoded by their view when sampled. This one is read through a
    // plain UNORM view, so the pass has to be told.
    pp_settings.srgb_input = pixel_format == static_cast<u32>(PixelFormat::A2R10G10B10Srgb) ? 1 : 0;
    pp_settings.picture =
        MovieBarsPicture(source_extent.width, source_extent.height,
                         MovieBars::Cutscenes().clock.load(std::memory_order_relaxed), MovieBars::NowMs());
    // The pass is recorded from a local copy. Its gamma and hdr are loaded atomically to match the
    // stores in SetGamma and SetHdr, and a later change cannot reach this frame.
    HostPasses::PostProcessingPass::Settings pass_settings = pp_settings;
    pass_settings.gamma = std::atomic_ref<f32>{pp_settings.gamma}.load(std::memory_order_relaxed);
    pass_settings.hdr = std::atomic_ref<u32>{pp_settings.hdr}.load(std::memory_order_relaxed);
    if (frame->storage && HostPasses::FsrPass::SharpensIntoFrame(fsr_settings, source_extent, frame_extent)) {
        // One dispatch sharpens and post-processes into the frame: no image
        // of the sharpening's own and no draw that reads it back.
        fsr_pass.RenderIntoFrame(cmdbuf, source_view, *frame, fsr_settings, pass_settings);
    } else {
        // Taken when the frame cannot be a storage image or when this combination of settings and
        // sizes does not sharpen straight into it. The post-processing then draws the returned
        // view into the frame as a colour attachment.
        const vk::ImageView pass_input =
            fsr_pass.Render(cmdbuf, source_view, source_extent, frame_extent, fsr_settings, frame->is_hdr);
        FrameToAttachment(cmdbuf, *frame);
        pp_pass.Render(cmdbuf, pass_input, *frame, pass_settings);
    }

    if (dump) {
        WritesToTransfer(cmdbuf);
        DumpImage(cmdbuf, frame->image, vk::ImageLayout::eGeneral, frame->width, frame->height, "output");
        // Advanced only after both dumps, so that the display and output files of one flip share a
        // number.
        dump_index.fetch_add(1, std::memory_order_relaxed);
    }

    // The frame comes from the pool and may still carry the id of an earlier flip.
    frame->trace_id = 0;
    if (KwPresentTrace::Enabled()) {
        frame->trace_id = trace_counter.fetch_add(1, std::memory_order_relaxed) + 1;
        TakeTraceSamples(cmdbuf, *frame);
    }

    // Noted before the flush, because the current tick is the one this submission will signal;
    // afterwards it would belong to later work. FrameReady and RecreateFrame depend on this pair.
    frame->ready_semaphore = draw_scheduler.GetMasterSemaphore().Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    draw_scheduler.Flush();
    // Follows the flush, so this frame's own work is already submitted if the thread has to wait
    // here.
    LimitFramesQueued(*frame);
    return frame;
}

void Presenter::LimitFramesQueued(const Frame& frame) {
    const s32 limit = KwSettings::Get()->frames_queued;
    if (limit <= 0) {
        // Old ticks are dropped while the limit is off, so that switching it on again starts
        // counting afresh.
        in_flight_ticks.clear();
        return;
    }
    in_flight_ticks.push_back(frame.ready_tick);
    const std::size_t n = static_cast<std::size_t>(limit);
    // With a limit of 2 and ticks 10 and 11 queued, adding 12 pops 10 and waits for it. If the
    // limit has dropped, several are popped but only the last is waited for: with 10 to 13 queued
    // and a limit of 1, that is 12, and reaching it implies 10 and 11.
    while (in_flight_ticks.size() > n) {
        const u64 tick = in_flight_ticks.front();
        in_flight_ticks.pop_front();
        if (in_flight_ticks.size() == n) {
            draw_scheduler.Wait(tick);
        }
    }
}

Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* const frame = GetRenderFrame();
    // The present thread records on its own scheduler, because the draw scheduler's command buffer
    // belongs to the command-processor thread's flips.
    Scheduler& scheduler = present_thread ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    FrameToAttachment(cmdbuf, *frame);
    vk::RenderingAttachmentInfo color{};
    color.imageView = frame->image_view;
    color.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    color.loadOp = vk::AttachmentLoadOp::eClear;
    color.storeOp = vk::AttachmentStoreOp::eStore;
    color.clearValue.color = vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}};
    vk::RenderingInfo rendering{};
    rendering.renderArea = vk::Rect2D{{0, 0}, {frame->width, frame->height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &color;
    // The rendering holds no draws: the clear on load fills the frame, and the store keeps it.
    cmdbuf.beginRendering(rendering);
    cmdbuf.endRendering();
    // Leaves the frame in the general layout, the one PrepareLastFrame expects when it shows a
    // frame again.
    HostPasses::RecordBarrier(cmdbuf, frame->image, Layout::eColorAttachmentOptimal, Layout::eGeneral,
                              Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite,
                              Stage::eFragmentShader, AccessBit::eShaderRead);
    frame->trace_id = 0;
    // Ticks of different schedulers cannot be compared, so the frame keeps the semaphore of the
    // scheduler used here along with its tick.
    frame->ready_semaphore = scheduler.GetMasterSemaphore().Handle();
    frame->ready_tick = scheduler.CurrentTick();
    scheduler.Flush();
    return frame;
}

Frame* Presenter::PrepareLastFrame() {
    Frame* const frame = last_frame;
    if (!frame) {
        return nullptr;
    }
    // The redraw takes the frame out of the free queue, so that no flip
    // prepares it meanwhile; its presentation puts it back. A flip that took
    // it first wins.
    {
        std::scoped_lock lock{free_frames_mutex};
        // The whole queue is searched, since frames can have been added or taken since this one
        // was handed back.
        const auto it = std::find(free_frames.begin(), free_frames.end(), frame);
        if (it == free_frames.end()) {
            return nullptr;
        }
        free_frames.erase(it);
    }
    // Being free does not mean that the last presentation is over; its fence must signal before
    // the frame is used again. Waited for outside the mutex, as in GetRenderFrame.
    WaitPresentDone(*frame);
    last_frame_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = last_frame_scheduler.CommandBuffer();
    // Old and new layout are the same, which keeps the picture; FrameToAttachment would discard
    // it. Nothing is drawn here.
    HostPasses::RecordBarrier(cmdbuf, frame->image, Layout::eGeneral, Layout::eGeneral,
                              Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentRead,
                              Stage::eColorAttachmentOutput, AccessBit::eColorAttachmentWrite);
    // Replaces the pair from the first preparation, so later waits follow this submission. The
    // trace id stays, as the content is the same.
    frame->ready_semaphore = last_frame_scheduler.GetMasterSemaphore().Handle();
    frame->ready_tick = last_frame_scheduler.CurrentTick();
    last_frame_scheduler.Flush();
    return frame;
}

} // namespace Vulkan
