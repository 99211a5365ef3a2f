// What a layer drawn over the game (the overlay) takes of the window thread's
// input, installed while it runs. Without hooks the window keeps every
// event, wants no text input besides its own entry and locks the mouse by
// its own state alone.
#pragma once

#include <string>

union SDL_Event;

namespace Frontend {

struct InputHooks {
    // The window's text entry changed (or the hooks are new): its state for
    // the layer to show.
    void (*text_entry)(bool active, const std::string& prompt, const std::string& text);
    // True while the layer takes the player's input: the mouse stays free.
    bool (*captures_input)();
    // True while the layer wants text input events.
    bool (*wants_text_input)();
    // True when the layer consumed the event and the window must drop it.
    bool (*handle_event)(const SDL_Event& event);
};

// Installs the hooks; null removes them. The window thread may still be in a
// hook just removed, so the functions must stay callable for the whole
// process (the table too).
void SetInputHooks(const InputHooks* hooks);
const InputHooks* CurrentInputHooks();

} // namespace Frontend
