// When the upscale runs within a frame and what it records: the draw and
// dispatch triggers, the native upscale of the HDR scene colour in place, the
// scaled upscale of the tonemapped frame into the UI colour image, how each
// back end is fed and what happens when one fails, and the display image the
// presenter shows in place of a display buffer.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include <xxhash.h>

#include "kw_settings.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
namespace {

// Bits of the toggle mask.
constexpr u64 kJitterSignBit = u64{1} << 26;
// Tested in ApplyMode through KwToggle::Disabled: when that returns true and the frame has a
// reactive mask, the apply pass runs in mode 1, just as with debug_view 1.
constexpr u64 kReactiveViewBit = u64{1} << 28;

// Vertex shaders of the game's UI pass besides the configured trigger.
constexpr std::array<u64, 5> kUiVertexShaders{0x34e8a281, 0x81d336ce, 0x09957251, 0x24042a9b, 0xa400228b};

// XORed into the hash of a label's text in Stamp, so a label's key differs from the plain hash of
// the same text.
constexpr u64 kLabelSpace = 0xf5a00000;
// Far plane handed to FSR 3.1 and FSR 4. The near plane and the field of view come from the camera
// motion instead, and the DLSS frame takes none of the three.
constexpr float kCameraFar = 3000.0f;
// Milliseconds, used by FrameTime when the measured time is zero or longer than kLongestFrameTime.
constexpr float kDefaultFrameTime = 16.6f;
// Milliseconds, inclusive: a gap of exactly 200 is still passed on as measured.
constexpr float kLongestFrameTime = 200.0f;

// FSR 3.1 resource states.
constexpr u32 kStateRead = 1;
// State given for the image FSR 3.1 writes, while its inputs are described with kStateRead.
constexpr u32 kStateUnordered = 3;

// As a source stage with empty access it waits for earlier work on an image whose old contents are
// thrown away. No earlier write needs to be made visible then.
constexpr vk::PipelineStageFlags2 kAll = vk::PipelineStageFlagBits2::eAllCommands;
constexpr vk::PipelineStageFlags2 kCompute = vk::PipelineStageFlagBits2::eComputeShader;
constexpr vk::PipelineStageFlags2 kBlit = vk::PipelineStageFlagBits2::eBlit;
constexpr vk::PipelineStageFlags2 kColourOutput = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
constexpr vk::AccessFlags2 kShaderReadWrite = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
constexpr vk::AccessFlags2 kAttachmentReadWrite =
    vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
// The upscaler's images stay in this one layout for storage, sampling, blits and attachment use,
// so the barriers between passes order accesses without changing the layout.
constexpr vk::ImageLayout kGeneral = vk::ImageLayout::eGeneral;
// As the old layout it lets the driver drop the contents. Use it just for an image that the next
// pass rewrites or that is bound without being read.
constexpr vk::ImageLayout kUndefined = vk::ImageLayout::eUndefined;

// One of the upscale's inputs as the back ends take it.
struct Input {
    // The image and view must belong together: FSR 3.1 is given the image alone, TAA the view
    // alone, and FSR 4 and DLSS both.
    vk::Image image{};
    vk::ImageView view{};
    // Read by FSR 3.1 and DLSS; FSR 4 is given no format.
    vk::Format format = vk::Format::eUndefined;
    // Goes into the FSR 3.1 resource record and is not passed to the other back ends.
    vk::ImageUsageFlags usage{};
};

// Barrier for one colour image. The new layout is fixed to general, so callers choose just the old
// one: kUndefined to discard, kGeneral to keep the contents.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::PipelineStageFlags2 src_stage,
             vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier =
        HostPasses::ColourBarrier(image, from, kGeneral, src_stage, src_access, dst_stage, dst_access);
    HostPasses::RecordBarriers(cmd, std::span(&barrier, 1));
}

// Depth alone, also for formats that carry stencil: a view bound to a shader may select just one
// of the two aspects.
vk::ImageAspectFlags DepthAspect() { return vk::ImageAspectFlagBits::eDepth; }

// Times what follows under the label's key, registering the label once.
void Stamp(const char* label) {
    // Without a profiler the stamp is dropped, so callers need no check of their own.
    GpuProfiler* const profiler = GpuProfiler::instance_ptr;
    if (!profiler) {
        return;
    }
    // The key comes from the text and not from the pointer, so two literals with equal text share
    // one label.
    const u64 key = XXH3_64bits(label, std::strlen(label)) ^ kLabelSpace;
    if (!profiler->HasLabel(key)) {
        profiler->AddLabel(key, label);
    }
    profiler->WriteTimestamp(key);
}

// Motion needs the camera of this frame and of the one before, plus the depth slot. Run and
// RunScaled use that slot without testing it again, so their callers have to check this first.
bool CameraReady(const CameraMotion& motion) {
    return motion.current.valid && motion.previous.valid && motion.gbuffer_depth;
}

// One factor for both jitter axes: with negate set, a jitter of (0.25, -0.125) becomes (-0.25,
// 0.125).
float Sign(bool negate) { return negate ? -1.0f : 1.0f; }

// The back ends take sharpness up to 1; the rest is applied afterwards.
float BackEndSharpness() { return std::min(static_cast<float>(KwSettings::Get()->sharpness), 1.0f); }

// Reads the setting anew on each call. Run and RunScaled keep the answer in a local, so one
// upscale follows a single choice from its label to its last pass.
bool TaaChosen() { return KwSettings::Get()->upscaler == KwSettings::UpscalerTaa; }

// A single-level, single-layer, single-sampled image of the layer's record.
ffxVkPortableResource Fsr3Resource(vk::Image image, vk::Format format, u32 width, u32 height,
                                   vk::ImageUsageFlags usage, u32 state) {
    // Starts from zeros, so fields not set below stay zero. The size field has to be filled in as
    // well.
    ffxVkPortableResource resource{};
    resource.size = sizeof(resource);
    resource.image = static_cast<VkImage>(image);
    resource.format = static_cast<u32>(format);
    resource.width = width;
    resource.height = height;
    resource.mip_levels = 1;
    resource.array_layers = 1;
    resource.usage = static_cast<u32>(usage);
    resource.sample_count = 1;
    resource.state = state;
    return resource;
}

// Marks an optional input as not supplied: the record has its size but a null image.
ffxVkPortableResource Fsr3Absent() {
    ffxVkPortableResource resource{};
    resource.size = sizeof(resource);
    return resource;
}

// The texts published to the menu: each distinct text is kept once for the
// whole process, so a pointer the menu holds always reads its own text.
const char* Intern(const char* text) {
    static std::mutex mutex;
    // Allocated and deliberately not freed, so the texts also outlive static destruction. The
    // set's nodes do not move on a rehash, which keeps earlier pointers good as texts are added.
    static auto* const texts = new std::unordered_set<std::string>;
    std::scoped_lock lock{mutex};
    // A text already present is not inserted again; emplace then returns the existing entry and
    // the same pointer as before.
    return texts->emplace(text).first->c_str();
}

// Null clears the published reason. Otherwise the menu's pointer is replaced only when the wording
// differs.
void PublishProblem(const char* problem) {
    KwSettings::Record& settings = *KwSettings::Get();
    if (!problem) {
        settings.upscaler_fallback_reason = nullptr;
        return;
    }
    const char* const published = settings.upscaler_fallback_reason;
    // Compared by content, since the caller's pointer need not be the interned one. A problem
    // repeated frame after frame thus skips the lock and the lookup.
    if (published && std::strcmp(published, problem) == 0) {
        return;
    }
    settings.upscaler_fallback_reason = Intern(problem);
}

void Print(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The FSR 3.1 dispatch of one frame, filled in the layer's field order.
struct Fsr3Frame {
    // Kept beside the dispatch because the validation takes both records; no context is created
    // from it here.
    ffxVkPortableUpscaleCreateInfo create{};
    ffxVkPortableUpscaleDispatchInfo dispatch{};
};

// Describes the dispatch and records nothing. It also advances frame_counter, so call it once per
// upscale. It reads reset_history but leaves it set: the caller clears it after the dispatch is
// recorded, so a failed frame does not lose the request.
Fsr3Frame DescribeFsr3(TemporalUpscaler& u, vk::CommandBuffer cmd, const Input& colour, const Input& depth,
                       const ffxVkPortableResource& output, bool reactive, u32 render_width, u32 render_height,
                       u32 output_width, u32 output_height, float dt, bool hdr) {
    const KwSettings::Record& settings = *KwSettings::Get();
    Fsr3Frame frame;
    // The fourth-to-last sizes are render size, then output size. The flags depend on hdr alone:
    // Run passes true for the HDR scene colour, RunScaled false for the tonemapped frame.
    frame.create = {sizeof(ffxVkPortableUpscaleCreateInfo), hdr ? 33u : 0u, render_width, render_height,
                    output_width, output_height};
    ffxVkPortableUpscaleDispatchInfo& d = frame.dispatch;
    d.size = sizeof(d);
    d.command_buffer = static_cast<VkCommandBuffer>(cmd);
    d.color = Fsr3Resource(colour.image, colour.format, render_width, render_height, colour.usage, kStateRead);
    d.depth = Fsr3Resource(depth.image, depth.format, render_width, render_height, depth.usage, kStateRead);
    constexpr vk::ImageUsageFlags kHostUsage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    d.motion_vectors = Fsr3Resource(u.motion_image.image, vk::Format::eR16G16Sfloat, render_width, render_height,
                                    kHostUsage, kStateRead);
    // No exposure image is given, and pre_exposure below is 1, so the colour is handed over as
    // unscaled.
    d.exposure = Fsr3Absent();
    // Without a mask an absent record is passed, because the mask image may hold nothing usable
    // for this frame.
    d.reactive_mask = reactive ? Fsr3Resource(u.reactive_image.image, vk::Format::eR8Unorm, render_width,
                                              render_height, kHostUsage, kStateRead)
                               : Fsr3Absent();
    d.transparency_and_composition_mask = Fsr3Absent();
    d.output = output;
    // The toggle flips both axes together. RecordFsr4 and RecordDlss test the same bit, so the
    // sign has to be handled alike in all three.
    const float sign = Sign(KwToggle::Disabled(kJitterSignBit));
    d.jitter_offset_x = u.jitter[0] * sign;
    d.jitter_offset_y = u.jitter[1] * sign;
    // The motion image's values are passed through as the motion pass wrote them.
    d.motion_vector_scale_x = 1.0f;
    d.motion_vector_scale_y = 1.0f;
    d.render_width = render_width;
    d.render_height = render_height;
    d.upscale_width = output_width;
    d.upscale_height = output_height;
    d.frame_time_delta = dt;
    d.pre_exposure = 1.0f;
    d.camera_near = u.camera_motion.Near();
    d.camera_far = kCameraFar;
    d.camera_fov_angle_vertical = u.camera_motion.VerticalFov();
    d.view_space_to_meters_factor = 1.0f;
    // Capped at 1: a setting of 1.5 arrives here as 1, and ExtraSharpen runs later on the result.
    d.sharpness = BackEndSharpness();
    d.enable_sharpening = settings.sharpen ? 1 : 0;
    d.reset = u.reset_history ? 1 : 0;
    // The layer's record has no frame index: it is counted here only.
    ++u.frame_counter;
    return frame;
}

// Gives the scaled proxy of a game image as an input. Image and view are the proxy's, while format
// and usage are copied from the native image. The size is not part of the result: the caller must
// pass the render size, not the native one.
Input ProxyInput(SceneTargets& targets, Common::SlotId slot, const VideoCore::Image& image) {
    VideoCore::ImageViewInfo view{};
    view.format = image.info.pixel_format;
    // The upscale reads the top mip only.
    view.range.base_level = 0;
    view.range.level_count = 1;
    const SceneTargets::Proxy proxy =
        targets.Read(slot, view, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
    return {proxy.image, proxy.view, image.info.pixel_format, image.usage_flags};
}

// The motion image made anew and filled by the motion pass, ready for the
// back ends.
void RecordMotionPass(TemporalUpscaler& u, vk::CommandBuffer cmd, vk::ImageView depth, u32 width, u32 height) {
    // The old vectors are discarded, as the motion pass fills the image anew for this frame.
    Barrier(cmd, u.motion_image.image, kUndefined, kAll, {}, kCompute, vk::AccessFlagBits2::eShaderWrite);
    u.camera_motion.RecordMotion(cmd, depth, *u.motion_view, width, height);
    // Made visible to all stages and not just compute, since the back ends that read it next
    // differ.
    Barrier(cmd, u.motion_image.image, kGeneral, kCompute, vk::AccessFlagBits2::eShaderWrite, kAll,
            vk::AccessFlagBits2::eShaderRead);
}

// The resolve binds the snapshot image for its diagnostic view, which no
// snapshot has brought to a defined layout while TAA is chosen.
void RecordTaaPass(TemporalUpscaler& u, vk::CommandBuffer cmd, const Input& colour, const Input& depth) {
    Barrier(cmd, u.opaque_image.image, kUndefined, kAll, {}, kCompute, vk::AccessFlagBits2::eShaderWrite);
    u.RecordTaa(cmd, colour.view, depth.view);
}

// FSR 4 or DLSS, whichever is in use; false when nothing was recorded.
bool RecordModel(TemporalUpscaler& u, vk::CommandBuffer& cmd, const Input& colour, const Input& depth,
                 TemporalUpscaler::Size render, TemporalUpscaler::Size output, float dt, bool hdr) {
    // FSR 4 is asked first. The DLSS branch does not test UseDlss itself and relies on the caller
    // having found one of the two in use.
    if (u.UseFsr4()) {
        const bool recorded = u.RecordFsr4(cmd, {colour.image, colour.view, render.width, render.height},
                                           {depth.image, depth.view, render.width, render.height}, render.width,
                                           render.height, output.width, output.height, dt);
        // Waiting for a free frame may have submitted the buffer.
        cmd = u.scheduler.CommandBuffer();
        // cmd is a reference, so the caller goes on with the refreshed buffer, whether or not the
        // upscale was recorded.
        return recorded;
    }
    // Unlike FSR 4, DLSS is also told the formats and whether the colour is HDR.
    return u.RecordDlss(cmd, {colour.image, colour.view, colour.format, render.width, render.height},
                        {depth.image, depth.view, depth.format, render.width, render.height}, render.width,
                        render.height, dt, output.width, output.height, hdr);
}

} // namespace

// Milliseconds since the previous call, so it must be called once per upscale: a second call would
// measure almost nothing. A step of 8,333,333 ns gives about 8.33. A pause of 500 ms is over the
// limit and gives 16.6, so a loading screen does not look like one very long frame.
float TemporalUpscaler::FrameTime() {
    const auto now = std::chrono::steady_clock::now();
    const float dt =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_upscale_time).count()) /
        1000000.0f;
    // Stored even when the measured value is rejected, so the next frame is measured from here and
    // not from before the pause.
    last_upscale_time = now;
    return dt > 0.0f && dt <= kLongestFrameTime ? dt : kDefaultFrameTime;
}

// Picks the apply pass's mode. Mode 1 needs a reactive mask: debug_view 1 without one falls back
// to 0. With a mask, the toggle wins over debug_view 2.
u32 TemporalUpscaler::ApplyMode(bool reactive) const {
    const s32 view = KwSettings::Get()->debug_view;
    if (reactive && (view == 1 || KwToggle::Disabled(kReactiveViewBit))) {
        return 1;
    }
    return view == 2 ? 2 : 0;
}

// Watches the draws for the point where the scene is finished and the UI begins. In native mode it
// just notes the UI trigger. In scaled mode the first suitable draw starts the upscale, or a
// composition without one, and once ui_mode is set later draws are checked for a changed UI depth
// target only.
void TemporalUpscaler::OnDraw(u64 hash, Common::SlotId colour, Common::SlotId depth, bool full_viewport) {
    ++draws_seen;
    last_full_frame = full_viewport;
    // The UI has begun, so an upscale of the scene would come too late: setting native_pass makes
    // OnDispatch skip it.
    if (!Scaled() && hash == ui_trigger_vs) {
        native_pass = true;
    }
    if (!Scaled() || !colour) {
        return;
    }
    if (ui_mode) {
        // The UI pass changed its depth target: the UI depth follows.
        if (colour == ui_target && depth && depth != ui_depth_target) {
            // If the image is not found, ui_depth_target keeps its old value and the next draw
            // with this depth tries again.
            if (const VideoCore::Image* const image = texture_cache.GetImage(depth)) {
                texture_cache.TouchImage(depth);
                // Keeps the size and colour format of the UI images and changes just the depth
                // format to that of the new target.
                EnsureUiResources(ui_size.width, ui_size.height, ui_color_format, image->info.pixel_format);
                PrepareUiDepth(depth);
                ui_depth_target = depth;
            }
        }
        return;
    }

    const VideoCore::Image* const image = texture_cache.GetImage(colour);
    if (!image) {
        return;
    }
    texture_cache.TouchImage(colour);
    // The hash alone does not decide: a UI shader may also draw to other targets, so format, size
    // and address are checked below.
    const bool ui_hash = hash == ui_trigger_vs ||
                         std::find(kUiVertexShaders.begin(), kUiVertexShaders.end(), hash) != kUiVertexShaders.end();
    bool candidate = false;
    // With a fixed render size a full-viewport draw counts too, even if its shader is not in the
    // list.
    if (ui_hash || (full_viewport && render_fixed)) {
        const vk::Format format = image->info.pixel_format;
        const u32 width = image->info.width;
        const u32 height = image->info.height;
        // The target may be up to 7 pixels larger per axis than the render size, which allows for
        // padding: with a render height of 1080, heights 1080 to 1087 fit and 1088 does not.
        // Without a fixed size just 1920 by 1080 is accepted.
        const bool fits = render_fixed ? width >= render_size.width && width < render_size.width + 8 &&
                                             height >= render_size.height && height < render_size.height + 8
                                       : width == 1920 && height == 1080;
        // A display buffer is refused even when its format and size fit.
        candidate = (format == vk::Format::eR8G8B8A8Unorm || format == vk::Format::eR8G8B8A8Srgb) &&
                    !FrameCapture::IsDisplayBuffer(image->info.guest_address) && fits;
    }
    if (!candidate) {
        return;
    }
    // After a lasting failure the UI is still composed below, just without an upscale.
    const bool upscale = Active() && !failed;
    if (CameraReady(camera_motion) && colour == composite_target && upscale) {
        RunScaled();
        // RunScaled returns nothing: ui_mode is set at its very end, so finding it unset means
        // that it gave up and the plain composition has to take over.
        if (ui_mode) {
            return;
        }
    }
    // Composition without an upscale, also for frames without a 3D scene.
    RunUiOnly(colour, depth);
}

// Native mode's trigger: the upscale runs just before the configured compute shader, on the scene
// colour that is in place by then.
void TemporalUpscaler::OnDispatch(u64 hash) {
    ++dispatches_seen;
    // native_pass limits this to one attempt, and it is also set when the UI trigger was drawn
    // first.
    if (hash != upscale_before_cs || native_pass || failed || Scaled()) {
        return;
    }
    // Set before the attempt, so an early return from Run does not lead to a second try at the
    // next matching dispatch.
    native_pass = true;
    if (scene_color && CameraReady(camera_motion) && Active()) {
        Run();
    } else {
        // Not upscaled: the next upscaled frame starts without history.
        reset_history = true;
    }
}

// Upscales the scene colour and writes the result back into the same game image, so the game's
// later passes read it without knowing. Early returns before the apply pass leave that image's
// contents as they were. Those that set failed stop further attempts; the others let a later frame
// try again.
void TemporalUpscaler::Run() {
    const bool taa = TaaChosen();
    Stamp(taa ? "upscaler Run (TAA)" : "upscaler Run (FSR)");

    const Common::SlotId depth_slot = camera_motion.gbuffer_depth;
    VideoCore::Image* const colour = texture_cache.GetImage(scene_color);
    VideoCore::Image* const depth = texture_cache.GetImage(depth_slot);
    // A slot can be valid while its image has no backing yet, and the raw handles are taken from
    // the backing below.
    if (!colour || !depth || !colour->backing || !depth->backing) {
        return;
    }
    texture_cache.TouchImage(scene_color);
    texture_cache.TouchImage(depth_slot);
    const Size native{colour->info.width, colour->info.height};
    // Both images must qualify: pairing a reduced colour with a native depth would feed the back
    // ends two sizes under one render size.
    const bool reduced = ReducedScene(*colour) && scene_targets.EligibleScene(*depth);
    // At native size render and output are equal, so the back end works as anti-aliasing without
    // enlarging.
    const Size render = reduced ? Size{scene_targets.width, scene_targets.height} : native;

    // The apply pass binds the colour as a half-float storage image, hence the format and usage
    // tests. The depth must match pixel for pixel.
    if (colour->info.pixel_format != vk::Format::eR16G16B16A16Sfloat || depth->info.width != native.width ||
        depth->info.height != native.height || !(colour->usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    if (!EnsureResources(render.width, render.height, native.width, native.height, true)) {
        // Stays set, so that a failed allocation is not repeated on each frame.
        failed = true;
        return;
    }

    const vk::Format depth_format = depth->info.pixel_format;
    const vk::ImageView depth_view = CachedView(*depth, depth_format, DepthAspect());
    // Used as the apply pass's target even for a reduced scene, where the upscale itself reads the
    // proxy.
    const vk::ImageView colour_view =
        CachedView(*colour, vk::Format::eR16G16B16A16Sfloat, vk::ImageAspectFlagBits::eColor);
    // Dispatches and these barriers may not be recorded inside a render pass, so an open one is
    // ended first.
    scheduler.EndRendering();
    // A reduced scene is read from its proxies: the native depth is not
    // touched here, so a written depth proxy is resolved only when something
    // reads the native image. The colour is: the apply pass keeps the
    // scene's alpha from it and writes it.
    if (!reduced) {
        runtime.Transit(depth, kGeneral, kCompute, vk::AccessFlagBits2::eShaderRead, {});
    }
    runtime.Transit(colour, kGeneral, kCompute, vk::AccessFlagBits2::eShaderRead, {});
    // Transit has to be followed by this flush before the passes below read the images.
    runtime.FlushBarriers();

    // The native images are the default; a reduced scene replaces both inputs together.
    Input colour_in{colour->backing->image.image, colour_view, colour->info.pixel_format, colour->usage_flags};
    Input depth_in{depth->backing->image.image, depth_view, depth_format, depth->usage_flags};
    if (reduced) {
        colour_in = ProxyInput(scene_targets, scene_color, *colour);
        depth_in = ProxyInput(scene_targets, depth_slot, *depth);
    }

    // Fetched after the barriers and proxy reads above, so the passes follow them in the same
    // stream of work.
    vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // The previous result is discarded; the chosen back end rewrites the image.
    Barrier(cmd, output_image.image, kUndefined, kAll, {}, kAll, kShaderReadWrite);
    RecordMotionPass(*this, cmd, depth_in.view, render.width, render.height);
    // A mask that is already there is used as it is and not recorded a second time. If there is
    // none and none can be recorded, the frame goes on without a mask.
    const bool reactive = reactive_ready || RecordReactive(colour_in.view);
    // Also taken when TAA runs, which does not use it: this keeps the clock current for a later
    // switch of back end.
    const float dt = FrameTime();

    if (taa) {
        RecordTaaPass(*this, cmd, colour_in, depth_in);
    } else if (UseFsr4() || UseDlss()) {
        // failed is not set here, so after a fallback to FSR 3.1 the next frame can still be
        // upscaled.
        if (!RecordModel(*this, cmd, colour_in, depth_in, render, native, dt, true)) {
            return;
        }
    } else {
        const vk::ImageUsageFlags output_usage = vk::ImageUsageFlagBits::eTransferSrc |
                                                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
        // The output is described as the half-float image at native size, not the game's image;
        // the apply pass does the write-back.
        const Fsr3Frame frame = DescribeFsr3(
            *this, cmd, colour_in, depth_in,
            Fsr3Resource(output_image.image, vk::Format::eR16G16B16A16Sfloat, native.width, native.height,
                         output_usage, kStateUnordered),
            reactive, render.width, render.height, native.width, native.height, dt, true);
        // Zero means no issues. The check runs before recording, so a rejected description leaves
        // no dispatch behind.
        const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&frame.create, &frame.dispatch);
        if (issues != 0) {
            // One report per process for this path, however often the upscaler is set up again.
            static std::atomic_flag printed = ATOMIC_FLAG_INIT;
            if (!printed.test_and_set()) {
                PrintValidationIssues("dispatch", issues);
            }
            failed = true;
            return;
        }
        if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &frame.dispatch) != FFX_VK_PORTABLE_OK) {
            Print("Upscaler: FSR 3 dispatch failed");
            failed = true;
            return;
        }
    }

    // Cleared only now that the upscale is recorded: the early returns above keep a pending reset
    // for the next attempt.
    reset_history = false;
    upscaled = true;
    if (!taa) {
        // Applies what BackEndSharpness cut off above 1. TAA's result is left out.
        ExtraSharpen(cmd, output_image.image, false, native.width, native.height);
    }
    // The apply pass must see the back end's and the sharpening's writes.
    Barrier(cmd, output_image.image, kGeneral, kAll, kShaderReadWrite, kCompute, vk::AccessFlagBits2::eShaderRead);
    if (!reactive) {
        // Bound though unread: the mask image needs a defined layout.
        Barrier(cmd, reactive_image.image, kUndefined, kAll, {}, kCompute, vk::AccessFlagBits2::eShaderRead);
    }
    // The colour was prepared for reading above; now the apply pass both reads its alpha and
    // writes it.
    runtime.Transit(colour, kGeneral, kCompute, kShaderReadWrite, {});
    runtime.FlushBarriers();

    // The apply pass writes the result back into the game's image.
    const vk::ImageView objects = camera_motion.ObjectMotionView();
    // The order of the views is the order of the bindings. Without an object motion view the
    // camera's motion view fills the last slot, so that no binding is left empty.
    RecordApply(cmd, {*output_view, colour_view, *reactive_view, *motion_view, objects ? objects : *motion_view},
                ApplyMode(reactive), native.width, native.height);
}

// The views go to bindings 0 to 4 in order: result, scene colour, reactive mask, motion, object
// motion. The caller must have brought them to general layout.
void TemporalUpscaler::RecordApply(vk::CommandBuffer cmd, const std::array<vk::ImageView, 5>& views, u32 mode,
                                   u32 width, u32 height) {
    std::array<vk::DescriptorImageInfo, 5> infos{};
    std::array<vk::WriteDescriptorSet, 5> writes{};
    for (u32 i = 0; i < writes.size(); ++i) {
        infos[i] = vk::DescriptorImageInfo{{}, views[i], kGeneral};
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        // Bindings 0 to 2 are storage images and 3 and 4 sampled ones. This has to agree with the
        // pipeline's layout, and so does the order in which Run lists the views.
        writes[i].descriptorType = i < 3 ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage;
        writes[i].pImageInfo = &infos[i];
    }
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *apply_pass.pipeline);
    // The descriptors are taken into the command buffer here, so the two local arrays need not
    // outlive the call.
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *apply_pass.layout, 0, writes);
    cmd.pushConstants(*apply_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(mode), &mode);
    // Rounded up to groups of 8 pixels: 1920 by 1080 gives 240 by 135, and a height of 1084 gives
    // 136, so a partial last group is still covered.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

// Upscales the tonemapped frame to the output size and leaves it in the UI colour image, over
// which the game's UI is then drawn. TAA, FSR 4 and DLSS go through output_image and a blit, while
// FSR 3.1 writes the UI image directly. Success shows as ui_mode being set at the end; on an early
// return OnDraw composes the UI without an upscale.
void TemporalUpscaler::RunScaled() {
    const bool taa = TaaChosen();
    Stamp(taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)");

    const Common::SlotId depth_slot = camera_motion.gbuffer_depth;
    VideoCore::Image* const colour = texture_cache.GetImage(composite_target);
    VideoCore::Image* const depth = texture_cache.GetImage(depth_slot);
    if (!colour || !depth || !colour->backing || !depth->backing) {
        return;
    }
    texture_cache.TouchImage(composite_target);
    texture_cache.TouchImage(depth_slot);
    const Size native{colour->info.width, colour->info.height};
    // The size the scene was really rendered at, which can be smaller than the game image's own.
    const Size render = SceneSize(native.width, native.height);
    const Size output = output_size;
    // No downscaling.
    if (depth->info.width != native.width || depth->info.height != native.height || output.width < render.width ||
        output.height < render.height) {
        // Not marked as failed: a later frame with other sizes may qualify.
        return;
    }
    if (!EnsureResources(render.width, render.height, output.width, output.height, false)) {
        failed = true;
        return;
    }
    // The UI images take the output size but the game's formats, since the game's UI draws will be
    // sent to them.
    EnsureUiResources(output.width, output.height, colour->info.pixel_format, depth->info.pixel_format);
    PrepareUiDepth(depth_slot);

    Input colour_in;
    Input depth_in;
    // With a fixed render size the game's own images are read, which takes explicit transitions;
    // otherwise the scaled proxies are read.
    if (render_fixed) {
        colour_in = {colour->backing->image.image,
                     CachedView(*colour, colour->info.pixel_format, vk::ImageAspectFlagBits::eColor),
                     colour->info.pixel_format, colour->usage_flags};
        depth_in = {depth->backing->image.image, CachedView(*depth, depth->info.pixel_format, DepthAspect()),
                    depth->info.pixel_format, depth->usage_flags};
        runtime.Transit(colour, kGeneral, kCompute, vk::AccessFlagBits2::eShaderRead, {});
        runtime.Transit(depth, kGeneral, kCompute, vk::AccessFlagBits2::eShaderRead, {});
        runtime.FlushBarriers();
    } else {
        colour_in = ProxyInput(scene_targets, composite_target, *colour);
        depth_in = ProxyInput(scene_targets, depth_slot, *depth);
    }

    scheduler.EndRendering();
    vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image ui = ui_color_image->image;
    // The UI image is rewritten whole by the upscale, so last frame's contents are dropped.
    Barrier(cmd, ui, kUndefined, kAll, {}, kAll, kShaderReadWrite);
    RecordMotionPass(*this, cmd, depth_in.view, render.width, render.height);
    const float dt = FrameTime();

    // These back ends write the half-float output_image, which does not have the UI image's
    // format, hence the extra image and the blit below.
    if (taa || UseFsr4() || UseDlss()) {
        Barrier(cmd, output_image.image, kUndefined, kAll, {}, kAll, kShaderReadWrite);
        bool recorded = true;
        if (taa) {
            RecordTaaPass(*this, cmd, colour_in, depth_in);
        } else {
            recorded = RecordModel(*this, cmd, colour_in, depth_in, render, output, dt, false);
        }
        if (!recorded) {
            // ui_mode stays unset, so OnDraw goes on to RunUiOnly. reset_history is not cleared
            // either.
            native_pass = true;
            return;
        }
        if (!taa) {
            ExtraSharpen(cmd, output_image.image, false, output.width, output.height);
        }
        // Orders the upscale and sharpening before the blit for both images: one is read, the
        // other written.
        const std::array before{
            HostPasses::ColourBarrier(output_image.image, kGeneral, kGeneral, kAll, kShaderReadWrite, kBlit,
                                      vk::AccessFlagBits2::eTransferRead),
            HostPasses::ColourBarrier(ui, kGeneral, kGeneral, kAll, kShaderReadWrite, kBlit,
                                      vk::AccessFlagBits2::eTransferWrite),
        };
        HostPasses::RecordBarriers(cmd, before);
        vk::ImageBlit region{};
        region.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        // The first offset stays zero, so the region spans the whole image, and source and
        // destination have the same size.
        region.srcOffsets[1] = vk::Offset3D{static_cast<s32>(output.width), static_cast<s32>(output.height), 1};
        region.dstSubresource = region.srcSubresource;
        region.dstOffsets[1] = region.srcOffsets[1];
        // A blit converts from half float to the UI image's format, which a plain image copy
        // cannot do. As the sizes are equal, nearest filtering takes the texels one to one.
        cmd.blitImage(output_image.image, kGeneral, ui, kGeneral, region, vk::Filter::eNearest);
        // The game's UI draws come next and blend over this image as a colour attachment.
        Barrier(cmd, ui, kGeneral, kBlit, vk::AccessFlagBits2::eTransferWrite, kColourOutput, kAttachmentReadWrite);
        reset_history = false;
        upscaled = true;
        // The dump also includes output_image, so it is requested on the path that fills it.
        CheckFrameDump(cmd, colour_in.image, depth_in.image, render.width, render.height);
        native_pass = true;
    } else {
        // Uses a mask made earlier in the frame, but does not record one here as Run does.
        const bool reactive = reactive_ready && ReactiveOn();
        const vk::ImageUsageFlags ui_usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                             vk::ImageUsageFlagBits::eColorAttachment;
        // The UI image itself is the output, so no blit is needed afterwards.
        const Fsr3Frame frame = DescribeFsr3(
            *this, cmd, colour_in, depth_in,
            Fsr3Resource(ui, vk::Format::eR8G8B8A8Unorm, output.width, output.height, ui_usage, kStateUnordered),
            reactive, render.width, render.height, output.width, output.height, dt, false);
        bool done = false;
        // Validation comes first: a description with issues is printed and not dispatched.
        if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&frame.create, &frame.dispatch)) {
            PrintValidationIssues("scaled dispatch", issues);
        } else if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &frame.dispatch) != FFX_VK_PORTABLE_OK) {
            Print("Upscaler: FSR 3 scaled dispatch failed");
        } else {
            done = true;
        }
        if (done) {
            reset_history = false;
            upscaled = true;
            // The second argument differs from the other calls because the UI image is sharpened
            // here, not output_image.
            ExtraSharpen(cmd, ui, true, output.width, output.height);
        } else {
            // Keeps OnDraw from calling RunScaled again; later frames get the composition without
            // an upscale.
            failed = true;
        }
        // Recorded after a failure too, so the image is ready as an attachment in either case.
        Barrier(cmd, ui, kGeneral, kAll, kShaderReadWrite, kColourOutput, kAttachmentReadWrite);
        native_pass = true;
        if (!done) {
            return;
        }
    }

    // From here on the game's UI draws go to the UI images.
    ui_mode = true;
    // OnDraw compares later draws with this pair to notice when the UI pass changes its depth
    // target.
    ui_target = composite_target;
    ui_depth_target = depth_slot;
}

// Fills one FSR 4 frame and records it. False means that no upscale was recorded, for one of two
// reasons: a passing problem, after which FSR 4 is tried again, or a fatal one, which switches the
// setting to FSR 3.1.
bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmd, Fsr4Upscaler::Image colour, Fsr4Upscaler::Image depth,
                                  u32 render_width, u32 render_height, u32 output_width, u32 output_height,
                                  float dt) {
    KwSettings::Record& settings = *KwSettings::Get();
    Fsr4Upscaler::Frame frame{};
    frame.cmdbuf = cmd;
    frame.color = colour;
    frame.depth = depth;
    frame.motion = {motion_image.image, *motion_view, render_width, render_height};
    frame.output = {output_image.image, *output_view, output_width, output_height};
    frame.render_width = render_width;
    frame.render_height = render_height;
    frame.preset = last_preset;
    // The comparison acts as an exclusive or: either the toggle or the setting alone negates the
    // jitter, and both together cancel out.
    const float sign = Sign(KwToggle::Disabled(kJitterSignBit) != settings.fsr4_invert_jitter);
    frame.jitter_x = jitter[0] * sign;
    frame.jitter_y = jitter[1] * sign;
    frame.frame_time_ms = dt;
    frame.camera_near = camera_motion.Near();
    frame.camera_far = kCameraFar;
    frame.vertical_fov = camera_motion.VerticalFov();
    frame.sharpness = BackEndSharpness();
    frame.sharpen = settings.sharpen;
    frame.reset = reset_history;
    frame.auto_exposure = settings.fsr4_auto_exposure;
    const bool recorded = fsr4->Record(frame);
    // Published after each attempt, so a reason shown for an earlier frame goes away once there is
    // no problem.
    PublishProblem(fsr4->Problem());
    if (recorded) {
        return true;
    }
    if (!fsr4->Fatal()) {
        // The frame stays without upscale; the next one tries again.
        return false;
    }
    Print("Upscaler: falling back to FSR 3.1");
    // The setting itself is changed, so the menu and the next frame both see FSR 3.1; the current
    // frame is not upscaled again.
    settings.upscaler = KwSettings::UpscalerFsr3;
    fsr4_failed = true;
    // FSR 3.1 has no history from the frames that FSR 4 handled.
    reset_history = true;
    return false;
}

// Makes the DLSS feature fit the sizes and then evaluates it. Unlike with FSR 4, one failure of
// either step is enough to switch to FSR 3.1.
bool TemporalUpscaler::RecordDlss(vk::CommandBuffer cmd, const Dlss::Resource& colour, const Dlss::Resource& depth,
                                  u32 render_width, u32 render_height, float dt, u32 output_width,
                                  u32 output_height, bool hdr) {
    KwSettings::Record& settings = *KwSettings::Get();
    // The feature is looked up by this whole description, so a change of size, quality or HDR
    // leads to a new one. Quality follows the width ratio: 3840 over 1920 gives 2.0.
    const Dlss::FeatureDesc desc{
        render_width,
        render_height,
        output_width,
        output_height,
        Dlss::QualityForScale(static_cast<float>(output_width) / static_cast<float>(render_width)),
        hdr};
    // A missing DLSS object skips both steps and ends in the fallback below.
    bool ready = dlss != nullptr;
    if (ready && !dlss->HasFeature(desc)) {
        // Submitted work may still use the old feature.
        scheduler.WaitSubmitted();
        // Released before the new one is created, and after the wait above; the order of these
        // three calls matters.
        dlss->ReleaseFeature();
        ready = dlss->CreateFeature(cmd, desc);
        // A new feature has no history, so the evaluation below must start with a reset.
        reset_history = true;
    }
    if (ready) {
        const float sign = Sign(KwToggle::Disabled(kJitterSignBit));
        Dlss::Frame frame{};
        frame.color = colour;
        frame.depth = depth;
        frame.motion = {motion_image.image, *motion_view, vk::Format::eR16G16Sfloat, render_width, render_height};
        frame.output = {output_image.image, *output_view, vk::Format::eR16G16B16A16Sfloat, output_width,
                        output_height};
        frame.jitter_x = jitter[0] * sign;
        frame.jitter_y = jitter[1] * sign;
        frame.reset = reset_history;
        frame.frame_time_ms = dt;
        // There is no separate switch in the frame as FSR 4 has: sharpening turned off is
        // expressed as a strength of 0.
        frame.sharpness = settings.sharpen ? BackEndSharpness() : 0.0f;
        if (dlss->Evaluate(cmd, frame)) {
            return true;
        }
    }
    Print("Upscaler: DLSS failed; falling back to FSR 3.1");
    settings.upscaler = KwSettings::UpscalerFsr3;
    // Recorded beside the changed setting, as fsr4_failed is for FSR 4.
    dlss_failed = true;
    reset_history = true;
    return false;
}

// Looks up the image to present instead of the display buffer at this address. On false, display
// is left untouched and the caller has nothing to replace the buffer with.
bool TemporalUpscaler::DisplayOverride(u64 address, Display& display) {
    // Held to the end, also through CheckPresentDump, whose counters rely on this same mutex.
    std::scoped_lock lock{display_mutex};
    const auto it = displays.find(address);
    // An entry may exist without being usable: it must be active and have its image.
    if (it == displays.end() || !it->second.active || !it->second.image) {
        return false;
    }
    const DisplayImage& entry = it->second;
    display.image = entry.image->image;
    display.format = entry.format;
    // Kept apart from the format: the image may have been drawn through a view with another byte
    // order, and the present dump names its file after that.
    display.written = entry.written;
    display.extent = vk::Extent2D{entry.width, entry.height};
    // Called once the display is fully filled in, since the dump reads its image, formats and
    // extent.
    CheckPresentDump(display);
    return true;
}

} // namespace Vulkan
