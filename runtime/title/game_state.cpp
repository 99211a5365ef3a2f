/*
 * Works out what the player is doing from the names of opened files, combined with a mode number
 * read from the game's memory. Configuring locates that number; each opened file is then
 * classified and, if recognised, compared with the remembered scene, mode and stage. Changes are
 * printed as they happen, while the text function gives the current state on request. The
 * remembered values sit behind one lock, as the two sides may run on different threads.
 */
#include "game_state.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "online_state.h"
#include "signature_search.h"

namespace {

// Its result is the displacement of `lea rcx, [rip+mode]`.
constexpr kw_signature kModeVariable = {
    "48 8d 0d ?? ?? ?? ?? 89 01 48 8d 05 ?? ?? ?? ?? c7 00 00 00 00 00 48 8d 0d ?? ?? ?? ?? c7 01 00 00 00 00 48 8d ?? "
    "?? ?? ?? ?? 8b ?? d0 01 00 00",
    3};

// Indexed by the game's mode number, so the order matters: kVersusMode, 2, must stay "VS Mode".
constexpr const char* kModeNames[6] = {"Story Mode", "Arcade Mode", "VS Mode", "Evolution Mode", "Extra Mode",
                                       "Training Mode"};

// The lock guards scene, mode and map; mode_variable is read before it is taken. A mode or map of
// -1 means unknown.
struct tracker {
    std::mutex lock;
    int scene = scene_start;
    int mode = -1;
    int map = -1;
    const volatile s32* mode_variable = nullptr;
};

tracker state;

const char* mode_name(int mode) {
    // The cast turns -1 into a huge number, so one comparison refuses negative and too large modes
    // alike.
    return static_cast<unsigned>(mode) < 6 ? kModeNames[mode] : "Playing";
}

const char* menu_name(int scene) {
    switch (scene) {
    case scene_title:
        return "Title screen";
    case scene_main_menu:
        return "Main menu";
    case scene_settings:
        return "Settings";
    default:
        return "Starting the game";
    }
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

const kw_signature& runtime_state_signature() { return kModeVariable; }

void runtime_state_configure(const u8* image, u64 length, const kw_signature_hits* hits) {
    const s64 found = hits ? hits->find(kModeVariable) : kw_signature_find(image, length, &kModeVariable);
    // The 4 is the size of the s32 that must fit inside the image at the target.
    const s64 at = kw_rip_target(image, length, found, 4);
    if (at < 0) {
        state.mode_variable = nullptr;
        std::printf("[state] the main menu's mode was not found in this game build: the modes are not told apart\n");
        return;
    }
    state.mode_variable = reinterpret_cast<const volatile s32*>(image + at);
    std::printf("[state] the main menu's mode at image offset 0x%lx\n", static_cast<unsigned long>(at));
}

int runtime_state_scene_of(const char* path, int* map) {
    int stage = -1;
    int scene = -1;
    if (path) {
        const char* slash = std::strrchr(path, '/');
        const char* name = slash ? slash + 1 : path;
        if (starts_with(name, "mn_title")) {
            scene = scene_title;
        } else if (starts_with(name, "mn_main")) {
            scene = scene_main_menu;
        } else if (starts_with(name, "mn_option")) {
            scene = scene_settings;
        } else if (starts_with(name, "mn_camp") || starts_with(name, "mn_vs") || starts_with(name, "mn_evol") ||
                   starts_with(name, "mn_extra") || starts_with(name, "diorama_")) {
            // The length test runs first, so the digits at 3 and 4 exist. "/app0/map07.pac" gives
            // scene_playing and stage 7; the other playing names leave the stage at -1.
            scene = scene_playing;
        } else if (std::strlen(name) == 9 && starts_with(name, "map") && is_digit(name[3]) && is_digit(name[4]) &&
                   std::strcmp(name + 5, ".pac") == 0) {
            scene = scene_playing;
            stage = (name[3] - '0') * 10 + (name[4] - '0');
        }
    }
    if (map) {
        *map = stage;
    }
    return scene;
}

void runtime_state_file(const char* guest_path) {
    int m = -1;
    const int s = runtime_state_scene_of(guest_path, &m);
    // An unrecognised file leaves the state as it is, so sounds or textures loaded during a stage
    // do not end it.
    if (s < 0) {
        return;
    }
    const int mode_now = state.mode_variable ? *state.mode_variable : -1;
    const char* line = nullptr;
    // The lines are chosen under the lock but printed after its release, so output does not hold
    // up a reader.
    int stage_line = -1;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (s == state.scene) {
            // Within the playing scene a changed mode prints its name again; with the same mode, a
            // new stage prints just the stage line, and a repeated file prints nothing.
            if (s == scene_playing && mode_now != state.mode) {
                state.mode = mode_now;
                line = mode_name(mode_now);
                if (m >= 0 && m != state.map) {
                    state.map = stage_line = m;
                }
            } else if (m >= 0 && m != state.map) {
                state.map = stage_line = m;
            } else if (m < 0 && s != scene_playing) {
                state.map = -1;
            }
        } else {
            state.scene = s;
            if (s == scene_playing) {
                state.mode = mode_now;
                line = mode_name(mode_now);
                if (m >= 0 && m != state.map) {
                    state.map = stage_line = m;
                }
            } else {
                // Forgetting the stage in a menu lets the same stage be announced again: map07,
                // main menu, map07 prints its line twice.
                state.map = -1;
                line = menu_name(s);
            }
        }
    }
    if (line) {
        std::printf("[state] %s\n", line);
    }
    if (stage_line >= 0) {
        std::printf("[state] stage map%02d\n", stage_line);
    }
}

const char* runtime_state_name(int scene, int mode, int online) {
    if (scene == scene_playing) {
        // The online flag changes the text in versus mode alone.
        return online && mode == kVersusMode ? "VS Mode (online)" : mode_name(mode);
    }
    return menu_name(scene);
}

int runtime_state_text(char* buffer, std::size_t size) {
    int scene;
    int mode;
    {
        // Scene and mode are copied together, so the text cannot mix an old scene with a new mode.
        std::lock_guard<std::mutex> hold(state.lock);
        scene = state.scene;
        mode = state.mode;
    }
    const int online = scene == scene_playing ? runtime_online_in_room() : 0;
    return std::snprintf(buffer, size, "%s", runtime_state_name(scene, mode, online));
}
