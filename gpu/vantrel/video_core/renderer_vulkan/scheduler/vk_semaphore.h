// The master timeline semaphore of one scheduler: each submission signals
// the next tick, and everything the GPU may still use is stamped with the
// tick of the work that uses it. Whether a tick has completed is one atomic
// load; the device is asked only when the cached value is too small.
#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;

class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const { return semaphore; }

    // True when the GPU is known to have completed `tick` (no device call).
    bool IsCompleted(u64 tick) const { return gpu_tick.load(std::memory_order_acquire) >= tick; }

    // Raises gpu_tick to the device's counter; never lowers it.
    void Refresh();
    // Returns with gpu_tick >= tick. The tick must have been submitted.
    void Wait(u64 tick);
    // Waits at most `timeout` for `tick`, which need not be submitted yet;
    // true when it completed.
    bool WaitFor(u64 tick, std::chrono::nanoseconds timeout);

private:
    const Instance& instance;
    vk::Semaphore semaphore;

public:
    // The highest tick the GPU is known to have completed.
    std::atomic<u64> gpu_tick{0};
    // The tick the next submission signals; raised under the submit mutex.
    std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
