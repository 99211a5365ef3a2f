// Measuring aids: process-wide work and time counters, the overlay's
// performance sampler and text, and the present-trace file.
#pragma once

#include <chrono>
#include <string>

#include "common/types.h"

// X(name): every KwStats counter. Names ending in _ns or beginning with t_
// are nanoseconds, _us microseconds, _bytes bytes, the others event counts.
#define KW_STATS_COUNTERS(X)                                                                                \
    X(submissions) X(gpu_idle_ns) X(gpu_user_us) X(gpu_sys_us) X(gpu_minor_faults) X(gpu_vol_switches)        \
    X(gpu_invol_switches) X(tick_wait_ns) X(sync_recording_ns) X(host_copies_wait_ns) X(copy_threads_wait_ns) \
    X(host_copy_waits) X(read_faults) X(t_read_faults) X(t_write_faults) X(gpu_signal_faults)                 \
    X(tracker_faults) X(t_resident) X(buffer_upload_bytes) X(protect_calls) X(protect_pages)     \
    X(protect_revoke_calls) X(protect_revoke_pages) X(t_protect) X(copy_bytes) X(copy_minflt) X(copy_sys_us)  \
    X(t_copy) X(t_copy_cpu) X(t_host_wait) X(t_staging) X(images_registered) X(image_upload_bytes)            \
    X(t_image_create) X(t_refresh) X(t_readback_wait) X(t_gc) X(draws) X(dispatches) X(scene_draws)          \
    X(reduced_draws) X(gpu_frames)

// X(name): the gauges, signed levels that rise and fall (pages now hot).
#define KW_STATS_GAUGES(X) X(hot_pages)

namespace KwStats {

// KW_FRAME_STATS beginning with '1', read once at load.
extern const bool enabled;

// Counters grow by Add; the frame statistics read them with Read, or take
// the amount of their window with Exchange (which hands back the old value
// and starts the next window from 0).
#define KW_STATS_DECLARE(name) extern u64 name;
KW_STATS_COUNTERS(KW_STATS_DECLARE)
#undef KW_STATS_DECLARE
#define KW_STATS_DECLARE_GAUGE(name) extern s64 name;
KW_STATS_GAUGES(KW_STATS_DECLARE_GAUGE)
#undef KW_STATS_DECLARE_GAUGE
// The command-processor thread's CPU-time clock id (a clockid_t); -1 while
// there is none. Not a counter.
extern s32 gpu_thread_clock;
inline constexpr s32 kNoClock = -1;

inline void Add(u64& counter, u64 amount) { __atomic_fetch_add(&counter, amount, __ATOMIC_RELAXED); }
inline void Store(u64& counter, u64 value) { __atomic_store_n(&counter, value, __ATOMIC_RELAXED); }
inline u64 Read(const u64& counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }
inline u64 Exchange(u64& counter, u64 value) { return __atomic_exchange_n(&counter, value, __ATOMIC_RELAXED); }

// Gauges move both ways: Raise by a signed delta, Lower by a positive amount.
inline void Raise(s64& gauge, s64 delta) { __atomic_fetch_add(&gauge, delta, __ATOMIC_RELAXED); }
inline void Lower(s64& gauge, s64 amount) { __atomic_fetch_sub(&gauge, amount, __ATOMIC_RELAXED); }
inline s64 Read(const s64& gauge) { return __atomic_load_n(&gauge, __ATOMIC_RELAXED); }

inline void SetThreadClock(s32 clock) { __atomic_store_n(&gpu_thread_clock, clock, __ATOMIC_RELAXED); }
inline s32 ThreadClock() { return __atomic_load_n(&gpu_thread_clock, __ATOMIC_RELAXED); }

// Adds the scope's steady-clock nanoseconds to the counter; with statistics
// off it reads no clock.
class Timer {
public:
    explicit Timer(u64& counter_) : counter(&counter_) {
        if (enabled) {
            start = std::chrono::steady_clock::now();
        }
    }
    ~Timer() {
        if (enabled) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            Add(*counter, static_cast<u64>(ns.count()));
        }
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    u64* counter;
    std::chrono::steady_clock::time_point start{};
};
using WaitTimer = Timer;

} // namespace KwStats

namespace KwPerfStats {

// A negative number means the quantity is unknown. GB are 2^30 bytes.
struct Sample {
    f32 fps = 0;
    f32 frame_time_ms = 0;
    std::string label; // the upscaler; empty is native
    std::string gpu_name;
    // Percent of the time the GPU was busy over the sampler's last window.
    f32 gpu_load = -1;
    // Percent of the CPUs the process may run on that its threads used over
    // the last window (its own CPU-time clock).
    f32 cpu_load = -1;
    // The process's resident memory, and the machine's.
    f64 ram_used_gb = -1, ram_total_gb = -1;
    // Device memory the allocator uses, and its budget.
    f64 vram_used_gb = -1, vram_total_gb = -1;
    // The sampler's round that took it, from 1; 0 before the sampler ran.
    u64 number = 0;
};

// What the sampler reads of the GPU. The presenter attaches its own while
// its device lives; without one the GPU and VRAM figures are unknown.
class DeviceGauge {
public:
    virtual ~DeviceGauge() = default;
    // Bytes of device memory in use and the budget; false when the device
    // cannot say.
    virtual bool Memory(u64& used, u64& budget) = 0;
    // Nanoseconds the GPU has been busy so far (a running total); false
    // when that cannot be measured.
    virtual bool BusyNs(u64& busy) = 0;
};
// The gauge the sampler reads from now on, replacing any other.
void AttachDevice(DeviceGauge* gauge);
// Detaches the gauge if it is the one attached; returns once the sampler
// no longer reads it.
void DetachDevice(const DeviceGauge* gauge);

// Item bits of Format, in print order.
enum Item : u32 { Fps = 0x01, FrameTime = 0x02, Upscaler = 0x04, Gpu = 0x08, Cpu = 0x10, Ram = 0x20, Vram = 0x40 };

// Starts the sampler once per process with the device name copied here, so
// the sampler never reads the Vulkan instance (which may be gone before it).
// The instance form, Start(const Vulkan::Instance&), passes its
// physical-device name through this.
void StartSampler(std::string device_name);
Sample Latest();
// Latest().number without the copy.
u64 SampleNumber();
std::string Format(const Sample& sample, u32 items, bool single_line);

} // namespace KwPerfStats

namespace KwPresentTrace {

// KW_PRESENT_TRACE set and not empty (read once).
bool Enabled();
f64 NowMs();
// Appends {sequence u64, time f64, bytes per texel u32, data} in host order.
void WriteSamples(u64 sequence, f64 time_ms, u32 bytes_per_texel, const void* data, u64 length);

} // namespace KwPresentTrace
