/*
 * Wraps a Vulkan timeline semaphore and mirrors its counter in gpu_tick, which answers completion
 * questions without a driver call. Refresh copies the device's counter into that mirror. Wait and
 * WaitFor both look at the mirror first, block on the device if it is too low, and call Refresh
 * once the wait succeeds. Threads may refresh at the same time, because the mirror is raised by
 * compare-and-exchange.
 */
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

#include <limits>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance_) : instance(instance_) {
    vk::SemaphoreTypeCreateInfo type_info{};
    type_info.semaphoreType = vk::SemaphoreType::eTimeline;
    // Matches the initial gpu_tick of 0; current_tick starts at 1, so the first submission's tick
    // is not yet complete.
    type_info.initialValue = 0;
    vk::SemaphoreCreateInfo info{};
    info.pNext = &type_info;
    const vk::Result result = instance.GetDevice().createSemaphore(&info, nullptr, &semaphore);
    if (result != vk::Result::eSuccess) {
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to create master semaphore: {}", vk::to_string(result));
    }
    SetObjectName(instance.GetDevice(), semaphore, "MasterSemaphore");
}

Semaphore::~Semaphore() {
    instance.GetDevice().destroySemaphore(semaphore);
}

void Semaphore::Refresh() {
    u64 known = gpu_tick.load(std::memory_order_acquire);
    while (true) {
        u64 counter = 0;
        const vk::Result result = instance.GetDevice().getSemaphoreCounterValue(semaphore, &counter);
        if (result != vk::Result::eSuccess) {
            KW_ASSERT_FAIL("Assertion Failed!\nFailed to get master semaphore value: {}", vk::to_string(result));
        }
        // A concurrent refresh may already have stored a newer value.
        if (counter < known) {
            return;
        }
        // On failure the exchange reloads known, and the loop asks the device again. With known 5
        // and counter 7, a thread that stores 8 first makes this fail; the next pass then compares
        // against 8.
        if (gpu_tick.compare_exchange_weak(known, counter, std::memory_order_release, std::memory_order_acquire)) {
            return;
        }
    }
}

void Semaphore::Wait(u64 tick) {
    if (IsCompleted(tick)) {
        return;
    }
    Refresh();
    if (IsCompleted(tick)) {
        return;
    }
    vk::SemaphoreWaitInfo info{};
    info.semaphoreCount = 1;
    info.pSemaphores = &semaphore;
    info.pValues = &tick;
    // A failed wait (a lost device, exhausted memory) would leave the tick
    // unreached and the caller waiting for ever: it stops the process.
    Check<"wait for master semaphore">(
        instance.GetDevice().waitSemaphores(&info, std::numeric_limits<u64>::max()));
    // The wait does not report the counter, so without this gpu_tick could still be below tick on
    // return.
    Refresh();
}

} // namespace Vulkan

namespace Vulkan {

bool Semaphore::WaitFor(u64 tick, std::chrono::nanoseconds timeout) {
    if (IsCompleted(tick)) {
        return true;
    }
    vk::SemaphoreWaitInfo info{};
    info.semaphoreCount = 1;
    info.pSemaphores = &semaphore;
    info.pValues = &tick;
    const vk::Result result = instance.GetDevice().waitSemaphores(&info, static_cast<u64>(timeout.count()));
    // Running out of time is an ordinary outcome here, so it is sorted out before Check sees the
    // result.
    if (result == vk::Result::eTimeout) {
        return false;
    }
    Check<"wait for master semaphore">(result);
    Refresh();
    return true;
}

} // namespace Vulkan
