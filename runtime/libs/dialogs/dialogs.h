// The console's common dialogs: the message, save-data and text-input
// dialogs through the GPU library's overlay (or answered at once without a
// window, or by KW_AUTO_DIALOGS and KW_IME_TEXT), and the profile, store,
// friend-list and error dialogs, which finish at once.
#pragma once

#include <cstddef>
#include <string>

#include "console_error.h"
#include "savedata_state.h" // field(), the reader of the game's records
#include "types.h"

extern "C" {
const void* runtime_dialogs_resolve(const char* name);
}

// What the dialogs ask of the overlay; the GPU library's exports unless a
// test puts its own in place.
struct dialog_overlay {
    bool (*choice_begin)(const char* title, const char* const* items, const char* const* pictures, int count,
                         int selected);
    bool (*choice_confirm)(const char* title, const char* const* items, int count, int selected, const void* png,
                           std::size_t png_size, const char* caption, const char* fallback);
    int (*choice_poll)();
    bool (*text_input_begin)(const char* initial, const char* title);
    int (*text_input_poll)(char* out, std::size_t capacity);
    void (*toast)(const char* text);
};
const dialog_overlay& dialogs_overlay();
void dialogs_set_overlay(const dialog_overlay& overlay);

// The dialogs' environment switches, read once, on first use.
struct dialog_switches {
    // The texts the system supplies in Portuguese: KW_UI_LANGUAGE begins with
    // "pt", or it is unset or empty and KW_LANGUAGE is 7 or 17.
    bool portuguese = false;
    // KW_AUTO_DIALOGS set and not beginning with '0': message dialogs are
    // answered without being shown.
    bool auto_dialogs = false;
    // KW_IME_TEXT set (even empty): text input accepts it at once.
    bool has_ime_text = false;
    std::string ime_text;

    // From the values as the environment gives them, null for unset.
    static dialog_switches from(const char* ui_language, const char* language, const char* auto_dialogs,
                                const char* ime_text);
    static dialog_switches from_environment();
};
const dialog_switches& dialogs_switches();
void dialogs_set_switches(const dialog_switches& switches);

// The dialogs of the common state rules, in the console's order; the common
// dialog and the text input only carry their names.
enum dialog_kind : u32 {
    kCommonDialog,
    kMsgDialog,
    kSaveDataDialog,
    kNpProfileDialog,
    kNpCommerceDialog,
    kImeDialog,
    kNpFriendListDialog,
    kErrorDialog,
    kDialogKinds,
};

enum dialog_status : u32 { kStatusNone, kStatusInitialized, kStatusRunning, kStatusFinished };

struct dialog_entry {
    const char* name;
    u32 initialized;
    u32 status;
    u32 answer; // the button of the message or save-data dialog; 1 after an immediate finish
};
dialog_entry& dialog(dialog_kind kind);

// The common rules (dialog_common.cpp).
s32 dialog_initialize(dialog_kind kind);
s32 dialog_terminate(dialog_kind kind);
// The open checks: 0 when the dialog may open with this parameter.
s32 dialog_open_check(dialog_kind kind, const void* parameter);
// Prints "%s opened; completed immediately" and finishes the dialog.
void dialog_finish_at_once(dialog_kind kind);
s32 dialog_progress_value(dialog_kind kind, u32 target);

template <dialog_kind Kind>
s32 dialog_initialize_of() {
    return dialog_initialize(Kind);
}
template <dialog_kind Kind>
s32 dialog_terminate_of() {
    return dialog_terminate(Kind);
}
template <dialog_kind Kind>
s32 dialog_status_of() {
    return static_cast<s32>(dialog(Kind).status);
}
template <dialog_kind Kind>
s32 dialog_open_at_once(const void* parameter) {
    if (const s32 refused = dialog_open_check(Kind, parameter)) {
        return refused;
    }
    dialog_finish_at_once(Kind);
    return 0;
}
template <dialog_kind Kind>
s32 dialog_close_of() {
    dialog_entry& d = dialog(Kind);
    if (d.status == kStatusFinished) {
        return 0;
    }
    if (d.status != kStatusRunning) {
        return kDialogNotRunning;
    }
    d.status = kStatusFinished;
    return 0;
}
template <dialog_kind Kind>
s32 dialog_progress_of(u32 target, u32) {
    return dialog_progress_value(Kind, target);
}

s32 error_dialog_open(const void* parameter);
s32 profile_dialog_result(s32* result);
// The store and friend-list results: "cancelled by the user".
s32 dialog_cancelled_result(dialog_kind kind, s32* result);
template <dialog_kind Kind>
s32 dialog_cancelled_result_of(s32* result) {
    return dialog_cancelled_result(Kind, result);
}

// The message dialog (msg_dialog.cpp).
s32 msg_open(const void* parameter);
s32 msg_status();
s32 msg_close();
s32 msg_terminate();
s32 msg_result(void* result);

// The save-data dialog (save_dialog.cpp).
s32 save_open(const void* parameter);
s32 save_status();
s32 save_close();
s32 save_terminate();
s32 save_result(void* result);
s32 save_ready_to_display();

// The text-input dialog (ime_dialog.cpp).
s32 ime_init(const void* parameter);
s32 ime_status();
s32 ime_result(s32* result);
s32 ime_clear();
