// The save-data library's set-up by start-up.
#pragma once

extern "C" {
// Keeps a non-empty name (at most 15 characters) as the game's save-data
// directory name in place of "UNKNOWN"; an empty or null name changes nothing.
void runtime_savedata_configure(const char* name);
}

// The save-data directory name in force.
const char* savedata_directory_name();
