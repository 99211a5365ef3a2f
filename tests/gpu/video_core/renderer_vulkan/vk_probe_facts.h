// What the device probes share: their "name value" output and host-side
// timeline semaphores that hold submissions back.
#pragma once

#include <cstdio>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace probe {

inline void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

inline vk::Semaphore MakeTimeline(vk::Device device) {
    vk::SemaphoreTypeCreateInfo type{};
    type.semaphoreType = vk::SemaphoreType::eTimeline;
    vk::SemaphoreCreateInfo info{};
    info.pNext = &type;
    return Vulkan::Check(device.createSemaphore(info));
}

inline void HostSignal(vk::Device device, vk::Semaphore semaphore, u64 value) {
    vk::SemaphoreSignalInfo info{};
    info.semaphore = semaphore;
    info.value = value;
    Vulkan::Check(device.signalSemaphore(info));
}

// Makes the transfers' writes visible to the host.
inline void HostBarrier(vk::CommandBuffer cmdbuf) {
    vk::MemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer;
    barrier.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eHost;
    barrier.dstAccessMask = vk::AccessFlagBits2::eHostRead;
    vk::DependencyInfo dependency{};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(&dependency);
}

} // namespace probe
