/*
 * Records the FSR 4 upscale of a frame behind a class that forwards to its Impl. Each call goes
 * either to the 4.1.1 replay, when the settings choose it, or to the v07 model. The model's road
 * checks the device, remakes the contexts when preset or output size changed, claims a provider
 * frame, registers the four images and dispatches. The provider frames in use wait in in_flight
 * with their scheduler ticks, and are handed back once the GPU has passed those ticks. Both roads
 * report through one shared Status.
 */
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "video_core/renderer_vulkan/device/vk_device_extensions.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_device.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_impl.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "kw_settings.h"

namespace Vulkan {

Fsr4DeviceFeatures ReadFsr4DeviceFeatures(const Instance& instance) {
    Fsr4DeviceFeatures f;
    f.float16 = instance.GetVk12Features().shaderFloat16;
    f.int8 = instance.GetVk12Features().shaderInt8;
    f.int16 = instance.GetFeatures().shaderInt16;
    f.integer_dot_product = instance.GetVk13Features().shaderIntegerDotProduct;
    // The extension being enabled and the linear group feature below are separate facts; Model()
    // asks for both.
    f.derivatives = instance.GetExtensionFlags().compute_shader_derivatives;
    f.derivative_group_linear = instance.GetComputeShaderDerivativesFeatures().computeDerivativeGroupLinear;
    f.storage_image_extended_formats = instance.GetFeatures().shaderStorageImageExtendedFormats;
    f.mixed_float_dot_product = instance.GetExtensionFlags().mixed_float_dot_product;
    return f;
}

void Fsr4Upscaler::Status::Fail(std::string_view message, bool is_fatal) {
    // Succeed clears the text, so a problem that returns after a good frame is printed again.
    if (message != problem) {
        problem.assign(message);
        std::printf("Upscaler: FSR 4 unavailable: %s\n", problem.c_str());
        std::fflush(stdout);
    }
    // Sticky: a later passing problem cannot take back a lasting one.
    fatal = fatal || is_fatal;
}

Fsr4Upscaler::Impl::~Impl() {
    // The replay's resources, like the contexts', may still be used by
    // submitted frames and by the command buffer being recorded.
    if (vk_ready || model_ready || replay) {
        scheduler.Finish();
    }
    if (vk_ready || model_ready) {
        TearDown();
    }
    replay_in_flight.clear();
    replay.reset();
}

// Ticks are queued in rising order, so the first one not completed ends the walk. The semaphore is
// refreshed only when its known state does not already show the tick as done.
void Fsr4Upscaler::Impl::RetireCompleted() {
    Semaphore& semaphore = scheduler.GetMasterSemaphore();
    while (!in_flight.empty()) {
        const auto [id, tick] = in_flight.front();
        if (!semaphore.IsCompleted(tick)) {
            semaphore.Refresh();
            if (!semaphore.IsCompleted(tick)) {
                return;
            }
        }
        (void)ffxFsr4VkRetireFrame(&backend, id);
        in_flight.pop_front();
    }
}

bool Fsr4Upscaler::Impl::Record(const Frame& frame) {
    static constexpr const char* names[] = {"color", "depth", "motion", "output"};
    // Chosen ahead of the fatal check, which therefore stops only the model's road.
    if (KwSettings::Get()->upscaler == KwSettings::UpscalerFsr411) {
        return Record411(frame);
    }
    if (status.Fatal()) {
        return false;
    }
    if (!device.Model()) {
        Fail("the GPU lacks INT8 dot product / compute derivative support", true);
        return false;
    }
    const int preset = std::clamp(frame.preset, 0, 4);
    const u32 width = frame.output.width, height = frame.output.height;
    // The contexts are bound to preset and output size; a change of render size alone keeps them.
    if (!model_ready || model_preset != preset || model_width != width || model_height != height) {
        if (vk_ready || model_ready) {
            TearDown();
        }
        if (!CreateBackend(preset, width, height)) {
            // CreateBackend can fail after the Vulkan context was made but before the model's;
            // that half is released here.
            if (vk_ready || model_ready) {
                TearDown();
            }
            return false;
        }
    }
    RetireCompleted();

    const u64 id = next_frame_id++;
    int32_t begun = ffxFsr4VkBeginFrame(&backend, id);
    vk::CommandBuffer cmdbuf = frame.cmdbuf;
    // A result of 1 is worth retrying: wait for the oldest frame, retire it and ask again, until a
    // frame is free or none is left to wait for.
    while (begun == 1 && !in_flight.empty()) {
        const u64 tick = in_flight.front().second;
        // Must be read before the wait, which can move the current tick on. With the current tick
        // at 12, an oldest tick of 12 is still being recorded and has to be submitted first; 11
        // already was.
        const bool submits = tick >= scheduler.CurrentTick();
        scheduler.Wait(tick);
        if (submits) {
            // The wait submitted the frame's command buffer: the frame goes
            // into the one recorded now.
            cmdbuf = scheduler.CommandBuffer();
        }
        RetireCompleted();
        begun = ffxFsr4VkBeginFrame(&backend, id);
    }
    if (begun != 0) {
        Fail("no free provider frame (" + std::to_string(begun) + ")", false);
        return false;
    }

    // Same order as names, which the failure text indexes; index 3 is the output, the one image
    // also written.
    const Image* images[] = {&frame.color, &frame.depth, &frame.motion, &frame.output};
    for (u32 i = 0; i < 4; ++i) {
        const u32 access = i == 3 ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
        const FfxFsr4VkExternalImageState state{sizeof(FfxFsr4VkExternalImageState),
                                                static_cast<VkImage>(images[i]->image),
                                                static_cast<VkImageView>(images[i]->view),
                                                VK_IMAGE_LAYOUT_GENERAL,
                                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                access,
                                                VK_IMAGE_LAYOUT_GENERAL,
                                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                access};
        const int32_t r = ffxFsr4VkSetExternalImageState(&backend, &state);
        if (r != 0) {
            Fail(std::string("external image registration failed (") + names[i] + ", " + std::to_string(r) + ")",
                 false);
            // The frame has begun, so its id is queued even on failure; otherwise RetireCompleted
            // would never hand it back.
            in_flight.emplace_back(id, scheduler.CurrentTick());
            return false;
        }
    }

    auto resource = [](const Image& image, u32 format, u32 state) {
        FfxFsr4Resource r{};
        // The view is the handle, matching the view registered for the image above.
        r.handle = reinterpret_cast<uint64_t>(static_cast<VkImageView>(image.view));
        r.kind = 2;
        r.format = format;
        r.width = image.width;
        r.height = image.height;
        r.depth = 1;
        r.mip_count = 1;
        r.state = state;
        return r;
    };
    FfxFsr4V07DispatchDesc desc{};
    desc.type = FFX_FSR4_V07_DISPATCH_DESC_TYPE;
    desc.command_buffer = static_cast<VkCommandBuffer>(cmdbuf);
    desc.color = resource(frame.color, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, FFX_FSR4_STATE_SAMPLED);
    desc.depth = resource(frame.depth, FFX_FSR4_FORMAT_R32_SFLOAT, FFX_FSR4_STATE_SAMPLED);
    desc.motion = resource(frame.motion, FFX_FSR4_FORMAT_R16G16_SFLOAT, FFX_FSR4_STATE_SAMPLED);
    desc.output = resource(frame.output, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, FFX_FSR4_STATE_STORAGE);
    desc.jitter_x = frame.jitter_x;
    desc.jitter_y = frame.jitter_y;
    desc.motion_scale_x = 1.0f;
    desc.motion_scale_y = 1.0f;
    desc.render_width = frame.render_width;
    desc.render_height = frame.render_height;
    desc.output_width = width;
    desc.output_height = height;
    desc.sharpen = frame.sharpen && frame.sharpness > 0.0f;
    desc.auto_exposure = frame.auto_exposure;
    desc.sharpness = frame.sharpness;
    desc.frame_time_ms = frame.frame_time_ms;
    desc.pre_exposure = 1.0f;
    desc.reset = frame.reset;
    desc.camera_near = frame.camera_near;
    desc.camera_far = frame.camera_far;
    desc.vertical_fov = frame.vertical_fov;
    desc.view_scale = 1.0f;
    const int32_t r = ffxFsr4V07Dispatch(&model, &desc);
    // Queued before the result is looked at, since a failed dispatch still holds the provider
    // frame.
    in_flight.emplace_back(id, scheduler.CurrentTick());
    if (r != 0) {
        // Printed unsigned: a result of -1 shows as 4294967295.
        Fail("dispatch failed (" + std::to_string(static_cast<u32>(r)) + ")", false);
        return false;
    }
    status.Succeed();
    return true;
}

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : Fsr4Upscaler(instance, scheduler, ReadFsr4DeviceFeatures(instance)) {}

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler, const Fsr4DeviceFeatures& device)
    : impl(std::make_unique<Impl>(instance, scheduler, device)) {}

// Defaulted here, where Impl is a complete type, as the unique_ptr's deleter needs.
Fsr4Upscaler::~Fsr4Upscaler() = default;

bool Fsr4Upscaler::Record(const Frame& frame) { return impl->Record(frame); }

const char* Fsr4Upscaler::Problem() const { return impl->status.Problem(); }

bool Fsr4Upscaler::Fatal() const { return impl->status.Fatal(); }

} // namespace Vulkan
