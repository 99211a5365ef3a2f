// GPU time of recorded commands on one scheduler, from two timestamp
// queries around them: the scheduler is finished before the result is read,
// so each measure waits for its own commands only.
#pragma once

#include <array>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace kwbench {

class GpuTimer {
public:
    GpuTimer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_} {
        vk::QueryPoolCreateInfo info{};
        info.queryType = vk::QueryType::eTimestamp;
        info.queryCount = 2;
        queries = Vulkan::Check(instance.GetDevice().createQueryPoolUnique(info));
    }

    // GPU seconds of what `record` puts between the two timestamps; -1 when
    // the results cannot be read.
    template <typename F>
    double Time(F record) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        cmd.resetQueryPool(*queries, 0, 2);
        cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *queries, 0);
        record(cmd);
        cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *queries, 1);
        scheduler.Finish();
        std::array<u64, 2> stamps{};
        const vk::Result result = instance.GetDevice().getQueryPoolResults(
            *queries, 0, 2, sizeof(stamps), stamps.data(), sizeof(u64),
            vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
        if (result != vk::Result::eSuccess) {
            return -1.0;
        }
        return static_cast<double>(stamps[1] - stamps[0]) * instance.GetProperties().limits.timestampPeriod * 1e-9;
    }

private:
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueQueryPool queries;
};

} // namespace kwbench
