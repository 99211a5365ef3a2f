// The console's video decoding library: H.264 access units in, at most one
// NV12 picture out per call, into a buffer the game provides. Results are 0
// or one of the library's 0x80C1xxxx codes.
#pragma once

#include "console_error.h"
#include "types.h"

// The game's records; each starts with its size, which must be the stated one.
struct videodec_config {
    u64 size; // 40
    u64 reserved0;
    u32 profile; // compared with 150 when no picture size is given
    s32 max_width;
    s32 max_height;
    s32 reference_frames;
    u64 reserved1;
};
static_assert(sizeof(videodec_config) == 40);

struct videodec_resources {
    u64 size; // 56
    u64 cpu_memory;
    u64 cpu_gpu_memory;
    u64 memory_size;
    u64 reserved;
    u64 frame_size;
    u32 alignment;
    u32 padding;
};
static_assert(sizeof(videodec_resources) == 56);

// +8 names the decoder by a tagged id (a table slot and its generation),
// never a host pointer: a control copied or kept past delete names none.
struct videodec_control {
    u64 size; // 24
    u64 decoder; // 0: none
    u64 version;
};
static_assert(sizeof(videodec_control) == 24);

struct videodec_input {
    u64 size;
    const u8* data;
    u64 bytes;
    u64 presentation_time;
    u64 decode_time;
    u64 user_value;
};

struct videodec_picture_buffer {
    u64 size; // 24
    u8* address;
    u64 bytes;
};
static_assert(sizeof(videodec_picture_buffer) == 24);

struct videodec_picture_info {
    u64 size; // 112
    u64 has_picture;
    u32 width;  // rounded up to 16
    u32 pitch;  // width rounded up to 64
    u32 height; // rounded up to 16
    u32 reserved0;
    u64 presentation_time;
    u64 user_value;
    u8 extra[64]; // +62 colour primaries, +72 pitch - width, +80 rounded height - height
};
static_assert(sizeof(videodec_picture_info) == 112);

extern "C" {
console_code videodec_query(const videodec_config* config, videodec_resources* out);
console_code videodec_create(const videodec_config* config, const videodec_resources* resources, videodec_control* out);
console_code videodec_decode(videodec_control* control, const videodec_input* input, const videodec_picture_buffer* buffer,
                    videodec_picture_info* out);
console_code videodec_flush(videodec_control* control, const videodec_picture_buffer* buffer, videodec_picture_info* out);
console_code videodec_reset(videodec_control* control);
console_code videodec_delete(videodec_control* control);

// The exit report's line.
void runtime_videodec_report();
}
