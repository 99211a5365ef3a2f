// The object motion in a fresh process, so that what is read once per
// process (KW_FRAME_STATS, the published addresses) comes from the run:
// "device" builds it on the device and walks its image through attach,
// read and a size change; "off" builds it with the settings key off;
// "stats" runs 601 frames over host records. Prints one "name value" line
// per fact.
#include <cstdio>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "kw_settings.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_render_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
namespace MV = Shader::MotionVectors;

constexpr Vulkan::Motion::Draw kDraw{.vs_hash = 7, .motion_key = 0x100, .count = 3, .instances = 1,
                                     .vertex_count = 3};

int Device() {
    const Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    {
        Vulkan::ObjectMotion motion(instance, scheduler, true);
        Fact("enabled", motion.Enabled());
        Fact("params_published", MV::params_address.load() != 0);
        Fact("positions_published", MV::positions_address.load() != 0);
        Fact("capacity", MV::positions_capacity.load());

        const u32 slot = motion.PrepareDraw(kDraw);
        Fact("slot", slot);
        Fact("current_base", motion.Record(slot).current_base);
        Fact("slot0_flags", motion.Record(0).flags);

        // Read before any pass: a 1x1 image that holds nothing of this frame.
        bool valid = true;
        const vk::ImageView early = motion.PrepareRead(scheduler.CommandBuffer(), 64, 32, valid);
        Fact("early_view", early != vk::ImageView{});
        Fact("early_valid", valid);
        Fact("early_size", u64{motion.width} << 32 | motion.height);

        Vulkan::RenderState state{};
        state.color_count = 5;
        motion.Attach(state, 64, 32);
        Fact("attached_size", u64{motion.width} << 32 | motion.height);
        Fact("color_count", state.color_count);
        Fact("attachment_is_view", state.color_attachments[7].view == motion.View());
        Fact("attachment_clear", state.color_attachments[7].clear);
        motion.Attach(state, 64, 32);
        Fact("second_attach_clear", state.color_attachments[7].clear);
        (void)motion.PrepareRead(scheduler.CommandBuffer(), 64, 32, valid);
        Fact("read_valid", valid);
        (void)motion.PrepareRead(scheduler.CommandBuffer(), 32, 32, valid);
        Fact("other_size_valid", valid);

        motion.OnFrameStart();
        Fact("written_after_frame", motion.image_written);
        (void)motion.PrepareRead(scheduler.CommandBuffer(), 64, 32, valid);
        Fact("next_frame_valid", valid);

        // A new pass size: the GPU is waited for, the image made again.
        const vk::Image before = motion.Image();
        const u64 tick = scheduler.CurrentTick();
        motion.EnsureImage(128, 64);
        Fact("resize_waited", scheduler.CurrentTick() > tick);
        Fact("resized", u64{motion.width} << 32 | motion.height);
        Fact("new_image", motion.Image() != before);
        Fact("written_after_resize", motion.image_written);
        motion.Attach(state, 128, 64);
        Fact("resized_clear", state.color_attachments[7].clear);
        scheduler.Finish();
    }
    Fact("unpublished", MV::positions_address.load() == 0 && MV::params_address.load() == 0);
    return 0;
}

int Off() {
    KwSettings::Get()->object_motion = false;
    const Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::ObjectMotion motion(instance, scheduler, true);
    Fact("enabled", motion.Enabled());
    Fact("published", MV::positions_address.load() != 0);
    Fact("slot", motion.PrepareDraw(kDraw));
    return 0;
}

int Stats() {
    std::vector<Vulkan::Motion::DrawParams> records(Vulkan::ObjectMotion::kRecords);
    Vulkan::ObjectMotion motion(records.data());
    for (u32 frame = 0; frame <= 600; ++frame) {
        (void)motion.PrepareDraw(kDraw);
        motion.OnFrameStart();
    }
    Fact("frame", motion.frame);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    probe::Watchdog(std::chrono::seconds(120));
    int status = 2;
    if (command == "device") {
        status = Device();
    } else if (command == "off") {
        status = Off();
    } else if (command == "stats") {
        status = Stats();
    }
    std::fflush(stdout);
    return status;
}
