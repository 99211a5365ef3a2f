// What the device probes share: their "name value" output and host-side
// timeline semaphores that hold submissions back.
#pragma once

#include <cstdio>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_transfer_common.h"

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
    Vulkan::Transfer::RecordTransferToHostBarrier(cmdbuf);
}

} // namespace probe
