// The audio-output library's state: 25 port slots and the backend they play
// through. The game's entry points use one process-wide instance; tests and
// benchmarks build their own with the switches they need.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "audio.h"
#include "audio_convert.h"

struct SDL_AudioStream;

// The environment's switches, read once when the service is built.
struct audio_switches {
    bool silent = false;     // KW_AUDIO=none: the timer sink for every port
    bool stats = false;      // KW_AUDIO_STATS set: 5-second delivery statistics per port
    bool trace = false;      // KW_AUDIO_TRACE=1...: volume changes are printed
    bool dump = false;       // KW_AUDIO_DUMP set: everything sent goes to a raw file per port
    std::string dump_prefix; // its value, the start of each dump file's name

    static audio_switches from_environment();
};

// One port slot, zeroed at open.
struct audio_port {
    s32 in_use;
    s32 type;
    s32 channels;
    s32 is_float;
    s32 frames;
    s32 sample_bytes;
    s32 std_layout;
    s32 downmix;
    s32 volume[8];
    SDL_AudioStream* stream; // null: the timer sink
    u64 next_due_ns;         // monotonic; 0: no schedule
    s64 correction_ns;       // drift correction added with every buffer
    s32 window_min_queued;
    s32 window_count; // 0 to 31
    u64 last_output_us;
    std::FILE* dump_file;
    s32 stats;
    u64 stats_start_ns; // 0: window not started
    u64 stats_last_ns;
    u64 stats_max_gap_ns;
    u32 stats_starved;
    u32 stats_buffers;
    s32 stats_min_queued;
};

class audio_output_service {
public:
    explicit audio_output_service(audio_switches switches);
    // Closes what is open and releases SDL3 audio when this service started it.
    ~audio_output_service();
    audio_output_service(const audio_output_service&) = delete;
    audio_output_service& operator=(const audio_output_service&) = delete;

    s32 init();
    s32 open(s32 type, u32 frames, u32 rate, u32 parameter);
    s32 close(u32 handle);
    // pace: sleep until the buffer's time first.
    s32 output(u32 handle, const void* data, bool pace);
    s32 outputs(const audio_output_entry* entries, u32 count);
    s32 volume(u32 handle, u32 flags, const s32* values);
    s32 state(u32 handle, audio_port_state* out);
    s32 last_time(u32 handle, u64* out);

    // -1 until the first open decides, 0 timer sink, 1 SDL3 audio.
    int backend() const { return sdl_ready_; }
    u64 ports_opened() const { return ports_opened_.load(); }
    u64 buffers_out() const {
        u64 total = 0;
        for (const slot& s : slots_) {
            total += s.buffers_out.load(std::memory_order_relaxed);
        }
        return total;
    }

private:
    struct slot {
        std::mutex mutex; // output, volume and close of this port
        audio_port port{};
        // Counts opens of this slot (changed under the table lock and the
        // port's mutex): an output that waited for the port's mutex while
        // the slot was closed or reopened finds it changed.
        std::atomic<u32> generation{0};
        // Buffers this slot has output: written only under the port's mutex,
        // so a plain increment, not a read-modify-write on a shared line.
        std::atomic<u64> buffers_out{0};
    };

    // The slot of a valid, open handle (under the table lock), or the error.
    s32 checked_slot(u32 handle, u32* generation);
    void decide_backend();
    void open_stream(int index, audio_port& port);
    void queue(audio_port& port, const void* bytes, int size);
    void count_stats(int index, audio_port& port, u64 now);
    void release(audio_port& port);

    const audio_switches switches_;
    std::mutex table_lock_; // slot allocation and handle checks
    std::atomic<bool> initialized_{false};
    int sdl_ready_ = -1;
    std::atomic<u64> ports_opened_{0};
    slot slots_[kAudioPortSlots];
};

// The instance behind the game's entry points, built on first use from the
// environment and kept for the life of the process.
audio_output_service& audio_service();

// The slot of a handle with the port marker and a slot number in range, or -1.
int audio_slot_of(u32 handle);

// The monotonic clock.
u64 audio_now_ns();
