// The message dialog: a user message becomes the overlay's choice list of
// its buttons, or a notification for the types without buttons; a progress
// bar runs until the game closes it; system messages are acknowledged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialog_texts.h"
#include "dialogs.h"
#include "guest_access.h"

namespace {

// Shows the game's message and turns the player's choice into a result and a button number.
// msg_open sorts requests by mode: progress bars stay running, user messages go to
// open_user_message, and the rest finish at once. While a choice is on screen, choice_open is set
// and msg_status polls the overlay, so the game has to keep asking for the status. finish records
// an outcome, which msg_result then hands over. Status and button live in the shared dialog entry,
// the rest in msg.
constexpr std::size_t kModeAt = 56;
constexpr std::size_t kUserMessageAt = 64;
// This offset and the two after it count from the user-message record that kUserMessageAt points
// to, not from the open parameter.
constexpr std::size_t kButtonTypeAt = 0;
constexpr std::size_t kMessageTextAt = 8;
constexpr std::size_t kButtonTextsAt = 16;

enum msg_mode : u32 { kModeUserMessage = 1, kModeProgressBar = 2 };

struct msg_state {
    u32 mode;
    u32 button_type;
    s32 result; // 0, or 1 = cancelled
    // Set while msg_status should poll the overlay for an answer.
    u32 choice_open;
    char text[1024];
};
msg_state msg;

bool auto_dialogs() { return dialogs_switches().auto_dialogs; }

void finish(u32 button, s32 result) {
    msg.result = result;
    dialog(kMsgDialog).answer = button;
    dialog(kMsgDialog).status = kStatusFinished;
}

// The buttons of a type with buttons, and the one shown first.
int buttons_of(u32 type, const void* user_message, const char* (&items)[2], int& first) {
    // first is an index into items, while the game's button numbers start at 1. Types 7 and 8 are
    // types 1 and 3 with the second button preselected.
    first = 0;
    switch (type) {
    case 1:
    case 7:
        items[0] = save_text(kTextYes), items[1] = save_text(kTextNo);
        first = type == 7 ? 1 : 0;
        return 2;
    case 3:
    case 8:
        items[0] = save_text(kTextOk), items[1] = save_text(kTextCancel);
        first = type == 8 ? 1 : 0;
        return 2;
    case 6:
        items[0] = save_text(kTextCancel);
        return 1;
    case 9: {
        items[0] = "1", items[1] = "2";
        const auto texts = field<const char* const*>(user_message, kButtonTextsAt);
        // The game supplies the labels of type 9; a missing table or a null entry falls back to
        // the button's number.
        if (texts) {
            items[0] = texts[0] ? texts[0] : "1";
            items[1] = texts[1] ? texts[1] : "2";
        }
        return 2;
    }
    default:
        items[0] = save_text(kTextOk);
        return 1;
    }
}

// What KW_AUTO_DIALOGS answers for a type with buttons: {button, result}.
void answer_automatically(u32 type) {
    // Gives the same outcome as picking the preselected button: type 7 answers No as button 2 with
    // result 0, type 8 answers Cancel as button 2 with result 1.
    switch (type) {
    case 3: finish(1, 0); break;
    case 8: finish(2, 1); break;
    case 6: finish(0, 1); break;
    case 7: finish(2, 0); break;
    default: finish(1, 0); break;
    }
    std::printf("Runtime: MsgDialog answered automatically: button %u\n", dialog(kMsgDialog).answer);
}

s32 open_user_message(const void* user_message) {
    msg.button_type = field<u32>(user_message, kButtonTypeAt);
    if (const char* text = field<const char*>(user_message, kMessageTextAt)) {
        std::snprintf(msg.text, sizeof msg.text, "%s", text);
    }
    std::printf("Runtime: MsgDialog (buttons %u): %s\n", msg.button_type, msg.text);
    dialog_entry& d = dialog(kMsgDialog);
    // These types have no buttons, so nothing is polled and the dialog stays running until the
    // game closes it.
    if (msg.button_type == 2 || msg.button_type == 5) {
        dialogs_overlay().toast(msg.text);
        d.status = kStatusRunning;
        d.answer = 0;
        msg.result = 0;
        return 0;
    }
    const char* items[2] = {};
    int first = 0;
    const int count = buttons_of(msg.button_type, user_message, items, first);
    d.status = kStatusRunning;
    if (auto_dialogs()) {
        answer_automatically(msg.button_type);
    } else if (dialogs_overlay().choice_begin(msg.text, items, nullptr, count, first)) {
        msg.choice_open = 1;
    } else if (msg.button_type == 6) {
        // A message with only a Cancel button stays running when the overlay cannot show it, as
        // finishing would report a cancellation that the player never made.
        dialogs_overlay().toast(msg.text);
    } else {
        finish(1, 0);
    }
    return 0;
}

// The button and result of the overlay's answer (-2 cancelled, else the index).
void take_answer(int chosen) {
    const bool cancelled = chosen == -2;
    const u32 index = cancelled ? 0 : static_cast<u32>(chosen);
    // No is an ordinary answer, so types 1 and 7 keep result 0 even when cancelled, which counts
    // as button 2. For types 3 and 8, Cancel is a real cancellation: index 1 gives button 2 with
    // result 1. Type 9 cancelled gives button 0 with result 1.
    switch (msg.button_type) {
    case 1:
    case 7: finish(cancelled ? 2 : index + 1, 0); break;
    case 3:
    case 8: finish(cancelled ? 2 : index + 1, cancelled || index == 1 ? 1 : 0); break;
    case 6: finish(0, 1); break;
    case 9: finish(cancelled ? 0 : index + 1, cancelled ? 1 : 0); break;
    default: finish(1, 0); break;
    }
    std::printf("Runtime: MsgDialog answered: result %d, button %u\n", msg.result, dialog(kMsgDialog).answer);
}

} // namespace

s32 msg_open(const void* parameter) {
    if (const s32 refused = dialog_open_check(kMsgDialog, parameter)) {
        return refused;
    }
    msg = {};
    msg.mode = field<u32>(parameter, kModeAt);
    const void* user_message = field<const void*>(parameter, kUserMessageAt);
    dialog_entry& d = dialog(kMsgDialog);
    if (msg.mode == kModeProgressBar) {
        std::printf("Runtime: %s progress bar opened (runs until closed)\n", d.name);
        d.status = kStatusRunning;
        d.answer = 0;
        return 0;
    }
    // A user message without its record falls through and is acknowledged like a system message.
    if (msg.mode == kModeUserMessage && user_message) {
        return open_user_message(user_message);
    }
    std::printf("Runtime: MsgDialog system message (mode %u) acknowledged\n", msg.mode);
    finish(1, 0);
    return 0;
}

s32 msg_status() {
    if (msg.choice_open) {
        const int chosen = dialogs_overlay().choice_poll();
        // -1 means the player has not answered yet. The flag is cleared before the answer is
        // taken, so one choice is handled once.
        if (chosen != -1) {
            msg.choice_open = 0;
            take_answer(chosen);
        }
    }
    return static_cast<s32>(dialog(kMsgDialog).status);
}

s32 msg_close() {
    dialog_entry& d = dialog(kMsgDialog);
    if (d.status == kStatusFinished) {
        return 0;
    }
    // Stops the polling, so a late answer from the overlay cannot change the outcome after the
    // close.
    msg.choice_open = 0;
    if (d.status != kStatusRunning) {
        return kDialogNotRunning;
    }
    d.status = kStatusFinished;
    return 0;
}

s32 msg_terminate() {
    msg.choice_open = 0;
    return dialog_terminate(kMsgDialog);
}

s32 msg_result(void* result) {
    if (dialog(kMsgDialog).status != kStatusFinished) {
        return kDialogNotFinished;
    }
    // The game's record starts with mode, result and button, 4 bytes each; the 12 bytes are copied
    // out together.
    const u32 record[3] = {msg.mode, static_cast<u32>(msg.result), dialog(kMsgDialog).answer};
    if (!result || !guest_copy_out(result, record, sizeof record)) {
        return kDialogNullArgument;
    }
    return 0;
}
