// What the command-processor tests share: waiting for the idle state, and a
// counter of one interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common/singleton.h"
#include "core/platform/irq_controller.h"
#include "fake_runtime.h"
#include "video_core/amdgpu/liverpool.h"

// The command buffers, labels and rings of most tests lie in the test's own
// memory: the fake runtime then counts all of it above the first 64 KiB as
// mapped guest memory, as the runtime does the game's. 0x1000 and the top
// of the address space stay unmapped.
inline void CountHostMemoryAsGuest() {
    FakeRuntime::regions = {{0x10000, u64{1} << 47, true}};
}

// Up to 10 s for the command processor to run out of work.
inline bool WaitIdle(AmdGpu::Liverpool& lp) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lp.IsGpuIdle()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Counts the signals of one interrupt while alive.
struct IrqCounter {
    explicit IrqCounter(Platform::InterruptId id_) : id(id_) {
        Common::Singleton<Platform::IrqController>::Instance()->Register(id, [this](Platform::InterruptId) { ++count; },
                                                                         this);
    }
    ~IrqCounter() { Common::Singleton<Platform::IrqController>::Instance()->Unregister(id, this); }
    IrqCounter(const IrqCounter&) = delete;
    IrqCounter& operator=(const IrqCounter&) = delete;
    Platform::InterruptId id;
    std::atomic<int> count{0};
};
