/* The dialog and trophy scenario (SCENARIO_DIALOGS, game.h): the game asks
   a yes/no question with a message dialog, which KW_AUTO_DIALOGS answers at
   once, then unlocks trophies 1 to 3 of its trophy00.trp (the platinum
   follows), tries one of them again and reads the unlock mask back. The
   first failed check prints "sample: FAIL <what> 0x..." with the value it
   saw. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_DIALOGS
#define DIALOG_STATUS_FINISHED 3
#define TROPHY_ALREADY_UNLOCKED 0x80551609u

struct msg_result {
    uint32_t mode;
    int32_t result;
    uint32_t button;
    uint8_t reserved[32];
};

static int ask(void) {
    EXPECT(sceMsgDialogInitialize() == 0, "message dialog init", 0);
    static const struct msg_user_message message = {7, 0, "Quit without saving?", 0};
    static struct msg_parameter parameter;
    memset(&parameter, 0, sizeof parameter);
    parameter.mode = 1;
    parameter.message = &message;
    int got = sceMsgDialogOpen(&parameter);
    EXPECT(got == 0, "message dialog open", (uint32_t)got);
    /* Answered at once without a window or with the automatic answer; in
     * the overlay, once the player picks a button (a minute at most). */
    got = sceMsgDialogUpdateStatus();
    for (int frame = 0; got != DIALOG_STATUS_FINISHED && frame < 3750; ++frame) {
        sceKernelUsleep(16000);
        got = sceMsgDialogUpdateStatus();
    }
    EXPECT(got == DIALOG_STATUS_FINISHED, "message dialog status", (uint32_t)got);
    struct msg_result result;
    memset(&result, 0xA5, sizeof result);
    got = sceMsgDialogGetResult(&result);
    EXPECT(got == 0, "message dialog result", (uint32_t)got);
    EXPECT(result.mode == 1 && result.result == 0, "message dialog answer", result.result);
    sample_say_hex("sample: message dialog button ", result.button);
    EXPECT(sceMsgDialogTerminate() == 0, "message dialog terminate", 0);
    return 0;
}

static int unlock(void) {
    int32_t context = 0, handle = 0, platinum = 7;
    EXPECT(sceNpTrophyCreateContext(&context, 1, 0, 0) == 0 && context > 0, "trophy context", (uint32_t)context);
    EXPECT(sceNpTrophyCreateHandle(&handle) == 0 && handle > 0, "trophy handle", (uint32_t)handle);
    EXPECT(sceNpTrophyRegisterContext(context, handle, 0) == 0, "trophy register", 0);
    for (int32_t id = 1; id <= 3; ++id) {
        int got = sceNpTrophyUnlockTrophy(context, handle, id, &platinum);
        EXPECT(got == 0, "trophy unlock", (uint32_t)id);
    }
    sample_say_hex("sample: platinum id ", (uint32_t)platinum);
    int got = sceNpTrophyUnlockTrophy(context, handle, 2, &platinum);
    EXPECT((uint32_t)got == TROPHY_ALREADY_UNLOCKED, "trophy unlocked twice", (uint32_t)got);
    uint32_t flags[4] = {0}, count = 0;
    got = sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count);
    EXPECT(got == 0, "trophy unlock state", (uint32_t)got);
    sample_say_hex("sample: trophy mask ", flags[0]);
    sample_say_hex("sample: trophy count ", count);
    EXPECT(sceNpTrophyDestroyHandle(handle) == 0 && sceNpTrophyDestroyContext(context) == 0, "trophy destroy", 0);
    return 0;
}
#endif

int scenario_dialogs(void) {
#if SAMPLE_SCENARIO == SCENARIO_DIALOGS
    int failed = ask();
    if (failed) {
        return failed;
    }
    failed = unlock();
    if (failed) {
        return failed;
    }
    sample_say("sample: dialogs answered and trophies unlocked\n");
#endif
    return 0;
}
