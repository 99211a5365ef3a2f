// The state every dialog shares, the common rules of initialise, open,
// terminate and progress, the dialogs that finish at once, the overlay the
// dialogs talk to and the language of the texts they supply.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialog_texts.h"
#include "dialogs.h"
#include "guest_access.h"
#include "kwgpu.h"

namespace {

// Not locked: the game drives each dialog from one thread at a time, and
// the overlay keeps its own lock.
dialog_entry dialogs[kDialogKinds] = {
    {"CommonDialog", 0, 0, 0},     {"MsgDialog", 0, 0, 0},        {"SaveDataDialog", 0, 0, 0},
    {"NpProfileDialog", 0, 0, 0},  {"NpCommerceDialog", 0, 0, 0}, {"ImeDialog", 0, 0, 0},
    {"NpFriendListDialog", 0, 0, 0}, {"ErrorDialog", 0, 0, 0},
};

// The functions used unless dialogs_set_overlay replaces the whole set.
dialog_overlay overlay = {kwgpu_choice_begin,     kwgpu_choice_confirm,  kwgpu_choice_poll,
                          kwgpu_text_input_begin, kwgpu_text_input_poll, kwgpu_toast};

struct text_pair {
    const char* english;
    const char* portuguese;
};
// Indexed directly by dialog_text in save_text, so the order of the entries must match its values.
constexpr text_pair kTexts[] = {
#define KW_DIALOG_TEXT_PAIR(id, english, portuguese) {english, portuguese},
    KW_DIALOG_TEXTS(KW_DIALOG_TEXT_PAIR)
#undef KW_DIALOG_TEXT_PAIR
};

// Byte offset of the error code in the parameter block of the error dialog.
constexpr u32 kErrorCodeAt = 4;

// The environment is read on the first call; later changes to it have no effect, but
// dialogs_set_switches can overwrite the state.
dialog_switches& switch_state() {
    static dialog_switches state = dialog_switches::from_environment();
    return state;
}

} // namespace

const dialog_overlay& dialogs_overlay() { return overlay; }
void dialogs_set_overlay(const dialog_overlay& replacement) { overlay = replacement; }

dialog_switches dialog_switches::from(const char* ui_language, const char* language, const char* auto_dialogs,
                                      const char* ime_text) {
    dialog_switches read;
    // A non-empty interface language decides alone: "en" together with language 17 gives English.
    // Only when it is unset or empty does the numeric language count.
    if (ui_language && ui_language[0] != '\0') {
        // Compares two characters, so "pt" and "pt-BR" both match.
        read.portuguese = std::strncmp(ui_language, "pt", 2) == 0;
    } else if (language && language[0] != '\0') {
        // Text that is not a number parses as 0 and selects English.
        const long value = std::strtol(language, nullptr, 10);
        read.portuguese = value == 7 || value == 17;
    }
    // Any value that starts with "0" counts as off, as do an empty and an unset one.
    read.auto_dialogs = auto_dialogs && auto_dialogs[0] != '\0' && auto_dialogs[0] != '0';
    // Kept apart from the text itself so that a variable set to an empty string differs from one
    // not set.
    read.has_ime_text = ime_text != nullptr;
    read.ime_text = ime_text ? ime_text : "";
    return read;
}

dialog_switches dialog_switches::from_environment() {
    return from(std::getenv("KW_UI_LANGUAGE"), std::getenv("KW_LANGUAGE"), std::getenv("KW_AUTO_DIALOGS"),
                std::getenv("KW_IME_TEXT"));
}

const dialog_switches& dialogs_switches() { return switch_state(); }
void dialogs_set_switches(const dialog_switches& switches) { switch_state() = switches; }

dialog_entry& dialog(dialog_kind kind) { return dialogs[kind]; }

bool dialogs_portuguese() { return dialogs_switches().portuguese; }

const char* save_text(dialog_text text) {
    const text_pair& pair = kTexts[text];
    return dialogs_portuguese() ? pair.portuguese : pair.english;
}

s32 dialog_initialize(dialog_kind kind) {
    dialog_entry& d = dialogs[kind];
    if (d.initialized) {
        return kDialogAlreadyInitialized;
    }
    d.initialized = 1;
    d.status = kStatusInitialized;
    return 0;
}

// Accepted in any status, even running or finished. Afterwards the dialog can be initialised
// again.
s32 dialog_terminate(dialog_kind kind) {
    dialog_entry& d = dialogs[kind];
    if (!d.initialized) {
        return kDialogNotInitialized;
    }
    d.initialized = 0;
    d.status = kStatusNone;
    return 0;
}

// A missing initialise is reported before a null parameter, so a call with both faults gets
// kDialogNotInitialized. Zero means the open may go on.
s32 dialog_open_check(dialog_kind kind, const void* parameter) {
    if (!dialogs[kind].initialized) {
        return kDialogNotInitialized;
    }
    return parameter ? 0 : kDialogNullArgument;
}

void dialog_finish_at_once(dialog_kind kind) {
    dialog_entry& d = dialogs[kind];
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", d.name);
    // The status skips kStatusRunning, so a progress call on such a dialog is answered with
    // kDialogNotRunning.
    d.status = kStatusFinished;
    d.answer = 1;
}

s32 dialog_progress_value(dialog_kind kind, u32 target) {
    if (dialogs[kind].status != kStatusRunning) {
        return kDialogNotRunning;
    }
    // Only target 0 is accepted, and it is checked after the status.
    return target == 0 ? 0 : kDialogBadProgressTarget;
}

s32 error_dialog_open(const void* parameter) {
    // The check comes first because the code is read out of the parameter right after it.
    if (const s32 refused = dialog_open_check(kErrorDialog, parameter)) {
        return refused;
    }
    const u32 code = field<u32>(parameter, kErrorCodeAt);
    std::printf("Runtime: ErrorDialog for error 0x%08x\n", code);
    dialog_finish_at_once(kErrorDialog);
    return 0;
}

// Succeeds whatever the dialog's status is, and a null result is simply not written.
s32 profile_dialog_result(s32* result) {
    if (result) {
        guest_store(result, 0);
    }
    return 0;
}

s32 dialog_cancelled_result(dialog_kind kind, s32* result) {
    if (dialogs[kind].status != kStatusFinished) {
        return kDialogNotFinished;
    }
    // Both words are written in one copy, so the game's result needs room for eight bytes. A null
    // or unwritable result gives the same error.
    const s32 cancelled[2] = {1, 0};
    if (!result || !guest_copy_out(result, cancelled, sizeof cancelled)) {
        return kDialogNullArgument;
    }
    return 0;
}
