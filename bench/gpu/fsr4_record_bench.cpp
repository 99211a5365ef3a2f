// CPU cost of recording one FSR 4 v07 frame through the back end once its
// contexts exist: retiring the finished frames, beginning a frame slot,
// registering the four images and recording the model's passes. Run from
// the build folder (the stand-in model in fsr4_shaders/) or with
// KW_FSR4_DIR naming a model directory.
#include <benchmark/benchmark.h>

#include "frame_image.h"
#include "own_command_buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"

namespace {

constexpr vk::ImageUsageFlags kUsage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;

Vulkan::Fsr4Upscaler::Image Of(const kwtest::OwnedImage& image) {
    return {image.image, image.view, image.width, image.height};
}

void RecordFrame(benchmark::State& state) {
    static Vulkan::Instance instance(-1, false);
    Vulkan::Scheduler scheduler(instance, false);
    // Recorded only, never executed: the sizes the back end is told matter,
    // not the images'.
    const kwtest::OwnedImage color{instance, vk::Format::eR16G16B16A16Sfloat, 8, 8, kUsage};
    const kwtest::OwnedImage depth{instance, vk::Format::eR32Sfloat, 8, 8, kUsage};
    const kwtest::OwnedImage motion{instance, vk::Format::eR16G16Sfloat, 8, 8, kUsage};
    const kwtest::OwnedImage output{instance, vk::Format::eR16G16B16A16Sfloat, 8, 8, kUsage};
    kwtest::OwnCommandBuffer rec(instance);
    Vulkan::Fsr4Upscaler::Frame frame{};
    frame.cmdbuf = rec.cmdbuf;
    frame.color = Of(color);
    frame.depth = Of(depth);
    frame.motion = Of(motion);
    frame.output = Of(output);
    frame.output.width = 1920;
    frame.output.height = 1080;
    frame.render_width = 960;
    frame.render_height = 540;
    frame.preset = 3;
    frame.sharpen = state.range(0) != 0;
    frame.auto_exposure = state.range(0) != 0;
    frame.sharpness = 0.5f;
    bool ok = true;
    {
        Vulkan::Fsr4Upscaler upscaler(instance, scheduler);
        // The first frame makes the contexts.
        ok = upscaler.Record(frame);
        rec.Restart();
        scheduler.Finish();
        for (auto _ : state) {
            ok = upscaler.Record(frame) && ok;
            state.PauseTiming();
            // The frame's tick completes, so the next frame retires it.
            rec.Restart();
            scheduler.Finish();
            state.ResumeTiming();
        }
        if (!ok) {
            state.SkipWithError(upscaler.Problem() ? upscaler.Problem() : "a frame failed");
        }
        rec.Restart();
    }
}
BENCHMARK(RecordFrame)->Arg(0)->Arg(1)->ArgName("sharpen_and_exposure")->Unit(benchmark::kMicrosecond);

} // namespace
