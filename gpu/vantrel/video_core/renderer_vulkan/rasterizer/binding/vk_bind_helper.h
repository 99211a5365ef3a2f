// The texture bind helper: a second thread that binds a draw's textures
// while the recording thread binds its buffers and vertex input. The
// recording thread posts one piece of work and joins it before it touches a
// texture result; between postings the helper spins briefly, then sleeps.
#pragma once

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>

#include "common/types.h"

namespace Vulkan {

// KW_TEXTURE_HELPER's text (null when unset): on when it starts with '1'.
bool BindHelperWantedFor(const char* env_value);

// How the draws that could use the helper were bound: all stages' textures
// on it, some, or none.
struct BindCounters {
    u64 parallel = 0;
    u64 partly = 0;
    u64 serial = 0;
    u64 Sum() const { return parallel + partly + serial; }
};

// The "Texture helper: " statistics line; the cycle sums are averaged per
// draw that forked work the helper did (at least one).
std::string FormatBindHelperStats(const BindCounters& counters, u64 helper_cycles, u64 wait_cycles);

// When the statistics are due: checked only at a multiple of 1024 binds,
// due once more than 5 s passed since the last report (or the first check).
struct BindStatsTimer {
    static constexpr s64 kPeriodNs = 4'999'999'999;
    bool started = false;
    s64 last_ns = 0;
    bool Due(u64 binds, s64 now_ns);
};

class BindHelper {
public:
    using TaskFn = void (*)(void*);
    // How long the helper spins for the next posting before it sleeps.
    static constexpr s64 kSpinNs = 100'000;
    // Pause rounds between two reads of the clock while spinning.
    static constexpr u32 kRoundsPerClockRead = 256;

    // Starts the thread when `start` is true.
    explicit BindHelper(bool start);
    // Wakes and joins a running thread.
    ~BindHelper();
    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    // Recording thread: hands `fn(arg)` to the helper.
    void Post(TaskFn fn, void* arg);
    // Recording thread: returns once the posted work is finished; at once on
    // the helper itself or when nothing is posted.
    void Join();
    // Requests stop, wakes and joins the thread; later calls do nothing.
    void Stop();
    // The helper-task cycles since the last call.
    u64 TakeHelperCycles() { return helper_cycles.exchange(0); }
    bool Sleeping() const { return sleeping.load(); }
    std::thread::native_handle_type NativeHandle() { return thread.native_handle(); }

    // True on the helper thread.
    static thread_local bool on_helper;

    // Every field on a line of its own kind: a line written by one thread
    // and read or written by the other moves between their caches each
    // time, and such a move costs as much as a short task.
    bool enabled = false;
    // Time-stamp-counter cycles the recording thread spent joining.
    u64 wait_cycles = 0;
    // Added by the helper, read by the recording thread only for statistics.
    alignas(64) std::atomic<u64> helper_cycles{0};
    // Read by the helper at every posting; written only when they change.
    alignas(64) TaskFn task = nullptr;
    void* task_arg = nullptr;
    // The recording thread's alone.
    alignas(64) bool forked = false;
    // Each counter on its own line: the two threads write different ones.
    alignas(64) std::atomic<u64> posted{0};
    alignas(64) std::atomic<u64> completed{0};
    alignas(64) std::atomic<bool> sleeping{false};

private:
    void Run(std::stop_token stop);

    alignas(64) std::jthread thread;
};

} // namespace Vulkan
