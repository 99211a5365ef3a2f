// The FSR 4 back end on the device, in a fresh process with the validation
// layer on, over the stand-in model (KW_FSR4_DIR) and replay assets
// (KW_FSR411_DIR) the build lays out: the upscaled test scene, when the
// contexts are made again, the sizes and presets, the model files it reads,
// its frames in flight, the device checks and the 4.1.1 road.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "emulator_settings.h"
#include "frame_image.h"
#include "kw_settings.h"
#include "own_command_buffer.h"
#include "upscale_scene.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_device.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_impl.h"

namespace {

namespace fs = std::filesystem;
using Vulkan::Fsr4Upscaler;

constexpr vk::ImageUsageFlags kUsage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                       vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;

Fsr4Upscaler::Image Of(const kwtest::OwnedImage& image) { return {image.image, image.view, image.width, image.height}; }

void ToGeneral(Vulkan::Scheduler& scheduler, const kwtest::OwnedImage& image) {
    kwtest::Barrier(scheduler.CommandBuffer(), image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
}

// Four images of the back end's formats at one render and output size, all
// in the general layout.
struct Images {
    kwtest::OwnedImage color, depth, motion, output;
    Images(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, u32 rw, u32 rh, u32 ow, u32 oh)
        : color{instance, vk::Format::eR16G16B16A16Sfloat, rw, rh, kUsage},
          depth{instance, vk::Format::eR32Sfloat, rw, rh, kUsage},
          motion{instance, vk::Format::eR16G16Sfloat, rw, rh, kUsage},
          output{instance, vk::Format::eR16G16B16A16Sfloat, ow, oh, kUsage} {
        for (const kwtest::OwnedImage* image : {&color, &depth, &motion, &output}) {
            ToGeneral(scheduler, *image);
        }
        scheduler.Finish();
    }
    Fsr4Upscaler::Frame Frame(vk::CommandBuffer cmdbuf, int preset) const {
        Fsr4Upscaler::Frame f{};
        f.cmdbuf = cmdbuf;
        f.color = Of(color);
        f.depth = Of(depth);
        f.motion = Of(motion);
        f.output = Of(output);
        f.render_width = color.width;
        f.render_height = color.height;
        f.preset = preset;
        return f;
    }
};

void Report(const char* name, bool ok, const Fsr4Upscaler& up) {
    std::printf("%s %d fatal %d problem '%s'\n", name, ok ? 1 : 0, up.Fatal() ? 1 : 0,
                up.Problem() ? up.Problem() : "");
    std::fflush(stdout);
}

// Sixteen jittered frames of the still test scene, 640x360 to 1280x720.
int Quality(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    kwtest::UpscaleScene scene(instance, scheduler, 640, 360, 1280, 720);
    kwtest::OwnedImage output(instance, vk::Format::eR16G16B16A16Sfloat, 1280, 720, kUsage);
    // The model takes a colour image of depth: the still scene's is one plane.
    kwtest::OwnedImage depth(instance, vk::Format::eR32Sfloat, 640, 360, kUsage);
    ToGeneral(scheduler, output);
    ToGeneral(scheduler, depth);
    scheduler.CommandBuffer().clearColorImage(depth.image, vk::ImageLayout::eGeneral,
                                              vk::ClearColorValue{std::array<float, 4>{0.5f, 0.0f, 0.0f, 0.0f}},
                                              vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    scheduler.Finish();
    Fsr4Upscaler up(instance, scheduler);
    int32_t phases = 0;
    const FfxFsr4V07QueryPhaseCount count{FFX_FSR4_V07_QUERY_PHASE_COUNT_TYPE, nullptr, 1280, 640, &phases};
    ffxFsr4V07Query(nullptr, &count);
    for (int32_t i = 0; i < 16; ++i) {
        float jx = 0.0f, jy = 0.0f;
        const FfxFsr4V07QueryJitterOffset offset{FFX_FSR4_V07_QUERY_JITTER_OFFSET_TYPE, nullptr, i, phases, &jx, &jy};
        ffxFsr4V07Query(nullptr, &offset);
        scene.Render({jx, jy}, 0.0f);
        Fsr4Upscaler::Frame f{};
        f.cmdbuf = scheduler.CommandBuffer();
        f.color = Of(scene.color);
        f.depth = Of(depth);
        f.motion = Of(scene.motion);
        f.output = Of(output);
        f.render_width = 640;
        f.render_height = 360;
        f.preset = 3;
        f.jitter_x = jx;
        f.jitter_y = jy;
        f.reset = i == 0;
        if (!up.Record(f)) {
            Report("frame", false, up);
            return 1;
        }
        scheduler.Finish();
    }
    scene.Reference();
    scene.Render({0.0f, 0.0f}, 0.0f);
    scene.Bilinear();
    const std::vector<kwtest::Rgba> reference = scene.Read(scene.reference);
    std::printf("psnr output %.2f bilinear %.2f\n", kwtest::Psnr(scene.Read(output), reference),
                kwtest::Psnr(scene.Read(scene.bilinear), reference));
    return 0;
}

// Which changes make the contexts again, and that the GPU had finished the
// submitted work before they were.
int Contexts(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Images small(instance, scheduler, 160, 90, 320, 180);
    Images large(instance, scheduler, 160, 90, 640, 360);
    Fsr4Upscaler up(instance, scheduler);
    const Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    // Work is in flight when each frame is recorded; a frame that makes the
    // contexts again must have waited for it.
    auto step = [&](const char* name, const Images& images, int preset, u32 rw, u32 rh) {
        scheduler.Flush();
        const u64 submitted = scheduler.CurrentTick() - 1;
        Fsr4Upscaler::Frame f = images.Frame(scheduler.CommandBuffer(), preset);
        f.render_width = rw;
        f.render_height = rh;
        const bool ok = up.Record(f);
        std::printf("%s %d\n", name, ok ? 1 : 0);
        if (up.State().model_preset != preset || up.State().model_width != images.output.width) {
            std::printf("%s made for another\n", name);
        }
        std::printf("%s waited %d\n", name, semaphore.IsCompleted(submitted) ? 1 : 0);
        std::fflush(stdout);
    };
    step("first", small, 3, 160, 90);
    step("render", small, 3, 128, 72);
    step("preset", small, 2, 128, 72);
    step("output", large, 2, 128, 72);
    scheduler.Finish();
    return 0;
}

// Output sizes and presets, recorded into a command buffer never submitted.
int Sizes(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Images images(instance, scheduler, 64, 64, 64, 64);
    const struct {
        const char* name;
        u32 width, height;
        int preset;
    } cases[] = {
        {"wider", 1921, 1080, 3},
        {"ultraperf", 1280, 720, 7},
        {"native", 1280, 720, -1},
        {"too-wide", 7681, 4320, 3},
        {"too-tall", 7680, 4321, 3},
    };
    for (const auto& c : cases) {
        kwtest::OwnCommandBuffer rec(instance);
        Fsr4Upscaler up(instance, scheduler);
        Fsr4Upscaler::Frame f = images.Frame(rec.cmdbuf, c.preset);
        f.output.width = c.width;
        f.output.height = c.height;
        const bool ok = up.Record(f);
        Report(c.name, ok, up);
        if (const FfxFsr4V07Context* model = up.State().model) {
            std::printf("%s max %ux%u\n", c.name, model->max_output_width, model->max_output_height);
        }
        rec.Restart();
    }
    return 0;
}

// A copy of the model files of performance at 1920x1080, to spoil.
struct ModelCopy {
    fs::path root;
    FfxFsr4AssetSet set{};
    explicit ModelCopy(const std::string& from) {
        root = fs::temp_directory_path() / ("fsr4_probe_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "opt");
        ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_PERFORMANCE, 1920, 1080, &set);
        std::vector<const char*> names{set.pre_pass, set.post_pass, set.sharpen_pass, set.exposure_pass,
                                       set.initializers, set.pre_pass_weights};
        for (const char* pass : set.passes) {
            names.push_back(pass);
        }
        for (const char* name : names) {
            fs::copy_file(fs::path(from) / name, root / name);
        }
    }
    ~ModelCopy() { fs::remove_all(root); }
};

// The model files as the first frame at 1920x1080 reads them, recorded into
// a command buffer never submitted.
int Files(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, const std::string& mode) {
    const char* standins = std::getenv("KW_FSR4_DIR");
    const ModelCopy copy(standins ? standins : "");
    Images images(instance, scheduler, 64, 64, 64, 64);
    kwtest::OwnCommandBuffer rec(instance);
    const std::string dir = copy.root.string();
    std::printf("dir %s\n", dir.c_str());
    if (mode == "default") {
        // No fsr4_shaders folder where the process runs.
        fs::current_path(copy.root);
        unsetenv("KW_FSR4_DIR");
        std::printf("cwd %s\n", fs::current_path().c_str());
    } else {
        setenv("KW_FSR4_DIR", dir.c_str(), 1);
        for (const char* name : {copy.set.pre_pass, copy.set.passes[0], copy.set.post_pass}) {
            fs::copy_file(copy.root / name, copy.root / "opt" / name);
        }
    }
    if (mode == "missing") {
        fs::remove(copy.root / copy.set.passes[5]);
        std::printf("removed %s\n", copy.set.passes[5]);
    } else if (mode == "weights") {
        fs::resize_file(copy.root / copy.set.initializers, FFX_FSR4_INITIALIZERS_SIZE + 4);
    } else if (mode == "other-weights") {
        // Weights of the right size that are not the stand-in's pattern.
        std::ofstream(copy.root / copy.set.initializers, std::ios::binary | std::ios::trunc)
            << std::string(FFX_FSR4_INITIALIZERS_SIZE, '\x5a');
    }
    Fsr4Upscaler up(instance, scheduler);
    Fsr4Upscaler::Frame f = images.Frame(rec.cmdbuf, 3);
    f.output.width = 1920;
    f.output.height = 1080;
    for (const char* name : {"first", "second"}) {
        Report(name, up.Record(f), up);
    }
    rec.Restart();
    return 0;
}

u32 UsedSlots(const Fsr4Upscaler& up) {
    u32 used = 0;
    for (const FfxFsr4VkFrameSlot& slot : up.State().backend.context->slots) {
        used += slot.used ? 1 : 0;
    }
    return used;
}

// Four frames without a submission between them: the fourth waits for the
// first, which submits it.
int InFlight(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Images images(instance, scheduler, 32, 32, 64, 64);
    Fsr4Upscaler up(instance, scheduler);
    for (int i = 0; i < 4; ++i) {
        const u64 tick = scheduler.CurrentTick();
        const bool ok = up.Record(images.Frame(scheduler.CommandBuffer(), 3));
        std::printf("frame %d %d submitted %d in_flight %zu\n", i, ok ? 1 : 0, scheduler.CurrentTick() > tick ? 1 : 0,
                    up.State().in_flight.size());
    }
    scheduler.Finish();
    const bool ok = up.Record(images.Frame(scheduler.CommandBuffer(), 3));
    std::printf("after finish %d in_flight %zu used %u\n", ok ? 1 : 0, up.State().in_flight.size(), UsedSlots(up));
    // The back end goes with its last frame unsubmitted.
    return 0;
}

// The device checks of both roads, on lavapipe's features as the instance
// reports them with one taken away or one added.
int Device(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Images images(instance, scheduler, 32, 32, 64, 64);
    {
        Vulkan::Fsr4DeviceFeatures without_int8 = Vulkan::ReadFsr4DeviceFeatures(instance);
        without_int8.int8 = false;
        Fsr4Upscaler up(instance, scheduler, without_int8);
        for (const char* name : {"no-int8", "no-int8-again"}) {
            Report(name, up.Record(images.Frame(scheduler.CommandBuffer(), 3)), up);
        }
        up.State().device.int8 = true;
        Report("int8-back", up.Record(images.Frame(scheduler.CommandBuffer(), 3)), up);
    }
    KwSettings::Values.upscaler = KwSettings::UpscalerFsr411;
    Fsr4Upscaler up(instance, scheduler);
    Report("fsr411", up.Record(images.Frame(scheduler.CommandBuffer(), 3)), up);
    scheduler.Finish();
    return 0;
}

// The 4.1.1 road with the device check passed.
int Replay(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Vulkan::Fsr4DeviceFeatures device = Vulkan::ReadFsr4DeviceFeatures(instance);
    device.mixed_float_dot_product = true;
    KwSettings::Values.upscaler = KwSettings::UpscalerFsr411;
    const char* const given = std::getenv("KW_FSR411_DIR");
    const std::string assets = given ? given : "";
    Images images(instance, scheduler, 960, 540, 1920, 1080);
    const Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    // Gone while its last frames are in flight and the command buffer that
    // holds the newest is still being recorded.
    auto up_owner = std::make_unique<Fsr4Upscaler>(instance, scheduler, device);
    Fsr4Upscaler& up = *up_owner;
    auto frame = [&](const char* name, int preset, u32 width) {
        Fsr4Upscaler::Frame f = images.Frame(scheduler.CommandBuffer(), preset);
        f.output.width = width;
        const bool ok = up.Record(f);
        Report(name, ok, up);
        std::printf("%s in_flight %zu\n%s done %d\n", name, up.State().replay_in_flight.size(), name,
                    semaphore.IsCompleted(scheduler.CurrentTick() - 1) ? 1 : 0);
        std::fflush(stdout);
        // Submitted, not waited for: the frames stay in flight.
        scheduler.Flush();
    };
    frame("first", 3, 1920);
    frame("second", 3, 1920);
    frame("second-model", 4, 1920);
    frame("too-wide", 4, 3841);
    frame("again", 4, 1920);
    up.Record(images.Frame(scheduler.CommandBuffer(), 4));
    up_owner.reset();
    scheduler.Finish();
    setenv("KW_FSR411_DIR", "/nonexistent-fsr4-411", 1);
    Fsr4Upscaler absent(instance, scheduler, device);
    Report("absent", absent.Record(images.Frame(scheduler.CommandBuffer(), 3)), absent);
    scheduler.Finish();
    // A pass module cut short does not heal: the problem is fatal, so the
    // upscaler falls back to FSR 3.1.
    const fs::path copy = fs::temp_directory_path() / ("fsr4_replay_" + std::to_string(::getpid()));
    fs::remove_all(copy);
    fs::copy(assets, copy, fs::copy_options::recursive);
    fs::resize_file(copy / "t1080_m0" / "prepass.spv", 64);
    setenv("KW_FSR411_DIR", copy.c_str(), 1);
    Fsr4Upscaler damaged(instance, scheduler, device);
    Report("damaged", damaged.Record(images.Frame(scheduler.CommandBuffer(), 3)), damaged);
    scheduler.Finish();
    fs::remove_all(copy);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    KwSettings::Values.upscaler = KwSettings::UpscalerFsr4;
    int status = 2;
    if (command == "quality") {
        status = Quality(instance, scheduler);
    } else if (command == "contexts") {
        status = Contexts(instance, scheduler);
    } else if (command == "sizes") {
        status = Sizes(instance, scheduler);
    } else if (command == "files") {
        status = Files(instance, scheduler, argc > 2 ? argv[2] : "");
    } else if (command == "inflight") {
        status = InFlight(instance, scheduler);
    } else if (command == "device") {
        status = Device(instance, scheduler);
    } else if (command == "replay") {
        status = Replay(instance, scheduler);
    } else {
        std::fprintf(stderr, "usage: vk_fsr4_probe quality|contexts|sizes|files MODE|inflight|device|replay\n");
    }
    std::fflush(stdout);
    return status;
}
