// The console's audio decoding library: contexts, codec modules, decoder
// instances (MP3 and ATRAC9) and batches of jobs that the game writes in its
// own memory with the job builders. A batch runs to its end inside the call
// that submits it; waiting only gives its slot back. Results are 0 or the
// library's 0x8093xxxx codes.
#pragma once

#include "atrac9.h"
#include "console_error.h"
#include "mp3.h"
#include "types.h"

// The result flags of a job, the first word of its sideband.
inline constexpr u32 kAjmResultNotReady = 0x1;
inline constexpr u32 kAjmResultRejected = 0x4;
inline constexpr u32 kAjmResultInput = 0x8;
inline constexpr u32 kAjmResultOutput = 0x10;
inline constexpr u32 kAjmResultFrameFailed = 0xC0000000;
inline constexpr u32 kAjmResultNoInstance = 0x80000004;

// The job flags.
inline constexpr u64 kAjmFlagCodecInfo = 1ull << 11;
inline constexpr u64 kAjmFlagSeveralFrames = 1ull << 12;
inline constexpr u64 kAjmFlagReset = 1ull << 13;
inline constexpr u64 kAjmFlagInitialise = 1ull << 14;
inline constexpr u64 kAjmFlagResample = 1ull << 15;
inline constexpr u64 kAjmFlagGapless = 1ull << 45;
inline constexpr u64 kAjmFlagFormat = 1ull << 46;
inline constexpr u64 kAjmFlagStream = 1ull << 47;

// The instance field that addresses the context itself.
inline constexpr u32 kAjmContextField = 0x80000;

inline constexpr u32 kAjmCodecMp3 = 0;
inline constexpr u32 kAjmCodecAtrac9 = 1;

// What a failed submission reports, in the game's memory.
struct ajm_error_info {
    u32 code;
    u32 reserved0;
    u64 job_address;
    u32 job_offset;
    u32 reserved1;
    u64 zero;
};
static_assert(sizeof(ajm_error_info) == 32);

// One entry of the split job builder's buffer arrays.
struct ajm_buffer_entry {
    u64 address;
    u32 size;
    u32 reserved;
};
static_assert(sizeof(ajm_buffer_entry) == 16);

s32 ajm_initialize(s64 reserved, u32* out_context);
s32 ajm_finalize(u32 context);
s32 ajm_module_register(u32 context, u32 codec, s64 reserved);
s32 ajm_module_unregister(u32 context, u32 codec);
s32 ajm_instance_create(u32 context, u32 codec, u64 flags, u32* out_id);
s32 ajm_instance_destroy(u32 context, u32 id);
u32 ajm_instance_codec(u32 id);

// The job builders: each writes one job at position and returns the
// position behind it.
u8* job_control(u8* position, u32 instance, u64 flags, const void* control, u64 control_size, void* sideband,
                u64 sideband_size, const void* return_address);
u8* job_run(u8* position, u32 instance, u64 flags, const void* input, u64 input_size, void* output,
            u64 output_size, void* sideband, u64 sideband_size, const void* return_address);
u8* job_run_split(u8* position, u32 instance, u64 flags, const ajm_buffer_entry* inputs, u64 input_count,
                  const ajm_buffer_entry* outputs, u64 output_count, void* sideband, u64 sideband_size,
                  const void* return_address);
u8* job_inline(u8* position, const void* data, u64 size, const void** out_data);

s32 ajm_batch_start(u32 context, const u8* batch, u64 size, s32 priority, ajm_error_info* error_info,
                    u32* out_batch);
s32 ajm_batch_wait(u32 context, u32 batch);
s32 ajm_batch_cancel(u32 context, u32 batch);
s32 ajm_error_dump();
s32 ajm_memory_register(u32 context);
s32 ajm_mp3_parse_frame(const u8* data, u64 size, s32 parse_tags, mp3_frame_info* out);

// Gives the library another ATRAC9 implementation (a test double); null
// restores FFmpeg's. Only between contexts: instances keep handles of the
// layer that made them.
void ajm_use_atrac9_layer(const atrac9_layer* layer);

extern "C" {
// The counters line printed at exit.
void runtime_ajm_report();
const void* runtime_ajm_resolve(const char* name);
}
