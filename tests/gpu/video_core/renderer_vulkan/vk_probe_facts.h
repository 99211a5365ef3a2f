// What the device probes share: their "name value" output and host-side
// timeline semaphores that hold submissions back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"

namespace probe {

inline void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// Ends the process with status 3 and "stuck 1" when it is still running
// after `limit`: a hang fails the scenario rather than the test's timeout.
inline void Watchdog(std::chrono::seconds limit) {
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::printf("stuck 1\n");
        std::fflush(stdout);
        _exit(3);
    }).detach();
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
