/* The mixer scenario (SCENARIO_NGS2, game.h): the game parses a RIFF/WAVE
   image of its own, builds a system with a sampler and a mastering rack,
   plays the waveform on a sampler voice, renders it into its own memory
   and hands each grain to an audio output port. The first failed check
   prints "sample: FAIL <what> 0x..." with the value it saw. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_NGS2
#define WAVE_SAMPLES 1024
#define GRAIN 256
/* At 256 frames a grain, the 1024 samples of the wave fill four grains. The fifth runs past the
   end, which gives the "voice ended" check after the render loop a finished voice to look at. */
#define GRAINS 5
#define AUDIO_S16_STEREO 1

/* 32 bytes without padding (six 32-bit words and one 64-bit). set_up_voices copies a block by that
   literal size, so a new field must be matched there. */
struct ngs2_waveform_block {
    uint32_t offset, size, repeats, skip, samples, reserved;
    uint64_t user_data;
};
struct ngs2_waveform_info {
    uint32_t type, channels, sample_rate, config, reserved0[2];
    uint32_t data_offset, data_size, loop_start, loop_end, total_samples, unit_size, unit_samples, one,
        frame_size, frame_samples, delay, block_count;
    struct ngs2_waveform_block blocks[4];
};
/* 24 bytes up to reserved0, 48 for the twelve words after it and 4 * 32 for the blocks make 200.
   The parser fills this structure by offset, so a shifted field would be misread without any other
   sign. */
_Static_assert(sizeof(struct ngs2_waveform_info) == 200, "waveform info");
struct ngs2_render_buffer {
    void* address;
    uint64_t size;
    uint32_t format, channels;
};

int sceNgs2ParseWaveformData(const void* data, size_t size, struct ngs2_waveform_info* info);
int sceNgs2SystemCreate(const void* option, const void* buffer, uint64_t* handle);
int sceNgs2SystemDestroy(uint64_t handle, void* buffer);
int sceNgs2SystemRender(uint64_t handle, const struct ngs2_render_buffer* buffers, uint32_t count);
int sceNgs2RackCreate(uint64_t system, uint32_t rack_id, const void* option, const void* buffer, uint64_t* handle);
int sceNgs2RackGetVoiceHandle(uint64_t rack, uint32_t index, uint64_t* handle);
int sceNgs2VoiceControl(uint64_t voice, const void* chain);
int sceNgs2VoiceGetState(uint64_t voice, void* state, size_t size);

static uint8_t image[44 + WAVE_SAMPLES * 2];
static uint8_t chain[256];
static size_t chain_end, chain_last;
static int16_t grain[GRAIN * 2];

/* memcpy permits any alignment. The bytes land in the machine's own order, and the RIFF header
   built below needs that to be little-endian. */
static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

/* A mono 16-bit wave: a square wave of 48000 / 64 = 750 Hz at a quarter of
   full scale. */
static void make_wave(void) {
    memcpy(image, "RIFF", 4);
    /* The RIFF size leaves out the tag and the size field itself: 44 + 2048 - 8 = 2084. */
    put32(image + 4, sizeof image - 8);
    memcpy(image + 8, "WAVEfmt ", 8);
    put32(image + 16, 16);
    put16(image + 20, 1);
    put16(image + 22, 1);
    put32(image + 24, 48000);
    /* Bytes per second: 48000 frames * 1 channel * 2 bytes. It has to agree with the rate, the
       channel count and the 2-byte frame written around it. */
    put32(image + 28, 96000);
    put16(image + 32, 2);
    put16(image + 34, 16);
    memcpy(image + 36, "data", 4);
    put32(image + 40, WAVE_SAMPLES * 2);
    for (int i = 0; i < WAVE_SAMPLES; ++i) {
        put16(image + 44 + 2 * i, (uint16_t)(i % 64 < 32 ? 8192 : -8192));
    }
}

/* Parameter blocks laid end to end, each pointing at the next. */
static void chain_start(void) {
    memset(chain, 0, sizeof chain);
    chain_end = 0;
    /* Offset 0 is a valid block position, so the "no previous block" mark is the largest size_t
       instead. */
    chain_last = (size_t)-1;
}
/* A block is a 16-bit total size, a 16-bit distance to the next block, a 32-bit id and then the
   payload. The distance is unknown until a successor arrives, so it is patched into the previous
   block here; the last one keeps the zero from chain_start. In the sampler chain the second block
   starts at 32, so the first gets distance 32. Nothing checks the 256-byte limit; that chain, the
   longer one, takes 132. */
static void chain_add(uint32_t id, const void* data, size_t size) {
    const size_t at = chain_end;
    put16(chain + at, (uint16_t)(8 + size));
    put32(chain + at + 4, id);
    memcpy(chain + at + 8, data, size);
    if (chain_last != (size_t)-1) {
        put16(chain + chain_last + 2, (uint16_t)(at - chain_last));
    }
    chain_last = at;
    chain_end = at + 8 + size;
}

static int set_up_voices(uint64_t system, const struct ngs2_waveform_info* info, uint64_t* sampler) {
    static const uint8_t record[64];
    uint64_t sampler_rack = 0, mastering_rack = 0, master = 0;
    int got = sceNgs2RackCreate(system, 0x3000, 0, record, &mastering_rack);
    EXPECT(got == 0, "mastering rack", (uint32_t)got);
    got = sceNgs2RackCreate(system, 0x1000, 0, record, &sampler_rack);
    EXPECT(got == 0, "sampler rack", (uint32_t)got);
    EXPECT(sceNgs2RackGetVoiceHandle(mastering_rack, 0, &master) == 0, "mastering voice", master);
    EXPECT(sceNgs2RackGetVoiceHandle(sampler_rack, 0, sampler) == 0, "sampler voice", *sampler);

    const uint32_t channels = 2, buffer = 0;
    chain_start();
    chain_add(0x30000000, &channels, 4);
    chain_add(0x30000005, &buffer, 4);
    got = sceNgs2VoiceControl(master, chain);
    EXPECT(got == 0, "mastering set-up", (uint32_t)got);

    /* A 24-byte head, then the first waveform block at offset 24. The address in the head is the
       start of the whole image, RIFF header included, not of the samples. */
    uint8_t blocks[24 + 32];
    const uint64_t base = (uint64_t)(uintptr_t)image, none = 0;
    put32(blocks + 8, 0);
    put32(blocks + 12, 1);
    memcpy(blocks, &base, 8);
    memcpy(blocks + 16, &none, 8);
    memcpy(blocks + 24, &info->blocks[0], 32);
    uint8_t port[16];
    memset(port, 0, sizeof port);
    /* The sampler's port block carries the mastering voice's handle, which is why the mastering
       rack and its voice are obtained first. */
    memcpy(port + 8, &master, 8);
    const uint32_t play = 0;
    chain_start();
    /* The first 24 bytes of the info are type, channels, sample rate, config and the two reserved
       words; the data fields after them are not passed. */
    chain_add(0x10000000, info, 24);
    chain_add(0x10000001, blocks, sizeof blocks);
    chain_add(5, port, sizeof port);
    chain_add(6, &play, 4);
    got = sceNgs2VoiceControl(*sampler, chain);
    EXPECT(got == 0, "sampler set-up", (uint32_t)got);
    return 0;
}

int scenario_ngs2(void) {
    make_wave();
    struct ngs2_waveform_info info;
    int got = sceNgs2ParseWaveformData(image, sizeof image, &info);
    EXPECT(got == 0, "parse", (uint32_t)got);
    EXPECT(info.type == 0x12 && info.total_samples == WAVE_SAMPLES, "waveform", info.total_samples);
    sample_say_hex("sample: Ngs2 waveform type ", info.type);

    static const uint8_t record[64];
    uint64_t system = 0, sampler = 0;
    got = sceNgs2SystemCreate(0, record, &system);
    EXPECT(got == 0, "system", (uint32_t)got);
    int failed = set_up_voices(system, &info, &sampler);
    if (failed) {
        return failed;
    }

    EXPECT(sceAudioOutInit() == 0, "audio init", 0);
    const int port = sceAudioOutOpen(1, 0, 0, GRAIN, 48000, AUDIO_S16_STEREO);
    EXPECT(port >= 0, "audio open", (uint32_t)port);
    /* 256 frames * 2 channels * 2 bytes = 1024 bytes, the same size that the audio port is opened
       for. */
    const struct ngs2_render_buffer out = {grain, sizeof grain, 0x12, 2};
    int peak = 0;
    for (int g = 0; g < GRAINS; ++g) {
        got = sceNgs2SystemRender(system, &out, 1);
        EXPECT(got == 0, "render", (uint32_t)got);
        for (int i = 0; i < GRAIN * 2; ++i) {
            /* The sample is widened to int before the negation, so -32768 becomes 32768 without
               overflow. */
            const int v = grain[i] < 0 ? -grain[i] : grain[i];
            peak = v > peak ? v : peak;
        }
        got = sceAudioOutOutput(port, grain);
        EXPECT(got >= 0, "output", (uint32_t)got);
    }
    /* The wave swings between 8192 and -8192, so a render at unchanged level peaks there. Two
       steps are allowed below for rounding and none above. */
    EXPECT(peak >= 8190 && peak <= 8192, "peak", (uint32_t)peak);
    sample_say_hex("sample: Ngs2 rendered peak ", (uint64_t)peak);
    uint32_t state[12];
    memset(state, 0, sizeof state);
    /* The state is read while the system still exists; the sampler handle belongs to a rack of the
       system destroyed below. */
    got = sceNgs2VoiceGetState(sampler, state, sizeof state);
    EXPECT(got == 0 && state[0] == 0, "voice ended", state[0]);
    sample_say_hex("sample: Ngs2 samples played ", state[4]);
    EXPECT(sceAudioOutClose(port) == 0, "audio close", (uint32_t)port);
    got = sceNgs2SystemDestroy(system, 0);
    EXPECT(got == 0, "destroy", (uint32_t)got);
    return 0;
}
#endif
