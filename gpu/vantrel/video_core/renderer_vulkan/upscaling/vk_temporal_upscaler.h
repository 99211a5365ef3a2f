// The temporal upscaler: at each frame start it decides the scene size the
// game is drawn at, which back end (its own TAA, FSR 3.1, FSR 4, DLSS) turns
// it into the output, and the sub-pixel jitter; the rasterizer reads its
// state and calls its hooks while it records. With an output other than
// 1920x1080 the UI is composed at the output size in images of its own, and
// display buffers are redirected to host images the presenter shows. The
// redirect and display queries are virtual: the rasterizer makes this
// upscaler unless it is given a maker of another (RasterizerParts).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

struct ffxVkPortableUpscaleContext;

namespace Vulkan {

class CameraMotion;
class Instance;
class RasterizerTextureCache;
class Runtime;
class Scheduler;
class SceneTargets;

class TemporalUpscaler {
public:
    // A replacement render target; `output`: one of the UI images (the
    // viewport then scales from the native frame), false for a display image.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        u32 width = 0;
        u32 height = 0;
        bool output = false;
    };
    // The finished output that replaces a display buffer: the image (in
    // the general layout), its extent and format, and the format of the
    // view the game drew it through, which orders its stored bytes (a
    // B8G8R8A8 view of an R8G8B8A8 image stores blue first).
    struct Display {
        vk::Image image{};
        vk::Extent2D extent{};
        vk::Format format = vk::Format::eUndefined;
        vk::Format written = vk::Format::eUndefined;
    };
    struct Size {
        u32 width;
        u32 height;
        bool operator==(const Size&) const = default;
    };
    // What construction reads of the device.
    struct DeviceSupport {
        // 16-bit floats and integers, 8-bit integers, integer dot products,
        // linear compute derivatives and the extended storage formats.
        bool fsr4 = false;
        // VK_VALVE_shader_mixed_float_dot_product, which FSR 4.1.1 also needs.
        bool mixed_float = false;
        bool storage_without_format = false;
        // D32_SFLOAT_S8_UINT blits both ways in optimal tiling.
        bool depth_blit = false;
        // The DLSS back end; null without one (Dlss::Get()).
        Dlss* dlss = nullptr;

        static DeviceSupport Of(const Instance& instance);
    };

    TemporalUpscaler(const Instance& instance, Scheduler& scheduler, RasterizerTextureCache& texture_cache,
                     Runtime& runtime, CameraMotion& camera_motion, SceneTargets& scene_targets);
    // As above with the device's answers given.
    TemporalUpscaler(const Instance& instance, Scheduler& scheduler, RasterizerTextureCache& texture_cache,
                     Runtime& runtime, CameraMotion& camera_motion, SceneTargets& scene_targets,
                     const DeviceSupport& support);
    virtual ~TemporalUpscaler();
    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    // Per-frame set-up at the first draw into a display buffer; true when the
    // history must be discarded.
    bool OnFrameStart();

    // The upscaler path is allowed, has not failed, a back end is chosen and
    // bit 24 of the toggle mask is clear.
    bool Active() const;
    // The output is not the console's 1920x1080 frame, or the render size is
    // fixed.
    bool Scaled() const;
    // The scene size, at most max_width by max_height.
    Size SceneSize(u32 max_width, u32 max_height) const;
    // The image's contents live in a smaller scene proxy.
    bool ReducedScene(const VideoCore::Image& image) const;
    // The rasterizer still draws at the scene size.
    bool RasterScaling() const;
    // Negative while the scene is drawn smaller than the output: textures
    // are sampled sharper.
    float SceneMipBias() const;
    bool UseFsr4() const;
    bool UseDlss() const;
    bool ReactiveOn() const;

    // The triggers: a single-target draw (its vertex shader, colour target
    // 0, depth target, and whether the viewport covers 1920x1080) may start
    // the UI pass and with it the scaled upscale; the dispatch of the game's
    // post-processing shader runs the native one.
    void OnDraw(u64 vertex_shader_hash, Common::SlotId colour, Common::SlotId depth, bool full_viewport);
    void OnDispatch(u64 compute_shader_hash);
    // Upscales the HDR scene colour in place (native output).
    void Run();
    // Upscales the tonemapped frame into the UI colour image (scaled output).
    void RunScaled();
    // The model back ends; false when nothing was recorded, the fallback
    // then chosen when the failure cannot heal.
    bool RecordFsr4(vk::CommandBuffer cmd, Fsr4Upscaler::Image colour, Fsr4Upscaler::Image depth, u32 render_width,
                    u32 render_height, u32 output_width, u32 output_height, float dt);
    bool RecordDlss(vk::CommandBuffer cmd, const Dlss::Resource& colour, const Dlss::Resource& depth,
                    u32 render_width, u32 render_height, float dt, u32 output_width, u32 output_height, bool hdr);
    // The milliseconds since the last upscale (16.6 outside (0, 200]); the
    // clock restarts.
    float FrameTime();
    // The apply pass's view: 0 plain, 1 the reactive mask (only with one),
    // 2 the motion vectors.
    u32 ApplyMode(bool reactive) const;
    // The apply pass over the scene image at width x height: the upscaled,
    // scene and reactive images (storage), the motion and object-motion
    // images (sampled), all in the general layout.
    void RecordApply(vk::CommandBuffer cmd, const std::array<vk::ImageView, 5>& views, u32 mode, u32 width,
                     u32 height);
    // The first blended scene draw of a frame copies the opaque scene; the
    // full-screen composite compares the finished scene with it.
    void OnBlendedSceneDraw();
    void OnSceneComposite();

    // What the rasterizer binds and what it may render into or sample
    // instead: the UI images while the UI is composed at the output size,
    // host display images in the frame after it, the UI colour image for
    // reads of the previous frame's UI target.
    void OnColorTarget(Common::SlotId slot);
    void OnSceneColor(Common::SlotId slot);
    virtual bool RedirectColor(Common::SlotId slot, const VideoCore::ImageViewInfo& view, Target& target);
    virtual bool RedirectDepth(Common::SlotId slot, Target& target);
    // A sampled view replaced by the upscaler's (view and layout in place).
    virtual bool RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                                 vk::ImageLayout& layout);
    // False when RedirectSampled would answer false for every slot, so a
    // binder of many textures asks once.
    virtual bool MayRedirectSampled() const { return ui_mode_last && ui_color_image; }
    // The slot RedirectSampled replaces this frame: a texture set recorded
    // in another frame must not be replayed over it.
    virtual bool ReservesNativeInput(Common::SlotId slot) const;

    // The UI images at the size and formats given, remade after a full
    // GPU wait when they differ.
    void EnsureUiResources(u32 width, u32 height, vk::Format color, vk::Format depth);
    // Clears the UI depth and stretches the guest depth into it when the
    // format allows a blit.
    void PrepareUiDepth(Common::SlotId depth);
    // Starts UI composition without an upscale: the frame is stretched into
    // the UI colour image.
    void RunUiOnly(Common::SlotId color, Common::SlotId depth);

    // True when a finished output stands for the display buffer at the
    // address; it is then described in `display`.
    virtual bool DisplayOverride(u64 address, Display& display);

    const Instance& instance;
    Scheduler& scheduler;
    RasterizerTextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;

    // Fixed at construction. `fsr3_enabled`: the upscaler path as a whole
    // is allowed; every hook is skipped while it is false.
    bool fsr3_enabled = true;
    u64 upscale_before_cs = 0x9a9cf8a9;
    u64 ui_trigger_vs = 0x34e8a281;
    bool render_fixed = false;
    // The upscaler's input; follows the scene targets unless fixed.
    Size render_size{1920, 1080};
    bool depth_blit = false;
    bool fsr4_support = false;
    bool fsr411_support = false;
    // Null without a DLSS back end.
    Dlss* dlss = nullptr;

    // Per-frame choice and state.
    Size output_size{1920, 1080};
    int last_preset = -1;
    int last_upscaler = -1;
    int last_output_index = -1;
    bool last_active = false;
    bool last_jitter = false;
    // Stops every upscale until the preset, the output or the choice changes.
    bool failed = false;
    bool fsr4_failed = false;
    bool dlss_failed = false;
    bool upscaled = false;
    bool reset_history = true;
    float jitter[2]{};
    u32 jitter_index = 0;
    u32 preset_poll = 0;
    // Frames dispatched to FSR 3.1, and when the last upscale ran.
    u64 frame_counter = 0;
    std::chrono::steady_clock::time_point last_upscale_time{};
    // UI composition and scene redirection. Declared before the back end
    // and the upscale resources: released after them, each view before its
    // image.
    struct MirrorView {
        vk::Format format = vk::Format::eUndefined;
        vk::ComponentMapping components{};
        vk::UniqueImageView view;
    };
    struct DisplayImage {
        // Empty until the first redirected draw into the buffer.
        std::unique_ptr<VideoCore::UniqueImage> image;
        std::vector<MirrorView> mirrors;
        vk::Format format = vk::Format::eUndefined;
        // The format of the view this frame's draws into it use.
        vk::Format written = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
        // Holds this frame's display contents in place of the guest buffer.
        bool active = false;
    };
    struct ViewCacheEntry {
        vk::Image image{};
        u64 uid = 0;
        vk::Format format = vk::Format::eUndefined;
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 last_use = 0;
    };
    // The view of the image in the format and mapping, made on first ask;
    // valid until the image is remade.
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& list, vk::Format format,
                         vk::ComponentMapping components);
    // A single-level view of a guest image's current backing, kept among
    // the six most recently used; an evicted view goes once the GPU is past
    // the work being recorded. Null for an image without backing.
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format, vk::ImageAspectFlags aspect);

    std::unique_ptr<VideoCore::UniqueImage> ui_color_image;
    std::unique_ptr<VideoCore::UniqueImage> ui_depth_image;
    vk::UniqueImageView ui_depth_view;
    vk::Format ui_color_format = vk::Format::eUndefined;
    vk::Format ui_depth_format = vk::Format::eUndefined;
    Size ui_size{0, 0};
    std::vector<MirrorView> mirror_views;
    // By guest address; shared with the presenter's flip path.
    std::unordered_map<u64, DisplayImage> displays;
    std::mutex display_mutex;
    std::array<ViewCacheEntry, 6> view_cache{};
    u64 view_clock = 0;

    // Never null after construction.
    std::unique_ptr<Fsr4Upscaler> fsr4;

    // Per-frame hook state, reset at each frame start; the UI targets keep
    // theirs.
    Common::SlotId scene_color{};
    Common::SlotId composite_target{};
    bool native_pass = false;
    bool ui_mode = false;
    bool ui_mode_last = false;
    bool ui_sampled = false;
    bool snapshot_tried = false;
    bool snapshot_taken = false;
    bool reactive_ready = false;
    Common::SlotId ui_target{};
    Common::SlotId ui_depth_target{};

    // What the hooks saw.
    u64 color_targets_seen = 0;
    u64 blended_scene_draws = 0;
    u64 scene_composites = 0;
    u64 draws_seen = 0;
    bool last_full_frame = false;
    u64 dispatches_seen = 0;

    // Upscale resources, passes and sharpening.
    struct ComputePass {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline pipeline;
    };
    struct ResourceSize {
        u32 render_width = 0;
        u32 render_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        bool operator==(const ResourceSize&) const = default;
    };
    // True when the images, the FSR 3.1 context (unless TAA or a model back
    // end is chosen) and the passes exist for these sizes and input kind.
    bool EnsureResources(u32 render_width, u32 render_height, u32 output_width, u32 output_height, bool hdr);
    void CreatePipelines();
    // (Re)makes a 2D image of one level and its colour view; a width or
    // height of 0 stands for the render size. False when allocation failed.
    bool CreateHostImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format,
                         vk::ImageUsageFlags usage, u32 width, u32 height);
    // Records the TAA resolve (and its sharpening) into the output image.
    void RecordTaa(vk::CommandBuffer cmd, vk::ImageView colour, vk::ImageView depth);
    // Records the reactive mask against the finished scene colour at render
    // size; false when nothing was recorded.
    bool RecordReactive(vk::ImageView scene);
    // Sharpens an upscaled image in place by the part of the sharpness
    // above 1.0; `ldr`: the image is the 8-bit UI colour image.
    void ExtraSharpen(vk::CommandBuffer cmd, vk::Image image, bool ldr, u32 width, u32 height);
    // Frame dumps of the scaled road's inputs and output, once a TAA, FSR 4
    // or DLSS upscale is recorded on cmd; the images are in the general
    // layout.
    void CheckFrameDump(vk::CommandBuffer cmd, vk::Image colour, vk::Image depth, u32 render_width,
                        u32 render_height);
    // Present dumps of the display image about to be shown; display_mutex
    // is held.
    void CheckPresentDump(const Display& display);
    // "Upscaler: <what> invalid:" and the name of every set issue bit.
    static void PrintValidationIssues(const char* what, u64 issues);
    // 0 off, else 1 to 3, from KW_TAA_DIAGNOSTICS.
    static u32 TaaDiagnosticMode();

    ffxVkPortableUpscaleContext* fsr3_context = nullptr;
    bool resources_ready = false;
    ResourceSize resource_size{};
    bool resource_hdr = true;
    bool resources_model = false;
    bool resources_taa = false;
    u32 history_index = 0;
    VideoCore::UniqueImage motion_image{vk::Device{}, nullptr};
    vk::UniqueImageView motion_view;
    VideoCore::UniqueImage output_image{vk::Device{}, nullptr};
    vk::UniqueImageView output_view;
    VideoCore::UniqueImage opaque_image{vk::Device{}, nullptr};
    vk::UniqueImageView opaque_view;
    VideoCore::UniqueImage reactive_image{vk::Device{}, nullptr};
    vk::UniqueImageView reactive_view;
    ComputePass apply_pass;
    ComputePass reactive_pass;
    std::array<VideoCore::UniqueImage, 2> history{VideoCore::UniqueImage{vk::Device{}, nullptr},
                                                  VideoCore::UniqueImage{vk::Device{}, nullptr}};
    std::array<vk::UniqueImageView, 2> history_views;
    vk::UniqueSampler taa_sampler;
    ComputePass taa_pass;
    ComputePass rcas_pass;
    vk::UniquePipeline rcas_ldr_pipeline;
    VideoCore::UniqueImage sharpen_scratch{vk::Device{}, nullptr};
    vk::UniqueImageView sharpen_scratch_view;
    std::array<u32, 2> sharpen_scratch_size{};
    vk::UniqueImageView ldr_target_view;

private:
    // The destructor's part for the UI and display images and cached views.
    void ReleaseUi();
    void PollPresetFile();
    void UpdateJitter(bool jitter_on);
};

} // namespace Vulkan
