/*
 * Chooses, at each frame start, the size the scene is drawn at and the jitter of its samples, and
 * answers which back end may run. Construction turns the device's features and the environment
 * into flags and sizes, and reports the support found to the settings. OnFrameStart compares the
 * live settings with the values kept from the previous frame, sizes the scene targets, publishes
 * their size and clears the per-frame state. The const queries then read those members along with
 * the settings, so their answers can change within a frame when a failure flag is set.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/device/vk_dlss.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_preset_file.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
namespace {

// Bits of the toggle mask.
constexpr u64 kUpscalerOffBit = u64{1} << 24;
constexpr u64 kJitterOffBit = u64{1} << 25;
constexpr u64 kReactiveOffBit = u64{1} << 27;

// Output size divided by scene size, by preset.
constexpr double kPresetScales[] = {1.0, 1.5, 1.7, 2.0, 3.0};

// The largest output and render size the upscale images are made for.
constexpr u32 kMaxWidth = 7680;
constexpr u32 kMaxHeight = 4320;

// An output equal to this size, without a fixed render size, keeps Scaled() false.
constexpr TemporalUpscaler::Size kNative{1920, 1080};

// "WIDTHxHEIGHT" with both values from 1 to the largest size; anything else
// is ignored as if unset.
bool ParseSize(const char* text, TemporalUpscaler::Size& size) {
    unsigned width = 0;
    unsigned height = 0;
    if (!text || std::sscanf(text, "%ux%u", &width, &height) != 2) {
        return false;
    }
    if (width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight) {
        return false;
    }
    // Written only once both checks pass, so a caller's default survives refused text.
    size = {width, height};
    return true;
}

// Reads hexadecimal digits, with or without 0x. An unset or empty variable leaves the hash at the
// default it came with.
void ParseHash(KwSettings::Env variable, u64& hash) {
    const char* text = KwSettings::EnvText(variable);
    if (text && *text) {
        hash = std::strtoull(text, nullptr, 16);
    }
}

// The radical inverse of index in the base, in single precision.
float Halton(u32 index, u32 base) {
    float fraction = 1.0f;
    float result = 0.0f;
    // Takes the digits of index from the lowest up and mirrors them behind the point. Index 6 in
    // base 2 is 110: 0 * 0.5 + 1 * 0.25 + 1 * 0.125 = 0.375. Index 0 gives 0.
    while (index > 0) {
        fraction /= static_cast<float>(base);
        result += fraction * static_cast<float>(index % base);
        index /= base;
    }
    return result;
}

// Both choices run through the one Fsr4Upscaler, so they share its set-up and its failure flag.
bool Fsr4Choice(int choice) {
    return choice == KwSettings::UpscalerFsr4 || choice == KwSettings::UpscalerFsr411;
}

// Kept for the whole process: the settings keep a pointer to their copy, and
// the text never changes.
const std::string& DlssReason(const Dlss* dlss) {
    // Built from the argument of the first call; later arguments do not alter it.
    static const std::string reason =
        dlss ? dlss->Problem() : std::string("kw_dlss.dll and nvngx_dlss.dll are not installed");
    return reason;
}

} // namespace

TemporalUpscaler::DeviceSupport TemporalUpscaler::DeviceSupport::Of(const Instance& instance) {
    const vk::PhysicalDeviceFeatures& core = instance.GetFeatures();
    const vk::PhysicalDeviceVulkan12Features& vk12 = instance.GetVk12Features();
    const vk::PhysicalDeviceVulkan13Features& vk13 = instance.GetVk13Features();
    DeviceSupport support;
    // Each of these features is required: one missing turns off both FSR 4 choices, since FSR
    // 4.1.1 needs this flag and mixed_float together.
    support.fsr4 = vk12.shaderFloat16 && vk12.shaderInt8 && core.shaderInt16 && vk13.shaderIntegerDotProduct &&
                   instance.IsComputeShaderDerivativesSupported() &&
                   instance.GetComputeShaderDerivativesFeatures().computeDerivativeGroupLinear &&
                   core.shaderStorageImageExtendedFormats;
    support.mixed_float = instance.IsMixedFloatDotProductSupported();
    support.storage_without_format = core.shaderStorageImageWriteWithoutFormat;
    const vk::FormatFeatureFlags blits = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    const vk::FormatProperties depth =
        instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint);
    // Compared with the whole mask, because a format that can only be read or only be written by
    // blits does not serve.
    support.depth_blit = (depth.optimalTilingFeatures & blits) == blits;
    support.dlss = Dlss::Get();
    return support;
}

TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   RasterizerTextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_)
    : TemporalUpscaler(instance_, scheduler_, texture_cache_, runtime_, camera_motion_, scene_targets_,
                       DeviceSupport::Of(instance_)) {}

TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   RasterizerTextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_,
                                   const DeviceSupport& support)
    : instance(instance_), scheduler(scheduler_), texture_cache(texture_cache_), runtime(runtime_),
      camera_motion(camera_motion_), scene_targets(scene_targets_) {
    KwSettings::Record& settings = *KwSettings::Get();

    fsr4_support = support.fsr4;
    fsr411_support = support.fsr4 && support.mixed_float;
    KwSettings::ConfigureUpscalerSupport(support.fsr4, support.mixed_float);

    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);

    dlss = support.dlss;
    KwSettings::ConfigureDlssSupport(dlss && dlss->Available(), DlssReason(dlss).c_str());

    const char* const upscaler = KwSettings::EnvText(KwSettings::Env::Upscaler);
    // Only the exact text "none" turns the path off; unset, empty or other text leaves it on.
    fsr3_enabled = !(upscaler && std::string_view(upscaler) == "none");
    ParseHash(KwSettings::Env::UpscaleBeforeCs, upscale_before_cs);
    ParseHash(KwSettings::Env::UiTriggerVs, ui_trigger_vs);
    // Without a valid size last_output_index stays at -1, so the first frame start sees a new
    // index and takes the output from the menu's table, unless the render size is fixed.
    if (ParseSize(KwSettings::EnvText(KwSettings::Env::OutputRes), output_size)) {
        // The size given for the process stands until the menu's choice
        // changes, not only until the first frame starts.
        last_output_index = settings.output_res;
    }
    // A fixed render size switches the frame flow to the scaled road: one
    // that does not parse or lies outside the bounds is refused, and the
    // session runs as if it were unset.
    const char* const render = KwSettings::EnvText(KwSettings::Env::RenderRes);
    if (render && *render) {
        // Whatever a refused parse leaves in render_size does not last: with render_fixed false,
        // the first frame start overwrites it from the scene targets.
        render_fixed = KwSettings::ParseRenderSize(render, render_size.width, render_size.height);
        if (!render_fixed) {
            std::printf("Upscaler: KW_RENDER_RES=%s ignored (expected WxH from %ux%u to %ux%u)\n", render,
                        KwSettings::kRenderSizeMin.width, KwSettings::kRenderSizeMin.height,
                        KwSettings::kRenderSizeMax.width, KwSettings::kRenderSizeMax.height);
            std::fflush(stdout);
        }
    }

    depth_blit = support.depth_blit;

    if (fsr3_enabled) {
        if (support.storage_without_format) {
            std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader %016llx\n",
                        settings.upscaler != KwSettings::UpscalerOff ? "on" : "off",
                        static_cast<unsigned long long>(upscale_before_cs));
        } else {
            std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
            // Active() requires this flag, so without the feature it is false for every choice,
            // not for FSR 3.1 alone.
            fsr3_enabled = false;
        }
        std::fflush(stdout);
    }
}

// The images and the FSR 3.1 context may still be in use by submitted
// work; the members then go in reverse order of declaration.
TemporalUpscaler::~TemporalUpscaler() {
    // Tested apart from the context, since the images can exist without one when TAA or a model
    // back end is chosen.
    if (resources_ready) {
        scheduler.Finish();
    }
    if (fsr3_context) {
        scheduler.Finish();
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    ReleaseUi();
}

// The range test relies on the back ends being numbered without gaps from UpscalerFsr3 to
// UpscalerDlss; one added outside that range would count as inactive. Device support is not asked
// here but in UseFsr4 and UseDlss.
bool TemporalUpscaler::Active() const {
    const int choice = KwSettings::Get()->upscaler;
    return fsr3_enabled && !failed && choice >= KwSettings::UpscalerFsr3 && choice <= KwSettings::UpscalerDlss &&
           !KwToggle::Disabled(kUpscalerOffBit);
}

bool TemporalUpscaler::Scaled() const { return render_fixed || output_size != kNative; }

TemporalUpscaler::Size TemporalUpscaler::SceneSize(u32 max_width, u32 max_height) const {
    // The scene proxies are drawn at the scene targets' size, which may be
    // larger than the game's own targets: their whole extent is the input.
    if (!render_fixed) {
        return render_size;
    }
    Size size = render_size;
    const auto [game_width, game_height] = camera_motion.game_render_size;
    // The size the game reports wins over the fixed one once both its values are known. Fixed at
    // 1280x720 with 1600x900 reported and 1920x1080 targets, the result is 1600x900; with a zero
    // in either value it is 1280x720.
    if (game_width != 0 && game_height != 0) {
        size = {static_cast<u32>(game_width), static_cast<u32>(game_height)};
    }
    // The game draws its own size into its targets: at most their extent.
    return {std::min(size.width, max_width), std::min(size.height, max_height)};
}

// The scene targets' size rather than `render_size`: a size locked at start
// (KW_SCENE_SIZE) holds from the first frame, whether or not an upscaler
// ever starts a frame.
bool TemporalUpscaler::ReducedScene(const VideoCore::Image& image) const {
    return !render_fixed && Size{scene_targets.width, scene_targets.height} != kNative &&
           scene_targets.EligibleScene(image);
}

// OnFrameStart clears native_pass, so each frame begins with scaling again while the scene targets
// are reduced.
bool TemporalUpscaler::RasterScaling() const {
    return !render_fixed && Size{scene_targets.width, scene_targets.height} != kNative && !native_pass;
}

float TemporalUpscaler::SceneMipBias() const {
    if (!Active() || KwSettings::Get()->upscaler == KwSettings::UpscalerTaa) {
        return 0.0f;
    }
    const s32 render = KwSettings::Get()->scene_width;
    const s32 out = static_cast<s32>(Scaled() ? output_size.width : kNative.width);
    // Guards the logarithm against zero and keeps the bias from turning positive, which would blur
    // textures. A width of 960 for an output of 1920 gives log2(0.5) = -1; 1280 gives about -0.58.
    if (render <= 0 || render >= out) {
        return 0.0f;
    }
    return std::log2(static_cast<float>(render) / static_cast<float>(out));
}

// Each choice has its own support flag, but a failure counts for both until OnFrameStart sees a
// new choice or output size.
bool TemporalUpscaler::UseFsr4() const {
    const int choice = KwSettings::Get()->upscaler;
    const bool supported = choice == KwSettings::UpscalerFsr4     ? fsr4_support
                           : choice == KwSettings::UpscalerFsr411 ? fsr411_support
                                                                  : false;
    return supported && !fsr4_failed;
}

bool TemporalUpscaler::UseDlss() const {
    return dlss && KwSettings::Get()->upscaler == KwSettings::UpscalerDlss && dlss->Available() && !dlss_failed;
}

// The mask is kept from the model back ends and TAA. When a chosen FSR 4 or DLSS is unsupported or
// has failed, its query is false and the mask is allowed again.
bool TemporalUpscaler::ReactiveOn() const {
    return KwSettings::Get()->reactive && !KwToggle::Disabled(kReactiveOffBit) && !UseFsr4() && !UseDlss() &&
           KwSettings::Get()->upscaler != KwSettings::UpscalerTaa;
}

void TemporalUpscaler::PollPresetFile() {
    static const char* const path = KwSettings::EnvText(KwSettings::Env::PresetFile);
    // The path is looked up once per process, and without one the counter does not move. With one,
    // every 64th call asks for a read, about once a second at 60 frames per second.
    if (!path || ++preset_poll % 64 != 0) {
        return;
    }
    // Read on the preset file's own thread: the frame goes on at once.
    PresetFile::RequestRead(path);
}

bool TemporalUpscaler::OnFrameStart() {
    KwSettings::Record& settings = *KwSettings::Get();
    PollPresetFile();

    const int preset = KwSettings::RenderPreset();
    // Cleared before Active() is asked below, so a new preset gets its retry in this same frame.
    // Switching the upscaler off also forgets the failure.
    if (preset != last_preset || settings.upscaler == KwSettings::UpscalerOff) {
        failed = false;
    }

    const bool now_active = Active();
    const bool jitter_on = now_active && settings.jitter && !KwToggle::Disabled(kJitterOffBit);
    const int choice = settings.upscaler;
    const int index = settings.output_res;

    bool changed;
    if (!render_fixed && index != last_output_index) {
        // Keeps the table index within its four entries: 7 becomes 3. The raw index is what is
        // remembered, so an out-of-range setting is applied once and not at every frame.
        const int entry = std::clamp(index, 0, 3);
        output_size = {KwSettings::OutputWidths[entry], KwSettings::OutputHeights[entry]};
        std::printf("Output resolution: %ux%u (live)\n", output_size.width, output_size.height);
        std::fflush(stdout);
        failed = false;
        fsr4_failed = false;
        changed = true;
    } else {
        changed = preset != last_preset || now_active != last_active || jitter_on != last_jitter ||
                  choice != last_upscaler;
    }

    if (choice != last_upscaler) {
        // Submitted work may still use the old back end's objects, so the GPU must be idle before
        // they are destroyed. last_upscaler starts at -1, so the first frame normally passes here
        // too.
        scheduler.Finish();
        // The new back end exists before the old one goes.
        std::unique_ptr<Fsr4Upscaler> next = std::make_unique<Fsr4Upscaler>(instance, scheduler);
        fsr4.swap(next);
        next.reset();
        if (Fsr4Choice(choice)) {
            settings.upscaler_fallback_reason = nullptr;
        }
        fsr4_failed = false;
        dlss_failed = false;
    }

    if (!render_fixed) {
        // An inactive upscaler uses the first entry, 1.0, and the scene is drawn at the full
        // output size.
        const double scale = kPresetScales[now_active ? std::clamp(preset, 0, 4) : 0];
        const auto even = [scale](u32 extent) {
            // Rounds half the extent and doubles it, so the result is even and at least 2. At
            // scale 1.7, 1920 gives 564.7, then 565, then 1130; 1080 gives 636.
            return static_cast<u32>(std::max(1L, std::lround(extent / scale * 0.5))) * 2;
        };
        scene_targets.SetSize({even(output_size.width), even(output_size.height)});
        // Read back from the targets instead of reusing the request, because a locked size may
        // differ from it.
        render_size = {scene_targets.width, scene_targets.height};
    }

    const Size published = Scaled() ? render_size : Size{scene_targets.width, scene_targets.height};
    // SceneMipBias takes its render width from here, so this must follow the sizing above.
    settings.scene_width = static_cast<s32>(published.width);
    settings.scene_height = static_cast<s32>(published.height);

    if (changed) {
        reset_history = true;
        jitter_index = 0;
    } else if (!upscaled) {
        reset_history = true;
    }

    // Stored only after all the comparisons above; any earlier and a change would go unnoticed.
    last_preset = preset;
    last_upscaler = choice;
    last_output_index = index;
    last_active = now_active;
    last_jitter = jitter_on;
    // Must come before ui_mode is cleared: MayRedirectSampled relies on knowing whether the
    // previous frame composed its UI apart.
    ui_mode_last = ui_mode;
    upscaled = false;
    ui_mode = false;
    ui_sampled = false;
    native_pass = false;
    snapshot_tried = false;
    snapshot_taken = false;
    reactive_ready = false;
    composite_target = {};
    scene_color = {};

    // Comes last because it needs this frame's sizes and the restarted index.
    UpdateJitter(jitter_on);
    return changed;
}

void TemporalUpscaler::UpdateJitter(bool jitter_on) {
    if (!jitter_on) {
        jitter[0] = 0.0f;
        jitter[1] = 0.0f;
        return;
    }
    const u32 output = Scaled() ? output_size.width : kNative.width;
    const u32 input = Scaled() ? render_size.width : scene_targets.width;
    u32 phases = 8;
    if (output != 0 && input != 0) {
        const double ratio = static_cast<double>(output) / static_cast<double>(input);
        // The sequence grows with the pixels each scene sample has to cover: 1920 from 1280 is a
        // ratio of 1.5 and gives 8 * 2.25 = 18 phases, 1920 from 960 gives 32. The 8 set above
        // stands when a width is zero.
        phases = static_cast<u32>(std::clamp(std::ceil(8.0 * ratio * ratio), 8.0, 256.0));
    }
    // Runs from 1 to phases and wraps: with 8 phases, 8 is followed by 1. Index 0 is skipped, as
    // it would put both offsets at -0.5. The modulo also brings an index back into range when the
    // phase count shrinks.
    jitter_index = jitter_index % phases + 1;
    // Centres the offsets on the pixel, from -0.5 up to 0.5. Index 1 gives 0.5 - 0.5 = 0 across
    // and 1/3 - 0.5, about -0.17, down; the two bases keep the axes from repeating together.
    jitter[0] = Halton(jitter_index, 2) - 0.5f;
    jitter[1] = Halton(jitter_index, 3) - 0.5f;
}

} // namespace Vulkan
