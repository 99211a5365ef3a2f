/* The pad scenario (SCENARIO_PAD, game.h): the game opens its pad as a game
   does, checks the answers to bad calls, reads one state and prints what it
   holds, reads the controller information, asks for rumble and closes the
   pad. The first failed check prints "sample: FAIL <what> 0x..." with the
   value it saw. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_PAD
/* The calls return int32_t, so these codes, which have the top bit set, come back as negative
   numbers; the checks cast to uint32_t to compare the bits. */
#define PAD_BAD_ARGUMENT 0x80920001u
#define PAD_BAD_HANDLE 0x80920003u
#define PAD_ALREADY_OPEN 0x80920004u
#define PAD_NOT_INITIALIZED 0x80920005u

/* 64 entries match the largest count that read_pad expects scePadRead to accept; 65 must be
   refused. */
static struct sample_pad_state states[64];

/* The order matters: the first open has to come before scePadInit, and the opens for a wrong user
   or port before the one that succeeds. */
static int open_pad(int32_t* handle) {
    int32_t got = scePadOpen(1, 0, 0, 0);
    EXPECT((uint32_t)got == PAD_NOT_INITIALIZED, "open before init", (uint32_t)got);
    EXPECT(scePadInit() == 0, "init", 0);
    got = scePadOpen(2, 0, 0, 0);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "open for user 2", (uint32_t)got);
    got = scePadOpen(1, 1, 0, 0);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "open port 1", (uint32_t)got);
    got = scePadOpen(1, 0, 0, 0);
    EXPECT(got == 1, "open", (uint32_t)got);
    *handle = got;
    /* The good handle is already stored, so the error code that replaces got here does not reach
       the caller. */
    got = scePadOpen(1, 0, 0, 0);
    EXPECT((uint32_t)got == PAD_ALREADY_OPEN, "open twice", (uint32_t)got);
    sample_say("sample: pad opened\n");
    return 0;
}

static int read_pad(int32_t handle) {
    /* open_pad accepts only handle 1, so this passes 2, which no open has returned. */
    int32_t got = scePadReadState(handle + 1, &states[0]);
    EXPECT((uint32_t)got == PAD_BAD_HANDLE, "read another handle", (uint32_t)got);
    got = scePadReadState(handle, 0);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "read into null", (uint32_t)got);
    /* Address 16 is not null, so a plain null test in the call would not catch it. */
    got = scePadReadState(handle, (struct sample_pad_state*)16);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "read into no memory", (uint32_t)got);
    got = scePadRead(handle, states, 65);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "read 65", (uint32_t)got);
    got = scePadRead(handle, states, 0);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "read 0", (uint32_t)got);
    /* Success here is the number of states read, 1 although 64 were asked for, while
       scePadReadState gives 0. */
    got = scePadRead(handle, states, 64);
    EXPECT(got == 1, "read 64", (uint32_t)got);
    got = scePadReadState(handle, &states[1]);
    EXPECT(got == 0, "read state", (uint32_t)got);
    const struct sample_pad_state* s = &states[1];
    EXPECT(s->connected == 1, "connected", s->connected);
    /* Equal stamps pass, as both reads may see the same sample; the test against 0 is needed
       because two unwritten stamps would pass as 0 >= 0. */
    EXPECT(s->timestamp_us >= states[0].timestamp_us && s->timestamp_us != 0, "time stamp", s->timestamp_us);
    sample_say_hex("sample: pad buttons ", s->buttons);
    sample_say_hex("sample: pad left stick x ", s->lx);
    sample_say_hex("sample: pad right stick y ", s->ry);
    return 0;
}

static int use_pad(int32_t handle) {
    struct sample_pad_info info;
    /* A field the call leaves unwritten keeps its 0xA5 bytes, so it cannot pass for 1920 by
       chance. */
    memset(&info, 0xA5, sizeof info);
    int32_t got = scePadGetControllerInformation(handle, &info);
    EXPECT(got == 0, "controller information", (uint32_t)got);
    /* A failure prints only the width: 0x780 (1920) there means that the height was wrong. */
    EXPECT(info.touch_width == 1920 && info.touch_height == 943, "touch pad size", info.touch_width);
    EXPECT(info.connected == 1 && info.connection_count >= 1, "information connected", info.connected);
    const uint8_t motors[2] = {255, 128};
    got = scePadSetVibration(handle, motors);
    EXPECT(got == 0, "vibration", (uint32_t)got);
    got = scePadSetVibration(handle, 0);
    EXPECT((uint32_t)got == PAD_BAD_ARGUMENT, "vibration from null", (uint32_t)got);
    EXPECT(scePadSetLightBar(handle, motors) == 0, "light bar", 0);
    EXPECT(scePadSetMotionSensorState(handle, 1) == 0, "motion sensor", 0);
    sample_say("sample: pad information read\n");
    return 0;
}

static int close_pad(int32_t handle) {
    EXPECT(scePadClose(handle) == 0, "close", 0);
    /* The buffer is valid, so the closed handle is the only reason to refuse. */
    int32_t got = scePadReadState(handle, &states[0]);
    EXPECT((uint32_t)got == PAD_BAD_HANDLE, "read after close", (uint32_t)got);
    got = scePadClose(handle);
    EXPECT((uint32_t)got == PAD_BAD_HANDLE, "close twice", (uint32_t)got);
    /* Second argument 2 is accepted where open_pad saw 1 refused, and the closed handle's number,
       1, is given out again. */
    got = scePadOpen(1, 2, 0, 0);
    EXPECT(got == 1, "open again", (uint32_t)got);
    EXPECT(scePadClose(got) == 0, "close again", 0);
    sample_say("sample: pad closed\n");
    return 0;
}

/* Each step runs only while failed is 0, so the first non-zero result is returned unchanged and
   the later steps, close_pad included, are skipped. */
int scenario_pad(void) {
    int32_t handle = 0;
    int failed = open_pad(&handle);
    failed = failed ? failed : read_pad(handle);
    failed = failed ? failed : use_pad(handle);
    return failed ? failed : close_pad(handle);
}
#endif
