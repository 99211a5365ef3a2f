// Exports whose work belongs to subsystems not built yet: the label waits
// (command processor's fences) and the overlay's notifications. The label
// wait polls until the GPU side's fences can wake it; the notifications show
// nothing until the overlay lands.
#include <atomic>
#include <time.h>

#include "kwgpu.h"

namespace {
std::atomic<uint64_t> label_waits{0};
} // namespace

extern "C" void kwgpu_wait_label(volatile uint32_t* label, uint32_t value) {
    if (!label) {
        return;
    }
    label_waits.fetch_add(1, std::memory_order_relaxed);
    // Reached when label - value, as a signed 32-bit number, is not negative.
    while (static_cast<int32_t>(*label - value) < 0) {
        timespec pause{0, 100'000};
        nanosleep(&pause, nullptr);
    }
}

extern "C" void kwgpu_label_wait_counts(uint64_t* waits, uint64_t* wakeups, uint64_t* satisfied_timeouts) {
    if (waits) {
        *waits = label_waits.load(std::memory_order_relaxed);
    }
    if (wakeups) {
        *wakeups = 0;
    }
    if (satisfied_timeouts) {
        *satisfied_timeouts = 0;
    }
}

extern "C" void kwgpu_toast(const char*) {}
extern "C" void kwgpu_toast_icon(const char*, const void*, size_t) {}
extern "C" void kwgpu_toast_trophy(const char*, const char*, const void*, size_t) {}
extern "C" void kwgpu_trophy_setup(const char* const[9], const trophy_info*, int, const uint32_t[4]) {}
