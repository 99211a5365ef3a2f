// MPEG audio frames: the header and encoder-tag parser whose record the
// game also receives unchanged, and a frame decoder over FFmpeg that gives
// interleaved float samples.
#pragma once

#include <cstddef>
#include <type_traits>

#include "types.h"

// What the frame header and, when asked, the first frame's encoder tags say.
// Little-endian, 40 bytes: the game reads this layout.
struct mp3_frame_info {
    u64 frame_size;        // bytes, padding included
    u32 channels;          // 1 for single-channel mode, else 2
    u32 samples_per_frame; // 1152 for MPEG-1, 576 for MPEG-2 and 2.5
    u32 bitrate;           // bits per second
    u32 sample_rate;       // Hz
    u32 encoder_delay;     // samples, from a tag
    u32 frames;            // from a Xing or Info tag
    u32 samples;           // stream length in samples, from a tag
    u32 tag_kind;          // mp3_tag_kind
};
static_assert(sizeof(mp3_frame_info) == 40);
static_assert(std::is_trivially_copyable_v<mp3_frame_info>);

enum mp3_tag_kind : u32 {
    mp3_tag_none = 0,
    mp3_tag_lame = 1,      // Xing or Info with a LAME extension
    mp3_tag_vbri = 2,
    mp3_tag_b4 = 3,        // the 10-byte block marked 0xB4
    mp3_tag_vbri_b4 = 4,   // VBRI, then a 0xB4 block in the next frame
};

// The FFmpeg decoder state; owned by the caller of runtime_mp3_open.
struct mp3_decoder;

extern "C" {
// Parses the frame header at data (and with parse_tags the tags in that
// frame): 0, or -1 for fewer than 4 bytes, a null pointer, no sync, a layer
// other than III with layer3_only, or a bitrate or sample rate of 0. The
// record is zeroed once the sync test passes.
int runtime_mp3_parse(const u8* data, u32 size, int parse_tags, int layer3_only, mp3_frame_info* out);

mp3_decoder* runtime_mp3_open();
void runtime_mp3_close(mp3_decoder* decoder);
// Drops what the decoder holds between frames (the bit reservoir).
void runtime_mp3_reset(mp3_decoder* decoder);
// Decodes one packet into out, interleaved, frame after frame (out holds at least
// max_samples x 2 floats): samples per channel, or -1 when a frame fails, has
// other than 1 or 2 channels or would pass max_samples.
int runtime_mp3_decode(mp3_decoder* decoder, const u8* data, u32 size, float* out, int max_samples, int* channels);
}
