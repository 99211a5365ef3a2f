// The temporal upscaler on the device with the inert scene targets and
// camera motion: construction and the choice of back end, frame starts, the
// scene sizes, the jitter, the preset file, and the FSR 4 back end's problem
// reporting. One scenario per fresh process, since the environment is read at
// construction and the preset file's name once per process.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "emulator_settings.h"
#include "kw_settings.h"
#include "rasterizer_rig.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using Upscaler = Vulkan::TemporalUpscaler;
using KwSettings::Values;

constexpr u64 kUpscalerOffBit = u64{1} << 24;
constexpr u64 kJitterOffBit = u64{1} << 25;

// The upscaler with the collaborators the rasterizer would give it.
struct Setup {
    explicit Setup(const Vulkan::Instance& instance_)
        : Setup(instance_, Upscaler::DeviceSupport::Of(instance_)) {}
    Setup(const Vulkan::Instance& instance_, const Upscaler::DeviceSupport& support)
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler),
          scene(instance, scheduler, runtime, textures), motion(instance, scheduler, textures, runtime),
          upscaler(instance, scheduler, textures, runtime, motion, scene, support) {}
    ~Setup() { scheduler.Finish(); }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Vulkan::RasterizerTextureCache textures;
    Vulkan::SceneTargets scene;
    Vulkan::CameraMotion motion;
    Upscaler upscaler;
};

void Frames(Upscaler& upscaler, int count) {
    for (int i = 0; i < count; ++i) {
        upscaler.OnFrameStart();
    }
}

void Jitter(const char* name, const Upscaler& upscaler) {
    std::printf("%s %u %.4f %.4f\n", name, upscaler.jitter_index, upscaler.jitter[0], upscaler.jitter[1]);
}

// What the construction left: the choice, its message, the device answers
// and the activity.
int Construct(const Vulkan::Instance& instance, const char* choice) {
    if (choice) {
        Values.upscaler = static_cast<KwSettings::Upscaler>(std::atoi(choice));
    }
    Setup s(instance);
    Fact("choice", Values.upscaler.get());
    std::printf("reason %s\n", Values.upscaler_fallback_reason.get() ? Values.upscaler_fallback_reason.get() : "-");
    Fact("fsr4_supported", Values.fsr4_supported);
    Fact("fsr411_supported", Values.fsr411_supported);
    Fact("enabled", s.upscaler.fsr3_enabled);
    Fact("depth_blit", s.upscaler.depth_blit);
    Fact("use_fsr4", s.upscaler.UseFsr4());
    Fact("use_dlss", s.upscaler.UseDlss());
    s.upscaler.OnFrameStart();
    Fact("active", s.upscaler.Active());
    return 0;
}

// The device without image writes of unknown format.
int NoStorage(const Vulkan::Instance& instance) {
    Upscaler::DeviceSupport support = Upscaler::DeviceSupport::Of(instance);
    support.storage_without_format = false;
    Setup s(instance, support);
    Values.preset = 3;
    Frames(s.upscaler, 2);
    Fact("enabled", s.upscaler.fsr3_enabled);
    Fact("active", s.upscaler.Active());
    std::printf("scene %ux%u\n", s.scene.width, s.scene.height);
    return 0;
}

// KW_UPSCALER=none, in the rasterizer: its upscaler sees no target.
int None(const Vulkan::Instance& instance) {
    rig::Rig rig(instance, rig::kSize, rig::kSize, vk::Format::eR16G16B16A16Sfloat);
    Upscaler& upscaler = rig.r->GetTemporalUpscaler();
    Values.preset = 3;
    Frames(upscaler, 2);
    Fact("enabled", upscaler.fsr3_enabled);
    Fact("active", upscaler.Active());
    std::printf("scene %ux%u\n", rig.r->GetSceneTargets().width, rig.r->GetSceneTargets().height);
    Fact("raster_scaling", upscaler.RasterScaling());
    rig.Color();
    rig.Depth(0b010 | (1u << 4));
    rig.r->PrepareRenderState(rig.Pipeline());
    Fact("targets_seen", upscaler.color_targets_seen);
    return 0;
}

// A scene size locked at start (KW_SCENE_SIZE) stays, whatever the preset.
int Locked(const Vulkan::Instance& instance) {
    rig::Rig rig(instance);
    Upscaler& upscaler = rig.r->GetTemporalUpscaler();
    // Before any frame start, as without an upscaler none ever comes.
    Fact("raster_scaling_first", upscaler.RasterScaling());
    Values.preset = 3;
    Frames(upscaler, 2);
    std::printf("scene %ux%u\n", rig.r->GetSceneTargets().width, rig.r->GetSceneTargets().height);
    std::printf("render %ux%u\n", upscaler.render_size.width, upscaler.render_size.height);
    Fact("scaled", upscaler.Scaled());
    Fact("raster_scaling", upscaler.RasterScaling());
    kwtest::Scripted(rig.r->GetSceneTargets()).script.eligible_scene = [](const VideoCore::ImageInfo&) { return true; };
    Fact("reduced_scene", upscaler.ReducedScene(rig.textures->Get(Common::SlotId{rig::kColorId})));
    return 0;
}

// Scene sizes, scaling and the mip bias for each output, preset and choice.
int Sizes(const Vulkan::Instance& instance) {
    Setup s(instance);
    struct Row {
        const char* name;
        int output;
        int preset;
        KwSettings::Upscaler choice;
    };
    const Row rows[] = {
        {"4k_quality", 3, 1, KwSettings::UpscalerFsr3},     {"4k_balanced", 3, 2, KwSettings::UpscalerFsr3},
        {"1080_performance", 1, 3, KwSettings::UpscalerFsr3}, {"1080_native", 1, 0, KwSettings::UpscalerFsr3},
        {"1080_taa", 1, 3, KwSettings::UpscalerTaa},         {"1440_ultra", 2, 4, KwSettings::UpscalerFsr3},
    };
    for (const Row& row : rows) {
        Values.output_res = row.output;
        Values.preset = row.preset;
        Values.upscaler = row.choice;
        s.upscaler.OnFrameStart();
        const Upscaler::Size scene = s.upscaler.SceneSize(~0u, ~0u);
        std::printf("%s scene %ux%u targets %ux%u published %dx%d scaled %d raster %d bias %.4f\n", row.name,
                    scene.width, scene.height, s.scene.width, s.scene.height, Values.scene_width.get(),
                    Values.scene_height.get(), s.upscaler.Scaled(), s.upscaler.RasterScaling(),
                    s.upscaler.SceneMipBias());
    }
    // At 1920x1080 Performance again: the upscale trigger ends raster scaling.
    Values.output_res = 1;
    Values.preset = 3;
    Values.upscaler = KwSettings::UpscalerFsr3;
    s.upscaler.OnFrameStart();
    s.upscaler.native_pass = true;
    Fact("native_pass_raster", s.upscaler.RasterScaling());
    // Without a fixed render size the scene is what the proxies hold,
    // whatever size the game's own targets have.
    const Upscaler::Size unclamped = s.upscaler.SceneSize(800, 600);
    std::printf("unclamped %ux%u\n", unclamped.width, unclamped.height);
    return 0;
}

// KW_OUTPUT_RES (and KW_RENDER_RES) from the environment.
int OutputEnv(const Vulkan::Instance& instance) {
    Setup s(instance);
    std::printf("output %ux%u\n", s.upscaler.output_size.width, s.upscaler.output_size.height);
    Fact("scaled_before", s.upscaler.Scaled());
    Frames(s.upscaler, 2);
    std::printf("output_after %ux%u\n", s.upscaler.output_size.width, s.upscaler.output_size.height);
    Fact("scaled_after", s.upscaler.Scaled());
    std::printf("render %ux%u\n", s.upscaler.render_size.width, s.upscaler.render_size.height);
    // With a fixed render size the game's own size counts once both values are known.
    const auto scene_size = [&](const char* name, u32 width, u32 height) {
        const Upscaler::Size size = s.upscaler.SceneSize(width, height);
        std::printf("%s %ux%u\n", name, size.width, size.height);
    };
    s.motion.game_render_size = {1600, 0};
    scene_size("half_known", 1920, 1080);
    s.motion.game_render_size = {1600, 900};
    scene_size("game", 1920, 1080);
    scene_size("game_clamped", 1280, 720);
    // The menu's choice still replaces it.
    Values.output_res = 3;
    s.upscaler.OnFrameStart();
    std::printf("output_menu %ux%u\n", s.upscaler.output_size.width, s.upscaler.output_size.height);
    return 0;
}

int Jitters(const Vulkan::Instance& instance) {
    Setup s(instance);
    Values.output_res = 1;
    Values.preset = 3;
    s.upscaler.OnFrameStart();
    Jitter("first", s.upscaler);
    s.upscaler.OnFrameStart();
    Jitter("second", s.upscaler);
    s.upscaler.OnFrameStart();
    Jitter("third", s.upscaler);
    Frames(s.upscaler, 29);
    Jitter("thirty_second", s.upscaler);
    s.upscaler.OnFrameStart();
    Jitter("wrapped", s.upscaler);

    // Off from the settings, then from the toggle: the index stays.
    s.upscaler.OnFrameStart();
    Values.jitter = false;
    Frames(s.upscaler, 2);
    Jitter("settings_off", s.upscaler);
    Values.jitter = true;
    runtime_disabled_optimizations |= kJitterOffBit;
    Frames(s.upscaler, 2);
    Jitter("toggle_off", s.upscaler);
    runtime_disabled_optimizations &= ~kJitterOffBit;

    // Back on: a changed frame restarts the sequence.
    Frames(s.upscaler, 3);
    Jitter("restart", s.upscaler);
    Values.preset = 2;
    Fact("preset_changed", s.upscaler.OnFrameStart());
    Jitter("after_change", s.upscaler);

    // Balanced at 1920x1080: 1920 / 1130 = 1.699, 24 phases.
    Frames(s.upscaler, 23);
    Jitter("balanced_last", s.upscaler);
    s.upscaler.OnFrameStart();
    Jitter("balanced_wrapped", s.upscaler);
    return 0;
}

bool WriteFile(const std::string& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        return false;
    }
    std::fputs(text, file);
    return std::fclose(file) == 0;
}

void Settings(const char* name) {
    std::printf("%s preset %d output %d choice %d\n", name, Values.preset.get(), Values.output_res.get(),
                static_cast<int>(Values.upscaler.get()));
}

// The preset file, asked for at every 64th frame start and read on its own
// thread: a run whose text changes the settings waits for the change, one
// that changes nothing gives the reader a moment.
int PresetFile(const Vulkan::Instance& instance) {
    char folder[] = "/tmp/kw-preset-XXXXXX";
    if (!mkdtemp(folder)) {
        return 2;
    }
    const std::string path = std::string(folder) + "/preset";
    setenv("KW_PRESET_FILE", path.c_str(), 1);
    Setup s(instance);
    const auto values = [] {
        return std::array<int, 3>{Values.preset.get(), Values.output_res.get(), static_cast<int>(Values.upscaler.get())};
    };
    // Frame starts since the last request: the one that applies what was
    // read counts towards the next 64.
    int since_request = 0;
    const auto run = [&](const char* text, const char* name, bool changes) {
        if (text && !WriteFile(path, text)) {
            std::printf("cannot write %s\n", path.c_str());
        }
        Frames(s.upscaler, 63 - since_request);
        Settings((std::string(name) + "_63").c_str());
        const std::array<int, 3> before = values();
        s.upscaler.OnFrameStart();
        for (int polls = 0; polls < (changes ? 1000 : 20) && values() == before; ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Settings((std::string(name) + "_64").c_str());
        // The frame that follows applies what the reader stored.
        s.upscaler.OnFrameStart();
        since_request = 1;
    };
    run("2 3", "two", true);
    std::printf("two_output %ux%u\n", s.upscaler.output_size.width, s.upscaler.output_size.height);
    run("9 1 2", "three", true);
    std::printf("three_output %ux%u\n", s.upscaler.output_size.width, s.upscaler.output_size.height);
    run("-1 7 6", "outside", false);
    run("no numbers", "text", false);
    // A number beyond the int range ends the reading there.
    run("1 99999999999 3", "overflow", true);
    std::remove(path.c_str());
    run(nullptr, "missing", false);
    rmdir(folder);
    return 0;
}

int FrameStarts(const Vulkan::Instance& instance) {
    Setup s(instance);
    Fact("first_changed", s.upscaler.OnFrameStart());
    s.upscaler.upscaled = true;
    Fact("steady_changed", s.upscaler.OnFrameStart());

    std::printf("-- live\n");
    Values.output_res = 2;
    s.upscaler.upscaled = true;
    Fact("live_changed", s.upscaler.OnFrameStart());
    Fact("live_scaled", s.upscaler.Scaled());
    std::printf("-- end live\n");

    // History: kept after a frame that upscaled, discarded after one that did not.
    s.upscaler.reset_history = false;
    s.upscaler.upscaled = true;
    s.upscaler.OnFrameStart();
    Fact("after_upscale_reset", s.upscaler.reset_history);
    s.upscaler.OnFrameStart();
    Fact("after_no_upscale_reset", s.upscaler.reset_history);

    // A new choice waits for the GPU once and replaces the FSR 4 back end.
    const u64 tick = s.scheduler.CurrentTick();
    const Vulkan::Fsr4Upscaler* const before = s.upscaler.fsr4.get();
    s.upscaler.OnFrameStart();
    Fact("same_choice_submits", s.scheduler.CurrentTick() - tick);
    Fact("same_choice_same_back_end", s.upscaler.fsr4.get() == before);
    Values.upscaler_fallback_reason = "earlier message";
    Values.upscaler = KwSettings::UpscalerFsr4;
    Fact("choice_changed", s.upscaler.OnFrameStart());
    Fact("choice_submits", s.scheduler.CurrentTick() - tick);
    Fact("choice_new_back_end", s.upscaler.fsr4.get() != before && s.upscaler.fsr4 != nullptr);
    Fact("choice_message_cleared", Values.upscaler_fallback_reason.get() == nullptr);
    Values.upscaler_fallback_reason = "kept for taa";
    Values.upscaler = KwSettings::UpscalerTaa;
    s.upscaler.OnFrameStart();
    Fact("taa_message_kept", Values.upscaler_fallback_reason.get() != nullptr);

    // The reactive mask: FSR 3.1 only, unless bit 27 is set.
    Values.reactive = true;
    Values.upscaler = KwSettings::UpscalerFsr3;
    Fact("reactive_fsr3", s.upscaler.ReactiveOn());
    runtime_disabled_optimizations |= u64{1} << 27;
    Fact("reactive_bit", s.upscaler.ReactiveOn());
    runtime_disabled_optimizations &= ~(u64{1} << 27);
    Values.upscaler = KwSettings::UpscalerFsr4;
    Fact("reactive_fsr4", s.upscaler.ReactiveOn());
    s.upscaler.fsr4_failed = true;
    Fact("fsr4_failed_use", s.upscaler.UseFsr4());
    Fact("reactive_fsr4_failed", s.upscaler.ReactiveOn());
    Values.upscaler = KwSettings::UpscalerTaa;
    Fact("reactive_taa", s.upscaler.ReactiveOn());
    Values.reactive = false;

    // Bit 24 turns the upscaler off while it is set.
    Values.upscaler = KwSettings::UpscalerFsr3;
    s.upscaler.OnFrameStart();
    runtime_disabled_optimizations |= kUpscalerOffBit;
    Fact("bit_active", s.upscaler.Active());
    Fact("bit_changed", s.upscaler.OnFrameStart());
    runtime_disabled_optimizations &= ~kUpscalerOffBit;
    Fact("bit_cleared_active", s.upscaler.Active());

    // A failure holds until the preset changes.
    s.upscaler.OnFrameStart();
    s.upscaler.failed = true;
    s.upscaler.OnFrameStart();
    Fact("failed_active", s.upscaler.Active());
    Values.preset = Values.preset == 1 ? 2 : 1;
    s.upscaler.OnFrameStart();
    Fact("failed_preset_active", s.upscaler.Active());
    return 0;
}

// The problem record of the FSR 4 back end, then the first upscale of an
// empty frame, whose output size the model refuses.
int Fsr4Face(const Vulkan::Instance& instance) {
    Vulkan::Fsr4Upscaler::Status status;
    std::printf("-- status\n");
    status.Fail("first", false);
    status.Fail("first", false);
    Fact("healing_fatal", status.Fatal());
    status.Fail("second", true);
    status.Fail("second", false);
    Fact("fatal", status.Fatal());
    status.Succeed();
    Fact("success_empty", status.Problem() == nullptr);
    Fact("success_fatal", status.Fatal());
    status.Fail("first", false);
    std::printf("-- end status\n");

    Values.upscaler = KwSettings::UpscalerFsr4;
    Setup s(instance);
    Fact("choice", Values.upscaler.get());
    Fact("use_fsr4", s.upscaler.UseFsr4());
    Vulkan::Fsr4Upscaler& back_end = *s.upscaler.fsr4;
    Fact("fresh_problem", back_end.Problem() != nullptr);
    Fact("fresh_fatal", back_end.Fatal());
    std::printf("-- record\n");
    const Vulkan::Fsr4Upscaler::Frame frame{};
    Fact("recorded", back_end.Record(frame));
    Fact("recorded_again", back_end.Record(frame));
    std::printf("-- end record\n");
    Fact("record_fatal", back_end.Fatal());
    std::printf("problem %s\n", back_end.Problem() ? back_end.Problem() : "-");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    probe::Watchdog(std::chrono::seconds(120));
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "construct") {
        status = Construct(instance, argc > 2 ? argv[2] : nullptr);
    } else if (command == "no_storage") {
        status = NoStorage(instance);
    } else if (command == "none") {
        status = None(instance);
    } else if (command == "locked") {
        status = Locked(instance);
    } else if (command == "sizes") {
        status = Sizes(instance);
    } else if (command == "output_env") {
        status = OutputEnv(instance);
    } else if (command == "jitter") {
        status = Jitters(instance);
    } else if (command == "preset_file") {
        status = PresetFile(instance);
    } else if (command == "frames") {
        status = FrameStarts(instance);
    } else if (command == "fsr4") {
        status = Fsr4Face(instance);
    }
    std::fflush(stdout);
    return status;
}
