// The console's sound-synthesis library: systems of racks of voices
// (sampler, submixer, reverb, eq, mastering) joined by ports, controlled by
// chains of parameter blocks and rendered one grain at a time into the
// game's own buffers. Handles are tagged 64-bit integers; results are 0 or
// the library's 0x804Axxxx codes.
#pragma once

#include "atrac9.h"
#include "types.h"

// A waveform's sample format, as the game hands it to a sampler voice.
struct ngs2_waveform_format {
    u32 type;
    u32 channels;
    u32 sample_rate;
    u32 config; // ATRAC9 configuration word, 0 for PCM
    u32 reserved[2];
};
static_assert(sizeof(ngs2_waveform_format) == 24);

// One stretch of a waveform's data that a sampler voice plays.
struct ngs2_waveform_block {
    u32 offset;  // from the data base
    u32 size;    // bytes
    u32 repeats; // kNgs2Endless or more: for ever
    u32 skip;    // samples dropped at the start
    u32 samples; // samples played, 0 = all
    u32 reserved;
    u64 user_data;
};
static_assert(sizeof(ngs2_waveform_block) == 32);

// What parsing a RIFF/WAVE image gives the game.
struct ngs2_waveform_info {
    ngs2_waveform_format format;
    u32 data_offset;
    u32 data_size;
    u32 loop_start;
    u32 loop_end; // inclusive
    u32 total_samples;
    u32 unit_size;
    u32 unit_samples;
    u32 one;
    u32 frame_size;
    u32 frame_samples;
    u32 delay;
    u32 block_count;
    ngs2_waveform_block blocks[4];
};
static_assert(sizeof(ngs2_waveform_info) == 200);

// One of the game's render buffers.
struct ngs2_render_buffer {
    u64 address;
    u64 size; // bytes
    u32 format; // kNgs2BufferS16, any other value float
    u32 channels;
};
static_assert(sizeof(ngs2_render_buffer) == 24);

// What a block-end callback receives.
struct ngs2_block_end {
    u64 user_data;
    u64 voice;
    u64 one;
    u64 block_user_data;
    u64 data_address;
    u32 block_size;
    u32 repeats;
    u64 zero;
};
static_assert(sizeof(ngs2_block_end) == 56);

inline constexpr u32 kNgs2Endless = 0x7FFFFFFF;
inline constexpr u32 kNgs2BufferS16 = 0x12;

// Waveform types.
inline constexpr u32 kNgs2S8 = 0x10, kNgs2U8 = 0x11, kNgs2S16 = 0x12, kNgs2S16BE = 0x13, kNgs2S24 = 0x14,
                     kNgs2S32 = 0x16, kNgs2Float = 0x18, kNgs2Atrac9 = 0x40;

// Voice state flags.
inline constexpr u32 kNgs2SetUp = 0x1, kNgs2Playing = 0x2, kNgs2Paused = 0x4, kNgs2Waiting = 0x20;

// Rack ids.
inline constexpr u32 kNgs2Sampler = 0x1000, kNgs2Submixer = 0x2000, kNgs2Reverb = 0x2001, kNgs2Eq = 0x2002,
                     kNgs2Mastering = 0x3000;

namespace ngs2 {

s32 system_query_size(const void* option, void* out);
s32 system_create(const void* option, const void* buffer_record, u64* out_handle);
s32 system_destroy(u64 handle, void* out_buffer_record);
s32 system_render(u64 handle, const ngs2_render_buffer* buffers, u32 count);
s32 rack_query_size(u32 rack_id, const void* option, void* out);
s32 rack_create(u64 system, u32 rack_id, const void* option, const void* buffer_record, u64* out_handle);
s32 rack_destroy(u64 handle, void* out_buffer_record);
s32 rack_info(u64 handle, void* out, u64 size);
s32 rack_voice(u64 rack, u32 index, u64* out_handle);
s32 voice_control(u64 voice, const void* chain);
s32 voice_state(u64 voice, void* out, u64 size);
s32 parse_data(const void* data, u64 size, ngs2_waveform_info* out);
s32 parse_file(const char* path, s64 offset, ngs2_waveform_info* out);

// True for a format a sampler voice can play.
bool format_supported(const ngs2_waveform_format& format);
// The bytes of one sample of a PCM type; 0 for others.
u32 bytes_per_sample(u32 type);

// Gives the library another ATRAC9 implementation (a test double); null
// restores FFmpeg's. Only while no sampler voice holds a decoder.
void use_atrac9_layer(const atrac9_layer* layer);

} // namespace ngs2

extern "C" {
void runtime_ngs2_report();
const void* runtime_ngs2_resolve(const char* name);
}
