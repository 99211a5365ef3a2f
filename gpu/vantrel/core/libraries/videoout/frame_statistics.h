// The flip statistics under KW_FRAME_STATS: every completed flip measures
// its interval, reports the flips that took too long (stalls) with what the
// other subsystems' counters did meanwhile, and every 5 s prints the
// window's frame rate, work and blocked time and its frame pacing.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

class FrameStatistics {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr u32 kMaxStallReports = 10;
    static constexpr f64 kWindowSeconds = 5.0;
    static constexpr f64 kDefaultStallMs = 40.0;

    // The values the stall report shows as differences from one flip to
    // the next.
    struct Counters {
        u64 readback_wait_ns, tick_wait_ns, recorder_ns, host_copies_ns, compiles, compile_ns, gc_ns;
        u64 read_faults, read_faults_ns, write_faults_ns;
        u64 gpu_cpu_ns, images_registered, image_upload_bytes, buffer_upload_bytes;
        u64 draws, dispatches, submissions, gpu_user_us, gpu_sys_us, gpu_invol, gpu_vol;
        u64 resident_ns, protect_ns, image_create_ns, refresh_ns, staging_ns, host_wait_ns;
        u64 gpu_minor_faults, process_minor_faults, signal_faults;
        u64 protect_calls, protect_pages, revoke_calls, revoke_pages;
        u64 copy_ns, copy_bytes, copy_cpu_ns, copy_sys_us, copy_minflt;
    };

    // KW_STALL_MS as a decimal number; kDefaultStallMs when unset or not a
    // positive number.
    static f64 StallThresholdFromEnvironment();

    // `after_window` runs after each window's "Frame stats" line, before
    // the pacing line (the compilers' report).
    FrameStatistics(f64 stall_ms, std::FILE* out, std::function<void()> after_window);

    // One completed flip at `now`; `vblank_hz` is the present thread's rate.
    void Step(Clock::time_point now, s32 vblank_hz);

private:
    static Counters ReadCounters();
    void PrintStall(f64 interval_ms, const Counters& now) const;
    void WindowReport(Clock::time_point now, s32 vblank_hz);

    f64 stall_ms;
    std::FILE* out;
    std::function<void()> after_window;
    bool started = false;
    Clock::time_point window_start{};
    Clock::time_point last_flip{};
    std::vector<f64> samples;
    f64 worst = 0;
    u32 flips = 0;
    u32 stall_reports = 0;
    bool have_baseline = false;
    Counters baseline{};
    u64 window_draws = 0;
    u64 window_gpu_us = 0;
};

} // namespace Libraries::VideoOut
