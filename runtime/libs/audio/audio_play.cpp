// Output: conversion, the dump, statistics, real-time pacing and the stream
// queue with its drift window and silence top-up.
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "audio_service.h"
#include "console_error.h"
#include "guest_access.h"

namespace {

constexpr u64 kSecond = 1000000000u;
constexpr u64 kStatsWindowNs = 5 * kSecond;
constexpr s32 kNoMinimum = 0x40000000;
constexpr int kDriftWindow = 32;
constexpr u64 kLateRestartPeriods = 8;

// Zero bytes are silence in both sample formats; the largest top-up is one
// buffer of kAudioWorkBytes.
alignas(16) const u8 kSilence[kAudioWorkBytes] = {};

void sleep_until(u64 due_ns) {
    timespec due{};
    due.tv_sec = static_cast<time_t>(due_ns / kSecond);
    due.tv_nsec = static_cast<long>(due_ns % kSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

} // namespace

void audio_output_service::count_stats(int index, audio_port& port, u64 now) {
    if (port.stats_start_ns == 0) {
        port.stats_start_ns = now;
        port.stats_min_queued = kNoMinimum;
    } else {
        port.stats_max_gap_ns = std::max(port.stats_max_gap_ns, now - port.stats_last_ns);
    }
    port.stats_buffers += 1;
    port.stats_last_ns = now;
    if (port.stream) {
        const int queued = SDL_GetAudioStreamQueued(port.stream);
        port.stats_min_queued = std::min(port.stats_min_queued, queued);
        if (queued == 0) {
            port.stats_starved += 1;
        }
    }
    if (now - port.stats_start_ns >= kStatsWindowNs) {
        std::printf("Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d bytes, "
                    "starved %u\n",
                    index, port.stats_buffers, 240000u / static_cast<u32>(port.frames),
                    static_cast<double>(port.stats_max_gap_ns) / 1e6, port.stats_min_queued, port.stats_starved);
        port.stats_start_ns = now;
        port.stats_max_gap_ns = 0;
        port.stats_buffers = 0;
        port.stats_starved = 0;
        port.stats_min_queued = kNoMinimum;
    }
}

void audio_output_service::queue(audio_port& port, const void* bytes, int size) {
    int queued = SDL_GetAudioStreamQueued(port.stream);
    if (queued < size) {
        // An empty device plays silence anyway; topping up keeps the queue
        // ahead of it so the game's next buffer does not arrive late.
        SDL_PutAudioStreamData(port.stream, kSilence, std::min(2 * size - std::max(queued, 0), size));
        queued = 2 * size;
    }
    if (port.window_count == 0) {
        port.window_min_queued = queued;
        port.window_count = 1;
    } else {
        port.window_min_queued = std::min(port.window_min_queued, queued);
        port.window_count += 1;
        if (port.window_count == kDriftWindow) {
            // 1/32 of a period per buffer: slower while the queue stays deep,
            // faster while it runs shallow.
            const s64 step = static_cast<s64>(static_cast<u64>(port.frames) * kSecond / 1536000u);
            port.correction_ns = port.window_min_queued > 4 * size   ? step
                                 : port.window_min_queued < 2 * size ? -step
                                                                     : 0;
            port.window_count = 0;
        }
    }
    // On every buffer, paced or not. A port that has had only unpaced
    // buffers moves from "no schedule" to a time near zero (or, wrapping,
    // just below it), which the next paced buffer finds more than eight
    // periods late and restarts from.
    port.next_due_ns += static_cast<u64>(port.correction_ns);
    SDL_PutAudioStreamData(port.stream, bytes, size);
}

s32 audio_output_service::output(u32 handle, const void* data, bool pace) {
    const int index = audio_slot_of(handle);
    if (index < 0) {
        return audio_out_error::bad_port;
    }
    slot& s = slots_[index];
    // The slot's opening as the call found it; the port's mutex then covers
    // the check and the whole output, so no table lock is needed: open and
    // close change the port under its mutex too.
    const u32 generation = s.generation.load(std::memory_order_acquire);
    const std::lock_guard hold(s.mutex);
    audio_port& port = s.port;
    // Closed, or closed and opened again with another layout, while this
    // call waited for the port: the game's buffer fits the old one.
    if (!port.in_use || s.generation.load(std::memory_order_relaxed) != generation) {
        return audio_out_error::port_not_open;
    }
    std::atomic_ref last_output(port.last_output_us);
    if (!data) {
        last_output.store(audio_now_ns() / 1000, std::memory_order_relaxed);
        return kConsoleOk;
    }
    alignas(16) u8 work[kAudioWorkBytes];
    const audio_layout layout{port.frames, port.channels, port.is_float != 0, port.std_layout != 0,
                              port.downmix != 0};
    // The game's buffer is read once, by the conversion: a buffer that
    // cannot be read plays nothing.
    int bytes = 0;
    if (!guest_guarded_call([&] { bytes = static_cast<int>(audio_convert(layout, port.volume, data, work)); })) {
        return audio_out_error::null_pointer;
    }
    if (port.dump_file) {
        std::fwrite(work, 1, static_cast<std::size_t>(bytes), port.dump_file);
    }
    if (port.stats) {
        count_stats(index, port, audio_now_ns());
    }
    if (pace) {
        const u64 period = static_cast<u64>(port.frames) * kSecond / 48000u;
        const u64 now = audio_now_ns();
        u64 base = now;
        if (port.next_due_ns != 0 && port.next_due_ns + kLateRestartPeriods * period >= now) {
            sleep_until(port.next_due_ns);
            base = port.next_due_ns;
        }
        port.next_due_ns = base + period;
    }
    if (port.stream) {
        queue(port, work, bytes);
    }
    s.buffers_out.store(s.buffers_out.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_output.store(audio_now_ns() / 1000, std::memory_order_relaxed);
    return port.frames * port.channels;
}

s32 audio_output_service::outputs(const audio_output_entry* entries, u32 count) {
    if (!entries) {
        return audio_out_error::null_pointer;
    }
    if (count < 1 || count > kAudioPortSlots) {
        return audio_out_error::no_port;
    }
    // All entries are read before the first is played.
    audio_output_entry copied[kAudioPortSlots];
    if (!guest_copy_in(copied, entries, count * sizeof(audio_output_entry))) {
        return audio_out_error::null_pointer;
    }
    s32 result = 0;
    for (u32 i = 0; i < count; ++i) {
        result = output(copied[i].handle, copied[i].data, i == 0);
        if (result < 0) {
            break;
        }
    }
    return result;
}
