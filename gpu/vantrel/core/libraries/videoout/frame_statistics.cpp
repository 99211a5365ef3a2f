/*
 * Turns flip times and the counters of other subsystems into two kinds of printed report. Step
 * measures one interval per flip, compares a fresh counter snapshot with the one from the flip
 * before, and prints the differences when the flip took too long. Once the window is long enough
 * it hands over to WindowReport, which prints the totals, zeroes part of the shared counters and
 * starts a new window. Because of that zeroing, the stored snapshot has to be adjusted together
 * with the counters. The object's own fields have no lock, so calls to Step must not overlap.
 */
#include "core/libraries/videoout/frame_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sys/resource.h>
#include <time.h>

#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

namespace Libraries::VideoOut {

namespace {

using KwStats::Read;

f64 Ms(u64 ns) { return static_cast<f64>(ns) / 1'000'000.0; }
f64 UsMs(u64 us) { return static_cast<f64>(us) / 1'000.0; }
f64 Mb(u64 bytes) { return static_cast<f64>(bytes) / 1'000'000.0; }
// The %llu format needs exactly unsigned long long, and u64 can be a different type of the same
// size.
unsigned long long Ull(u64 value) { return static_cast<unsigned long long>(value); }

// CPU time behind the stall report's "GPU thread on CPU" figure, read through a clock id that
// KwStats holds; 0 when there is no clock or the read fails.
u64 ThreadCpuNs() {
    const s32 clock = KwStats::ThreadClock();
    timespec ts{};
    if (clock == KwStats::kNoClock || clock_gettime(static_cast<clockid_t>(clock), &ts) != 0) {
        return 0;
    }
    return static_cast<u64>(ts.tv_sec) * 1'000'000'000 + static_cast<u64>(ts.tv_nsec);
}

// RUSAGE_SELF covers all threads of the process, so the stall report can set this beside the GPU
// thread's own count; 0 if the call fails.
u64 ProcessMinorFaults() {
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<u64>(usage.ru_minflt) : 0;
}

} // namespace

f64 FrameStatistics::StallThresholdFromEnvironment() {
    const char* text = KwSettings::EnvText(KwSettings::Env::StallMs);
    if (!text || !*text) {
        return kDefaultStallMs;
    }
    char* end = nullptr;
    const f64 value = std::strtod(text, &end);
    // strtod stops at the first character it can't use: "50ms" gives 50, while "abc" leaves end at
    // text and gives the default. The isfinite test turns away "inf" and "nan", which strtod
    // accepts.
    return end != text && std::isfinite(value) && value > 0 ? value : kDefaultStallMs;
}

// The stream is borrowed: the class never closes it, so it must stay open for as long as Step is
// called.
FrameStatistics::FrameStatistics(f64 stall_ms_, std::FILE* out_, std::function<void()> after_window_)
    : stall_ms{stall_ms_}, out{out_}, after_window{std::move(after_window_)} {}

// Reads without resetting. The values are loaded one after another while other threads may still
// add to them, so the snapshot is not of a single instant. The initializers must keep the order in
// which Counters declares its fields; a field left out would be 0 and show as no change.
FrameStatistics::Counters FrameStatistics::ReadCounters() {
    using namespace KwStats;
    return Counters{
        .readback_wait_ns = Read(t_readback_wait),
        .tick_wait_ns = Read(tick_wait_ns),
        .recorder_ns = Read(sync_recording_ns),
        .host_copies_ns = Read(host_copies_wait_ns),
        .compiles = Vulkan::g_kw_compiles.load(std::memory_order_relaxed),
        .compile_ns = Vulkan::g_kw_compile_ns.load(std::memory_order_relaxed),
        .gc_ns = Read(t_gc),
        .read_faults = Read(read_faults),
        .read_faults_ns = Read(t_read_faults),
        .write_faults_ns = Read(t_write_faults),
        .gpu_cpu_ns = ThreadCpuNs(),
        .images_registered = Read(images_registered),
        .image_upload_bytes = Read(image_upload_bytes),
        .buffer_upload_bytes = Read(buffer_upload_bytes),
        .draws = Read(draws),
        .dispatches = Read(dispatches),
        .submissions = Read(submissions),
        .gpu_user_us = Read(gpu_user_us),
        .gpu_sys_us = Read(gpu_sys_us),
        .gpu_invol = Read(gpu_invol_switches),
        .gpu_vol = Read(gpu_vol_switches),
        .resident_ns = Read(t_resident),
        .protect_ns = Read(t_protect),
        .image_create_ns = Read(t_image_create),
        .refresh_ns = Read(t_refresh),
        .staging_ns = Read(t_staging),
        .host_wait_ns = Read(t_host_wait),
        .gpu_minor_faults = Read(gpu_minor_faults),
        .process_minor_faults = ProcessMinorFaults(),
        .signal_faults = Read(gpu_signal_faults),
        .protect_calls = Read(protect_calls),
        .protect_pages = Read(protect_pages),
        .revoke_calls = Read(protect_revoke_calls),
        .revoke_pages = Read(protect_revoke_pages),
        .copy_ns = Read(t_copy),
        .copy_bytes = Read(copy_bytes),
        .copy_cpu_ns = Read(t_copy_cpu),
        .copy_sys_us = Read(copy_sys_us),
        .copy_minflt = Read(copy_minflt),
    };
}

void FrameStatistics::Step(Clock::time_point now, s32 vblank_hz) {
    // The first flip has no predecessor: with last_flip set to now its interval comes out as 0,
    // and the first window starts here.
    if (!started) {
        started = true;
        window_start = now;
        last_flip = now;
    }
    const f64 interval = std::chrono::duration<f64, std::milli>(now - last_flip).count();
    worst = std::max(worst, interval);
    samples.push_back(interval);
    last_flip = now;

    const Counters counters = ReadCounters();
    // Without a baseline there is nothing to subtract from. The comparison is strict, so with a
    // threshold of 40 ms a 40.0 ms interval is not reported. WindowReport clears the report count,
    // which makes the limit one per window.
    if (have_baseline && interval > stall_ms && stall_reports < kMaxStallReports) {
        ++stall_reports;
        PrintStall(interval, counters);
    }
    // Stored on every flip, slow or not, so that a stall shows only what happened since the flip
    // before it. This has to precede WindowReport, which zeroes some of the baseline's fields.
    have_baseline = true;
    baseline = counters;
    ++flips;

    if (std::chrono::duration<f64>(now - window_start).count() >= kWindowSeconds) {
        WindowReport(now, vblank_hz);
    }
}

// The differences are unsigned: a counter that is zeroed elsewhere needs its baseline field zeroed
// too, or the subtraction wraps to a huge number.
void FrameStatistics::PrintStall(f64 interval_ms, const Counters& c) const {
    const Counters& b = baseline;
    std::fprintf(out,
                 "Stall: %.1f ms frame; waits: readback %.1f ms, GPU ticks %.1f ms, recorder %.1f ms, host copies %.1f "
                 "ms; %llu compiles %.1f ms; GC %.1f ms\n",
                 interval_ms, Ms(c.readback_wait_ns - b.readback_wait_ns), Ms(c.tick_wait_ns - b.tick_wait_ns),
                 Ms(c.recorder_ns - b.recorder_ns), Ms(c.host_copies_ns - b.host_copies_ns),
                 Ull(c.compiles - b.compiles), Ms(c.compile_ns - b.compile_ns), Ms(c.gc_ns - b.gc_ns));
    std::fprintf(out, "       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
                 Ull(c.read_faults - b.read_faults), Ms(c.read_faults_ns - b.read_faults_ns),
                 Ms(c.write_faults_ns - b.write_faults_ns));
    std::fprintf(out,
                 "       GPU thread on CPU %.1f ms; %llu images registered, %.1f MB image uploads, %.1f MB buffer "
                 "uploads\n",
                 Ms(c.gpu_cpu_ns - b.gpu_cpu_ns), Ull(c.images_registered - b.images_registered),
                 Mb(c.image_upload_bytes - b.image_upload_bytes), Mb(c.buffer_upload_bytes - b.buffer_upload_bytes));
    // The GPU thread's user and kernel times are kept in microseconds, hence UsMs here and not Ms.
    std::fprintf(out,
                 "       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f ms, kernel %.1f ms, %llu "
                 "preempted, %llu waits\n",
                 Ull(c.draws - b.draws), Ull(c.dispatches - b.dispatches), Ull(c.submissions - b.submissions),
                 UsMs(c.gpu_user_us - b.gpu_user_us), UsMs(c.gpu_sys_us - b.gpu_sys_us), Ull(c.gpu_invol - b.gpu_invol),
                 Ull(c.gpu_vol - b.gpu_vol));
    std::fprintf(out,
                 "       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh %.1f, staging %.1f, "
                 "waiting for host copies %.1f\n",
                 Ms(c.resident_ns - b.resident_ns), Ms(c.protect_ns - b.protect_ns),
                 Ms(c.image_create_ns - b.image_create_ns), Ms(c.refresh_ns - b.refresh_ns),
                 Ms(c.staging_ns - b.staging_ns), Ms(c.host_wait_ns - b.host_wait_ns));
    std::fprintf(out,
                 "       GPU thread page faults %llu (process %llu), protection faults %llu; protect calls %llu (%llu "
                 "pages), of which write-revoking %llu (%llu pages)\n",
                 Ull(c.gpu_minor_faults - b.gpu_minor_faults), Ull(c.process_minor_faults - b.process_minor_faults),
                 Ull(c.signal_faults - b.signal_faults), Ull(c.protect_calls - b.protect_calls),
                 Ull(c.protect_pages - b.protect_pages), Ull(c.revoke_calls - b.revoke_calls),
                 Ull(c.revoke_pages - b.revoke_pages));
    // No added copy time means no line, which also keeps zero out of the divisor below.
    if (c.copy_ns > b.copy_ns) {
        const u64 copy_ns = c.copy_ns - b.copy_ns;
        const u64 bytes = c.copy_bytes - b.copy_bytes;
        // Bytes per nanosecond equal GB/s: 8,000,000 bytes in 2,000,000 ns print as 4.00.
        std::fprintf(out,
                     "       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel %.1f ms, %llu page faults "
                     "in large copies) (%.2f GB/s per thread)\n",
                     Mb(bytes), Ms(copy_ns), Ms(c.copy_cpu_ns - b.copy_cpu_ns), UsMs(c.copy_sys_us - b.copy_sys_us),
                     Ull(c.copy_minflt - b.copy_minflt), static_cast<f64>(bytes) / static_cast<f64>(copy_ns));
    }
}

// Step calls this with the current flip already counted and at least kWindowSeconds elapsed, so
// neither flips nor seconds is zero.
void FrameStatistics::WindowReport(Clock::time_point now, s32 vblank_hz) {
    using namespace KwStats;
    const f64 seconds = std::chrono::duration<f64>(now - window_start).count();
    // Each of these is read and zeroed in one step, so what other threads add meanwhile falls into
    // the next window and is not lost.
    const u64 tick_wait = Exchange(tick_wait_ns, 0);
    const u64 recorder = Exchange(sync_recording_ns, 0);
    const u64 host_copies = Exchange(host_copies_wait_ns, 0);
    const u32 compiles = Vulkan::g_kw_compiles.exchange(0, std::memory_order_relaxed);
    const u64 compile_ns = Vulkan::g_kw_compile_ns.exchange(0, std::memory_order_relaxed);
    const u64 capture_ns = Vulkan::g_kw_capture_ns.exchange(0, std::memory_order_relaxed);
    const u64 async_ns = Vulkan::g_kw_async_ns.exchange(0, std::memory_order_relaxed);
    const u64 compile_wait_ns = Vulkan::g_kw_compile_wait_ns.exchange(0, std::memory_order_relaxed);
    const u64 snapshot_ns = Vulkan::g_kw_snapshot_ns.exchange(0, std::memory_order_relaxed);
    const u64 guest_wait_ns = Vulkan::g_kw_guest_wait_ns.exchange(0, std::memory_order_relaxed);
    const u32 pending_draws = Vulkan::g_kw_pending_draws.exchange(0, std::memory_order_relaxed);
    const u64 recorder_syncs = Vulkan::Scheduler::direct_recordings.exchange(0, std::memory_order_relaxed);
    const u64 window_tracker_faults = Exchange(tracker_faults, 0);
    const u64 window_scene_draws = Exchange(scene_draws, 0);
    const u64 window_reduced_draws = Exchange(reduced_draws, 0);
    const u64 copy_threads = Exchange(copy_threads_wait_ns, 0);
    const u64 copy_waits = Exchange(host_copy_waits, 0);
    const u64 idle_ns = Exchange(gpu_idle_ns, 0);

    // Draws and GPU thread times stay running totals, because the stall report takes differences
    // of them too. The window's share is the distance from the totals saved at the end of the
    // previous window.
    const u64 draws_now = KwStats::Read(draws);
    const u64 gpu_us_now = KwStats::Read(gpu_user_us) + KwStats::Read(gpu_sys_us);
    const u64 window_draw_count = draws_now > window_draws ? draws_now - window_draws : 0;
    const f64 us_per_draw =
        window_draw_count ? static_cast<f64>(gpu_us_now - window_gpu_us) / static_cast<f64>(window_draw_count) : 0.0;
    const f64 per_flip = flips ? 1.0 / flips : 0.0;
    // Nanoseconds divided by this give a percentage of the window: over 5 s it is 50,000,000, so
    // 1,000,000,000 ns of idle time print as 20%.
    const f64 percent = 10'000'000.0 * seconds;
    std::fprintf(out,
                 "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, %.1f ms; "
                 "async: capture %.1f ms, workers %.1f ms, sync wait %.1f ms, snapshots %.1f ms, GPU capture wait "
                 "%.1f ms, %u pending draws; %llu recorder syncs; %.0f write faults/s, %lld hot pages; GPU thread "
                 "%.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: recorder %.1f%%, host copies %.1f%% (%.0f/"
                 "frame), copy threads %.1f%%, GPU ticks %.1f%%; reduced-size draws %.0f/frame of %.0f in the scene\n",
                 flips / seconds, worst, static_cast<u32>(vblank_hz), compiles, Ms(compile_ns), Ms(capture_ns),
                 Ms(async_ns), Ms(compile_wait_ns), Ms(snapshot_ns), Ms(guest_wait_ns), pending_draws,
                 Ull(recorder_syncs), window_tracker_faults / seconds, static_cast<long long>(KwStats::Read(hot_pages)),
                 us_per_draw, window_draw_count * per_flip, idle_ns / percent, recorder / percent,
                 host_copies / percent, copy_waits * per_flip, copy_threads / percent, tick_wait / percent,
                 window_reduced_draws * per_flip, window_scene_draws * per_flip);
    window_draws = draws_now;
    window_gpu_us = gpu_us_now;
    // Calling an empty std::function throws, so the check lets the callback be left out.
    if (after_window) {
        after_window();
    }
    Vulkan::WaitDiagnostics::Get().Report();

    const std::size_t n = samples.size();
    // Sorts a copy and picks by index. Intervals of 10, 10 and 40 ms give a median of 10 (index
    // 1), a p99 of 40 (index 2) and one frame over 15 ms. With an even count the median is the
    // upper of the two middle values.
    if (n >= 3) {
        std::vector<f64> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const f64 median = sorted[n / 2];
        const f64 p99 = sorted[std::min(n - 1, n * 99 / 100)];
        f64 sum = 0, squares = 0;
        u32 over = 0;
        for (const f64 v : sorted) {
            sum += v;
            squares += v * v;
            over += v > 1.5 * median ? 1 : 0;
        }
        const f64 mean = sum / n;
        // For nearly equal intervals rounding can push the variance slightly below zero, and the
        // square root would then be NaN.
        const f64 deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
        std::fprintf(out, "Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over 1.5x median\n",
                     median, deviation, p99, over);
    }
    std::fflush(out);

    // last_flip is kept, so the next window's first interval runs from this flip.
    samples.clear();
    flips = 0;
    worst = 0;
    stall_reports = 0;
    window_start = now;
    // These five counters were zeroed above, so their baselines must follow. With 7 compiles in
    // the baseline and 2 counted by the next flip, 2 - 7 would wrap, while 2 - 0 is right. The
    // other fields keep their values because their counters run on.
    baseline.tick_wait_ns = 0;
    baseline.recorder_ns = 0;
    baseline.host_copies_ns = 0;
    baseline.compiles = 0;
    baseline.compile_ns = 0;
}

} // namespace Libraries::VideoOut
