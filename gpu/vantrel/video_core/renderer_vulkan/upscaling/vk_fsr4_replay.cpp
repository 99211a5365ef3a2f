// The FSR 4.1.1 road of the FSR 4 back end: the replay made on first use,
// its frames in flight kept within the constant slots it has, and its
// errors told apart into lasting and passing ones.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_device.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_impl.h"

namespace Vulkan {

namespace {

// The replay writes one of eight constant slots per frame.
constexpr std::size_t kMaxReplayInFlight = 7;

Fsr411::Image ReplayImage(const Fsr4Upscaler::Image& image) {
    return {static_cast<VkImage>(image.image), static_cast<VkImageView>(image.view), image.width, image.height};
}

} // namespace

bool Fsr4Upscaler::Impl::Record411(const Frame& frame) {
    if (!device.Model() || !device.mixed_float_dot_product) {
        Fail("FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product", true);
        return false;
    }
    if (!replay) {
        replay = std::make_unique<Fsr411::Upscaler>(static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
                                                    static_cast<VkDevice>(instance.GetDevice()),
                                                    KwSettings::EnvTextOr(KwSettings::Env::Fsr411Dir));
    }
    // A wait or finish that submits the frame's command buffer leaves the
    // frame to the one recorded now.
    vk::CommandBuffer cmdbuf = frame.cmdbuf;
    while (replay_in_flight.size() > kMaxReplayInFlight) {
        const u64 tick = replay_in_flight.front();
        const bool submits = tick >= scheduler.CurrentTick();
        scheduler.Wait(tick);
        if (submits) {
            cmdbuf = scheduler.CommandBuffer();
        }
        replay_in_flight.pop_front();
    }

    Fsr411::Frame f{};
    f.cmdbuf = static_cast<VkCommandBuffer>(cmdbuf);
    f.color = ReplayImage(frame.color);
    f.depth = ReplayImage(frame.depth);
    f.motion = ReplayImage(frame.motion);
    f.output = ReplayImage(frame.output);
    f.render_width = frame.render_width;
    f.render_height = frame.render_height;
    f.second_model = frame.preset > 3;
    f.jitter_x = frame.jitter_x;
    f.jitter_y = frame.jitter_y;
    f.motion_scale_x = 1.0f;
    f.motion_scale_y = 1.0f;
    f.pre_exposure = 1.0f;
    f.sharpness = frame.sharpness;
    f.sharpen = frame.sharpen && frame.sharpness > 0.0f;
    f.reset = frame.reset;
    f.auto_exposure = frame.auto_exposure;

    // Replacing the replay's resources frees what submitted frames, and the
    // command buffer being recorded, still use; that is rare enough to wait
    // for the whole GPU.
    if (replay->WouldReplace(f)) {
        scheduler.Finish();
        replay_in_flight.clear();
        f.cmdbuf = static_cast<VkCommandBuffer>(scheduler.CommandBuffer());
    }
    if (replay->Record(f)) {
        replay_in_flight.push_back(scheduler.CurrentTick());
        const std::string description = replay->Describe();
        if (description != replay_description) {
            replay_description = description;
            std::printf("Upscaler: FSR 4.1.1 replay, %s\n", replay_description.c_str());
            std::fflush(stdout);
        }
        status.Succeed();
        return true;
    }
    const std::string& error = replay->Error();
    // Absent and damaged pass files do not heal by themselves: both end the
    // choice (the upscaler falls back to FSR 3.1).
    const bool damaged = error.find(": malformed SPIR-V") != std::string::npos ||
                         error.find(": not SPIR-V") != std::string::npos;
    Fail("FSR 4.1.1: " + error, (error.size() > 6 && error.starts_with("missing")) || damaged);
    return false;
}

} // namespace Vulkan
