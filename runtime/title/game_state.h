// What the player is doing, learnt from the files the game opens and the main
// menu's mode variable; printed as "[state] ..." lines and read by the
// presence thread.
#pragma once

#include <cstddef>

#include "types.h"

struct kw_signature;
class kw_signature_hits;

// Scenes.
enum : int { scene_start = 0, scene_title = 1, scene_main_menu = 2, scene_settings = 3, scene_playing = 4 };
constexpr int kVersusMode = 2;

// The signature of the main menu's mode variable.
const kw_signature& runtime_state_signature();
// Finds the main menu's mode variable in the image, from the signature's hit
// (without hits it is searched over the whole image).
void runtime_state_configure(const u8* image, u64 length, const kw_signature_hits* hits = nullptr);

extern "C" {
// Called for each file the game opens (guest path).
void runtime_state_file(const char* guest_path);
// The scene that a file name stands for, or -1; *map gets the stage number
// of a "mapNN.pac" name, else -1.
int runtime_state_scene_of(const char* path, int* map);
// Writes the current state text ("Starting the game" before any recognised
// file) and returns the length that snprintf reports.
int runtime_state_text(char* buffer, std::size_t size);
// The state text for the given scene, mode and online flag.
const char* runtime_state_name(int scene, int mode, int online);
}
