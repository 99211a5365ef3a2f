// The upscaler's resources and passes on the device, one scenario per fresh
// process (the diagnostic mode is read from the environment): "taa" the
// resolve over the test scene, "taa_diag" its diagnostic view, "resources"
// the making and remaking of the upscale resources, "reactive" the opaque
// snapshot and the mask, "rcas" the sharpening pass and ExtraSharpen.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "frame_image.h"
#include "slot_textures.h"
#include "kw_settings.h"
#include "runtime_interface.h"
#include "upscale_scene.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/image.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using kwtest::Rgba;
using KwSettings::Values;
using Upscaler = Vulkan::TemporalUpscaler;

using Textures = kwtest::SlotTextures;

// The members are built in declaration order and later ones hold references to earlier ones, so
// the order must stay: the scheduler before the runtime, and the upscaler last. Destruction runs
// the other way round.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_, bool recorder = false)
        : instance(instance_), scheduler(instance, recorder), runtime(instance, scheduler),
          scene(instance, scheduler, runtime, textures), motion(instance, scheduler, textures, runtime),
          upscaler(instance, scheduler, textures, runtime, motion, scene) {}
    // The device must be done with the images before the members free them. Members of a derived
    // rig are already gone when this runs, so work on those has to be finished earlier, as Frame
    // and Sharpen do.
    ~Rig() { scheduler.Finish(); }

    // Leaves the images the frame flow would have brought there in GENERAL.
    void General(std::initializer_list<vk::Image> images) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        for (const vk::Image image : images) {
            // A transition from eUndefined may throw away the contents, so this suits only images
            // that nothing has written yet.
            kwtest::Barrier(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        }
        scheduler.Finish();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Textures textures;
    Vulkan::SceneTargets scene;
    Vulkan::CameraMotion motion;
    Upscaler upscaler;
};

// A camera that stands still; depth d is at view distance 0.1 / (1.001 - d).
void StillCamera(Vulkan::CameraMotion& motion) {
    const Vulkan::CameraMotion::Affine identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    // Current and previous get the same values, so camera motion between them is zero. Both must
    // be valid to count as a usable pair.
    for (Vulkan::CameraMotion::Snapshot* s : {&motion.current, &motion.previous}) {
        s->view = identity;
        s->inverse_view = identity;
        // With these numbers depth 0 lies at 0.1 / 1.001, about 0.1, and depth 1 at 0.1 / 0.001 =
        // 100.
        s->proj = {1.0f, 1.0f, 1.001f, -0.1f};
        s->valid = true;
    }
}

void AllBarrier(vk::CommandBuffer cmd) {
    // One global memory barrier orders clears, copies, dispatches and readbacks alike. It changes
    // no layouts, which works because the images it is used for already stay in GENERAL.
    const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                                     vk::PipelineStageFlagBits2::eAllCommands,
                                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
}

// The digits of index in the given base are mirrored behind the point. Index 6 in base 2 is 110,
// read from the low digit: 0 * 1/2 + 1 * 1/4 + 1 * 1/8 = 0.375. Index 0 gives 0, and the result
// stays below 1.
float Halton(u32 index, u32 base) {
    float fraction = 1.0f;
    float result = 0.0f;
    while (index > 0) {
        fraction /= static_cast<float>(base);
        result += fraction * static_cast<float>(index % base);
        index /= base;
    }
    return result;
}

// The native TAA over the test scene at 640x360.
struct TaaRig : Rig {
    static constexpr u32 kWidth = 640;
    static constexpr u32 kHeight = 360;

    // Values.upscaler must be set to TAA before this runs, because EnsureResources makes what the
    // chosen backend needs. The scene gets the same size twice, for render and for output.
    explicit TaaRig(const Vulkan::Instance& instance_)
        : Rig(instance_), view(instance, scheduler, kWidth, kHeight, kWidth, kHeight) {
        StillCamera(motion);
        Fact("ensured", upscaler.EnsureResources(kWidth, kHeight, kWidth, kHeight, true));
        // The motion image takes copies here in place of the motion pass.
        upscaler.CreateHostImage(upscaler.motion_image, upscaler.motion_view, vk::Format::eR16G16Sfloat,
                                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                     vk::ImageUsageFlagBits::eTransferDst,
                                 0, 0);
        // This comes last, after the motion image has been replaced, so that the new image and not
        // the old one is moved to GENERAL.
        General({upscaler.output_image.image, upscaler.opaque_image.image, upscaler.motion_image.image});
    }

    // Renders the scene and resolves it; `forced` replaces the scene's
    // motion by one vector for every pixel.
    void Frame(std::array<float, 2> jitter, bool reset, const float* forced = nullptr) {
        // The scene is drawn first because the colour, depth and motion images used below come
        // from it, all with this jitter.
        view.Render(jitter, 0.0f);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        if (forced) {
            const vk::ClearColorValue value{std::array<float, 4>{forced[0], forced[1], 0.0f, 0.0f}};
            cmd.clearColorImage(upscaler.motion_image.image, vk::ImageLayout::eGeneral, value,
                                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        } else {
            const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            cmd.copyImage(view.motion.image, vk::ImageLayout::eGeneral, upscaler.motion_image.image,
                          vk::ImageLayout::eGeneral, vk::ImageCopy{layers, {}, layers, {}, {kWidth, kHeight, 1}});
        }
        // The clear or copy above has to be visible to the shader before the resolve reads the
        // motion image.
        AllBarrier(cmd);
        // These fields are set by hand because no frame flow runs here. RecordTaa takes the jitter
        // and the reset from them, so they must be set before the call.
        upscaler.jitter[0] = jitter[0];
        upscaler.jitter[1] = jitter[1];
        upscaler.reset_history = reset;
        upscaler.RecordTaa(cmd, view.color.view, *view.depth_view);
        // The resolve's writes must reach both the readback of the output and the next frame,
        // which reads this frame's history.
        AllBarrier(cmd);
        scheduler.Finish();
    }

    std::vector<Rgba> Output() {
        // The output holds half floats, which is why comparisons with it use kHalfTolerance.
        return kwtest::ReadTexels(instance, scheduler, upscaler.output_image.image, vk::Format::eR16G16B16A16Sfloat,
                                  kWidth, kHeight);
    }

    // The colour as the shader resamples it: four texels at floor(p + jitter)
    // (clamped to the image) mixed by the fraction.
    static Rgba Bilinear(const std::vector<Rgba>& colour, u32 x, u32 y, std::array<float, 2> jitter) {
        const float px = static_cast<float>(x) + jitter[0];
        const float py = static_cast<float>(y) + jitter[1];
        // floor is needed because a cast cuts towards zero. At y = 0 with jitter -0.2, py is -0.2,
        // by is -1 and fy is 0.8; row -1 clamps to row 0, so both rows are the same and the result
        // is plain row 0. A cast would give by = 0 and mix in row 1.
        const int bx = static_cast<int>(std::floor(px));
        const int by = static_cast<int>(std::floor(py));
        const float fx = px - std::floor(px);
        const float fy = py - std::floor(py);
        const auto at = [&](int tx, int ty) {
            tx = std::clamp(tx, 0, static_cast<int>(kWidth) - 1);
            ty = std::clamp(ty, 0, static_cast<int>(kHeight) - 1);
            return colour[static_cast<std::size_t>(ty) * kWidth + tx];
        };
        // Alpha stays 0, since CurrentError compares the three colour channels only.
        Rgba out{};
        for (int c = 0; c < 3; ++c) {
            const float top = at(bx, by)[c] * (1 - fx) + at(bx + 1, by)[c] * fx;
            const float bottom = at(bx, by + 1)[c] * (1 - fx) + at(bx + 1, by + 1)[c] * fx;
            out[c] = top * (1 - fy) + bottom * fy;
        }
        return out;
    }

    // The largest RGB difference, relative above 1, between the image and
    // the bilinear current colour.
    static double CurrentError(const std::vector<Rgba>& image, const std::vector<Rgba>& colour,
                               std::array<float, 2> jitter) {
        double worst = 0.0;
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                const Rgba expected = Bilinear(colour, x, y, jitter);
                const Rgba& got = image[std::size_t{y} * kWidth + x];
                for (int c = 0; c < 3; ++c) {
                    // Dividing by the expected value only above 1 keeps bright HDR pixels from
                    // dominating. 8.08 against 8.0 counts as 0.01, the same as 0.51 against 0.50.
                    const double scale = std::max(1.0, std::abs(static_cast<double>(expected[c])));
                    worst = std::max(worst, std::abs(static_cast<double>(got[c]) - expected[c]) / scale);
                }
            }
        }
        return worst;
    }

    kwtest::UpscaleScene view;
};

// Half precision keeps about three decimal digits.
constexpr double kHalfTolerance = 2e-3;

int Taa(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerTaa;
    // Sharpening is off because the output is compared directly with the bilinear colour, which a
    // sharpened image would not match.
    Values.sharpen = false;
    TaaRig rig(instance);

    const std::array<float, 2> j0{0.3f, -0.2f};
    // A reset frame has no usable history, so the output must equal the current colour resampled
    // at the jitter.
    rig.Frame(j0, true);
    const double reset_error = TaaRig::CurrentError(rig.Output(), rig.view.Read(rig.view.color), j0);
    std::printf("reset_error %.6f\n", reset_error);
    Fact("reset_is_current", reset_error < kHalfTolerance);
    Fact("history_index", rig.upscaler.history_index);

    // Sharpening changes the output only: the history written stays the
    // resolve itself.
    Values.sharpen = true;
    Values.sharpness = 1.0f;
    // Same jitter and another reset, so the history written must be exactly the resampled current
    // colour. Any sharpening that leaked into it would show as an error.
    rig.Frame(j0, true);
    const std::vector<Rgba> colour = rig.view.Read(rig.view.color);
    const std::vector<Rgba> written =
        kwtest::ReadTexels(instance, rig.scheduler, rig.upscaler.history[1].image, vk::Format::eR32G32B32A32Sfloat,
                           TaaRig::kWidth, TaaRig::kHeight);
    const double sharpened = TaaRig::CurrentError(rig.Output(), colour, j0);
    std::printf("sharpened_error %.6f\n", sharpened);
    // The history is stored in 32-bit floats, so a far tighter limit applies than for the
    // half-float output. The sharpened output in turn must differ by more than 0.01, five times
    // kHalfTolerance, so rounding alone cannot pass for sharpening.
    Fact("history_unsharpened", TaaRig::CurrentError(written, colour, j0) < 1e-5);
    Fact("output_sharpened", sharpened > 0.01);
    Values.sharpen = false;

    // Every pixel's motion points out of the image: only the current colour.
    const std::array<float, 2> j1{-0.35f, 0.15f};
    const float away[2] = {-5000.0f, 0.0f};
    // The reset flag is false, so history is available and only the motion can rule it out. Even
    // the pixel at x = 639 lands far left of the image.
    rig.Frame(j1, false, away);
    const double leave_error = TaaRig::CurrentError(rig.Output(), rig.view.Read(rig.view.color), j1);
    std::printf("leave_error %.6f\n", leave_error);
    Fact("leaving_is_current", leave_error < kHalfTolerance);

    // 16 still frames on the jitter sequence against one unjittered frame.
    for (u32 i = 1; i <= 16; ++i) {
        // The jitter is centred on 0: i = 1 gives 0.5 - 0.5 = 0 in x and 1/3 - 0.5 = -0.167 in y.
        // The first of the 16 frames resets, so nothing from the frames above remains in the
        // result.
        rig.Frame({Halton(i, 2) - 0.5f, Halton(i, 3) - 0.5f}, i == 1);
    }
    const std::vector<Rgba> resolved = rig.Output();
    rig.view.Reference();
    const std::vector<Rgba> reference = rig.view.Read(rig.view.reference);
    // The colour image still holds the jittered frame 16, so the scene is drawn again without
    // jitter before the single-frame image is made from it.
    rig.view.Render({0.0f, 0.0f}, 0.0f);
    rig.view.Bilinear();
    const double taa = kwtest::Psnr(resolved, reference);
    const double single = kwtest::Psnr(rig.view.Read(rig.view.bilinear), reference);
    std::printf("TAA: static 16 frames %.2f dB, single frame %.2f dB\n", taa, single);
    // A higher PSNR means closer to the reference, so the accumulated frames must beat the single
    // one.
    Fact("taa_beats_single", taa > single);
    return 0;
}

int TaaDiagnostic(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerTaa;
    Values.sharpen = true; // the diagnostic views are never sharpened
    Values.sharpness = 1.0f;
    TaaRig rig(instance);
    const std::array<float, 2> j0{0.3f, -0.2f};
    const float still[2] = {0.0f, 0.0f};
    // In this view the output's alpha carries the weight given to the history, so a reset frame
    // must show exactly 0 in every pixel.
    rig.Frame(j0, true, still);
    // The first frame's colour is kept because the next frame's diagnostic image shows the
    // history, which still holds that first frame.
    const std::vector<Rgba> first_colour = rig.view.Read(rig.view.color);
    const std::vector<Rgba> first = rig.Output();
    double first_alpha = 0.0;
    for (const Rgba& t : first) {
        first_alpha = std::max(first_alpha, static_cast<double>(t[3]));
    }
    Fact("reset_alpha_zero", first_alpha == 0.0);

    const std::array<float, 2> j1{-0.35f, 0.15f};
    const float drift[2] = {0.5f, 0.25f};
    rig.Frame(j1, false, drift);
    const std::vector<Rgba> out = rig.Output();
    const double current_error = TaaRig::CurrentError(out, rig.view.Read(rig.view.color), j1);
    std::printf("current_error %.6f\n", current_error);
    Fact("shows_current", current_error < kHalfTolerance);
    // Inside the sky and inside the zone plate the whole history holds.
    const double speed = std::sqrt(0.5 * 0.5 + 0.25 * 0.25);
    // The weight falls from 0.98 at rest towards 0.85 at 8 pixels of motion. The drift of (0.5,
    // 0.25) has length 0.559, so the weight is 0.98 - 0.13 * 0.0699 = 0.9709.
    const double weight = 0.98 + (0.85 - 0.98) * (speed / 8.0);
    for (const auto& [name, x, y] : {std::tuple{"sky", 100u, 20u}, std::tuple{"plane", 100u, 200u}}) {
        const double alpha = out[std::size_t{y} * TaaRig::kWidth + x][3];
        std::printf("%s_alpha %.5f expected %.5f\n", name, alpha, weight);
        Fact((std::string(name) + "_alpha_is_weight").c_str(), std::abs(alpha - weight) < kHalfTolerance);
    }

    // The diagnostic image: last frame's raw history and the motion length.
    const std::vector<Rgba> diagnostic = kwtest::ReadTexels(
        instance, rig.scheduler, rig.upscaler.opaque_image.image, vk::Format::eR16G16B16A16Sfloat, TaaRig::kWidth,
        TaaRig::kHeight);
    // The history was written by the first frame, so it is compared with that frame's colour and
    // its jitter j0, not with j1.
    const double history_error = TaaRig::CurrentError(diagnostic, first_colour, j0);
    double length_error = 0.0;
    for (const Rgba& t : diagnostic) {
        // Alpha holds the motion length, which must be 0.559 in every pixel because the forced
        // motion is the same everywhere.
        length_error = std::max(length_error, std::abs(t[3] - speed));
    }
    std::printf("history_error %.6f length_error %.6f\n", history_error, length_error);
    Fact("diagnostic_history", history_error < kHalfTolerance);
    Fact("diagnostic_length", length_error < kHalfTolerance);

    // Toggle bits 51 and 53 switch on variants 1 and 4: the mode word holds
    // them from bit 8; the view still shows the current colour.
    runtime_disabled_optimizations = (u64{1} << 51) | (u64{1} << 53);
    rig.Frame(j0, false, still);
    // The toggle is global to the process, so it is cleared before the remaining frames run.
    runtime_disabled_optimizations = 0;
    Fact("variant_shows_current",
         TaaRig::CurrentError(rig.Output(), rig.view.Read(rig.view.color), j0) < kHalfTolerance);
    // Only the first 16 diagnostic frames of the process print.
    for (int i = 0; i < 14; ++i) {
        // Three frames ran above, so these 14 bring the total to 17, one more than the number that
        // prints.
        rig.Frame(j0, false, still);
    }
    return 0;
}

// The FSR 3 context must exist when this is called. The size field is filled in before the query,
// and the result is in units of a million bytes, not MiB.
double MemoryMb(Upscaler& upscaler) {
    ffxVkPortableMemoryUsage usage{};
    usage.size = sizeof(usage);
    ffxVkPortableUpscaleContextGetMemoryUsage(upscaler.fsr3_context, &usage);
    return static_cast<double>(usage.total_bytes) / 1000000.0;
}

// One upscaler passes through four setups in turn: scaled TAA, FSR 3, FSR 3 at another render
// size, and native TAA. Each step therefore also tests what happens to the resources of the step
// before.
int Resources(const Vulkan::Instance& instance) {
    Rig rig(instance);
    Upscaler& u = rig.upscaler;
    std::printf("-- taa\n");
    Values.upscaler = KwSettings::UpscalerTaa;
    Fact("taa_scaled", u.EnsureResources(1280, 720, 1920, 1080, true));
    Fact("taa_ready", u.resources_ready);
    std::printf("-- end taa\n");

    Values.upscaler = KwSettings::UpscalerFsr3;
    Fact("fsr3", u.EnsureResources(960, 540, 1920, 1080, true));
    std::printf("memory %.1f\n", MemoryMb(u));
    // The flag is cleared by hand so that the values printed later show whether EnsureResources
    // itself asked for a reset, once for an unchanged request and once for a resize.
    u.reset_history = false;
    u64 tick = rig.scheduler.CurrentTick();
    Fact("same", u.EnsureResources(960, 540, 1920, 1080, true));
    // The tick difference tells how much work the call submitted; an unchanged request and a
    // resize are measured the same way.
    Fact("same_submits", rig.scheduler.CurrentTick() - tick);
    Fact("same_reset", u.reset_history);

    tick = rig.scheduler.CurrentTick();
    std::printf("-- resize\n");
    // The last argument changes together with the render size, while the output size stays at
    // 1920x1080.
    Fact("resized", u.EnsureResources(1280, 720, 1920, 1080, false));
    std::printf("-- end resize\n");
    Fact("resize_submits", rig.scheduler.CurrentTick() - tick);
    Fact("resize_reset", u.reset_history);
    std::printf("resized_memory %.1f\n", MemoryMb(u));
    const auto extent = [](const char* name, const VideoCore::UniqueImage& image) {
        // An image that was not made prints "none" in place of a format, so the output tells a
        // missing image from one of the wrong size.
        std::printf("%s %ux%u %s\n", name, image.image_ci.extent.width, image.image_ci.extent.height,
                    image.image ? vk::to_string(image.image_ci.format).c_str() : "none");
    };
    extent("motion", u.motion_image);
    extent("output", u.output_image);
    extent("opaque", u.opaque_image);
    extent("reactive", u.reactive_image);
    Fact("history_made", static_cast<bool>(u.history[0]) || static_cast<bool>(u.history[1]));
    Fact("context", u.fsr3_context != nullptr);

    // TAA at native size: the histories, no context.
    Values.upscaler = KwSettings::UpscalerTaa;
    Fact("taa_native", u.EnsureResources(640, 360, 640, 360, true));
    extent("history0", u.history[0]);
    extent("history1", u.history[1]);
    Fact("taa_context", u.fsr3_context != nullptr);
    Fact("pipelines", u.apply_pass.pipeline && u.reactive_pass.pipeline && u.rcas_pass.pipeline &&
                          u.rcas_ldr_pipeline && u.taa_pass.pipeline && u.taa_sampler);
    return 0;
}

// Colour images of the fake texture cache.
VideoCore::ImageInfo Describe(vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.levels = 1;
    // The pitch equals the width, so rows follow each other without padding.
    info.pitch = width;
    info.mips_layout[0].pitch = width;
    info.mips_layout[0].height = height;
    info.guest_address = 0x100000;
    // Eight bytes per pixel fit the half-float scene format: 8 x 8 x 8 = 512 bytes. The 8-bit
    // image gets the same size although its pixels need only four.
    info.guest_size = width * height * 8;
    return info;
}

struct ReactiveRig : Rig {
    static constexpr u32 kSide = 8;
    // This rig turns the scheduler's recorder on, and Fill passes its copy through
    // scheduler.Record. The two images are added in the order the slot ids below rely on.
    explicit ReactiveRig(const Vulkan::Instance& instance_) : Rig(instance_, true) {
        textures.images.emplace_back(instance, &runtime, textures.views,
                                     Describe(vk::Format::eR16G16B16A16Sfloat, kSide, kSide));
        textures.images.emplace_back(instance, &runtime, textures.views,
                                     Describe(vk::Format::eR8G8B8A8Unorm, kSide, kSide));
        // The resources the first snapshot would make, with a mask image
        // this probe can read back.
        upscaler.OnFrameStart();
        Fact("ensured", upscaler.EnsureResources(kSide, kSide, kSide, kSide, true));
        // The mask image is replaced after EnsureResources, which would otherwise leave its own.
        // The extra eTransferSrc usage is what lets Mask copy it out.
        upscaler.CreateHostImage(upscaler.reactive_image, upscaler.reactive_view, vk::Format::eR8Unorm,
                                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                     vk::ImageUsageFlagBits::eTransferSrc,
                                 0, 0);
    }
    // Slot ids count from 1 here while the container counts from 0: kScene is images[0], the
    // half-float image that Fill writes, and kOther is images[1], the 8-bit one.
    static constexpr Common::SlotId kScene{1};
    static constexpr Common::SlotId kOther{2};

    // The scene image's first two pixels; the rest black.
    void Fill(const Rgba& first, const Rgba& second) {
        VideoCore::Image& image = textures.images[0];
        std::vector<float> texels(std::size_t{kSide} * kSide * 4, 0.0f);
        // Each pixel takes four floats, so the second pixel starts at offset 4.
        std::copy(first.begin(), first.end(), texels.begin());
        std::copy(second.begin(), second.end(), texels.begin() + 4);
        std::vector<u16> halves(texels.size());
        for (std::size_t i = 0; i < texels.size(); ++i) {
            halves[i] = Half(texels[i]);
        }
        kwtest::HostBuffer staging(instance.GetAllocator(), halves.size() * 2, vk::BufferUsageFlagBits::eTransferSrc);
        std::memcpy(staging.mapped, halves.data(), halves.size() * 2);
        // The transition goes through the runtime, so the image's tracked state stays right for
        // the snapshot taken later. It is queued first and must be flushed before the copy is
        // recorded.
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                        vk::AccessFlagBits2::eTransferWrite);
        runtime.FlushBarriers();
        // Plain handles are captured by value because the recorded function may run later than
        // this line.
        const VkBuffer buffer = staging.buffer;
        const vk::Image target = image.backing->image.image;
        scheduler.Record([buffer, target](vk::CommandBuffer cmd) {
            vk::BufferImageCopy region{};
            region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            region.imageExtent = vk::Extent3D{kSide, kSide, 1};
            cmd.copyBufferToImage(buffer, target, vk::ImageLayout::eTransferDstOptimal, region);
        });
        // The staging buffer is freed when this method returns, so the copy has to be done by
        // then.
        scheduler.Finish();
    }
    static u16 Half(float f) {
        // Exact for the few values used here (multiples of 1/4 up to 2).
        if (f == 0.0f) {
            return 0;
        }
        int exponent;
        // frexp puts the mantissa in [0.5, 1), one exponent higher than the 1.x form, so the
        // half-float bias of 15 becomes 14. For 1.0 it gives m = 0.5 and e = 1, so (1 + 14) << 10
        // = 0x3C00. For 0.5, e is 0 and the result 0x3800. The sign is not handled, so inputs must
        // not be negative.
        const float mantissa = std::frexp(f, &exponent); // f = m * 2^e, m in [0.5, 1)
        return static_cast<u16>(((exponent + 14) << 10) | (static_cast<u32>((mantissa * 2.0f - 1.0f) * 1024.0f)));
    }
    std::array<float, 2> Mask() {
        const std::vector<Rgba> texels = kwtest::ReadTexels(instance, scheduler, upscaler.reactive_image.image,
                                                            vk::Format::eR8Unorm, kSide, kSide);
        // Pixel 0 is the one the tests change. Pixel 1 stays black before and after, so its mask
        // value serves as the comparison.
        return {texels[0][0], texels[1][0]};
    }
};

int Reactive(const Vulkan::Instance& instance) {
    Values.upscaler = KwSettings::UpscalerFsr3;
    Values.reactive = true;
    Values.reactive_scale = 1.0f;
    Values.reactive_max = 0.9f;
    ReactiveRig rig(instance);
    Upscaler& u = rig.upscaler;
    const Rgba black{0, 0, 0, 1};
    const Rgba grey{0.5f, 0.5f, 0.5f, 1};
    struct Case {
        const char* name;
        Rgba after;
        float threshold;
    };
    // Against the grey of 0.5, "red" raises one channel by 0.5, which is above the threshold 0.1
    // but below 0.6. "bright" raises it by 1.5, to see how the mask behaves beyond reactive_max.
    const Case cases[] = {
        {"red", {1.0f, 0.5f, 0.5f, 1}, 0.1f},
        {"red_threshold", {1.0f, 0.5f, 0.5f, 1}, 0.6f},
        {"bright", {2.0f, 0.5f, 0.5f, 1}, 0.1f},
    };
    for (const Case& c : cases) {
        Values.reactive_threshold = c.threshold;
        // The calls follow a frame: start, name the scene colour, draw the opaque picture,
        // announce the blended draw, which takes the snapshot, change the picture, then composite,
        // which records the mask. The grey must be in place before OnBlendedSceneDraw, or the
        // snapshot would hold the wrong picture.
        u.OnFrameStart();
        u.OnSceneColor(ReactiveRig::kScene);
        rig.Fill(grey, black);
        u.OnBlendedSceneDraw();
        rig.Fill(c.after, black);
        u.OnSceneComposite();
        rig.scheduler.Finish();
        const std::array<float, 2> mask = rig.Mask();
        std::printf("%s %.3f %.3f ready %d\n", c.name, mask[0], mask[1], u.reactive_ready);
    }

    // A second blended draw takes no second snapshot; a second composite
    // records no second mask.
    Values.reactive_threshold = 0.1f;
    u.OnFrameStart();
    u.OnSceneColor(ReactiveRig::kScene);
    rig.Fill(grey, black);
    u.OnBlendedSceneDraw();
    rig.Fill({1.0f, 0.5f, 0.5f, 1}, black);
    // A second snapshot at this point would already contain the red, and the difference to the
    // final picture would vanish.
    u.OnBlendedSceneDraw();
    u.OnSceneComposite();
    rig.Fill({2.0f, 0.5f, 0.5f, 1}, black);
    // A second mask would measure the change to 2.0 and not to 1.0. The printed value should
    // therefore match the "red" case above, which uses the same threshold.
    u.OnSceneComposite();
    rig.scheduler.Finish();
    std::printf("repeated %.3f\n", rig.Mask()[0]);
    Fact("touches", rig.textures.touches > 0);

    // Scene colours the snapshot cannot take.
    u.OnFrameStart();
    // The 8-bit image is not in the format of the snapshot. The attempt and its outcome are
    // printed apart, then whether a mask gets recorded without a snapshot.
    u.OnSceneColor(ReactiveRig::kOther);
    u.OnBlendedSceneDraw();
    Fact("other_format_tried", u.snapshot_tried);
    Fact("other_format_taken", u.snapshot_taken);
    Fact("other_format_recorded", u.RecordReactive(u.reactive_view.get()));
    VideoCore::Image& scene = rig.textures.images[0];
    // Only the stored description loses the flag; the Vulkan image keeps its real usage. That is
    // enough to test the check, and the flag is put back below.
    scene.backing->image.image_ci.usage &= ~vk::ImageUsageFlagBits::eTransferSrc;
    u.OnFrameStart();
    u.OnSceneColor(ReactiveRig::kScene);
    u.OnBlendedSceneDraw();
    Fact("no_copy_source_taken", u.snapshot_taken);
    scene.backing->image.image_ci.usage |= vk::ImageUsageFlagBits::eTransferSrc;
    return 0;
}

// The sharpening pass alone, and ExtraSharpen on the output image.
struct RcasRig : Rig {
    // Sharpen's dispatch is sized for this side length, so the two have to change together.
    static constexpr u32 kSide = 16;
    explicit RcasRig(const Vulkan::Instance& instance_)
        : Rig(instance_),
          input(instance, vk::Format::eR32G32B32A32Sfloat, kSide, kSide,
                vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                    vk::ImageUsageFlagBits::eTransferSrc),
          result(instance, vk::Format::eR16G16B16A16Sfloat, kSide, kSide,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc) {
        // The pipelines are made directly because this rig does not call EnsureResources in its
        // constructor, and Run needs them at once.
        upscaler.CreatePipelines();
    }

    void Load(const std::vector<Rgba>& texels) {
        // Sixteen bytes are the four floats of one texel, which is exactly the layout of the
        // 32-bit float input image.
        std::vector<u8> bytes(texels.size() * 16);
        std::memcpy(bytes.data(), texels.data(), bytes.size());
        kwtest::Upload(instance, scheduler, input, bytes, vk::ImageLayout::eGeneral);
    }

    // The HDR pipeline from `input` into `target` (GENERAL).
    void Sharpen(vk::ImageView target, vk::Image target_image, float strength) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // The old contents of the target may be dropped, since the pass writes the whole image.
        kwtest::Barrier(cmd, target_image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        const std::array<vk::DescriptorImageInfo, 2> infos{
            vk::DescriptorImageInfo{{}, input.view, vk::ImageLayout::eGeneral},
            vk::DescriptorImageInfo{{}, target, vk::ImageLayout::eGeneral}};
        std::array<vk::WriteDescriptorSet, 2> writes{};
        for (u32 i = 0; i < 2; ++i) {
            // Binding 0 is the image read and binding 1 the image written, in the order of infos.
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = vk::DescriptorType::eStorageImage;
            writes[i].pImageInfo = &infos[i];
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *upscaler.rcas_pass.pipeline);
        // Push descriptors are recorded into the command buffer itself, so no descriptor set has
        // to be allocated or kept alive, and the local arrays may go once the call returns.
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *upscaler.rcas_pass.layout, 0, writes);
        cmd.pushConstants(*upscaler.rcas_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(float),
                          &strength);
        // Two by two groups have to cover the 16 x 16 image, which makes 8 x 8 pixels per group.
        cmd.dispatch(2, 2, 1);
        AllBarrier(cmd);
        scheduler.Finish();
    }
    std::vector<Rgba> Run(const std::vector<Rgba>& texels, float strength) {
        Load(texels);
        Sharpen(result.view, result.image, strength);
        return kwtest::ReadTexels(instance, scheduler, result.image, result.format, kSide, kSide);
    }

    kwtest::OwnedImage input;
    kwtest::OwnedImage result;
};

// A vertical edge blurred over a few columns, as an upscale leaves one.
std::vector<Rgba> SoftEdge(float low, float high) {
    std::vector<Rgba> texels(RcasRig::kSide * RcasRig::kSide);
    for (u32 y = 0; y < RcasRig::kSide; ++y) {
        for (u32 x = 0; x < RcasRig::kSide; ++x) {
            // The ramp runs from column 6 to column 10, so columns 7, 8 and 9 hold 0.25, 0.5 and
            // 0.75 of the rise. From 0.2 to 0.8 that gives 0.35, 0.5 and 0.65.
            const float t = std::clamp((static_cast<float>(x) - 6.0f) / 4.0f, 0.0f, 1.0f);
            const float v = low + (high - low) * t;
            // The channels differ, so a mix-up between them would show. Alpha is 0.5, so an output
            // alpha of 1 must have been written by the pass.
            texels[y * RcasRig::kSide + x] = {v, v * 0.8f, v * 0.6f, 0.5f};
        }
    }
    return texels;
}

// Sum of squared differences between neighbours along the middle row.
double EdgeContrast(const std::vector<Rgba>& texels) {
    double sum = 0.0;
    const u32 y = RcasRig::kSide / 2;
    for (u32 x = 0; x + 1 < RcasRig::kSide; ++x) {
        // Squaring rewards steep steps: a rise of 1 spread over four equal steps sums to 0.25, the
        // same rise in one step to 1. A sharper edge therefore gives a larger sum. Green stands in
        // for all channels.
        const double d = texels[y * RcasRig::kSide + x + 1][1] - texels[y * RcasRig::kSide + x][1];
        sum += d * d;
    }
    return sum;
}

// Both images must have the same size. Alpha is compared only on request, because most callers
// look at colour alone.
double Difference(const std::vector<Rgba>& a, const std::vector<Rgba>& b, bool alpha = false) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < (alpha ? 4 : 3); ++c) {
            worst = std::max(worst, std::abs(static_cast<double>(a[i][c]) - b[i][c]));
        }
    }
    return worst;
}

int Rcas(const Vulkan::Instance& instance) {
    RcasRig rig(instance);
    // The pass writes alpha 1 whatever the input held, so the expected images are adjusted before
    // alpha is compared.
    const auto with_alpha_one = [](std::vector<Rgba> texels) {
        for (Rgba& t : texels) {
            t[3] = 1.0f;
        }
        return texels;
    };
    const std::vector<Rgba> flat(RcasRig::kSide * RcasRig::kSide, Rgba{0.3f, 0.6f, 0.9f, 0.25f});
    // A flat area has no contrast to raise, so even full strength must return the input colour.
    std::printf("flat %.6f\n", Difference(rig.Run(flat, 1.0f), with_alpha_one(flat), true));
    const std::vector<Rgba> edge = SoftEdge(0.2f, 0.8f);
    std::printf("strength0 %.6f\n", Difference(rig.Run(edge, 0.0f), with_alpha_one(edge), true));

    // HDR: an edge up to 8.0 stays within 0 and the peak of each cross.
    for (const float strength : {1.0f, 2.0f}) {
        const std::vector<Rgba> hdr = SoftEdge(0.25f, 8.0f);
        const std::vector<Rgba> out = rig.Run(hdr, strength);
        bool inside = true;
        for (int y = 0; y < static_cast<int>(RcasRig::kSide); ++y) {
            for (int x = 0; x < static_cast<int>(RcasRig::kSide); ++x) {
                float peak = 0.0f;
                // The peak is taken over the pixel and its four direct neighbours, over all three
                // channels, with coordinates clamped at the borders. The factor 1.001 below leaves
                // room for half-float rounding.
                for (const auto& [dx, dy] : {std::pair{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                    const int qx = std::clamp(x + dx, 0, static_cast<int>(RcasRig::kSide) - 1);
                    const int qy = std::clamp(y + dy, 0, static_cast<int>(RcasRig::kSide) - 1);
                    const Rgba& t = hdr[qy * RcasRig::kSide + qx];
                    peak = std::max({peak, t[0], t[1], t[2]});
                }
                const Rgba& o = out[y * RcasRig::kSide + x];
                for (int c = 0; c < 3; ++c) {
                    inside = inside && o[c] >= 0.0f && o[c] <= peak * 1.001f;
                }
            }
        }
        std::printf("hdr_inside_%.0f %d\n", strength, inside);
    }
    const double c05 = EdgeContrast(rig.Run(edge, 0.5f));
    const double c1 = EdgeContrast(rig.Run(edge, 1.0f));
    const double c2 = EdgeContrast(rig.Run(edge, 2.0f));
    std::printf("contrast %.6f %.6f %.6f %.6f\n", EdgeContrast(edge), c05, c1, c2);
    // The order is strict, so each step in strength must give a visibly steeper edge, including
    // the step from 1.0 to 2.0.
    Fact("contrast_order", EdgeContrast(edge) < c05 && c05 < c1 && c1 < c2);

    // ExtraSharpen on the output image, filled with the edge by a strength 0
    // pass; compared with the pass run alone at the part above 1.0.
    Values.upscaler = KwSettings::UpscalerFsr3;
    rig.upscaler.EnsureResources(RcasRig::kSide, RcasRig::kSide, RcasRig::kSide, RcasRig::kSide, true);
    Upscaler& u = rig.upscaler;
    const auto extra = [&](bool sharpen, float sharpness, u32 side) {
        Values.sharpen = sharpen;
        Values.sharpness = sharpness;
        // ExtraSharpen changes the output image in place, so every call starts by writing the
        // unsharpened edge into it again.
        rig.Load(edge);
        rig.Sharpen(*u.output_view, u.output_image.image, 0.0f);
        const vk::CommandBuffer cmd = rig.scheduler.CommandBuffer();
        u.ExtraSharpen(cmd, u.output_image.image, false, side, side);
        rig.scheduler.Finish();
        return kwtest::ReadTexels(instance, rig.scheduler, u.output_image.image, vk::Format::eR16G16B16A16Sfloat,
                                  RcasRig::kSide, RcasRig::kSide);
    };
    const std::vector<Rgba> plain = rig.Run(edge, 0.0f);
    // At sharpness 1.0 nothing is left above 1.0, so the image should equal the strength 0 run.
    std::printf("extra_1.0 %.6f scratch %u\n", Difference(extra(true, 1.0f, RcasRig::kSide), plain),
                u.sharpen_scratch_size[0]);
    // With sharpening switched off the value 3.0 must have no effect.
    std::printf("extra_off %.6f scratch %u\n", Difference(extra(false, 3.0f, RcasRig::kSide), plain),
                u.sharpen_scratch_size[0]);
    const std::vector<Rgba> half = rig.Run(edge, 0.5f);
    const std::vector<Rgba> full = rig.Run(edge, 1.0f);
    const std::vector<Rgba> extra_half = extra(true, 1.5f, RcasRig::kSide);
    // Sharpness 1.5 leaves 0.5 above 1.0, so it is compared with the strength 0.5 run. The
    // distance to the plain image is printed too, to show that a sharpening took place at all.
    std::printf("extra_1.5 %.6f from_plain %.6f\n", Difference(extra_half, half), Difference(extra_half, plain));
    // KW_PERF_DIAG charges every wait to its site: the waits of one call,
    // between markers.
    const auto waits = [](const char* name, const auto& call) {
        // Reporting to /dev/null first empties what earlier steps have collected, so the second
        // report covers the call alone. The waits of extra's own uploads and readback fall into
        // that span as well.
        std::FILE* const discard = std::fopen("/dev/null", "w");
        Vulkan::WaitDiagnostics::Get().ReportTo(discard);
        std::fclose(discard);
        call();
        std::printf("-- %s\n", name);
        Vulkan::WaitDiagnostics::Get().ReportTo(stdout);
        std::printf("-- end %s\n", name);
    };
    std::vector<Rgba> extra_full;
    waits("same_size_waits", [&] { extra_full = extra(true, 3.0f, RcasRig::kSide); });
    // Sharpness 3.0 is compared with the strength 1.0 run, not with 2.0, although 2.0 is the part
    // above 1.0.
    std::printf("extra_3.0 %.6f from_plain %.6f\n", Difference(extra_full, full), Difference(extra_full, plain));
    const vk::Image scratch = u.sharpen_scratch.image;
    Fact("scratch_kept", scratch == u.sharpen_scratch.image && u.sharpen_scratch_size[0] == RcasRig::kSide);
    // Half the side length, 8 for 16, asks for a scratch image of another size, so this call shows
    // the waits that remaking it costs.
    waits("resize_waits", [&] { extra(true, 1.5f, RcasRig::kSide / 2); });
    std::printf("scratch_resized %ux%u %ux%u\n", u.sharpen_scratch_size[0], u.sharpen_scratch_size[1],
                u.sharpen_scratch.image_ci.extent.width, u.sharpen_scratch.image_ci.extent.height);

    // The 8-bit UI image through its own view and the LDR pipeline.
    kwtest::OwnedImage ui(instance, vk::Format::eR8G8B8A8Unorm, RcasRig::kSide, RcasRig::kSide,
                          vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc |
                              vk::ImageUsageFlagBits::eTransferDst);
    std::vector<u8> bytes;
    for (const Rgba& t : edge) {
        for (int c = 0; c < 4; ++c) {
            // lround rounds to the nearest step, with halves going up for these values: alpha 0.5
            // becomes 127.5 and is stored as 128, while 0.2 becomes 51.
            bytes.push_back(static_cast<u8>(std::lround(t[c] * 255.0f)));
        }
    }
    kwtest::Upload(instance, rig.scheduler, ui, bytes, vk::ImageLayout::eGeneral);
    const auto read_ui = [&] {
        return kwtest::ReadTexels(instance, rig.scheduler, ui.image, ui.format, RcasRig::kSide, RcasRig::kSide);
    };
    // The starting image is read back from the device, so both sides of the comparison have gone
    // through the same 8-bit rounding.
    const std::vector<Rgba> ui_before = read_ui();
    Values.sharpen = true;
    Values.sharpness = 2.0f;
    const vk::CommandBuffer cmd = rig.scheduler.CommandBuffer();
    // The flag true selects the LDR pipeline and a view made for the given image, which has to
    // remain alive until the Finish below.
    u.ExtraSharpen(cmd, ui.image, true, RcasRig::kSide, RcasRig::kSide);
    rig.scheduler.Finish();
    const std::vector<Rgba> ui_after = read_ui();
    Fact("ldr_view", static_cast<bool>(u.ldr_target_view));
    Fact("ldr_sharper", EdgeContrast(ui_after) > EdgeContrast(ui_before));
    // The exact comparison holds because 255 / 255 is 1.0, while the uploaded alpha was 128 / 255.
    // The 1 must therefore come from the pass.
    Fact("ldr_alpha_one",
         std::all_of(ui_after.begin(), ui_after.end(), [](const Rgba& t) { return t[3] == 1.0f; }));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // The watchdog starts before the device is created, so a hang in the setup is limited to 240
    // seconds as well.
    probe::Watchdog(std::chrono::seconds(240));
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // An unknown or absent command runs nothing and returns 2, so a mistyped scenario cannot look
    // like a success.
    int status = 2;
    if (command == "taa") {
        status = Taa(instance);
    } else if (command == "taa_diag") {
        status = TaaDiagnostic(instance);
    } else if (command == "resources") {
        status = Resources(instance);
    } else if (command == "reactive") {
        status = Reactive(instance);
    } else if (command == "rcas") {
        status = Rcas(instance);
    }
    // The results are written out before the instance is destroyed on return, so trouble during
    // that teardown cannot swallow them.
    std::fflush(stdout);
    return status;
}
