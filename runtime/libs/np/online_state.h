// Online play's state as the rest of the runtime sees it: whether online play
// is configured, whether the player is in a room, and what this process tells
// peers about itself.
#pragma once

extern "C" {
// Non-zero while the player is in an online room.
int runtime_online_in_room();

// Whether this process computes exact reciprocals (peers must agree).
void runtime_np_set_exact_math(int exact);

// The game's title id and application version for the online protocol
// (16 bytes each at most; null is empty). The US release's title id
// (ABCD12345) is kept as empty text: it is the match group's default.
void runtime_np_set_game(const char* title_id, const char* app_version);
}

// The US release's title id: the match group's default, kept as empty text.
inline constexpr char kUsRelease[] = "ABCD12345";

// Online play is configured: KW_ONLINE begins with '1', or the matching
// server is set. Read afresh on every call; the start-up's exact-reciprocal
// choice and the binding gate both ask it, so they cannot disagree.
bool online_play_configured();

// online_play_configured() as decided at its first call, for the rest of
// the process: the gate of the NP table.
bool online_play_on();

// KW_ONLINE_JOIN, the host a direct-mode player joins ("" when it hosts),
// read at the first call and kept for the process as the NP table's gate is.
const char* online_join_target();

// What was set, for the online library and tests.
int runtime_np_exact_math();
const char* runtime_np_title_id();
const char* runtime_np_app_version();
