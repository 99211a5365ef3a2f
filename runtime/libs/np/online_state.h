// Online play's state as the rest of the runtime sees it: whether the player
// is in a room, and what this process tells peers about itself.
#pragma once

extern "C" {
// Non-zero while the player is in an online room.
int runtime_online_in_room();

// Whether this process computes exact reciprocals (peers must agree).
void runtime_np_set_exact_math(int exact);

// The game's title id and application version for the online protocol
// (16 bytes each at most; null is empty).
void runtime_np_set_game(const char* title_id, const char* app_version);
}

// What was set, for the online library and tests.
int runtime_np_exact_math();
const char* runtime_np_title_id();
const char* runtime_np_app_version();
