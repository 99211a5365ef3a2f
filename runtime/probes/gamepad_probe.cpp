/*
 * Describes the first gamepad SDL finds in one line of text. runtime_pad_describe starts the
 * subsystem, polls open_first_gamepad until it yields a pad or the tries run out, then prints the
 * type, the labels of the four face buttons and the name, with "unknown" for what SDL cannot tell.
 */
#include "gamepad_probe.h"

#include <SDL3/SDL.h>

#include <cstdio>

namespace {

// The first try does not wait, so 30 tries hold 29 delays of 10 ms, about 290 ms.
constexpr int kDescribeTries = 30;
constexpr Uint32 kDescribeRetryMs = 10;

const char* label_name(SDL_GamepadButtonLabel label) {
    switch (label) {
    case SDL_GAMEPAD_BUTTON_LABEL_A:
        return "a";
    case SDL_GAMEPAD_BUTTON_LABEL_B:
        return "b";
    case SDL_GAMEPAD_BUTTON_LABEL_X:
        return "x";
    case SDL_GAMEPAD_BUTTON_LABEL_Y:
        return "y";
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS:
        return "cross";
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE:
        return "circle";
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE:
        return "square";
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE:
        return "triangle";
    default:
        return "unknown";
    }
}

const char* or_unknown(const char* text) { return text ? text : "unknown"; }

// The first gamepad SDL lists, opened, or null.
SDL_Gamepad* open_first_gamepad() {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    // Only the first id is tried; if it fails to open, the result is null and the caller's next
    // attempt lists the pads again.
    SDL_Gamepad* gamepad = ids && count > 0 ? SDL_OpenGamepad(ids[0]) : nullptr;
    SDL_free(ids);
    return gamepad;
}

} // namespace

extern "C" int runtime_pad_describe() {
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        std::puts("Gamepad: none");
        return 0;
    }
    SDL_Gamepad* gamepad = nullptr;
    for (int attempt = 0; attempt < kDescribeTries && !gamepad; ++attempt) {
        if (attempt > 0) {
            SDL_Delay(kDescribeRetryMs);
        }
        // SDL notices newly connected devices while it processes events, so without this the list
        // might not change between tries.
        SDL_PumpEvents();
        gamepad = open_first_gamepad();
    }
    if (!gamepad) {
        std::puts("Gamepad: none");
        SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
        return 0;
    }
    std::printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n",
                or_unknown(SDL_GetGamepadStringForType(SDL_GetGamepadType(gamepad))),
                label_name(SDL_GetGamepadButtonLabel(gamepad, SDL_GAMEPAD_BUTTON_SOUTH)),
                label_name(SDL_GetGamepadButtonLabel(gamepad, SDL_GAMEPAD_BUTTON_EAST)),
                label_name(SDL_GetGamepadButtonLabel(gamepad, SDL_GAMEPAD_BUTTON_WEST)),
                label_name(SDL_GetGamepadButtonLabel(gamepad, SDL_GAMEPAD_BUTTON_NORTH)),
                or_unknown(SDL_GetGamepadName(gamepad)));
    // The pad must be closed before its subsystem stops.
    SDL_CloseGamepad(gamepad);
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    return 1;
}
