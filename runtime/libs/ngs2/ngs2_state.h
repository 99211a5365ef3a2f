// The mixer's state: systems with their racks ordered by kind, racks with
// their voices, and what a voice holds to be controlled and rendered. All
// of it is under one recursive lock, which a render holds while it calls
// the game back.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>

#include "console_error.h"
#include "ngs2.h"

inline constexpr u32 kNgs2Ports = 16;
inline constexpr u32 kNgs2Matrices = 16;
inline constexpr u32 kNgs2MatrixLevels = 64;
inline constexpr u32 kNgs2MaxFrames = 1024;
inline constexpr u32 kNgs2MaxChannels = 8;
inline constexpr u32 kNgs2MaxBlocks = 64;
inline constexpr u32 kNgs2EnvelopePoints = 32;
inline constexpr u32 kNgs2DecodedFrames = 256;
inline constexpr u32 kNgs2Scratch = 4096;

// Kinds, which also order the racks of a system.
enum ngs2_kind : u32 { kind_sampler = 0, kind_submixer = 1, kind_reverb = 2, kind_eq = 3, kind_mastering = 4 };

struct ngs2_rack;
struct ngs2_voice;

struct ngs2_port {
    ngs2_voice* destination;
    float volume;
    s32 matrix;
};

struct ngs2_matrix {
    float levels[kNgs2MatrixLevels];
    u32 count;
};

struct ngs2_envelope_point {
    u32 unused;
    u32 duration; // samples
    float target;
};
static_assert(sizeof(ngs2_envelope_point) == 12);

// Where a sampler voice is in its blocks and its source frames.
struct ngs2_playback {
    u32 block;
    u32 repeat;
    u64 read;
    u32 bytes_left;
    u32 samples_left;
    bool unlimited;
    u32 skip_left;
    bool end_loop;
    bool ended;
    bool waiting;
    float decoded[kNgs2DecodedFrames * kNgs2MaxChannels];
    u32 decoded_frames, decoded_read;
    float previous[kNgs2MaxChannels], current[kNgs2MaxChannels];
    double position;
    // ATRAC9
    atrac9_decoder* decoder;
    const atrac9_layer* layer; // the one that made the decoder
    atrac9_codec_info info;
    u32 superframe_frames;
    u32 superframe_left;
    u8 scratch[kNgs2Scratch];
    u64 pending;
    u32 pending_size;
    // envelope
    u32 env_index, env_samples;
    float env_level, env_start;
    bool releasing;
    u64 samples_played, bytes_consumed;
};

struct ngs2_voice {
    ngs2_rack* rack;
    u64 handle;
    u32 index;
    u32 flags;
    u32 channels;
    ngs2_port ports[kNgs2Ports];
    ngs2_matrix matrices[kNgs2Matrices];
    float input[kNgs2MaxFrames * kNgs2MaxChannels];
    // mastering
    u32 buffer_index;
    float threshold; // 0 means 1.0
    float gain;      // 0 or less means 1.0
    float out_levels[kNgs2MatrixLevels];
    u32 out_level_count;
    // sampler
    ngs2_waveform_format format;
    u64 data_base;
    ngs2_waveform_block blocks[kNgs2MaxBlocks];
    u32 block_count;
    ngs2_playback play;
    float pitch;
    ngs2_envelope_point envelope[kNgs2EnvelopePoints];
    u32 env_leading, env_release;
    bool env_enabled;
    bool streaming, final_block;
    u64 callback, callback_user;
    u32 callback_flags;
};

struct ngs2_system;

struct ngs2_rack {
    ngs2_system* system;
    u64 handle;
    u32 rack_id;
    u32 kind;
    u32 voice_count, port_count, matrix_count;
    char name[16];
    u8 record[64];
    ngs2_voice* voices;
    ngs2_rack* next;
};

struct ngs2_system {
    u64 handle;
    char name[16];
    u32 sample_rate;
    u32 grain;
    u8 record[64];
    ngs2_rack* racks;
    std::size_t renders;
    ngs2_system* next;
};

struct ngs2_state {
    std::recursive_mutex lock;
    ngs2_system* systems = nullptr;
    u64 next_serial = 1;
    const atrac9_layer* at9 = nullptr;
    std::size_t renders = 0, voices_played = 0, blocks_finished = 0, decode_errors = 0;
    u32 silent_ids[64] = {};
    u32 silent_count = 0;
    // the previous voice-state poll of a streaming voice, for its trace
    u64 polled_voice = 0;
    u32 polled_flags = 0;
    u64 polls = 0;
};

ngs2_state& ngs2_lib();
bool ngs2_trace();
const atrac9_layer& ngs2_atrac9(ngs2_state& s);
const char* ngs2_kind_name(u32 kind);

// Lookups by handle (under the lock); null when not found.
ngs2_system* ngs2_find_system(ngs2_state& s, u64 handle);
ngs2_rack* ngs2_find_rack(ngs2_state& s, u64 handle);
ngs2_voice* ngs2_find_voice(ngs2_state& s, u64 handle);

// A voice at rack creation.
void ngs2_voice_init(ngs2_voice& v, ngs2_rack& rack, u32 index);
// Frees the voice's ATRAC9 decoder.
void ngs2_voice_release(ngs2_voice& v);

// Rendering pieces used by voice control.
void sampler_start(ngs2_state& s, ngs2_voice& v);
// Prints the "has no effect" line the first time an id is met.
void ngs2_no_effect(ngs2_state& s, const ngs2_voice& v, u32 id);

template <typename T>
T ngs2_load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void ngs2_put(void* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}
