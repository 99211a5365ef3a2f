// ATRAC9 decoding one frame at a time: a decoder handle initialised from the
// stream's 32-bit configuration word, its codec information, one frame of
// 16-bit interleaved samples per call and the bytes that frame used. Shared
// by every library that plays ATRAC9; it holds no state of theirs.
#pragma once

#include <cstddef>

#include "types.h"

struct atrac9_codec_info {
    u32 channels;
    u32 channel_config;        // the configuration word's channel layout index
    u32 sample_rate;           // Hz
    u32 superframe_size;       // bytes
    u32 frames_per_superframe; // 1, 2 or 4
    u32 frame_samples;         // per channel
    u8 config[4];              // the configuration word as stored, first byte 0xFE
};

// Results of the calls: 0 or one of these.
enum atrac9_error : int {
    atrac9_ok = 0,
    atrac9_bad_config = 0x1001,    // the word does not describe a stream this decoder plays
    atrac9_not_initialised = 0x1002,
    atrac9_short_input = 0x1003,   // fewer bytes than the superframe that starts here
    atrac9_bad_frame = 0x1004,     // the superframe does not decode
    atrac9_no_memory = 0x1005,
};

// Samples a frame can have across all its channels.
inline constexpr std::size_t kAtrac9MaxFrameSamples = 2048;

struct atrac9_decoder;

// The calls of one ATRAC9 implementation, so that a library can be given
// another one (a test double) in place of atrac9_ffmpeg().
struct atrac9_layer {
    atrac9_decoder* (*get_handle)();
    // The word's bytes in memory order (little-endian u32) are the
    // configuration bytes.
    int (*init)(atrac9_decoder* handle, u32 config_word);
    int (*codec_info)(atrac9_decoder* handle, atrac9_codec_info* info);
    // Decodes the next frame at input (input_size bytes readable) into
    // samples (frame samples x channels, interleaved) and stores the bytes
    // of input that frame accounts for.
    int (*decode)(atrac9_decoder* handle, const u8* input, std::size_t input_size, s16* samples, u32* bytes_used);
    void (*release)(atrac9_decoder* handle); // null is allowed
};

// The layer over FFmpeg's decoder, which decodes a whole superframe at once:
// it keeps the superframe's frames and hands them out one per call, the
// superframe's bytes shared out over them.
const atrac9_layer& atrac9_ffmpeg();

// The codec information a configuration word describes; false when it does
// not describe one.
bool atrac9_parse_config(u32 config_word, atrac9_codec_info* info);
