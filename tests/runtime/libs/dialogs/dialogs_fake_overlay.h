// An overlay that records what the dialogs show and answers as told.
#pragma once

#include <string>
#include <vector>

#include "dialogs.h"

struct fake_overlay {
    bool opens = true; // what begin and confirm answer
    int answer = -1;   // what the next choice poll gives
    std::string title;
    std::vector<std::string> items;
    std::vector<std::string> pictures;
    int selected = -9;
    int begins = 0;
    int confirms = 0;
    std::string preview; // the confirmation's picture bytes
    std::vector<std::string> toasts;
    bool text_opens = true;
    int text_state = 0; // what the text poll gives
    std::string typed;  // what it copies out
    std::string initial, text_title;

    static fake_overlay*& current() {
        static fake_overlay* one = nullptr;
        return one;
    }
    void install() {
        current() = this;
        dialogs_set_overlay({
            [](const char* title, const char* const* items, const char* const* pictures, int count, int selected) {
                fake_overlay& f = *current();
                ++f.begins;
                f.title = title ? title : "";
                f.items.assign(items, items + count);
                f.pictures.clear();
                for (int i = 0; pictures && i < count; ++i) {
                    f.pictures.push_back(pictures[i] ? pictures[i] : "");
                }
                f.selected = selected;
                return f.opens;
            },
            [](const char* title, const char* const* items, int count, int selected, const void* png,
               std::size_t png_size, const char*, const char*) {
                fake_overlay& f = *current();
                ++f.confirms;
                f.preview = png ? std::string(static_cast<const char*>(png), png_size) : "";
                f.title = title;
                f.items.assign(items, items + count);
                f.selected = selected;
                return f.opens;
            },
            [] { return current()->answer; },
            [](const char* initial, const char* title) {
                fake_overlay& f = *current();
                f.initial = initial;
                f.text_title = title;
                return f.text_opens;
            },
            [](char* out, std::size_t capacity) {
                fake_overlay& f = *current();
                const std::size_t n = f.typed.size() < capacity ? f.typed.size() : capacity;
                f.typed.copy(out, n);
                return f.text_state;
            },
            [](const char* text) { current()->toasts.push_back(text); },
        });
    }
};

// The dialogs' switches for a scope, as the environment (null for unset)
// would give them at start; the ones before come back after it.
class scoped_switches {
public:
    scoped_switches(const char* ui_language, const char* language, const char* auto_dialogs, const char* ime_text)
        : old_(dialogs_switches()) {
        dialogs_set_switches(dialog_switches::from(ui_language, language, auto_dialogs, ime_text));
    }
    ~scoped_switches() { dialogs_set_switches(old_); }
    scoped_switches(const scoped_switches&) = delete;
    scoped_switches& operator=(const scoped_switches&) = delete;

private:
    dialog_switches old_;
};
