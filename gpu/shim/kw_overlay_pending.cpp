// Placeholders for the overlay until the presentation subsystem lands (its
// own issue replaces this file). The input hooks take nothing and show
// nothing; a choice stays pending, as one would that the player has not
// answered; no picture decodes.
#include <atomic>
#include <mutex>

#include "kw_overlay.h"

namespace KwPng {

bool LoadRgba(const char*, Image&) { return false; }
bool DecodeRgba(const unsigned char*, size_t, Image&) { return false; }

} // namespace KwPng

namespace KwOverlay {

namespace {
// No choice has opened yet: reads as cancelled.
std::atomic<int> choice_result{-2};
std::mutex last_mutex;
ChoiceRequest last;
TextEntryState last_entry;
} // namespace

void UpdateTextInput(SDL_Window*) {}
bool HandleEvent(const SDL_Event&) { return false; }
bool CapturesInput() { return false; }
void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::lock_guard lock(last_mutex);
    last_entry = {active, prompt, text};
}

void BeginChoice(const std::string& title, const std::vector<std::string>& items, std::vector<KwPng::Image> pictures,
                 int default_index, const std::string& message, KwPng::Image picture) {
    std::lock_guard lock(last_mutex);
    last = {title, items, pictures.size(), default_index, message, !picture.empty()};
    choice_result.store(-1);
}

ChoiceRequest LastChoice() {
    std::lock_guard lock(last_mutex);
    return last;
}

int PollChoice() { return choice_result.load(); }

} // namespace KwOverlay

namespace KwOverlay {

TextEntryState LastTextEntry() {
    std::lock_guard lock(last_mutex);
    return last_entry;
}

} // namespace KwOverlay
