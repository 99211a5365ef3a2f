/* The audio-decoding scenario: the game parses an MP3 frame header, decodes
   three silent MP3 frames through a batch job, asks an ATRAC9 decoder that
   was never initialised for a frame and submits a malformed batch. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_AJM
#define AJM_MALFORMED 0x80930011u
#define AJM_FLAG_SEVERAL_FRAMES (1ull << 12)
#define AJM_FLAG_STREAM (1ull << 47)
#define AJM_RESULT_NOT_READY 0x1u
#define AJM_RESULT_INPUT 0x8u
/* An MPEG-1 Layer III frame takes 144 * bitrate / rate bytes: 144 * 128000 / 44100 = 417.96, cut
   to 417 as the padding bit is clear. */
#define FRAME_BYTES 417
#define FRAMES 3

/* The library fills this in, so field order and widths are fixed: 8 bytes, then eight 32-bit
   words, 40 in all. */
struct mp3_frame_info {
    uint64_t frame_size;
    uint32_t channels, samples_per_frame, bitrate, sample_rate, encoder_delay, frames, samples, tag_kind;
};

/* The result header, the stream block and the frame count. */
struct run_sideband {
    uint32_t result;
    int32_t internal;
    uint32_t input_used, output_written;
    uint64_t samples_output;
    uint64_t frames;
};

int sceAjmInitialize(int64_t reserved, uint32_t* context);
int sceAjmFinalize(uint32_t context);
int sceAjmModuleRegister(uint32_t context, uint32_t codec, int64_t reserved);
int sceAjmInstanceCreate(uint32_t context, uint32_t codec, uint64_t flags, uint32_t* instance);
int sceAjmInstanceDestroy(uint32_t context, uint32_t instance);
void* sceAjmBatchJobRunBufferRa(void* position, uint32_t instance, uint64_t flags, const void* input,
                                size_t input_size, void* output, size_t output_size, void* sideband,
                                size_t sideband_size, const void* return_address);
int sceAjmBatchStartBuffer(uint32_t context, const void* batch, size_t size, int priority, void* error,
                           uint32_t* batch_id);
int sceAjmBatchWait(uint32_t context, uint32_t batch_id, uint32_t timeout, void* error);
int sceAjmDecMp3ParseFrame(const void* data, size_t size, int parse_tags, struct mp3_frame_info* info);

static uint8_t stream[FRAME_BYTES * FRAMES];
/* Room for exactly three stereo frames: 1152 * 2 * 3 = 6912 floats, or 27648 bytes. */
static float samples[1152 * 2 * FRAMES];
/* Shared by all the runs; each builds its job from the start again, so a batch must be finished
   before the next is written. */
static uint64_t batch[32];

/* MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, joint stereo, no main data:
   silence. */
static void make_silent_frames(void) {
    memset(stream, 0, sizeof stream);
    for (int i = 0; i < FRAMES; ++i) {
        uint8_t* f = stream + i * FRAME_BYTES;
        /* The sync bits, then Layer III without CRC; 0x90 picks 128 kbit/s and 44.1 kHz with no
           padding, and 0x64 joint stereo. The zeroed side information gives every granule a length
           of 0. */
        f[0] = 0xFF;
        f[1] = 0xFB;
        f[2] = 0x90;
        f[3] = 0x64;
    }
}

/* Checks only that the batch was accepted and completed. The job's own status lands in *band,
   which the caller judges, since a completed batch may still hold a job that decoded nothing. */
static int run_one(uint32_t context, uint32_t instance, uint64_t flags, size_t output_size,
                   struct run_sideband* band) {
    /* Neither an earlier run's values nor zeros can pass for an answer: a field the library leaves
       alone reads 0xEE in each byte. */
    memset(band, 0xEE, sizeof *band);
    uint8_t* end = sceAjmBatchJobRunBufferRa(batch, instance, flags, stream, sizeof stream, samples, output_size,
                                             band, sizeof *band, 0);
    uint32_t id = 0;
    /* The job builder returns the position after its job, so the difference from the start is the
       batch size in bytes. */
    int got = sceAjmBatchStartBuffer(context, batch, (size_t)(end - (uint8_t*)batch), 0, 0, &id);
    EXPECT(got == 0 && id != 0, "batch start", (uint32_t)got);
    /* The band and the samples are read only after this wait, when the job has written them. */
    got = sceAjmBatchWait(context, id, 0xFFFFFFFFu, 0);
    EXPECT(got == 0, "batch wait", (uint32_t)got);
    return 0;
}

/* Codec 0 is MP3 and 1 is ATRAC9, in registration and instance creation alike. Both modules are
   registered before any instance is created. */
static int run_ajm(void) {
    uint32_t context = 0;
    EXPECT(sceAjmInitialize(0, &context) == 0 && context != 0, "ajm initialize", context);
    EXPECT(sceAjmModuleRegister(context, 0, 0) == 0, "mp3 module", 0);
    EXPECT(sceAjmModuleRegister(context, 1, 0) == 0, "atrac9 module", 1);

    make_silent_frames();
    struct mp3_frame_info info;
    /* A non-zero fill, so the tag_kind == 0 check proves the parser wrote the field. */
    memset(&info, 0xAB, sizeof info);
    int got = sceAjmDecMp3ParseFrame(stream, sizeof stream, 1, &info);
    EXPECT(got == 0 && info.frame_size == FRAME_BYTES && info.channels == 2 && info.samples_per_frame == 1152 &&
               info.sample_rate == 44100 && info.tag_kind == 0,
           "mp3 parse", (uint32_t)got);

    uint32_t mp3 = 0;
    got = sceAjmInstanceCreate(context, 0, 2 | 2 << 7, &mp3); /* two channels, float samples */
    EXPECT(got == 0 && mp3 != 0, "mp3 instance", (uint32_t)got);
    /* Each float starts as 0x7f7f7f7f, a huge finite number, so the silence check below fails for
       any sample the decoder did not write. */
    memset(samples, 0x7f, sizeof samples);
    struct run_sideband band;
    if (run_one(context, mp3, AJM_FLAG_SEVERAL_FRAMES | AJM_FLAG_STREAM, sizeof samples, &band)) {
        return FAILED;
    }
    EXPECT(band.result == AJM_RESULT_INPUT && band.internal == 0, "mp3 result", band.result);
    /* All 1251 bytes in and all 27648 bytes out, from a single job. */
    EXPECT(band.input_used == sizeof stream && band.output_written == sizeof samples, "mp3 stream",
           band.output_written);
    /* samples_output counts per channel: 1152 * 3 = 3456, half the number of floats checked below. */
    EXPECT(band.samples_output == 1152 * FRAMES && band.frames == FRAMES, "mp3 frames", band.frames);
    for (size_t i = 0; i < sizeof samples / sizeof samples[0]; ++i) {
        EXPECT(samples[i] == 0.0f, "silent sample", i);
    }
    sample_say_hex("sample: Ajm MP3 frames decoded ", band.frames);
    sample_say_hex("sample: Ajm MP3 samples ", band.samples_output);

    uint32_t at9 = 0;
    got = sceAjmInstanceCreate(context, 1, 2, &at9);
    EXPECT(got == 0 && at9 != 0, "atrac9 instance", (uint32_t)got);
    /* Gets the same MP3 bytes, which do not matter here: the run must end as not ready with no
       output. Without the several-frames flag, the frame count is left unchecked. */
    if (run_one(context, at9, AJM_FLAG_STREAM, sizeof samples, &band)) {
        return FAILED;
    }
    EXPECT(band.result == AJM_RESULT_NOT_READY && band.output_written == 0, "atrac9 not ready", band.result);
    sample_say("sample: Ajm ATRAC9 without initialisation is not ready\n");

    /* A job whose first descriptor has type 5. */
    uint8_t* end = sceAjmBatchJobRunBufferRa(batch, mp3, 0, stream, sizeof stream, samples, sizeof samples, 0, 0, 0);
    ((uint8_t*)batch)[8] = 5;
    uint64_t error[4] = {0, 0, 0, 0};
    uint32_t id = 0;
    got = sceAjmBatchStartBuffer(context, batch, (size_t)(end - (uint8_t*)batch), 0, error, &id);
    /* The code comes back twice, as the return value and in the low half of error[0]; error[1] is
       the address of the offending job, here the batch's start. The id stays 0, so there is
       nothing to wait for. */
    EXPECT((uint32_t)got == AJM_MALFORMED && (uint32_t)error[0] == AJM_MALFORMED &&
               error[1] == (uint64_t)(uintptr_t)batch && id == 0,
           "malformed batch", (uint32_t)got);
    sample_say("sample: Ajm malformed batch refused\n");

    /* Instances go before the context that owns them. */
    EXPECT(sceAjmInstanceDestroy(context, mp3) == 0 && sceAjmInstanceDestroy(context, at9) == 0, "destroy", 0);
    EXPECT(sceAjmFinalize(context) == 0, "finalize", context);
    return 0;
}
#endif

/* Defined in every build; when another scenario is selected it does nothing and reports success. */
int scenario_ajm(void) {
#if SAMPLE_SCENARIO == SCENARIO_AJM
    return run_ajm();
#else
    return 0;
#endif
}
