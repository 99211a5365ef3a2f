#include "kw_stats.h"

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
    const char* value = std::getenv("KW_FRAME_STATS");
    return value && value[0] == '1';
}
} // namespace

const bool enabled = ReadEnabled();

#define KW_STATS_DEFINE(name) u64 name = 0;
KW_STATS_COUNTERS(KW_STATS_DEFINE)
#undef KW_STATS_DEFINE
#define KW_STATS_DEFINE_GAUGE(name) s64 name = 0;
KW_STATS_GAUGES(KW_STATS_DEFINE_GAUGE)
#undef KW_STATS_DEFINE_GAUGE
s32 gpu_thread_clock = kNoClock;

} // namespace KwStats

namespace KwPerfStats {

namespace {

std::mutex latest_mutex;
Sample latest;

void SleepHalfSecond() {
    timespec request{0, 500'000'000}, remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

} // namespace

void StartSampler(std::string device_name) {
    static std::once_flag started;
    std::call_once(started, [&] {
        if (device_name.size() > 256) {
            device_name.resize(256);
        }
        std::thread([name = std::move(device_name)] {
            for (;;) {
                Sample sample;
                sample.gpu_name = name;
                {
                    std::lock_guard lock(latest_mutex);
                    latest = sample;
                }
                SleepHalfSecond();
            }
        }).detach();
    });
}

Sample Latest() {
    std::lock_guard lock(latest_mutex);
    return latest;
}

std::string Format(const Sample& s, u32 items, bool single_line) {
    std::string text;
    bool first = true;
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
    static const char* const path = std::getenv("KW_PRESENT_TRACE");
    return path;
}

std::mutex trace_mutex;
std::ofstream trace_file;

} // namespace

bool Enabled() {
    const char* path = TracePath();
    return path && path[0] != '\0';
}

f64 NowMs() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<f64>(ns.count()) / 1e6;
}

void WriteSamples(u64 sequence, f64 time_ms, u32 bytes_per_texel, const void* data, u64 length) {
    std::lock_guard lock(trace_mutex);
    if (!trace_file.is_open()) {
        if (!Enabled()) {
            return;
        }
        trace_file.open(TracePath(), std::ios::binary | std::ios::trunc);
        if (!trace_file.is_open()) {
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
    trace_file.flush();
}

} // namespace KwPresentTrace
