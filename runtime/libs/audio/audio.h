// The console's audio-output library: the game opens ports, hands them one
// buffer of samples at a time and is paced to real time by the calls. Each
// port plays through its own SDL3 audio stream on the default playback
// device at 48 kHz, or, when SDL3 audio is off (KW_AUDIO=none) or cannot
// start, through a timer sink that paces and drops the samples. Results are
// the library's 0x8026xxxx codes (console_error.h).
//
// The entry points are plain functions: any host code that renders sound
// into memory (a mixer, say) hands its buffers to a port through them, as
// the game does.
#pragma once

#include "types.h"

// Port types and the slots each takes, first free first.
inline constexpr int kAudioPortSlots = 25;
inline constexpr u32 kAudioHandleMarker = 0x20000000;

// The console's port state record (32 bytes).
struct audio_port_state {
    u16 output;
    u8 channel;
    u8 reserved0;
    s16 volume;
    u8 reserved1[26];
};
static_assert(sizeof(audio_port_state) == 32);

// One entry of a multi-port output: 16 bytes.
struct audio_output_entry {
    u32 handle;
    u32 reserved;
    const void* data;
};
static_assert(sizeof(audio_output_entry) == 16);

extern "C" {
s32 audio_init();
// The user id and device index are not used.
s32 audio_open(s32 user_id, s32 type, s32 device_index, u32 frames, u32 rate, u32 parameter);
s32 audio_close(u32 handle);
// Converts and queues one buffer of the port's frames, after sleeping until
// its time: the result is frames x channels, or 0 for null data.
s32 audio_output(u32 handle, const void* data);
s32 audio_outputs(const audio_output_entry* entries, u32 count);
s32 audio_volume(u32 handle, u32 flags, const s32* values);
s32 audio_state(u32 handle, audio_port_state* out);
s32 audio_last_time(u32 handle, u64* out);

// The counters line printed at exit.
void runtime_audio_report();

const void* runtime_audio_resolve(const char* name);
}
