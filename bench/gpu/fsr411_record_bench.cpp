// CPU cost of recording one FSR 4.1.1 frame once its passes and resources
// exist: the constants, 29 pushes of descriptors by name, dispatches and
// barriers. Run from the build folder (the stand-in assets in fsr4_411/) or
// with KW_FSR411_DIR naming an asset directory.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411.h"

namespace {

void RecordFrame(benchmark::State& state) {
    static Vulkan::Instance instance(-1, false);
    const vk::Device device = instance.GetDevice();
    const char* dir = std::getenv("KW_FSR411_DIR");
    Fsr411::Upscaler upscaler(instance.GetPhysicalDevice(), device, dir && *dir ? dir : "fsr4_411");
    const vk::CommandPool pool = Vulkan::Check(
        device.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer, instance.GetQueueFamilyIndex()}));
    const vk::CommandBuffer cmdbuf =
        Vulkan::Check(device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}))[0];
    // Views are only recorded, never executed here, so any handle of the
    // right type serves; the output size alone picks the variant.
    Fsr411::Frame frame{};
    frame.output.width = 1920;
    frame.output.height = 1080;
    frame.render_width = 960;
    frame.render_height = 540;
    frame.sharpen = state.range(0) != 0;
    frame.auto_exposure = state.range(0) != 0;
    frame.sharpness = 0.5f;
    frame.cmdbuf = cmdbuf;
    auto record = [&] {
        (void)cmdbuf.begin(vk::CommandBufferBeginInfo{});
        const bool ok = upscaler.Record(frame);
        (void)cmdbuf.end();
        (void)cmdbuf.reset();
        return ok;
    };
    // The first frame builds everything.
    if (!record()) {
        state.SkipWithError(upscaler.Error().c_str());
        device.destroyCommandPool(pool);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(record());
    }
    device.destroyCommandPool(pool);
}
BENCHMARK(RecordFrame)->Arg(0)->Arg(1)->ArgName("sharpen_and_exposure")->Unit(benchmark::kMicrosecond);

} // namespace
