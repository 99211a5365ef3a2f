// The texture bind helper's thread, posting and join.
#include <sched.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_bind_helper.h"

namespace Vulkan {

thread_local bool BindHelper::on_helper = false;

namespace {

// Pause rounds of a join before it yields the processor instead.
constexpr u32 kJoinSpinRounds = 4096;

} // namespace

bool BindHelperWantedFor(const char* env_value) { return env_value && env_value[0] == '1'; }

std::string FormatBindHelperStats(const BindCounters& counters, u64 helper_cycles, u64 wait_cycles) {
    const double forks = static_cast<double>(std::max<u64>(counters.parallel + counters.partly, 1));
    return fmt::format("Texture helper: {} binds in parallel, {} partly, {} serial; per fork {:.0f} cycles helper "
                       "task, {:.0f} cycles GPU thread wait\n",
                       counters.parallel, counters.partly, counters.serial, static_cast<double>(helper_cycles) / forks,
                       static_cast<double>(wait_cycles) / forks);
}

bool BindStatsTimer::Due(u64 binds, s64 now_ns) {
    if (binds % 1024 != 0) {
        return false;
    }
    if (!started) {
        started = true;
        last_ns = now_ns;
        return false;
    }
    if (now_ns - last_ns <= kPeriodNs) {
        return false;
    }
    last_ns = now_ns;
    return true;
}

BindHelper::BindHelper(bool start) {
    if (start) {
        thread = std::jthread([this](std::stop_token stop) { Run(stop); });
        enabled = true;
    }
}

BindHelper::~BindHelper() { Stop(); }

void BindHelper::Stop() {
    if (!thread.joinable()) {
        return;
    }
    thread.request_stop();
    // The bump ends both the spin and the atomic wait.
    posted.fetch_add(1);
    posted.notify_all();
    thread.join();
    thread = {};
    enabled = false;
}

void BindHelper::Post(TaskFn fn, void* arg) {
    // Rewriting an unchanged task would take the line from the helper's
    // cache and make it fetch the line again.
    if (task != fn || task_arg != arg) {
        task = fn;
        task_arg = arg;
    }
    forked = true;
    posted.fetch_add(1);
    if (sleeping.load()) {
        posted.notify_all();
    }
}

void BindHelper::Join() {
    // Nothing forked is the common answer and needs no thread-local read.
    // The helper reads `forked` only while its task runs, between the
    // posting that set it and the completion before it is cleared.
    if (!forked || on_helper) {
        return;
    }
    // Work already finished costs no wait: no clock reads either.
    if (completed.load() == posted.load()) {
        forked = false;
        return;
    }
    const u64 start = __rdtsc();
    // A helper that shares this processor finishes only when this thread
    // lets it run: past a short spin, every round yields.
    for (u32 rounds = 0; completed.load() != posted.load(); ++rounds) {
        if (rounds < kJoinSpinRounds) {
            _mm_pause();
        } else {
            sched_yield();
        }
    }
    wait_cycles += __rdtsc() - start;
    forked = false;
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:TexBind");
    on_helper = true;
    u64 last = 0;
    while (!stop.stop_requested()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSpinNs);
        u32 rounds = 0;
        u64 seen = posted.load();
        while (seen == last) {
            _mm_pause();
            if (++rounds % kRoundsPerClockRead == 0 && std::chrono::steady_clock::now() >= deadline) {
                // Announced before the wait re-checks the counter: a posting
                // after the exchange sees the flag and wakes the wait.
                sleeping.exchange(true);
                posted.wait(last);
                sleeping.store(false);
            }
            seen = posted.load();
        }
        if (stop.stop_requested()) {
            return;
        }
        const u64 start = __rdtsc();
        task(task_arg);
        helper_cycles.fetch_add(__rdtsc() - start);
        completed.store(seen);
        last = seen;
    }
}

} // namespace Vulkan
