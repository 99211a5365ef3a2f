// The upscaler's frame flow on the device, over a texture cache of real
// images and a camera offered as the game's constant block: the native and
// scaled upscales through their triggers with each back end, the fallbacks,
// the apply pass's views, the published FSR 4 problem and the display image
// handed to the presenter. One scenario per fresh process, since the output
// and render sizes are read from the environment at construction.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <xxhash.h>

#include "camera_motion_cameras.h"
#include "emulator_settings.h"
#include "frame_image.h"
#include "kw_settings.h"
#include "rasterizer_rig.h"
#include "runtime_interface.h"
#include "scripted_scene.h"
#include "upscale_scene.h"
#include "video_core/renderer_vulkan/device/vk_dlss.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using kwtest::Rgba;
using KwSettings::Values;
using Upscaler = Vulkan::TemporalUpscaler;
using VideoCore::Image;

// The post-processing shader the tests name in KW_UPSCALE_BEFORE_CS.
constexpr u64 kTrigger = 0x1234abcd;

u64 LabelKey(const char* text) { return XXH3_64bits(text, std::strlen(text)) ^ 0xf5a00000; }

void Section(const char* name) {
    std::printf("-- %s\n", name);
    std::fflush(stdout);
}
void End(const char* name) {
    std::printf("-- end %s\n", name);
    std::fflush(stdout);
}

void PrintRgba(const char* name, const Rgba& t) { std::printf("%s %.3f %.3f %.3f %.3f\n", name, t[0], t[1], t[2], t[3]); }

// The largest difference of the RGB channels from `rgb` and of alpha from
// `alpha` over the whole image.
void Spread(const char* name, const std::vector<Rgba>& texels, const Rgba& expect) {
    float rgb = 0.0f;
    float alpha = 0.0f;
    for (const Rgba& t : texels) {
        for (int c = 0; c < 3; ++c) {
            rgb = std::max(rgb, std::abs(t[c] - expect[c]));
        }
        alpha = std::max(alpha, std::abs(t[3] - expect[3]));
    }
    std::printf("%s_rgb_within_0.02 %d\n", name, rgb <= 0.02f ? 1 : 0);
    std::printf("%s_alpha_within_0.002 %d\n", name, alpha <= 0.002f ? 1 : 0);
}

// Pipelines bound, blits and the first push-constant float of each push,
// as recorded.
struct Commands {
    static inline PFN_vkCmdBlitImage blit = nullptr;
    static inline PFN_vkCmdBindPipeline bind = nullptr;
    static inline PFN_vkCmdPushConstants push = nullptr;
    static inline std::vector<std::pair<VkImage, VkImage>> blits;
    static inline std::vector<VkPipeline> pipelines;
    // The pipeline bound at each push and its first float.
    static inline std::vector<std::pair<VkPipeline, float>> pushes;

    static void Watch() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        blit = d.vkCmdBlitImage;
        bind = d.vkCmdBindPipeline;
        push = d.vkCmdPushConstants;
        d.vkCmdBlitImage = [](VkCommandBuffer cmd, VkImage src, VkImageLayout src_layout, VkImage dst,
                              VkImageLayout dst_layout, uint32_t count, const VkImageBlit* regions, VkFilter filter) {
            blits.emplace_back(src, dst);
            blit(cmd, src, src_layout, dst, dst_layout, count, regions, filter);
        };
        d.vkCmdBindPipeline = [](VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
            pipelines.push_back(pipeline);
            bind(cmd, point, pipeline);
        };
        d.vkCmdPushConstants = [](VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                                  uint32_t offset, uint32_t size, const void* values) {
            float first = 0.0f;
            std::memcpy(&first, values, std::min<uint32_t>(size, 4));
            pushes.emplace_back(pipelines.empty() ? VK_NULL_HANDLE : pipelines.back(), first);
            push(cmd, layout, stages, offset, size, values);
        };
    }
    static void Clear() {
        blits.clear();
        pipelines.clear();
        pushes.clear();
    }
    static bool Bound(vk::Pipeline pipeline) {
        return std::find(pipelines.begin(), pipelines.end(), static_cast<VkPipeline>(pipeline)) != pipelines.end();
    }
    static u32 Blits(vk::Image src, vk::Image dst) {
        return static_cast<u32>(std::count(blits.begin(), blits.end(),
                                           std::pair{static_cast<VkImage>(src), static_cast<VkImage>(dst)}));
    }
};

// The upscaler over real images, with the frame's camera and G-buffer depth.
struct Setup {
    explicit Setup(const Vulkan::Instance& instance_,
                   const Upscaler::DeviceSupport& support = {false, false, true, false})
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler), textures(instance, runtime),
          scene(instance, scheduler, runtime, textures), motion(instance, scheduler, textures, runtime),
          upscaler(instance, scheduler, textures, runtime, motion, scene, support) {}
    ~Setup() {
        runtime.FlushBarriers();
        scheduler.Finish();
    }

    Common::SlotId Add(vk::Format format, u32 width, u32 height, u64 address) {
        VideoCore::ImageInfo info = rig::Describe(format, width, height, address);
        return textures.Add(info);
    }
    Image& Get(Common::SlotId id) { return textures.Get(id); }

    // The whole image cleared to the value (depth: its first channel).
    void Fill(Common::SlotId id, const Rgba& value) {
        Image& image = Get(id);
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferWrite, {});
        runtime.FlushBarriers();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        const vk::ImageSubresourceRange range{image.aspect_mask, 0, 1, 0, 1};
        if (image.info.props.is_depth) {
            cmd.clearDepthStencilImage(image.backing->image.image, vk::ImageLayout::eTransferDstOptimal,
                                       vk::ClearDepthStencilValue{value[0], 0}, range);
        } else {
            cmd.clearColorImage(image.backing->image.image, vk::ImageLayout::eTransferDstOptimal,
                                vk::ClearColorValue{value}, range);
        }
        scheduler.Finish();
    }

    // A scene proxy cleared to the value.
    void FillProxy(Common::SlotId id, const Rgba& value) {
        Vulkan::SceneTargets::Entry& entry = scene.Get(id, 0);
        const Image& image = Get(id);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        const vk::ImageAspectFlags aspect = image.aspect_mask;
        kwtest::Barrier(cmd, entry.image.image, entry.layout, vk::ImageLayout::eTransferDstOptimal,
                        aspect);
        const vk::ImageSubresourceRange range{aspect, 0, 1, 0, 1};
        if (image.info.props.is_depth) {
            cmd.clearDepthStencilImage(entry.image.image, vk::ImageLayout::eTransferDstOptimal,
                                       vk::ClearDepthStencilValue{value[0], 0}, range);
        } else {
            cmd.clearColorImage(entry.image.image, vk::ImageLayout::eTransferDstOptimal, vk::ClearColorValue{value},
                                range);
        }
        kwtest::Barrier(cmd, entry.image.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
                        aspect);
        entry.layout = vk::ImageLayout::eGeneral;
        scheduler.Finish();
    }

    std::vector<Rgba> Read(Common::SlotId id) {
        Image& image = Get(id);
        runtime.Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
                        vk::AccessFlagBits2::eMemoryRead, {});
        runtime.FlushBarriers();
        return kwtest::ReadTexels(instance, scheduler, image.backing->image.image, image.info.pixel_format,
                                  image.info.width, image.info.height);
    }

    // Two frames of the game's camera block: the chain is valid.
    void Cameras(float width, float height, double proj_y_sign = 1.0) {
        kwtest::camera::Camera previous = kwtest::camera::Previous();
        kwtest::camera::Camera current = kwtest::camera::Current();
        previous.proj[1] *= proj_y_sign;
        current.proj[1] *= proj_y_sign;
        motion.captured = false;
        motion.OnConstants(kwtest::camera::Block(previous, width, height).data());
        motion.captured = false;
        motion.OnConstants(kwtest::camera::Block(current, width, height).data());
    }

    void State(const char* prefix) {
        const Upscaler& u = upscaler;
        std::printf("%s upscaled %d reset %d native_pass %d failed %d ui_mode %d\n", prefix, u.upscaled ? 1 : 0,
                    u.reset_history ? 1 : 0, u.native_pass ? 1 : 0, u.failed ? 1 : 0, u.ui_mode ? 1 : 0);
        std::fflush(stdout);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    rig::Textures textures;
    kwtest::ScriptedSceneTargets scene;
    Vulkan::CameraMotion motion;
    Upscaler upscaler;
};

constexpr Rgba kScene{0.25f, 0.5f, 0.75f, 0.375f};

// The native frame: an HDR scene colour and the G-buffer depth at
// 1920x1080, both registered, and the camera chain.
struct NativeFrame {
    explicit NativeFrame(Setup& s_) : s(s_) {
        colour = s.Add(vk::Format::eR16G16B16A16Sfloat, 1920, 1080, 0x1000000);
        depth = s.Add(vk::Format::eD32Sfloat, 1920, 1080, 0x3000000);
        s.Fill(colour, kScene);
        s.Fill(depth, {0.5f, 0, 0, 0});
    }
    // The frame start and the draws before the trigger.
    void Begin() {
        s.upscaler.OnFrameStart();
        s.Cameras(1920.0f, 1080.0f);
        s.motion.OnGBufferPass(depth);
        s.upscaler.OnSceneColor(colour);
    }
    Setup& s;
    Common::SlotId colour;
    Common::SlotId depth;
};

// Native output, preset Native AA, TAA: the trigger runs TAA at 1920x1080
// and the apply pass; a frame without its trigger, and one without camera.
int NativeTaa(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerTaa;
    Values.preset = 0;
    Setup s(instance);
    Upscaler& u = s.upscaler;
    NativeFrame frame(s);
    rig::Profiler profiler;
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Commands::Watch();

    frame.Begin();
    u.OnDispatch(0x42);
    s.State("other_shader");
    Section("trigger");
    u.OnDispatch(kTrigger);
    End("trigger");
    s.State("triggered");
    std::printf("render %ux%u output %ux%u\n", u.resource_size.render_width, u.resource_size.render_height,
                u.resource_size.output_width, u.resource_size.output_height);
    Fact("taa_then_apply", [&] {
        const auto taa = std::find(Commands::pipelines.begin(), Commands::pipelines.end(),
                                   static_cast<VkPipeline>(*u.taa_pass.pipeline));
        const auto apply = std::find(Commands::pipelines.begin(), Commands::pipelines.end(),
                                     static_cast<VkPipeline>(*u.apply_pass.pipeline));
        return taa != Commands::pipelines.end() && apply != Commands::pipelines.end() && taa < apply;
    }());
    Fact("label", profiler.labels.contains(LabelKey("upscaler Run (TAA)")) &&
                      profiler.labels.at(LabelKey("upscaler Run (TAA)")) == "upscaler Run (TAA)");
    Fact("stamps", std::count(profiler.ids.begin(), profiler.ids.end(), LabelKey("upscaler Run (TAA)")));
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    // A still, flat scene resolves to itself; the apply pass keeps alpha.
    const std::vector<Rgba> result = s.Read(frame.colour);
    Spread("scene", result, kScene);
    // Once per frame.
    u.OnDispatch(kTrigger);
    Fact("second_trigger_stamps", std::count(profiler.ids.begin(), profiler.ids.end(), LabelKey("upscaler Run (TAA)")));

    // The next frame never reaches its trigger; the one after starts over.
    frame.Begin();
    Fact("frame_without_trigger_reset", u.reset_history);
    u.OnFrameStart();
    s.State("after_untriggered");

    // No camera this frame: no upscale, the history goes.
    frame.Begin();
    u.reset_history = false;
    s.motion.current.valid = false;
    u.OnDispatch(kTrigger);
    s.State("no_camera");
    return 0;
}

// Native output, preset Performance, FSR 3.1: the inputs are the scene
// proxies, the upscaled result lands in the game's image.
int NativeFsr3(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr3;
    Values.preset = 3;
    Values.sharpen = false;
    Setup s(instance);
    Upscaler& u = s.upscaler;
    s.scene.script.eligible_scene = [](const VideoCore::ImageInfo&) { return true; };
    NativeFrame frame(s);
    frame.Begin();
    std::printf("scene %ux%u\n", s.scene.width, s.scene.height);
    // The game's images hold red; the proxies the scene drawn at 960x540,
    // as the draws into them leave them (written, newer than the images).
    // The apply pass keeps the scene's alpha: the proxy's, resolved.
    s.Fill(frame.colour, {1.0f, 0.0f, 0.0f, 0.75f});
    constexpr Rgba kGreen{0.0f, 1.0f, 0.0f, 0.375f};
    s.FillProxy(frame.colour, kGreen);
    s.FillProxy(frame.depth, {0.5f, 0, 0, 0});
    s.scene.Get(frame.colour, 0).written = true;
    s.scene.Get(frame.depth, 0).written = true;
    s.scene.debug = true;
    Section("trigger");
    u.OnDispatch(kTrigger);
    End("trigger");
    s.scene.debug = false;
    s.State("triggered");
    std::printf("render %ux%u output %ux%u\n", u.resource_size.render_width, u.resource_size.render_height,
                u.resource_size.output_width, u.resource_size.output_height);
    Fact("frames", u.frame_counter);
    Spread("scene", s.Read(frame.colour), {0.0f, 1.0f, 0.0f, 0.375f});
    return 0;
}

// A camera whose projection gives a negative field of view: the FSR 3.1
// description is refused, once printed, and nothing is upscaled until the
// preset changes.
int BadCamera(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr3;
    Values.preset = 0;
    Setup s(instance);
    Upscaler& u = s.upscaler;
    NativeFrame frame(s);
    const auto begin = [&] {
        u.OnFrameStart();
        s.Cameras(1920.0f, 1080.0f, -1.0);
        s.motion.OnGBufferPass(frame.depth);
        u.OnSceneColor(frame.colour);
    };
    begin();
    std::printf("fov_negative %d\n", s.motion.VerticalFov() < 0.0f ? 1 : 0);
    u.OnDispatch(kTrigger);
    s.State("first");
    begin();
    u.OnDispatch(kTrigger);
    s.State("second");
    // A new preset clears the failure; the refusal is not printed again.
    Values.preset = 1;
    begin();
    Fact("failed_after_preset", u.failed);
    u.OnDispatch(kTrigger);
    s.State("after_preset");
    return 0;
}

// The scaled output: the UI candidate into the composite target.
struct ScaledFrame {
    ScaledFrame(Setup& s_, u32 width, u32 height) : s(s_) {
        colour = s.Add(vk::Format::eR8G8B8A8Unorm, width, height, 0x1000000);
        depth = s.Add(vk::Format::eD32Sfloat, width, height, 0x3000000);
        s.Fill(colour, {0.2f, 0.4f, 0.6f, 1.0f});
        s.Fill(depth, {0.5f, 0, 0, 0});
        game = {static_cast<float>(width), static_cast<float>(height)};
    }
    void Begin() {
        s.upscaler.OnFrameStart();
        s.Cameras(game[0], game[1]);
        s.motion.OnGBufferPass(depth);
        s.upscaler.OnColorTarget(colour);
    }
    // The UI pass's first draw.
    void UiDraw() { s.upscaler.OnDraw(0x81d336ce, colour, depth, true); }
    // One frame up to its first UI draw, watched, and what it left;
    // `drawn` runs before the draw.
    void Run(const std::function<void()>& drawn = {}) {
        Commands::Watch();
        Begin();
        if (drawn) {
            drawn();
        }
        UiDraw();
        Report();
        Upscaler& u = s.upscaler;
        Fact("output_blits", Commands::Blits(u.output_image.image, u.ui_color_image->image));
    }
    void Report() {
        Upscaler& u = s.upscaler;
        s.State("ui_draw");
        Fact("ui_target_composite", u.ui_target == colour);
        Fact("ui_depth_gbuffer", u.ui_depth_target == depth);
        std::printf("ui_size %ux%u\n", u.ui_size.width, u.ui_size.height);
        if (u.ui_color_image) {
            const std::vector<Rgba> ui = kwtest::ReadTexels(s.instance, s.scheduler, u.ui_color_image->image,
                                                            vk::Format::eR8G8B8A8Unorm, u.ui_size.width,
                                                            u.ui_size.height);
            Spread("ui", ui, {0.2f, 0.4f, 0.6f, 1.0f});
        }
    }
    Setup& s;
    Common::SlotId colour;
    Common::SlotId depth;
    std::array<float, 2> game{};
};

// FSR 3.1 straight into the UI colour image; sharpness 1.5 adds an LDR
// RCAS pass of strength 0.5. Without a fixed render size, at preset
// Quality, the inputs are the scene proxies.
int ScaledFsr3(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr3;
    Values.sharpen = true;
    Values.sharpness = 1.5f;
    Values.preset = 1;
    Setup s(instance);
    Upscaler& u = s.upscaler;
    ScaledFrame frame(s, u.render_size.width, u.render_size.height);
    if (u.render_fixed) {
        frame.Run();
    } else {
        s.scene.script.eligible_scene = [](const VideoCore::ImageInfo&) { return true; };
        frame.Run([&] {
            // The game's images hold red, the proxies the scene.
            s.Fill(frame.colour, {1.0f, 0.0f, 0.0f, 1.0f});
            s.FillProxy(frame.colour, {0.2f, 0.4f, 0.6f, 1.0f});
            s.FillProxy(frame.depth, {0.5f, 0, 0, 0});
        });
    }
    std::printf("render %ux%u\n", u.resource_size.render_width, u.resource_size.render_height);
    Fact("ldr_rcas", std::count(Commands::pushes.begin(), Commands::pushes.end(),
                                std::pair{static_cast<VkPipeline>(*u.rcas_ldr_pipeline), 0.5f}));
    return 0;
}

// TAA at equal render and output sizes: through the output image and one
// blit into the UI colour image.
int ScaledTaa(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerTaa;
    Values.sharpen = false;
    Setup s(instance);
    Upscaler& u = s.upscaler;
    ScaledFrame frame(s, u.render_size.width, u.render_size.height);
    frame.Run();
    // A later UI draw does not start another pass.
    frame.UiDraw();
    Fact("blits_after_second_draw", Commands::Blits(u.output_image.image, u.ui_color_image->image));
    // The UI pass's depth target changes: the UI depth follows, for draws
    // into the UI target only.
    const Common::SlotId other_depth = s.Add(vk::Format::eD32Sfloat, frame.game[0], frame.game[1], 0x5000000);
    const Common::SlotId other_colour = s.Add(vk::Format::eR8G8B8A8Unorm, frame.game[0], frame.game[1], 0x6000000);
    u.OnDraw(0x81d336ce, other_colour, other_depth, true);
    Fact("depth_kept_for_other_target", u.ui_depth_target == frame.depth);
    u.OnDraw(0x81d336ce, frame.colour, other_depth, true);
    Fact("depth_follows", u.ui_depth_target == other_depth);
    return 0;
}

// A fixed render size above the output: nothing is upscaled, the UI is
// composed without an upscale.
int ScaledSmaller(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr3;
    Setup s(instance);
    Upscaler& u = s.upscaler;
    ScaledFrame frame(s, 1920, 1080);
    rig::Profiler profiler;
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    frame.Begin();
    frame.UiDraw();
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    s.State("ui_draw");
    Fact("ui_only", std::count(profiler.ids.begin(), profiler.ids.end(), u64{0xf5a10000}));
    Fact("resources", u.resources_ready);
    std::printf("ui_size %ux%u\n", u.ui_size.width, u.ui_size.height);
    return 0;
}

// FSR 4 chosen over the model files that are not there: the fallback to
// FSR 3.1 within the frame, the new back end at the next frame start.
int Fsr4Fallback(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr4;
    Values.preset = 0;
    Setup s(instance, {true, true, true, false});
    Upscaler& u = s.upscaler;
    NativeFrame frame(s);
    frame.Begin();
    Fact("use_fsr4", u.UseFsr4());
    Section("trigger");
    u.OnDispatch(kTrigger);
    End("trigger");
    s.State("fsr4");
    Fact("choice_fsr3", Values.upscaler == KwSettings::UpscalerFsr3);
    Fact("fsr4_failed", u.fsr4_failed);
    const char* const reason = Values.upscaler_fallback_reason;
    std::printf("reason %s\n", reason ? reason : "-");
    const Vulkan::Fsr4Upscaler* const before = u.fsr4.get();
    frame.Begin();
    Fact("backend_replaced", u.fsr4.get() != before);
    u.OnDispatch(kTrigger);
    s.State("fsr3");
    return 0;
}

// A problem FSR 4 can heal (an image it cannot register): the frame is not
// upscaled, FSR 4 stays chosen and the next frame tries again.
int Fsr4Retry(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr4;
    Setup s(instance, {true, true, true, false});
    Upscaler& u = s.upscaler;
    for (const char* frame : {"first", "second"}) {
        const bool recorded = u.RecordFsr4(s.scheduler.CommandBuffer(), {}, {}, 640, 360, 1280, 720, 16.6f);
        const char* const reason = Values.upscaler_fallback_reason;
        std::printf("%s recorded %d fatal %d fsr4_failed %d choice_fsr4 %d reason %s\n", frame, recorded ? 1 : 0,
                    u.fsr4->Fatal() ? 1 : 0, u.fsr4_failed ? 1 : 0,
                    Values.upscaler == KwSettings::UpscalerFsr4 ? 1 : 0, reason ? reason : "-");
        s.scheduler.Finish();
    }
    return 0;
}

// A DLSS stand-in: what the upscaler hands it and what follows its answers.
class StandIn final : public Vulkan::Dlss::Impl {
public:
    bool Available() const override { return true; }
    bool HasFeature(const Vulkan::Dlss::FeatureDesc& d) const override {
        return made && d.input_width == desc.input_width && d.output_width == desc.output_width;
    }
    bool CreateFeature(vk::CommandBuffer, const Vulkan::Dlss::FeatureDesc& d) override {
        ++creates;
        desc = d;
        made = create_works;
        return create_works;
    }
    bool Evaluate(vk::CommandBuffer, const Vulkan::Dlss::Frame& f) override {
        ++evaluations;
        frame = f;
        return evaluate_works;
    }
    void ReleaseFeature() override {
        ++releases;
        made = false;
    }
    Vulkan::Dlss::FeatureDesc desc{};
    Vulkan::Dlss::Frame frame{};
    bool made = false;
    bool create_works = true;
    bool evaluate_works = true;
    u32 creates = 0;
    u32 evaluations = 0;
    u32 releases = 0;
};

int Dlss(const Vulkan::Instance& instance) {
    auto owned = std::make_unique<StandIn>();
    StandIn& stand_in = *owned;
    Vulkan::Dlss dlss(std::move(owned));
    Values.upscaler = KwSettings::UpscalerDlss;
    Values.preset = 3;
    Values.sharpen = true;
    Values.sharpness = 0.4f;
    Setup s(instance, {false, false, true, false, &dlss});
    Upscaler& u = s.upscaler;
    s.scene.script.eligible_scene = [](const VideoCore::ImageInfo&) { return true; };
    NativeFrame frame(s);
    frame.Begin();
    Fact("use_dlss", u.UseDlss());
    u.OnDispatch(kTrigger);
    s.State("working");
    std::printf("feature %ux%u -> %ux%u quality %d hdr %d\n", stand_in.desc.input_width, stand_in.desc.input_height,
                stand_in.desc.output_width, stand_in.desc.output_height, stand_in.desc.quality,
                stand_in.desc.flag ? 1 : 0);
    std::printf("calls create %u release %u evaluate %u\n", stand_in.creates, stand_in.releases,
                stand_in.evaluations);
    const Vulkan::Dlss::Frame& f = stand_in.frame;
    std::printf("frame motion %s %ux%u output %s %ux%u reset %d sharpness %.2f time_ok %d\n",
                vk::to_string(f.motion.format).c_str(), f.motion.width, f.motion.height,
                vk::to_string(f.output.format).c_str(), f.output.width, f.output.height, f.reset ? 1 : 0,
                f.sharpness, f.frame_time_ms > 0.0f && f.frame_time_ms <= 200.0f ? 1 : 0);
    Fact("colour_is_proxy", f.color.image == s.scene.Get(frame.colour, 0).image.image);

    // The feature exists now: the next frame evaluates only.
    frame.Begin();
    u.OnDispatch(kTrigger);
    std::printf("second calls create %u evaluate %u reset %d\n", stand_in.creates, stand_in.evaluations,
                stand_in.frame.reset ? 1 : 0);

    // A failing evaluation falls back.
    stand_in.evaluate_works = false;
    frame.Begin();
    Section("failing");
    u.OnDispatch(kTrigger);
    End("failing");
    s.State("failing");
    Fact("choice_fsr3", Values.upscaler == KwSettings::UpscalerFsr3);
    Fact("dlss_failed", u.dlss_failed);
    return 0;
}

// Nine distinct FSR 4 problems in a row: every text published so far is
// still readable as itself.
int Published(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr4;
    Setup s(instance, {true, true, true, false});
    Upscaler& u = s.upscaler;
    std::vector<std::pair<const char*, std::string>> published;
    for (u32 i = 0; i < 9; ++i) {
        const std::string dir = "/nonexistent/kw_fsr4_" + std::to_string(i);
        setenv("KW_FSR4_DIR", dir.c_str(), 1);
        u.fsr4 = std::make_unique<Vulkan::Fsr4Upscaler>(instance, s.scheduler);
        u.RecordFsr4(s.scheduler.CommandBuffer(), {}, {}, 960, 540, 1920, 1080, 16.6f);
        const char* const text = Values.upscaler_fallback_reason;
        published.emplace_back(text, text ? text : "");
    }
    u32 distinct = 0;
    u32 intact = 0;
    for (u32 i = 0; i < published.size(); ++i) {
        distinct += published[i].second.find("kw_fsr4_" + std::to_string(i) + "/") != std::string::npos;
        intact += published[i].first && published[i].second == published[i].first;
    }
    Fact("distinct", distinct);
    Fact("intact", intact);
    // The same text again publishes the same pointer.
    u.fsr4 = std::make_unique<Vulkan::Fsr4Upscaler>(instance, s.scheduler);
    u.RecordFsr4(s.scheduler.CommandBuffer(), {}, {}, 960, 540, 1920, 1080, 16.6f);
    Fact("same_pointer", Values.upscaler_fallback_reason.get() == published.back().first);
    return 0;
}

// Half-float bits of the values the apply test uses.
constexpr u16 kHalf0 = 0x0000;
constexpr u16 kHalf1 = 0x3C00;
constexpr u16 kHalf8 = 0x4800;

// The apply pass's three views over small images, and the mode chosen.
int Apply(const Vulkan::Instance& instance) {
    Setup s(instance);
    Upscaler& u = s.upscaler;
    u.CreatePipelines();
    using kwtest::OwnedImage;
    constexpr vk::ImageUsageFlags kUsage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled |
                                           vk::ImageUsageFlagBits::eTransferSrc |
                                           vk::ImageUsageFlagBits::eTransferDst;
    constexpr u32 kW = 16;
    constexpr u32 kH = 8;
    OwnedImage upscaled(instance, vk::Format::eR16G16B16A16Sfloat, kW, kH, kUsage);
    OwnedImage scene(instance, vk::Format::eR16G16B16A16Sfloat, kW, kH, kUsage);
    OwnedImage reactive(instance, vk::Format::eR8Unorm, kW / 2, kH / 2, kUsage);
    OwnedImage motion(instance, vk::Format::eR16G16Sfloat, kW / 2, kH / 2, kUsage);
    OwnedImage objects(instance, vk::Format::eR16G16B16A16Sfloat, kW / 2, kH / 2, kUsage);
    OwnedImage small_objects(instance, vk::Format::eR16G16B16A16Sfloat, 2, 2, kUsage);

    // The half-float scene and upscaled texels, flat.
    const auto flat = [](u32 count, std::array<u16, 4> texel) {
        std::vector<u8> bytes(count * 8);
        for (u32 i = 0; i < count; ++i) {
            std::memcpy(&bytes[i * 8], texel.data(), 8);
        }
        return bytes;
    };
    // 0.8, 0.4, 0.2, 1.0 and 0.1, 0.2, 0.3, 0.75.
    const std::vector<u8> upscaled_bytes = flat(kW * kH, {0x3A66, 0x3666, 0x3266, kHalf1});
    const std::vector<u8> scene_bytes = flat(kW * kH, {0x2E66, 0x3266, 0x34CD, 0x3A00});
    // The right half of the mask is full, of the motion 8 pixels long; the
    // top half of the object image marks objects.
    std::vector<u8> mask((kW / 2) * (kH / 2));
    std::vector<u8> vectors((kW / 2) * (kH / 2) * 4);
    std::vector<u8> object_bytes((kW / 2) * (kH / 2) * 8);
    for (u32 y = 0; y < kH / 2; ++y) {
        for (u32 x = 0; x < kW / 2; ++x) {
            const u32 i = y * (kW / 2) + x;
            const bool right = x >= kW / 4;
            mask[i] = right ? 255 : 0;
            const std::array<u16, 2> mv{right ? kHalf8 : kHalf0, kHalf0};
            std::memcpy(&vectors[i * 4], mv.data(), 4);
            const std::array<u16, 4> o{kHalf0, kHalf0, y < kH / 4 ? kHalf1 : kHalf0, kHalf0};
            std::memcpy(&object_bytes[i * 8], o.data(), 8);
        }
    }
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    kwtest::Upload(instance, s.scheduler, upscaled, upscaled_bytes, general);
    kwtest::Upload(instance, s.scheduler, reactive, mask, general);
    kwtest::Upload(instance, s.scheduler, motion, vectors, general);
    kwtest::Upload(instance, s.scheduler, objects, object_bytes, general);
    kwtest::Upload(instance, s.scheduler, small_objects, flat(4, {kHalf0, kHalf0, kHalf1, kHalf0}), general);

    const auto run = [&](const char* name, u32 mode, const OwnedImage& object_image) {
        kwtest::Upload(instance, s.scheduler, scene, scene_bytes, general);
        const vk::CommandBuffer cmd = s.scheduler.CommandBuffer();
        u.RecordApply(cmd, {upscaled.view, scene.view, reactive.view, motion.view, object_image.view}, mode, kW, kH);
        s.scheduler.Finish();
        const std::vector<Rgba> out =
            kwtest::ReadTexels(instance, s.scheduler, scene.image, scene.format, kW, kH, general);
        // Left and right halves, top and bottom rows.
        for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{kW - 1, 0u}, std::pair{0u, kH - 1},
                                   std::pair{kW - 1, kH - 1}}) {
            const std::string label = std::string(name) + "_" + (x == 0 ? "left" : "right") + "_" +
                                      (y == 0 ? "top" : "bottom");
            PrintRgba(label.c_str(), out[y * kW + x]);
        }
    };
    run("plain", 0, objects);
    run("reactive", 1, objects);
    run("motion", 2, objects);
    run("motion_other_size", 2, small_objects);

    // The mode by debug view, mask and bit 28 of the toggle mask.
    for (const u64 toggle : {u64{0}, u64{1} << 28}) {
        runtime_disabled_optimizations = toggle;
        for (const int view : {0, 1, 2}) {
            Values.debug_view = view;
            std::printf("mode view %d bit28 %d mask %u no_mask %u\n", view, toggle ? 1 : 0, u.ApplyMode(true),
                        u.ApplyMode(false));
        }
    }
    runtime_disabled_optimizations = 0;
    Values.debug_view = 0;
    return 0;
}

// The display image handed to the presenter.
int Display(const Vulkan::Instance& instance) {
    Setup s(instance);
    Upscaler& u = s.upscaler;
    Upscaler::Display display{};
    Fact("unknown", u.DisplayOverride(0x5000000, display));
    Upscaler::DisplayImage& entry = u.displays[0x5000000];
    entry.image = std::make_unique<VideoCore::UniqueImage>(instance.GetDevice(), instance.GetAllocator());
    vk::ImageCreateInfo info{};
    info.imageType = vk::ImageType::e2D;
    info.format = vk::Format::eB8G8R8A8Unorm;
    info.extent = vk::Extent3D{2560, 1440, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    info.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
    entry.image->Create(info);
    entry.format = info.format;
    entry.width = 2560;
    entry.height = 1440;
    Fact("inactive", u.DisplayOverride(0x5000000, display));
    entry.active = true;
    Fact("active", u.DisplayOverride(0x5000000, display));
    std::printf("display same_image %d %s %ux%u\n", display.image == entry.image->image ? 1 : 0,
                vk::to_string(display.format).c_str(), display.extent.width, display.extent.height);
    Fact("other_address", u.DisplayOverride(0x6000000, display));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    probe::Watchdog(std::chrono::seconds(240));
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "native_taa") {
        status = NativeTaa(instance);
    } else if (command == "native_fsr3") {
        status = NativeFsr3(instance);
    } else if (command == "bad_camera") {
        status = BadCamera(instance);
    } else if (command == "scaled_fsr3") {
        status = ScaledFsr3(instance);
    } else if (command == "scaled_fsr3_proxies") {
        status = ScaledFsr3(instance);
    } else if (command == "scaled_taa") {
        status = ScaledTaa(instance);
    } else if (command == "scaled_smaller") {
        status = ScaledSmaller(instance);
    } else if (command == "fsr4") {
        status = Fsr4Fallback(instance);
    } else if (command == "fsr4_retry") {
        status = Fsr4Retry(instance);
    } else if (command == "dlss") {
        status = Dlss(instance);
    } else if (command == "published") {
        status = Published(instance);
    } else if (command == "apply") {
        status = Apply(instance);
    } else if (command == "display") {
        status = Display(instance);
    }
    std::fflush(stdout);
    return status;
}
