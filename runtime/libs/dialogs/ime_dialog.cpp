// The text-input dialog: the window's text entry, or KW_IME_TEXT, or the
// initial text when no window can show it. The game's buffer is UTF-16; the
// overlay's text is UTF-8, decoded with bounds and U+FFFD for bad bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialog_utf.h"
#include "dialogs.h"

namespace {

// Runs one text entry at a time, with its whole state in ime. ime_init reads the game's request
// and either accepts a text at once or starts the overlay's entry. In the second case the game
// must keep calling ime_status, since that is where the overlay is polled and the text is written
// to the game's buffer. ime_result answers only after the entry has ended, and ime_clear returns
// everything to the idle state.
constexpr std::size_t kCapacityAt = 36;
constexpr std::size_t kTextAt = 40;
constexpr std::size_t kTitleAt = 72;
constexpr std::size_t kTitleCharacters = 128;
constexpr std::size_t kPollBytes = 512;

struct ime_state {
    u32 active;
    u32 finished;
    s32 result; // 0 accepted, 1 cancelled
    u16* buffer;
    u32 capacity; // characters, without the terminating zero
    char initial[512];
    char title[256];
};
ime_state ime;

void end(s32 result) {
    ime.active = 0;
    ime.finished = 1;
    ime.result = result;
}

void accept(const char* text) {
    utf8_to_utf16(text, std::strlen(text), ime.buffer, ime.capacity);
    std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", text, "");
    end(0);
}

// The game's buffer is left as it was; only the result tells the game that nothing was accepted.
void cancel() {
    std::printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
    end(1);
}

} // namespace

s32 ime_init(const void* parameter) {
    if (!parameter) {
        return kImeBadParameter;
    }
    u16* buffer = field<u16*>(parameter, kTextAt);
    const u32 capacity = field<u32>(parameter, kCapacityAt);
    if (!buffer || capacity == 0) {
        return kImeBadParameter;
    }
    // Tested before the state is reset, so a refused second call leaves the running entry and its
    // buffer alone.
    if (ime.active) {
        return kImeBusy;
    }
    ime = {};
    ime.active = 1;
    ime.buffer = buffer;
    ime.capacity = capacity;
    // The buffer serves both ways: what the game left in it is the starting text, and the accepted
    // text later overwrites it.
    utf16_to_utf8(buffer, capacity, ime.initial, sizeof ime.initial);
    utf16_to_utf8(field<const u16*>(parameter, kTitleAt), kTitleCharacters, ime.title, sizeof ime.title);
    const char* initial = ime.initial[0] != '\0' ? ime.initial : "Player";
    if (const dialog_switches& switches = dialogs_switches(); switches.has_ime_text) {
        accept(switches.ime_text.c_str());
    } else if (dialogs_overlay().text_input_begin(initial, ime.title[0] != '\0' ? ime.title : "Text")) {
        std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or Circle "
                    "cancels\n");
    } else {
        accept(initial);
    }
    return 0;
}

s32 ime_status() {
    if (ime.active) {
        char typed[kPollBytes] = {};
        const int state = dialogs_overlay().text_input_poll(typed, sizeof typed);
        if (state == 1) {
            // Guarantees an end for the strlen in accept, even if the overlay filled all 512
            // bytes.
            typed[sizeof typed - 1] = '\0';
            accept(typed);
        } else if (state == 2) {
            cancel();
        }
    }
    // 1 is running, 2 finished and 0 idle.
    return ime.active ? 1 : ime.finished ? 2 : 0;
}

s32 ime_result(s32* result) {
    if (!ime.finished) {
        return kImeNotFinished;
    }
    if (result) {
        *result = ime.result;
    }
    return 0;
}

s32 ime_clear() {
    ime = {};
    return 0;
}
