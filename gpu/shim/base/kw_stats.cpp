/*
 * Holds the storage of the process-wide counters, measures load and memory on a background thread
 * for the overlay, and appends present samples to a trace file. The sampler takes a Reading of the
 * clocks and the attached gauge, Measure turns two readings into a Sample, and Publish stores it
 * for Latest to copy and Format to print. One mutex guards the gauge and another the newest
 * sample, so a slow device query does not hold up readers of the sample. A gauge must be detached
 * before it is destroyed. The trace has its own mutex and opens its file on the first write.
 */
#include "kw_stats.h"
#include "kw_settings_environment.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <time.h>

namespace KwStats {

namespace {
bool ReadEnabled() {
    return KwSettings::EnvOn(KwSettings::Env::FrameStats);
}
} // namespace

// Set during static initialisation; code that runs before that sees false.
const bool enabled = ReadEnabled();

#define KW_STATS_DEFINE(name) u64 name = 0;
// Plain integers with constant initial values, so they can be counted into before any constructor
// has run. Other threads change them, so access should go through the atomic helpers in the
// header.
KW_STATS_COUNTERS(KW_STATS_DEFINE)
#undef KW_STATS_DEFINE
#define KW_STATS_DEFINE_GAUGE(name) s64 name = 0;
KW_STATS_GAUGES(KW_STATS_DEFINE_GAUGE)
#undef KW_STATS_DEFINE_GAUGE
s32 gpu_thread_clock = kNoClock;

} // namespace KwStats

namespace KwPerfStats {

namespace {

// The sampler never stops, so what it writes is never destroyed, not even at
// exit.
std::mutex latest_mutex;
Sample& latest = *new Sample;
// Repeats latest.number so that a reader can poll for a new sample without taking the lock or
// copying strings.
std::atomic<u64> latest_number{0};

std::mutex gauge_mutex;
// Not owned. It is read and changed only under gauge_mutex.
DeviceGauge* device_gauge = nullptr;

constexpr s64 kSecondNs = 1'000'000'000;
// The first window is short, so that the figures show soon after the line
// does; then one every half second.
constexpr s64 kFirstWindowNs = 100'000'000;
constexpr s64 kWindowNs = 500'000'000;
constexpr f64 kGb = 1024.0 * 1024.0 * 1024.0;

// A signal can end nanosleep early. It then stores the time left, and the loop sleeps on for that,
// so a window is not cut short.
void SleepNs(s64 ns) {
    timespec request{static_cast<time_t>(ns / kSecondNs), static_cast<long>(ns % kSecondNs)}, remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

s64 ClockNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<s64>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

// The CPUs the process may run on.
u32 UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails if the kernel's CPU mask is larger than cpu_set_t. The count of online CPUs
    // then stands in, with 1 as the last resort, so Measure never divides by zero.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<u32>(CPU_COUNT(&set));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<u32>(online) : 1;
}

// Resident pages from /proc/self/statm, in bytes; -1 when unreadable.
f64 ResidentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) {
        return -1;
    }
    // The first number in statm is the total size; it is read only to reach the second, the
    // resident pages.
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(file, "%llu %llu", &size, &resident) == 2;
    std::fclose(file);
    const long page = sysconf(_SC_PAGESIZE);
    return read && page > 0 ? static_cast<f64>(resident) * static_cast<f64>(page) : -1;
}

f64 PhysicalBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<f64>(pages) * static_cast<f64>(page) : -1;
}

// The clocks at one instant of the sampler.
struct Reading {
    s64 wall_ns = 0;
    s64 cpu_ns = 0;
    bool busy_known = false;
    u64 busy_ns = 0;
    bool memory_known = false;
    u64 vram_used = 0;
    u64 vram_budget = 0;
};

Reading Read() {
    Reading r;
    {
        // The lock is held through both gauge calls. This is what makes DetachDevice wait until
        // the sampler has finished with the gauge.
        std::scoped_lock lock{gauge_mutex};
        if (device_gauge) {
            r.busy_known = device_gauge->BusyNs(r.busy_ns);
            r.memory_known = device_gauge->Memory(r.vram_used, r.vram_budget);
        }
    }
    r.wall_ns = ClockNs(CLOCK_MONOTONIC);
    r.cpu_ns = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    return r;
}

// The figures of the window from `from` to `to`; without `from`, only what
// an instant can tell.
Sample Measure(const std::string& name, const Reading* from, const Reading& to) {
    Sample sample;
    sample.gpu_name = name;
    const f64 resident = ResidentBytes();
    if (resident >= 0) {
        sample.ram_used_gb = resident / kGb;
        const f64 physical = PhysicalBytes();
        sample.ram_total_gb = physical >= 0 ? physical / kGb : -1;
    }
    if (to.memory_known) {
        sample.vram_used_gb = static_cast<f64>(to.vram_used) / kGb;
        // A budget of 0 is taken as unknown, and Format then prints the used amount alone.
        sample.vram_total_gb = to.vram_budget != 0 ? static_cast<f64>(to.vram_budget) / kGb : -1;
    }
    // With no earlier reading this is 0, and both loads keep their -1 for unknown.
    const s64 wall = from ? to.wall_ns - from->wall_ns : 0;
    if (wall > 0) {
        // CPU time adds up over all threads, so it is divided by the CPU count as well. One second
        // of CPU time in a half-second window on 4 CPUs is 1 / (0.5 * 4), or 50%.
        const f64 cpu = static_cast<f64>(to.cpu_ns - from->cpu_ns) / (static_cast<f64>(wall) * UsableCpus());
        sample.cpu_load = static_cast<f32>(std::clamp(cpu * 100.0, 0.0, 100.0));
        if (from->busy_known && to.busy_known) {
            // The totals are unsigned. If the later one is smaller, as can happen when another
            // gauge was attached in between, min makes the difference 0 instead of a huge wrapped
            // number.
            const f64 busy = static_cast<f64>(to.busy_ns - std::min(from->busy_ns, to.busy_ns)) / static_cast<f64>(wall);
            sample.gpu_load = static_cast<f32>(std::clamp(busy * 100.0, 0.0, 100.0));
        }
    }
    return sample;
}

// The number is raised while the lock is held, after the sample is in place. A reader that sees a
// new number and then calls Latest therefore gets that sample or a later one, even though the
// atomic is relaxed.
void Publish(Sample sample) {
    std::lock_guard lock(latest_mutex);
    sample.number = latest.number + 1;
    latest = std::move(sample);
    latest_number.store(latest.number, std::memory_order_relaxed);
}

} // namespace

void AttachDevice(DeviceGauge* gauge) {
    std::scoped_lock lock{gauge_mutex};
    device_gauge = gauge;
}

void DetachDevice(const DeviceGauge* gauge) {
    std::scoped_lock lock{gauge_mutex};
    // If a second gauge was attached before the first one is detached, the second stays in use.
    if (device_gauge == gauge) {
        device_gauge = nullptr;
    }
}

void StartSampler(std::string device_name) {
    static std::once_flag started;
    // Only the first call has an effect; the device name of a later call is ignored.
    std::call_once(started, [&] {
        if (device_name.size() > 256) {
            device_name.resize(256);
        }
        // The thread outlives this call, so it takes the name by move and holds no reference to
        // the parameter.
        std::thread([name = std::move(device_name)] {
            Reading previous = Read();
            // Publishes memory figures at once; the loads need two readings and follow after the
            // first window.
            Publish(Measure(name, nullptr, previous));
            for (s64 window = kFirstWindowNs;; window = kWindowNs) {
                SleepNs(window);
                const Reading now = Read();
                Publish(Measure(name, &previous, now));
                // Each window starts at the reading that ended the last one, so no time between
                // them goes unmeasured.
                previous = now;
            }
        }).detach();
    });
}

u64 SampleNumber() { return latest_number.load(std::memory_order_relaxed); }

// Returns a copy made under the lock, because Publish may replace the strings at any moment.
Sample Latest() {
    std::lock_guard lock(latest_mutex);
    return latest;
}

// The sampler fills in only the GPU, CPU and memory figures. The caller has to set fps,
// frame_time_ms and label on its copy before asking for those items.
std::string Format(const Sample& s, u32 items, bool single_line) {
    std::string text;
    bool first = true;
    // snprintf cuts an item to 159 characters, so a long device name cannot overrun it.
    char item[160];
    auto memory = [&](const char* name, f64 used, f64 total) {
        if (used < 0) {
            std::snprintf(item, sizeof item, "%s n/a", name);
        } else if (total < 0) {
            std::snprintf(item, sizeof item, "%s %.1f GB", name, used);
        } else {
            std::snprintf(item, sizeof item, "%s %.1f / %.1f GB", name, used, total);
        }
    };
    // Covers the seven Item bits in ascending order, which fixes the print order; higher bits are
    // ignored.
    for (u32 bit = 0; bit < 7; ++bit) {
        if (!(items & (1u << bit))) {
            continue;
        }
        switch (1u << bit) {
        case Fps:
            std::snprintf(item, sizeof item, "%.0f FPS", s.fps);
            break;
        case FrameTime:
            std::snprintf(item, sizeof item, "%.1f ms", s.frame_time_ms);
            break;
        case Upscaler:
            std::snprintf(item, sizeof item, "%s", s.label.empty() ? "Native" : s.label.c_str());
            break;
        case Gpu: {
            const char* name = s.gpu_name.empty() ? "GPU" : s.gpu_name.c_str();
            if (s.gpu_load < 0) {
                std::snprintf(item, sizeof item, "%s n/a", name);
            } else {
                std::snprintf(item, sizeof item, "%s %.0f%%", name, s.gpu_load);
            }
            break;
        }
        case Cpu:
            if (s.cpu_load < 0) {
                std::snprintf(item, sizeof item, "CPU n/a");
            } else {
                std::snprintf(item, sizeof item, "CPU %.0f%%", s.cpu_load);
            }
            break;
        case Ram:
            memory("RAM", s.ram_used_gb, s.ram_total_gb);
            break;
        // Only the Vram bit can reach this, since the loop ends at bit 6.
        default:
            memory("VRAM", s.vram_used_gb, s.vram_total_gb);
            break;
        }
        if (!first) {
            text += single_line ? "   " : "\n";
        }
        first = false;
        text += item;
    }
    return text;
}

} // namespace KwPerfStats

namespace KwPresentTrace {

namespace {

const char* TracePath() {
    static const char* const path = KwSettings::EnvText(KwSettings::Env::PresentTrace);
    return path;
}

std::mutex trace_mutex;
std::ofstream trace_file;

} // namespace

bool Enabled() {
    const char* path = TracePath();
    return path && path[0] != '\0';
}

// The steady clock does not follow changes to the time of day. Its zero point is arbitrary, so
// only differences between these values mean something.
f64 NowMs() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<f64>(ns.count()) / 1e6;
}

// The fields are written one by one without padding, so each record starts with 8 + 8 + 4 = 20
// bytes. The data's length is not stored, so a reader has to know it from elsewhere. The lock
// keeps records from different threads from mixing.
void WriteSamples(u64 sequence, f64 time_ms, u32 bytes_per_texel, const void* data, u64 length) {
    std::lock_guard lock(trace_mutex);
    if (!trace_file.is_open()) {
        if (!Enabled()) {
            return;
        }
        // Truncates what an earlier run left. The stream then stays open, so later records of this
        // process follow one another.
        trace_file.open(TracePath(), std::ios::binary | std::ios::trunc);
        if (!trace_file.is_open()) {
            // Resets the error state after a failed open; the next call tries to open the file
            // again.
            trace_file.clear();
            return;
        }
    }
    trace_file.write(reinterpret_cast<const char*>(&sequence), sizeof sequence);
    trace_file.write(reinterpret_cast<const char*>(&time_ms), sizeof time_ms);
    trace_file.write(reinterpret_cast<const char*>(&bytes_per_texel), sizeof bytes_per_texel);
    if (data && length) {
        trace_file.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    }
    // Hands each record to the system at once, so those already written survive if the process
    // crashes.
    trace_file.flush();
}

} // namespace KwPresentTrace
