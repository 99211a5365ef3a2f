// GPU time of one temporal upscale through the FSR 3.1 layer (960x540 to
// 1920x1080, HDR input), next to the native TAA pass (taa.comp) at
// 1920x1080, both from timestamp queries around the dispatch on the same
// device in the same run, reported as manual time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>

#include "emulator_settings.h"
#include "gpu_timer.h"
#include "upscaling/fsr3/fsr3_probe_device.h"
#include "host_shaders/taa_comp.h"
#include "upscale_scene.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/ffx_vk_portable.h"

namespace {

// Registers two GPU benchmarks that run on one lazily created device and share the same skeleton.
// Each renders a synthetic scene once, creates its own images and state, and then times a single
// recorded dispatch per iteration. The setup stays outside the timed callback, so it is not part
// of the reported figure. The device outlives both benchmarks, while scenes, images and pipelines
// belong to the benchmark function that made them.
constexpr u32 kRenderWidth = 960, kRenderHeight = 540, kOutputWidth = 1920, kOutputHeight = 1080;

// Transfer source is requested although neither benchmark copies from these images. The FSR
// descriptions below repeat this same mask, so a change here changes both the images and what the
// library is told about them.
constexpr vk::ImageUsageFlags kStorage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled |
                                         vk::ImageUsageFlagBits::eTransferSrc;

// Pushed to the shader as raw bytes, so field order and padding are part of the shader interface.
// The first three fields fill 16 bytes, which puts the three four-float arrays at offsets 16, 32
// and 48 and makes the whole block 64 bytes.
struct TaaParams {
    float jitter[2];
    u32 reset_history;
    u32 mode;
    std::array<float, 4> proj, prev_proj, previous_z;
};

struct Device {
    Device()
        : instance(EmulatorSettingsImpl::GetGpuId(), false), scheduler(instance, false), timer(instance, scheduler) {}

    // Takes a callable that receives the command buffer to record into. The result goes straight
    // to SetIterationTime, which expects seconds.
    template <typename F>
    double Time(F record) {
        return timer.Time(record);
    }

    // Declaration order matters: the scheduler is built from the instance and the timer from both,
    // and destruction runs in reverse.
    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    kwbench::GpuTimer timer;
};

Device& Shared() {
    // Built on the first call and reused afterwards, so whichever benchmark runs first pays for
    // device creation before its timed loop.
    static Device device;
    return device;
}

// Moves colour images of one mip and one layer into the general layout with a full memory barrier.
// Depth images do not fit, because the aspect is fixed to colour.
void GeneralBarrier(vk::CommandBuffer cmd, std::initializer_list<vk::Image> images) {
    std::vector<vk::ImageMemoryBarrier2> barriers;
    for (const vk::Image image : images) {
        vk::ImageMemoryBarrier2 b{};
        b.srcStageMask = b.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
        b.srcAccessMask = b.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
        // An undefined old layout lets the driver discard the contents, so pass only images whose
        // data is not needed.
        b.oldLayout = vk::ImageLayout::eUndefined;
        b.newLayout = vk::ImageLayout::eGeneral;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        barriers.push_back(b);
    }
    // The dependency info only points at the vector, which has to stay alive until this call has
    // recorded it.
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barriers});
}

void Fsr3Dispatch(benchmark::State& state) {
    Device& d = Shared();
    kwtest::UpscaleScene scene(d.instance, d.scheduler, kRenderWidth, kRenderHeight, kOutputWidth, kOutputHeight);
    scene.Render({0.25f, -0.25f}, 0.0f);
    const kwtest::OwnedImage output(d.instance, vk::Format::eR16G16B16A16Sfloat, kOutputWidth, kOutputHeight,
                                    kStorage);
    const ffxVkPortableDevice device = kwtest::Fsr3DeviceOf(d.instance);
    const ffxVkPortableUpscaleCreateInfo create{sizeof(create), 33, kRenderWidth, kRenderHeight, kOutputWidth,
                                                kOutputHeight};
    ffxVkPortableUpscaleContext* context = nullptr;
    // Nothing has been timed yet, so a failed creation marks the benchmark as skipped and leaves
    // before the loop, with no context to destroy.
    if (ffxVkPortableUpscaleContextCreate(&device, &create, &context) != FFX_VK_PORTABLE_OK) {
        state.SkipWithError("no context");
        return;
    }
    const auto describe = [](const kwtest::OwnedImage& image, uint32_t s) {
        return kwtest::Fsr3Resource(image.image, image.format, image.width, image.height, kStorage, s);
    };
    ffxVkPortableUpscaleDispatchInfo info{};
    info.size = sizeof(info);
    info.color = describe(scene.color, 1);
    // Depth is described by hand because it is not handed over as an OwnedImage, and its usage is
    // sampled only, without the storage bit.
    info.depth = kwtest::Fsr3Resource(scene.depth, vk::Format::eD32Sfloat, kRenderWidth, kRenderHeight,
                                      vk::ImageUsageFlagBits::eSampled, 1);
    info.motion_vectors = describe(scene.motion, 1);
    // These three inputs are not supplied. The value-initialised info leaves their other fields
    // zero, but each nested struct still carries its own size.
    info.exposure.size = info.reactive_mask.size = info.transparency_and_composition_mask.size =
        sizeof(ffxVkPortableResource);
    info.output = describe(output, 0);
    // Has to equal the jitter the scene was rendered with above, so that the inputs and their
    // description agree.
    info.jitter_offset_x = 0.25f;
    info.jitter_offset_y = -0.25f;
    info.motion_vector_scale_x = info.motion_vector_scale_y = 1.0f;
    info.render_width = kRenderWidth;
    info.render_height = kRenderHeight;
    info.upscale_width = kOutputWidth;
    info.upscale_height = kOutputHeight;
    info.sharpness = 0.5f;
    info.enable_sharpening = 1;
    info.frame_time_delta = 16.7f;
    info.pre_exposure = 1.0f;
    info.camera_near = 0.1f;
    info.camera_far = 3000.0f;
    info.camera_fov_angle_vertical = 1.0f;
    info.view_space_to_meters_factor = 1.0f;
    for (auto _ : state) {
        const double seconds = d.Time([&](vk::CommandBuffer cmd) {
            // Set inside the callback because the command buffer is known only once the timer
            // provides it. The rest of info is reused between iterations.
            info.command_buffer = static_cast<VkCommandBuffer>(cmd);
            ffxVkPortableUpscaleContextRecordDispatch(context, &info);
        });
        // The output is described with state 0 for the first dispatch only; from the second on,
        // the image has already been used by the previous one.
        info.output.state = 3;
        state.SetIterationTime(seconds);
    }
    // Outstanding GPU work is finished before the context it may still refer to is destroyed.
    d.scheduler.Finish();
    ffxVkPortableUpscaleContextDestroy(context);
}
// The count is fixed at 20, so the library does not pick one from elapsed time. Manual time leaves
// command recording and waiting on the CPU out of the result.
BENCHMARK(Fsr3Dispatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void TaaPass(benchmark::State& state) {
    Device& d = Shared();
    const vk::Device device = d.instance.GetDevice();
    // Input and output sizes are equal here, so this pass reads four times as many input pixels as
    // the 960x540 upscale.
    kwtest::UpscaleScene scene(d.instance, d.scheduler, kOutputWidth, kOutputHeight, kOutputWidth, kOutputHeight);
    scene.Render({0.25f, -0.25f}, 0.0f);
    const kwtest::OwnedImage history(d.instance, vk::Format::eR32G32B32A32Sfloat, kOutputWidth, kOutputHeight,
                                     kStorage);
    const kwtest::OwnedImage next(d.instance, vk::Format::eR32G32B32A32Sfloat, kOutputWidth, kOutputHeight, kStorage);
    const kwtest::OwnedImage result(d.instance, vk::Format::eR16G16B16A16Sfloat, kOutputWidth, kOutputHeight,
                                    kStorage);
    const kwtest::OwnedImage diagnostic(d.instance, vk::Format::eR16G16B16A16Sfloat, kOutputWidth, kOutputHeight,
                                        kStorage);
    {
        const vk::CommandBuffer cmd = d.scheduler.CommandBuffer();
        // The descriptors below declare the general layout, so these new images must be in it
        // before the first dispatch. Finishing here keeps the transition out of the timed work.
        GeneralBarrier(cmd, {history.image, next.image, result.image, diagnostic.image});
        d.scheduler.Finish();
    }
    std::array<vk::DescriptorSetLayoutBinding, 7> bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        // Bindings 0 to 3 are sampled inputs and 4 to 6 are storage outputs; the order of infos
        // below must follow this split.
        bindings[i] = {i, i < 4 ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage, 1,
                       vk::ShaderStageFlagBits::eCompute};
    }
    // The push descriptor flag allows the writes to be recorded directly into the command buffer,
    // so no descriptor pool or set is allocated.
    const vk::UniqueDescriptorSetLayout set_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(TaaParams)};
    const vk::UniquePipelineLayout layout =
        Vulkan::Check(device.createPipelineLayoutUnique({{}, *set_layout, push}));
    const vk::UniquePipeline pipeline = Vulkan::Check(Vulkan::CreateComputePipeline(device, taa_comp, *layout));
    vk::SamplerCreateInfo sampler_info{};
    sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
        vk::SamplerAddressMode::eClampToEdge;
    const vk::UniqueSampler sampler = Vulkan::Check(device.createSamplerUnique(sampler_info));
    const std::array<vk::DescriptorImageInfo, 7> infos{
        vk::DescriptorImageInfo{*sampler, scene.color.view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{*sampler, *scene.depth_view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{*sampler, scene.motion.view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{*sampler, history.view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, result.view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, next.view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, diagnostic.view, vk::ImageLayout::eGeneral},
    };
    std::array<vk::WriteDescriptorSet, 7> writes{};
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].descriptorType;
        // Each write keeps a pointer into infos, which therefore has to outlive the loop.
        writes[i].pImageInfo = &infos[i];
    }
    TaaParams params{{0.25f, -0.25f}, 0, 0, {1.0f, 1.0f, 0.0f, 0.1f}, {1.0f, 1.0f, 0.0f, 0.1f}, {0, 0, 1, 0}};
    for (auto _ : state) {
        const double seconds = d.Time([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
            // The same writes are pushed every time: history and next never swap roles, so each
            // iteration runs with identical bindings.
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
            cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
            // Rounds up to whole groups of 8 by 8 pixels: (1920 + 7) / 8 = 240 and (1080 + 7) / 8
            // = 135. Without the + 7, a size that is not a multiple of 8 would lose its last
            // partial group.
            cmd.dispatch((kOutputWidth + 7) / 8, (kOutputHeight + 7) / 8, 1);
        });
        state.SetIterationTime(seconds);
    }
}
// Uses the same unit, clock and iteration count as the upscale benchmark, so the two rows can be
// compared directly.
BENCHMARK(TaaPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
