// The window thread's events through the overlay first: hotkeys, the menu's
// keys, mouse and text while it is open, and the pad combinations R3 + L2
// (menu) and R3 + R2 (trophy list).
#include <cstdlib>

#include <imgui.h>
#include <SDL3/SDL.h>

#include "kw_settings_environment.h"
#include "overlay/overlay_internal.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core_hooks.h"

namespace KwOverlay {

namespace {

using Detail::state;

// SDL reports a trigger as 0 to 32767, so a trigger counts as pulled a little under halfway.
constexpr s16 kTriggerThreshold = 16000;

// The environment is read on the first call and the answer kept, so a later change to the variable
// has no effect.
bool CaptureKey() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::FrameCaptureKey);
    return on;
}

// Keys without an entry give ImGuiKey_None, which ForwardKey skips. Typed characters reach text
// fields through the text input event, not through this table. E and Q are here because DrawMenu
// switches tabs with them.
ImGuiKey ImGuiKeyOf(SDL_Keycode key) {
    switch (key) {
    case SDLK_BACKSPACE:
        return ImGuiKey_Backspace;
    case SDLK_TAB:
        return ImGuiKey_Tab;
    case SDLK_RETURN:
        return ImGuiKey_Enter;
    case SDLK_ESCAPE:
        return ImGuiKey_Escape;
    case SDLK_SPACE:
        return ImGuiKey_Space;
    case SDLK_E:
        return ImGuiKey_E;
    case SDLK_Q:
        return ImGuiKey_Q;
    case SDLK_DELETE:
        return ImGuiKey_Delete;
    case SDLK_HOME:
        return ImGuiKey_Home;
    case SDLK_END:
        return ImGuiKey_End;
    case SDLK_PAGEUP:
        return ImGuiKey_PageUp;
    case SDLK_PAGEDOWN:
        return ImGuiKey_PageDown;
    case SDLK_LEFT:
        return ImGuiKey_LeftArrow;
    case SDLK_RIGHT:
        return ImGuiKey_RightArrow;
    case SDLK_UP:
        return ImGuiKey_UpArrow;
    case SDLK_DOWN:
        return ImGuiKey_DownArrow;
    case SDLK_KP_ENTER:
        return ImGuiKey_KeypadEnter;
    case SDLK_LCTRL:
        return ImGuiKey_LeftCtrl;
    case SDLK_RCTRL:
        return ImGuiKey_RightCtrl;
    case SDLK_LSHIFT:
        return ImGuiKey_LeftShift;
    case SDLK_RSHIFT:
        return ImGuiKey_RightShift;
    case SDLK_LALT:
        return ImGuiKey_LeftAlt;
    case SDLK_RALT:
        return ImGuiKey_RightAlt;
    default:
        return ImGuiKey_None;
    }
}

// R3 has no entry because HandleButton deals with it before it asks here; L1 and R1 are the tab
// keys of DrawMenu.
ImGuiKey GamepadKeyOf(u8 button) {
    switch (button) {
    case SDL_GAMEPAD_BUTTON_SOUTH:
        return ImGuiKey_GamepadFaceDown;
    case SDL_GAMEPAD_BUTTON_EAST:
        return ImGuiKey_GamepadFaceRight;
    case SDL_GAMEPAD_BUTTON_WEST:
        return ImGuiKey_GamepadFaceLeft;
    case SDL_GAMEPAD_BUTTON_NORTH:
        return ImGuiKey_GamepadFaceUp;
    case SDL_GAMEPAD_BUTTON_BACK:
        return ImGuiKey_GamepadBack;
    case SDL_GAMEPAD_BUTTON_START:
        return ImGuiKey_GamepadStart;
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER:
        return ImGuiKey_GamepadL1;
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER:
        return ImGuiKey_GamepadR1;
    case SDL_GAMEPAD_BUTTON_DPAD_UP:
        return ImGuiKey_GamepadDpadUp;
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN:
        return ImGuiKey_GamepadDpadDown;
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT:
        return ImGuiKey_GamepadDpadLeft;
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT:
        return ImGuiKey_GamepadDpadRight;
    default:
        return ImGuiKey_None;
    }
}

// The modifiers come from the event's own state and go in before the key, so ImGui already knows
// that Ctrl is held when the key arrives. Releases are forwarded too, or a key would stay down for
// ImGui.
void ForwardKey(const SDL_KeyboardEvent& key) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddKeyEvent(ImGuiMod_Ctrl, (key.mod & SDL_KMOD_CTRL) != 0);
    io.AddKeyEvent(ImGuiMod_Shift, (key.mod & SDL_KMOD_SHIFT) != 0);
    io.AddKeyEvent(ImGuiMod_Alt, (key.mod & SDL_KMOD_ALT) != 0);
    if (const ImGuiKey mapped = ImGuiKeyOf(key.key); mapped != ImGuiKey_None) {
        io.AddKeyEvent(mapped, key.down);
    }
}

// Returns whether the key is taken. Hotkeys act on the first press only, not on auto-repeat; a
// case that breaks out of the switch leaves the key to the open menu, or untaken when the menu is
// closed.
bool HandleKey(const SDL_KeyboardEvent& key) {
    Detail::State& s = state();
    const bool press = key.down && !key.repeat;
    const bool menu = s.menu_open.load(std::memory_order_relaxed);
    switch (key.key) {
    case SDLK_F9:
        if (press) {
            CycleEngineFps();
        }
        // Repeats and the release are taken as well, so no part of this key is passed on.
        return true;
    case SDLK_F12:
        if (press) {
            VideoCore::RequestScreenshot(1);
        }
        return true;
    case SDLK_F11:
        if (CaptureKey()) {
            if (press) {
                Vulkan::FrameCapture::Request();
            }
            return true;
        }
        break;
    case SDLK_INSERT:
        if (press) {
            SetMenuOpen(!menu);
            return true;
        }
        // The release ends up here: after the press that opened the menu it is taken by the menu,
        // after the press that closed it it is not taken.
        break;
    case SDLK_F8:
        if (press && !menu && !Detail::TextEntryShown() && Detail::TrophyListReady()) {
            SetTrophyListOpen(true);
            return true;
        }
        if (!menu) {
            return false;
        }
        break;
    case SDLK_ESCAPE:
        if (press && menu) {
            SetMenuOpen(false);
            return true;
        }
        break;
    default:
        break;
    }
    if (!menu) {
        return false;
    }
    // While the menu is open every remaining key is taken, even one that ImGuiKeyOf does not map.
    ForwardKey(key);
    return true;
}

bool HandleMouse(const SDL_Event& event) {
    if (!state().menu_open.load(std::memory_order_relaxed)) {
        return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_EVENT_MOUSE_MOTION: {
        // SDL gives the position in window coordinates, and the density turns it into pixels: at
        // density 2, (100, 50) becomes (200, 100). An unknown window or a reported 0 leaves the
        // factor at 1, so the position never collapses to the corner.
        float density = 1.0f;
        if (SDL_Window* window = SDL_GetWindowFromID(event.motion.windowID)) {
            const float reported = SDL_GetWindowPixelDensity(window);
            density = reported > 0.0f ? reported : 1.0f;
        }
        io.AddMousePosEvent(event.motion.x * density, event.motion.y * density);
        break;
    }
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: {
        const bool down = event.type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        switch (event.button.button) {
        case SDL_BUTTON_LEFT:
            io.AddMouseButtonEvent(0, down);
            break;
        case SDL_BUTTON_MIDDLE:
            // ImGui numbers the buttons left 0, right 1, middle 2.
            io.AddMouseButtonEvent(2, down);
            break;
        case SDL_BUTTON_RIGHT:
            io.AddMouseButtonEvent(1, down);
            break;
        default:
            break;
        }
        break;
    }
    default:
        // Route sends four event types here, so what is left for this case is the wheel.
        io.AddMouseWheelEvent(event.wheel.x, event.wheel.y);
        break;
    }
    return true;
}

// A combination fires on the crossing, not on the level, because a moving trigger sends many
// events. With R3 held and left values 9000, 17000, 20000, the menu toggles at 17000; at 20000 the
// flag is already set. A value of 16000 or less arms it again.
bool HandleAxis(const SDL_GamepadAxisEvent& axis) {
    Detail::State& s = state();
    const bool past = axis.value > kTriggerThreshold;
    if (axis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) {
        if (past && s.r3_held && !s.left_trigger_past) {
            s.left_trigger_past = true;
            SetMenuOpen(!s.menu_open.load(std::memory_order_relaxed));
            return true;
        }
        // The flag follows the trigger without R3 too, so HandleButton can complete the
        // combination when the trigger was pulled first.
        s.left_trigger_past = past;
        return false;
    }
    if (axis.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) {
        if (past && s.r3_held && !s.right_trigger_past && !s.menu_open.load(std::memory_order_relaxed) &&
            Detail::TrophyListReady()) {
            s.right_trigger_past = true;
            SetTrophyListOpen(true);
            return true;
        }
        // If the list was not ready, the flag is set all the same: the list then opens on a new
        // pull or a new press of R3, not by itself.
        s.right_trigger_past = past;
    }
    return false;
}

bool HandleButton(const SDL_GamepadButtonEvent& button) {
    Detail::State& s = state();
    const bool menu = s.menu_open.load(std::memory_order_relaxed);
    if (button.button == SDL_GAMEPAD_BUTTON_RIGHT_STICK) {
        if (!button.down) {
            s.r3_held = false;
            return menu;
        }
        s.r3_held = true;
        // The other order of the combination: the trigger is already past the threshold when R3
        // goes down. The left trigger is asked first, so with both pulled the menu wins.
        if (s.left_trigger_past) {
            SetMenuOpen(!menu);
            return true;
        }
        if (s.right_trigger_past && !menu) {
            if (Detail::TrophyListReady()) {
                SetTrophyListOpen(true);
                return true;
            }
            return false;
        }
        return menu;
    }
    if (!menu) {
        return false;
    }
    if (const ImGuiKey mapped = GamepadKeyOf(button.button); mapped != ImGuiKey_None) {
        ImGui::GetIO().AddKeyEvent(mapped, button.down);
    }
    // Buttons without a mapping are taken too while the menu is open.
    return true;
}

// Whether the overlay takes the event; under the overlay mutex.
bool Route(const SDL_Event& event) {
    Detail::State& s = state();
    const bool menu = s.menu_open.load(std::memory_order_relaxed);
    // An open dialog, then the trophy list, gets every event before the hotkeys are looked at, but
    // an open menu goes before both.
    if (Detail::ChoiceOpen() && !menu) {
        return HandleChoiceEvent(event);
    }
    if (Detail::TrophyListOpen() && !menu) {
        return HandleTrophyListEvent(event);
    }
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        return HandleKey(event.key);
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL:
        return HandleMouse(event);
    case SDL_EVENT_TEXT_INPUT:
        if (!menu) {
            return false;
        }
        if (event.text.text) {
            ImGui::GetIO().AddInputCharactersUTF8(event.text.text);
        }
        return true;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        return HandleAxis(event.gaxis);
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        return HandleButton(event.gbutton);
    default:
        return false;
    }
}

} // namespace

// The lock is held through the whole routing, so the handlers read and write the plain flags of
// State without locking. What they call must not lock this mutex again, since std::mutex is not
// recursive.
bool HandleEvent(const SDL_Event& event) {
    Detail::State& s = state();
    std::scoped_lock lock{s.mutex};
    if (!s.initialised.load(std::memory_order_relaxed)) {
        return false;
    }
    // What the overlay takes changes what it draws (the menu's keys, a
    // dialog's selection, a notice), or asks for a picture (a screenshot).
    const bool consumed = Route(event);
    if (consumed) {
        Detail::NoteChange();
    }
    return consumed;
}

bool CapturesInput() {
    return state().menu_open.load(std::memory_order_relaxed) || Detail::TextEntryShown() || Detail::ChoiceOpen() ||
           Detail::TrophyListOpen();
}

// Order matters: ImGui is asked only once initialised is known to be set. The answer is the one
// ImGui worked out for its latest frame.
bool WantsTextInput() {
    Detail::State& s = state();
    std::scoped_lock lock{s.mutex};
    return s.initialised.load(std::memory_order_relaxed) && s.menu_open.load(std::memory_order_relaxed) &&
           ImGui::GetIO().WantTextInput;
}

} // namespace KwOverlay
