// The audio decoding library's state: the contexts with their instances,
// the batch slots and the counters, all under one recursive lock.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>

#include "ajm.h"

inline constexpr std::size_t kAjmContexts = 8;
inline constexpr std::size_t kAjmInstances = 16384; // index 0 is never used
inline constexpr std::size_t kAjmCodecs = 24;
inline constexpr std::size_t kAjmBatches = 256;
inline constexpr std::size_t kAjmMaxBuffers = 16;

// Sample formats of an instance's output.
enum ajm_sample_format : u32 { ajm_s16 = 0, ajm_s32 = 1, ajm_float = 2 };

struct ajm_instance {
    bool in_use;
    bool ready;        // MP3: from creation; ATRAC9: after a successful initialisation
    bool gapless_loop; // restart the gapless window once it is used up
    u32 codec;
    u32 sample_format;
    u32 codec_flags; // bit 0: RIFF input (ATRAC9) or no tags (MP3); bit 8: planar ATRAC9 output
    atrac9_decoder* at9_handle;
    u32 at9_config;
    atrac9_codec_info info;
    u32 frame_bytes;       // ATRAC9: left in the superframe; MP3: the next frame's size
    u32 superframe_frames; // ATRAC9 frames done in the superframe
    u32 gapless_total;     // samples; 0 = no limit
    u16 gapless_skip;
    u32 gapless_remaining;
    u16 skip_remaining;
    u16 samples_dropped;
    u64 samples_output;
    mp3_decoder* mp3;
    u32 mp3_header; // as a big-endian value
    u32 mp3_bitrate;
};

struct ajm_context {
    u32 registered[kAjmCodecs];
    ajm_instance instances[kAjmInstances];
};

struct ajm_batch_slot {
    bool in_use;
    u32 context;
};

struct ajm_state {
    std::recursive_mutex lock;
    ajm_context* contexts[kAjmContexts + 1] = {}; // slot 0 unused
    ajm_batch_slot batches[kAjmBatches] = {};
    const atrac9_layer* at9 = nullptr;
    std::size_t batches_run = 0, jobs_run = 0, frames_decoded = 0;
};

ajm_state& ajm();

// A little-endian value at p, which need not be aligned.
template <typename T>
T ajm_load(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The context of a handle, or null (under the lock).
ajm_context* ajm_context_of(ajm_state& s, u32 handle);
const atrac9_layer& ajm_atrac9(ajm_state& s);

// True while the process-wide trace budget lasts (KW_AUDIO_TRACE=1).
bool ajm_trace();

// Frees what an instance holds and zeroes it.
void ajm_instance_release(ajm_state& s, ajm_instance& instance);

// One job, as the batch walk found it.
struct ajm_job_buffer {
    u8* address;
    u32 size;
};

struct ajm_job {
    u32 instance_field;
    u64 flags;
    const u8* control;
    u32 control_size;
    ajm_job_buffer inputs[kAjmMaxBuffers];
    std::size_t input_count;
    ajm_job_buffer outputs[kAjmMaxBuffers];
    std::size_t output_count;
    u8* result;       // the 8-byte result header, or null
    u8* blocks;       // the sideband behind it
    std::size_t blocks_size;
};

// Runs one job on its instance (under the lock); everything it reports goes
// to the sideband.
void run_job(ajm_state& s, ajm_instance& instance, const ajm_job& job);

// Releases the ATRAC9 handle, makes a new one and initialises it with
// at9_config, refreshing info and the superframe position.
void at9_reset(ajm_state& s, ajm_instance& instance);
