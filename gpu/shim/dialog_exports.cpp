// The dialog and input exports: plain arguments in, window text entry and
// overlay dialogs out, their state back as integers. Every call returns at
// once; the dialogs run on the window thread.
#include <cstring>
#include <string>
#include <vector>

#include "common/logging/log.h"
#include "kw_overlay.h"
#include "kwgpu.h"
#include "sdl_window/sdl_window.h"

namespace {

constexpr size_t kMaxPictureBytes = 4u << 20;

std::vector<std::string> CopyItems(const char* const* items, int count) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.emplace_back(items[i] ? items[i] : "");
    }
    return out;
}

} // namespace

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

extern "C" bool kwgpu_choice_begin(const char* title, const char* const* items, const char* const* picture_paths,
                                   int count, int default_index) {
    if (!g_window || !items || count < 1) {
        return false;
    }
    std::vector<KwPng::Image> pictures(static_cast<size_t>(count));
    if (picture_paths) {
        for (int i = 0; i < count; ++i) {
            if (picture_paths[i] && !KwPng::LoadRgba(picture_paths[i], pictures[static_cast<size_t>(i)])) {
                LOG_WARNING("Lib.SaveDataDialog", "save list: no picture from {}", picture_paths[i]);
                pictures[static_cast<size_t>(i)] = {};
            }
        }
    }
    KwOverlay::BeginChoice(title ? title : "", CopyItems(items, count), std::move(pictures), default_index, {}, {});
    return true;
}

extern "C" bool kwgpu_choice_confirm(const char* title, const char* const* items, int count, int default_index,
                                     const void* png, size_t png_size, const char* text, const char* fallback_text) {
    if (!g_window || !items || count < 1) {
        return false;
    }
    std::string message = text ? text : "";
    KwPng::Image picture;
    bool decoded = false;
    if (png && png_size >= 1 && png_size <= kMaxPictureBytes) {
        decoded = KwPng::DecodeRgba(static_cast<const unsigned char*>(png), png_size, picture);
    }
    if (!decoded) {
        picture = {};
        message += '\n';
        if (fallback_text) {
            message += fallback_text;
        }
    }
    KwOverlay::BeginChoice(title ? title : "", CopyItems(items, count), std::vector<KwPng::Image>(static_cast<size_t>(count)),
                           default_index, message, std::move(picture));
    return true;
}

extern "C" int kwgpu_choice_poll() { return KwOverlay::PollChoice(); }

extern "C" bool kwgpu_overlay_captures_input() { return KwOverlay::CapturesInput(); }

extern "C" void kwgpu_mouse_pause_key() { Frontend::ToggleMousePause(); }
