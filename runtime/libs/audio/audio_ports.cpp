// Port slots: init, open (with the backend decision), close, volume, state.
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio_service.h"
#include "console_error.h"
#include "guest_access.h"

namespace {

constexpr u32 kSampleRate = 48000;

// Slot numbers run from first to last, both included.
struct type_range {
    s32 type;
    int first;
    int last;
};
// The ranges cover slots 0 to 24 without gaps or overlap, so a slot belongs to exactly one type. A
// new type needs slots of its own, and its number must fit in eight bits, because open shifts it
// to bit 16 of the handle, just below the marker bits.
constexpr type_range kTypeRanges[] = {
    {0, 0, 7}, {1, 8, 8}, {2, 9, 12}, {3, 13, 16}, {4, 17, 20}, {126, 21, 22}, {127, 23, 24},
};

const type_range* range_of(s32 type) {
    for (const type_range& r : kTypeRanges) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// Open indexes the table below with the format number after refusing anything above 7. Format 5,
// for example, is eight float channels to be remapped, and format 7 the same already in the played
// order.
struct format_info {
    int channels;
    bool is_float;
    bool std_layout;
};
// By format (the parameter's low byte).
constexpr format_info kFormats[] = {
    {1, false, false}, {2, false, false}, {8, false, false}, {1, true, false},
    {2, true, false},  {8, true, false},  {8, false, true},  {8, true, true},
};

// Presence alone counts: an empty value or "0" also turns the switch on.
bool switch_set(const char* name) { return std::getenv(name) != nullptr; }

} // namespace

// Must stay on the clock that the output's absolute sleep uses, because due times computed from
// this value are handed to that sleep unchanged.
u64 audio_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<u64>(t.tv_sec) * 1000000000u + static_cast<u64>(t.tv_nsec);
}

audio_switches audio_switches::from_environment() {
    audio_switches read;
    const char* backend = std::getenv("KW_AUDIO");
    // Only the exact word "none" silences; any other value leaves SDL to be tried.
    read.silent = backend && std::strcmp(backend, "none") == 0;
    read.stats = switch_set("KW_AUDIO_STATS");
    const char* trace = std::getenv("KW_AUDIO_TRACE");
    // Only the first character is looked at, so "1" and "10" both enable the trace.
    read.trace = trace && trace[0] == '1';
    if (const char* dump = std::getenv("KW_AUDIO_DUMP")) {
        read.dump = true;
        read.dump_prefix = dump;
    }
    return read;
}

audio_output_service::audio_output_service(audio_switches switches) : switches_(std::move(switches)) {}

// Locks in the order open and close use, table then port. Every stream is destroyed before the SDL
// audio subsystem it plays through is shut down.
audio_output_service::~audio_output_service() {
    const std::lock_guard table(table_lock_);
    for (slot& s : slots_) {
        const std::lock_guard hold(s.mutex);
        if (s.port.in_use) {
            release(s.port);
        }
    }
    if (sdl_ready_ == 1) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

audio_output_service& audio_service() {
    // Never destroyed: the game's threads may still be in an output at exit.
    static audio_output_service* const service = new audio_output_service(audio_switches::from_environment());
    return *service;
}

s32 audio_output_service::init() {
    // The exchange lets exactly one of several simultaneous callers succeed. No backend is started
    // here; that waits for the first open.
    if (initialized_.exchange(true)) {
        return audio_out_error::already_initialized;
    }
    return kConsoleOk;
}

int audio_slot_of(u32 handle) {
    // The type bits play no part.
    if ((handle & 0x3F000000u) != kAudioHandleMarker || (handle & 0xFFu) >= kAudioPortSlots) {
        return -1;
    }
    return static_cast<int>(handle & 0xFFu);
}

// The table lock is dropped on return, so the port may be closed or reopened before the caller
// uses the index. A caller that changes the port passes generation and compares it again under the
// port's mutex.
s32 audio_output_service::checked_slot(u32 handle, u32* generation) {
    const int index = audio_slot_of(handle);
    if (index < 0) {
        return audio_out_error::bad_port;
    }
    const std::lock_guard table(table_lock_);
    if (!slots_[index].port.in_use) {
        return audio_out_error::port_not_open;
    }
    if (generation) {
        *generation = slots_[index].generation.load(std::memory_order_relaxed);
    }
    return index;
}

// Runs under the table lock, which open holds. The decision is made once: if SDL fails to start,
// later opens stay on the timer sink and do not try again.
void audio_output_service::decide_backend() {
    if (sdl_ready_ != -1) {
        return;
    }
    // With the silent switch set, SDL is not initialised at all.
    if (!switches_.silent && SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        sdl_ready_ = 1;
        const char* driver = SDL_GetCurrentAudioDriver();
        std::printf("Runtime: audio backend %s\n", driver ? driver : "(unnamed)");
    } else {
        sdl_ready_ = 0;
        std::printf("Runtime: audio backend timer (silent)\n");
    }
}

void audio_output_service::open_stream(int index, audio_port& port) {
    SDL_AudioSpec device{};
    // When the device format cannot be read, the port keeps its eight channels and leaves their
    // mapping to SDL.
    if (port.channels == 8 && SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &device, nullptr) &&
        device.channels == 2) {
        // Set before the stream's format is built: the stream must expect the two channels that
        // the conversion will deliver for this flag.
        port.downmix = 1;
    }
    SDL_AudioSpec spec{};
    spec.format = port.is_float ? SDL_AUDIO_F32LE : SDL_AUDIO_S16LE;
    spec.channels = port.downmix ? 2 : port.channels;
    spec.freq = static_cast<int>(kSampleRate);
    port.stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    // The port stays open without a stream. Output still converts, dumps and paces its buffers,
    // and skips only the queue.
    if (!port.stream) {
        std::fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n", SDL_GetError(),
                     index);
        return;
    }
    // SDL opens a device stream paused; without this call the queued data would never play.
    SDL_ResumeAudioStreamDevice(port.stream);
}

s32 audio_output_service::open(s32 type, u32 frames, u32 rate, u32 parameter) {
    if (!initialized_.load()) {
        return audio_out_error::not_initialized;
    }
    // The subtraction is unsigned, so 0 wraps to a huge number and is refused by the same test.
    // What passes is a multiple of 256 from 256 to 2048, which keeps a buffer within
    // kAudioWorkBytes.
    if (frames - 1 > 2047 || (frames & 0xFF) != 0) {
        return audio_out_error::bad_frames;
    }
    if (rate != kSampleRate) {
        return audio_out_error::bad_rate;
    }
    const u32 format = parameter & 0xFF;
    if (format > 7) {
        return audio_out_error::bad_format;
    }
    const type_range* range = range_of(type);
    if (!range) {
        return audio_out_error::bad_type;
    }
    // Held from the search until the port is filled in, so two opens cannot take the same slot and
    // the backend is decided by one thread.
    std::unique_lock table(table_lock_);
    int index = -1;
    for (int i = range->first; i <= range->last; ++i) {
        if (!slots_[i].port.in_use) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        return audio_out_error::no_port;
    }
    slot& s = slots_[index];
    // Table, then port: an output still waiting for this slot sees the new
    // generation once it has the port.
    std::unique_lock hold(s.mutex);
    s.generation.fetch_add(1, std::memory_order_release);
    audio_port& port = s.port;
    // Clears the schedule, drift window, statistics and last output time of the previous opening.
    // The generation and the buffer count sit in the slot outside the port and carry on.
    port = audio_port{};
    const format_info& f = kFormats[format];
    port.in_use = 1;
    port.type = type;
    port.channels = f.channels;
    port.frames = static_cast<s32>(frames);
    port.is_float = f.is_float;
    port.sample_bytes = f.is_float ? 4 : 2;
    port.std_layout = f.std_layout;
    for (s32& v : port.volume) {
        v = kAudioUnityVolume;
    }
    // Comes after all the argument checks, so a refused open does not start SDL.
    decide_backend();
    if (sdl_ready_ == 1) {
        open_stream(index, port);
    }
    port.stats = switches_.stats;
    if (switches_.dump) {
        char name[4096];
        // The name carries what is needed to play the raw file: prefix "a", slot 3 and a downmixed
        // float port give "a.port3.2ch.f32". Opening the same slot with the same format again
        // overwrites the file.
        std::snprintf(name, sizeof name, "%s.port%d.%dch.%s", switches_.dump_prefix.c_str(), index,
                      port.downmix ? 2 : port.channels, port.is_float ? "f32" : "s16");
        // A failed open leaves null here, and output then writes no dump.
        port.dump_file = std::fopen(name, "wb");
    }
    // Copied while locked, because the message below is printed after both locks are released.
    const bool downmix = port.downmix;
    hold.unlock();
    ports_opened_ += 1;
    table.unlock();
    std::printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames%s)\n", index, type, f.channels,
                f.is_float ? "float" : "s16", frames, downmix ? ", downmixed to stereo" : "");
    // Slot 23 of type 127 gives 0x7F0017 plus the marker bits.
    return static_cast<s32>(static_cast<u32>(index) | static_cast<u32>(type) << 16 | kAudioHandleMarker);
}

// The caller holds the port's mutex, so no output is using the stream or the file. The other
// fields keep their old values until the next open clears them.
void audio_output_service::release(audio_port& port) {
    if (port.stream) {
        SDL_DestroyAudioStream(port.stream);
        port.stream = nullptr;
    }
    if (port.dump_file) {
        std::fclose(port.dump_file);
        port.dump_file = nullptr;
    }
    port.in_use = 0;
}

s32 audio_output_service::close(u32 handle) {
    const int index = audio_slot_of(handle);
    if (index < 0) {
        return audio_out_error::bad_port;
    }
    slot& s = slots_[index];
    const std::lock_guard table(table_lock_);
    // Open and close change in_use under the table lock held here, so the answer still stands
    // after the wait for the port.
    if (!s.port.in_use) {
        return audio_out_error::port_not_open;
    }
    // Waits for an output sleeping on its schedule.
    const std::lock_guard hold(s.mutex);
    release(s.port);
    return kConsoleOk;
}

s32 audio_output_service::volume(u32 handle, u32 flags, const s32* values) {
    u32 generation = 0;
    const s32 index = checked_slot(handle, &generation);
    if (index < 0) {
        return index;
    }
    if (!values) {
        return audio_out_error::null_pointer;
    }
    // The values the call reads: up to the highest flagged channel, and the
    // first two for the trace. A game array of fewer entries stays in bounds.
    s32 read[8] = {};
    // Flags 0x05 give 32 - 29 = 3, so entries 0 to 2 are read. Zero is handled apart because
    // __builtin_clz is undefined for it.
    const int flagged = flags & 0xFF ? 32 - __builtin_clz(flags & 0xFF) : 0;
    const int wanted = std::max(flagged, switches_.trace ? 2 : 0);
    if (!guest_copy_in(read, values, static_cast<std::size_t>(wanted) * sizeof(s32))) {
        return audio_out_error::null_pointer;
    }
    values = read;
    slot& s = slots_[index];
    const std::lock_guard hold(s.mutex);
    // The game's memory was read without the port's mutex, so the port may have been closed or
    // reopened since the handle check.
    if (!s.port.in_use || s.generation.load(std::memory_order_relaxed) != generation) {
        return audio_out_error::port_not_open;
    }
    if (switches_.trace) {
        std::printf("Audio trace: port %d volume flags 0x%x: %d %d\n", index, flags, values[0], values[1]);
    }
    for (int i = 0; i < 8; ++i) {
        if (!(flags & (1u << i))) {
            continue;
        }
        // Both ends are allowed, silence and unity. A value outside ends the call at once, and
        // flagged channels before it keep their new volumes.
        if (values[i] < 0 || values[i] > kAudioUnityVolume) {
            return audio_out_error::bad_volume;
        }
        s.port.volume[i] = values[i];
    }
    return kConsoleOk;
}

s32 audio_output_service::state(u32 handle, audio_port_state* out) {
    const s32 index = checked_slot(handle, nullptr);
    if (index < 0) {
        return index;
    }
    if (!out) {
        return audio_out_error::null_pointer;
    }
    const audio_port& port = slots_[index].port;
    // Starts zeroed, so the volume stays 0 except for type 4.
    audio_port_state record{};
    if (port.type == 4) {
        record.output = 4;
        record.channel = 1;
        record.volume = 127;
    } else if (port.type == 2 || port.type == 3) {
        record.output = 64;
        record.channel = 1;
    } else {
        record.output = 1;
        // Capped at two: a mono port reports 1, an eight-channel port 2.
        record.channel = static_cast<u8>(port.channels < 2 ? port.channels : 2);
    }
    return guest_store(out, record) ? kConsoleOk : audio_out_error::null_pointer;
}

s32 audio_output_service::last_time(u32 handle, u64* out) {
    const s32 index = checked_slot(handle, nullptr);
    if (index < 0) {
        return index;
    }
    if (!out) {
        return audio_out_error::null_pointer;
    }
    // Atomic because output stores the time under the port's mutex, which is not taken here. The
    // value is in microseconds and 0 until the first output after an open.
    const u64 time = std::atomic_ref(slots_[index].port.last_output_us).load(std::memory_order_relaxed);
    return guest_store(out, time) ? kConsoleOk : audio_out_error::null_pointer;
}
