// The dialog and input exports: plain arguments in, window text entry and
// overlay dialogs out, their state back as integers. Every call returns at
// once; the dialogs run on the window thread.
#include <cstring>
#include <string>

#include "kw_dialogs.h"
#include "kwgpu.h"
#include "overlay/kw_overlay.h"
#include "window/sdl_window.h"

extern "C" bool kwgpu_text_input_begin(const char* initial, const char* title) {
    if (!g_window) {
        return false;
    }
    g_window->BeginTextInput(initial ? initial : "", title ? title : "Text");
    return true;
}

extern "C" int kwgpu_text_input_poll(char* out, size_t capacity) {
    if (!g_window) {
        return 2;
    }
    std::string text;
    const int status = g_window->PollTextInput(text);
    if (out && capacity > 0) {
        const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return status;
}

// Nothing answers a choice without the overlay: a dialog opened then would
// stay pending and hang the guest thread that polls it, so the begin fails
// and the caller takes its automatic answer, as it does without a window.
namespace {
bool CanAnswer() { return g_window && KwOverlay::Ready(); }
} // namespace

extern "C" bool kwgpu_choice_begin(const char* title, const char* const* items, const char* const* picture_paths,
                                   int count, int default_index) {
    if (!CanAnswer() || !items || count < 1) {
        return false;
    }
    KwDialogs::OpenChoice(title, items, picture_paths, count, default_index);
    return true;
}

extern "C" bool kwgpu_choice_confirm(const char* title, const char* const* items, int count, int default_index,
                                     const void* png, size_t png_size, const char* text, const char* fallback_text) {
    if (!CanAnswer() || !items || count < 1) {
        return false;
    }
    KwDialogs::OpenConfirm(title, items, count, default_index, png, png_size, text, fallback_text);
    return true;
}

extern "C" int kwgpu_choice_poll() { return KwOverlay::PollChoice(); }

extern "C" bool kwgpu_overlay_captures_input() { return KwOverlay::CapturesInput(); }

extern "C" void kwgpu_mouse_pause_key() { Frontend::ToggleMousePause(); }
