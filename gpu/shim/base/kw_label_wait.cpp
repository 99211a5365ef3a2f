// The label waits behind kwgpu_wait_label. A waiter sleeps on one condition
// variable with a 2 ms bound, so a label written by something that does not
// notify (the game's own CPU code, a write path that skips Written) still
// ends the wait; such wakeups are counted as satisfied timeouts.
#include "kw_label_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kwgpu.h"

namespace KwLabelWait {

namespace {

std::mutex mutex;
std::condition_variable cv;
// The label of the most recent waiter.
std::atomic<std::uintptr_t> watched{0};
std::atomic<u32> waiters{0};
std::atomic<u64> waits{0};
std::atomic<u64> wakeups{0};
std::atomic<u64> satisfied_timeouts{0};
std::atomic<u64> covering_writes{0};

bool Reached(const volatile u32* label, u32 value) { return static_cast<s32>(*label - value) >= 0; }

} // namespace

void Written(const void* address, std::size_t size) {
    // The write must be visible before the waiters are looked at.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
    if (watched.load(std::memory_order_relaxed) - at < size) {
        covering_writes.fetch_add(1, std::memory_order_relaxed);
        if (waiters.load(std::memory_order_relaxed) == 0) {
            return;
        }
    } else if (waiters.load(std::memory_order_relaxed) < 2) {
        return;
    }
    // A waiter that has tested its label but not yet slept holds the mutex,
    // so taking it here means the notification cannot fall between the two.
    { std::lock_guard lock(mutex); }
    cv.notify_all();
}

Counts Read() {
    return {waits.load(std::memory_order_relaxed), wakeups.load(std::memory_order_relaxed),
            satisfied_timeouts.load(std::memory_order_relaxed), covering_writes.load(std::memory_order_relaxed)};
}

} // namespace KwLabelWait

using namespace KwLabelWait;

extern "C" void kwgpu_wait_label(volatile uint32_t* label, uint32_t value) {
    if (!label) {
        return;
    }
    waits.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(label);
    watched.store(address, std::memory_order_relaxed);
    waiters.fetch_add(1, std::memory_order_relaxed);
    while (!Reached(label, value)) {
        const u64 covering = covering_writes.load(std::memory_order_relaxed);
        const bool timed_out = cv.wait_for(lock, std::chrono::milliseconds(2)) == std::cv_status::timeout;
        wakeups.fetch_add(1, std::memory_order_relaxed);
        if (timed_out && Reached(label, value) && covering_writes.load(std::memory_order_relaxed) == covering) {
            satisfied_timeouts.fetch_add(1, std::memory_order_relaxed);
        }
        // Another waiter may have replaced the watched label meanwhile.
        watched.store(address, std::memory_order_relaxed);
    }
    waiters.fetch_sub(1, std::memory_order_relaxed);
}

extern "C" void kwgpu_label_wait_counts(uint64_t* waits_out, uint64_t* wakeups_out, uint64_t* satisfied_out) {
    const Counts counts = Read();
    if (waits_out) {
        *waits_out = counts.waits;
    }
    if (wakeups_out) {
        *wakeups_out = counts.wakeups;
    }
    if (satisfied_out) {
        *satisfied_out = counts.satisfied_timeouts;
    }
}
