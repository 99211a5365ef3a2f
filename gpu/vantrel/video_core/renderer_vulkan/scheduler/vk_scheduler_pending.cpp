// Work that waits for a tick (deferred and priority operations) and the
// ordering of host copies of guest memory with the recorded command stream.
#include <sched.h>
#include <x86intrin.h>

#include <chrono>

#include "common/thread.h"
#include "kw_copy.h"
#include "kw_stats.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// How long the priority thread waits for a tick before it looks at its stop
// request again: a tick that is never submitted must not hold up teardown.
constexpr std::chrono::milliseconds kPriorityWaitSlice{20};

// How long a wait for the recorder's host copies spins before it sleeps.
constexpr std::chrono::microseconds kHostCopySpin{20};

} // namespace

void Scheduler::DeferOperation(Common::UniqueFunction<void>&& op) {
    std::scoped_lock lock(deferred_mutex);
    deferred_ops.push_back({std::move(op), CurrentTick()});
    deferred_count.fetch_add(1, std::memory_order_release);
}

void Scheduler::PopPendingOperations() {
    if (deferred_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock(deferred_mutex);
    if (deferred_ops.empty()) {
        return;
    }
    if (deferred_ops.front().tick > master_semaphore.gpu_tick.load(std::memory_order_acquire)) {
        ++deferred_polls;
        if (deferred_polls % 32 != 0 && !KwToggle::Disabled(kTogglePollThrottle)) {
            return;
        }
        master_semaphore.Refresh();
    }
    while (!deferred_ops.empty() && master_semaphore.IsCompleted(deferred_ops.front().tick)) {
        // Run in place, then removed: the operation is destroyed before the
        // next one runs.
        deferred_ops.front().op();
        deferred_ops.pop_front();
        deferred_count.fetch_sub(1, std::memory_order_release);
    }
}

void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Vantrel:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        PendingOp entry;
        {
            std::unique_lock lock(priority_mutex);
            priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            entry = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        // Waits without submitting: the operation runs once someone submits
        // its tick. Dropped unrun when a stop comes first.
        while (!master_semaphore.WaitFor(entry.tick, kPriorityWaitSlice)) {
            if (stop.stop_requested()) {
                return;
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        entry.op();
    }
}

void Scheduler::StopPriorityThread() {
    if (!priority_thread.joinable()) {
        return;
    }
    priority_thread.request_stop();
    {
        std::scoped_lock lock(priority_mutex);
        priority_cv.notify_all();
    }
    priority_thread.join();
}

void Scheduler::WaitHostCopies() {
    if (host_copies_done.load(std::memory_order_acquire) < host_copies_recorded.load(std::memory_order_acquire)) {
        KwStats::Add(KwStats::host_copy_waits, 1);
        KwStats::WaitTimer timer(KwStats::host_copies_wait_ns);
        KickRecording(true);
        // The recorder thread runs the copies: a short spin, then a sleep on
        // the counter it raises after each.
        const u64 recorded = host_copies_recorded.load(std::memory_order_acquire);
        const auto spin_end = std::chrono::steady_clock::now() + kHostCopySpin;
        for (u32 round = 1; host_copies_done.load(std::memory_order_acquire) < recorded; ++round) {
            if (round % 64 == 0 && std::chrono::steady_clock::now() >= spin_end) {
                for (u64 done = host_copies_done.load(std::memory_order_acquire); done < recorded;
                     done = host_copies_done.load(std::memory_order_acquire)) {
                    host_copies_done.wait(done, std::memory_order_acquire);
                }
                break;
            }
            _mm_pause();
        }
    }
    KwStats::WaitTimer timer(KwStats::copy_threads_wait_ns);
    KwCopy::WaitAsync();
}

void Scheduler::SignalAfterHostCopies(std::function<void()> callback) {
    if (!use_recorder || direct_mode || KwToggle::Disabled(kToggleRecorderThread)) {
        WaitHostCopies();
        callback();
        return;
    }
    KwCopy::FlushBatch();
    deferred_signals_recorded.fetch_add(1, std::memory_order_acq_rel);
    Record([callback = std::move(callback), fired = deferred_signals_fired](vk::CommandBuffer) mutable {
        KwCopy::AfterCopies([callback = std::move(callback), fired = std::move(fired)] {
            callback();
            fired->fetch_add(1, std::memory_order_release);
        });
    });
    KickRecording(true);
}

void Scheduler::WaitDeferredSignals() {
    const u64 recorded = deferred_signals_recorded.load(std::memory_order_acquire);
    if (deferred_signals_fired->load(std::memory_order_acquire) >= recorded ||
        KwToggle::Disabled(kToggleDeferredSignalWait)) {
        return;
    }
    KwStats::WaitTimer timer(KwStats::host_copies_wait_ns);
    KickRecording(true);
    while (deferred_signals_fired->load(std::memory_order_acquire) < recorded) {
        KwCopy::WaitAsync();
        sched_yield();
    }
}

} // namespace Vulkan
