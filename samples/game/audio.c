/* The audio scenario (SCENARIO_AUDIO, game.h): the game sets up the audio
   output library, is refused the requests the library does not take, opens
   a stereo port and plays one second of a tone, paced by the library, then
   closes it. The first failed check prints "sample: FAIL <what> 0x..." with
   the value it saw. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_AUDIO
#define AUDIO_PORT_NOT_OPEN 0x80260001u
#define AUDIO_NO_PORT 0x80260005u
#define AUDIO_BAD_FRAMES 0x80260006u
#define AUDIO_BAD_RATE 0x80260008u
#define AUDIO_AGAIN 0x8026000Eu
#define AUDIO_S16_STEREO 1
#define TONE_FRAMES 256
/* 188 buffers of 256 frames: just over a second at 48 kHz. */
#define TONE_BUFFERS 188
/* A triangle wave of 48000 / 128 = 375 Hz at a quarter of full scale. */
#define TONE_PERIOD 128
#define TONE_PEAK 8192

static int16_t tone[TONE_FRAMES * 2];

static void fill_tone(void) {
    for (int f = 0; f < TONE_FRAMES; ++f) {
        const int phase = f % TONE_PERIOD;
        const int rise = phase < TONE_PERIOD / 2 ? phase : TONE_PERIOD - phase;
        const int16_t value = (int16_t)(rise * (4 * TONE_PEAK / TONE_PERIOD) - TONE_PEAK);
        tone[2 * f] = value;
        tone[2 * f + 1] = value;
    }
}

struct refused_open {
    const char* what;
    uint32_t frames;
    uint32_t rate;
    uint32_t expected;
};

static int refuse_opens(void) {
    static const struct refused_open cases[] = {
        {"255 frames", 255, 48000, AUDIO_BAD_FRAMES},
        {"300 frames", 300, 48000, AUDIO_BAD_FRAMES},
        {"2049 frames", 2049, 48000, AUDIO_BAD_FRAMES},
        {"44100 Hz", 256, 44100, AUDIO_BAD_RATE},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int got = sceAudioOutOpen(1, 0, 0, cases[i].frames, cases[i].rate, AUDIO_S16_STEREO);
        if ((uint32_t)got != cases[i].expected) {
            sample_say(cases[i].what);
            sample_say("\n");
        }
        EXPECT((uint32_t)got == cases[i].expected, "refused open", (uint32_t)got);
    }
    return 0;
}

/* All eight ports of type 0 open; a ninth is refused; the extra seven close. */
static int fill_type_zero(int first) {
    int extra[7];
    for (int i = 0; i < 7; ++i) {
        extra[i] = sceAudioOutOpen(1, 0, 0, TONE_FRAMES, 48000, AUDIO_S16_STEREO);
        EXPECT(extra[i] >= 0 && extra[i] != first, "another port", (uint32_t)extra[i]);
    }
    const int ninth = sceAudioOutOpen(1, 0, 0, TONE_FRAMES, 48000, AUDIO_S16_STEREO);
    EXPECT((uint32_t)ninth == AUDIO_NO_PORT, "ninth port", (uint32_t)ninth);
    for (int i = 0; i < 7; ++i) {
        EXPECT(sceAudioOutClose(extra[i]) == 0, "close extra port", (uint32_t)extra[i]);
    }
    return 0;
}

static int play_tone(int port) {
    struct sample_audio_port_state state;
    memset(&state, 0xff, sizeof state);
    int got = sceAudioOutGetPortState(port, &state);
    EXPECT(got == 0 && state.output == 1 && state.channel == 2, "port state", (uint32_t)got);
    const int32_t volume[2] = {0x8000, 0x8000};
    EXPECT(sceAudioOutSetVolume(port, 3, volume) == 0, "volume", 3);
    fill_tone();
    const uint64_t start = sceKernelGetProcessTime();
    for (int b = 0; b < TONE_BUFFERS; ++b) {
        got = sceAudioOutOutput(port, tone);
        EXPECT(got == TONE_FRAMES * 2, "output", (uint32_t)got);
    }
    /* The first buffer goes at once; each later one a buffer period after
       the one before: 256 x 10^6 / 48000 = 5333 us. A device that starts
       late lets the library catch up within its drift window, so the whole
       run may come out a little short of the sum; an unpaced one would take
       next to nothing. */
    const uint64_t took = sceKernelGetProcessTime() - start;
    EXPECT(took >= (TONE_BUFFERS - 1) * 5333ull * 9 / 10, "paced", took);
    uint64_t last = 0;
    got = sceAudioOutGetLastOutputTime(port, &last);
    EXPECT(got == 0 && last != 0, "last output time", last);
    sample_say("sample: played a second of a tone\n");
    return 0;
}

int scenario_audio(void) {
    EXPECT(sceAudioOutInit() == 0, "init", 0);
    const int again = sceAudioOutInit();
    EXPECT((uint32_t)again == AUDIO_AGAIN, "second init", (uint32_t)again);
    int failed = refuse_opens();
    if (failed) {
        return failed;
    }
    const int port = sceAudioOutOpen(1, 0, 0, TONE_FRAMES, 48000, AUDIO_S16_STEREO);
    EXPECT(port >= 0, "open", (uint32_t)port);
    failed = fill_type_zero(port);
    if (failed) {
        return failed;
    }
    failed = play_tone(port);
    if (failed) {
        return failed;
    }
    EXPECT(sceAudioOutClose(port) == 0, "close", (uint32_t)port);
    const int twice = sceAudioOutClose(port);
    EXPECT((uint32_t)twice == AUDIO_PORT_NOT_OPEN, "second close", (uint32_t)twice);
    return 0;
}
#endif
