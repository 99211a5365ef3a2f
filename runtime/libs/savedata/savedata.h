// The console's save-data library: each save is a data folder and its
// ".sce_sys" folder under the user directory, mounted for the game at
// /savedata0 to /savedata15; its parameter record is param.bin; save memory
// is one file, memory.dat. Results are 0 or the library's 0x809Fxxxx codes.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "console_error.h"
#include "types.h"

// The console's save parameter record, as param.bin holds it.
constexpr std::size_t kSaveParamBytes = 1328;
constexpr std::size_t kSaveParamUserAt = 1280;
constexpr std::size_t kSaveParamTimeAt = 1288;

extern "C" {
// Keeps a title id, cut to 15 characters, as the game's own save title in
// place of "UNKNOWN"; an empty or null one changes nothing (0), one with
// other characters than A-Z and 0-9 is refused with the bad-argument code
// and changes nothing.
s32 runtime_savedata_configure(const char* title);

// The save's parameter record under the game's own title: 0, or -1 for an
// invalid name or a missing or short param.bin (zeros beyond what was read).
int runtime_savedata_param(int user_id, const char* name, void* record);
// The path of the save's icon, cut to size: 0, or -1 for an invalid name.
int runtime_savedata_icon(int user_id, const char* name, char* buffer, std::size_t size);

// The counters line printed at exit.
void runtime_savedata_report();

const void* runtime_savedata_resolve(const char* name);
}

// The save title in force.
const char* savedata_directory_name();

// What the console allows as a title id and as a save name.
bool savedata_title_valid(const char* title);
bool savedata_name_valid(const char* name);

// --- Host files (savedata_files.cpp) -----------------------------------------
// Results are 0, a descriptor, true, or -1, a negated errno, false.

// A folder of the library's own, opened only when it is no link.
int savedata_open_folder(const char* path);
// A file in the folder (openat flags; O_NOFOLLOW to refuse a link), opened
// without waiting (a FIFO) and kept only when it is a regular file: the
// descriptor, -ENOENT for a missing file, or another negated error (-EINVAL
// for a file that is not regular).
int savedata_open_regular(int folder, const char* name, int flags);
// Reads up to size bytes from the file position; false on a read error.
bool savedata_read_all(int fd, void* buffer, std::size_t size, std::size_t* got);

// Replaces name in the folder with the bytes: a temporary "<name>.XXXXXX"
// beside it, written whole and synced, renamed over it. A link of that name
// is replaced, never followed. On failure the old file is untouched.
bool savedata_replace_at(int folder, const char* name, const void* bytes, std::size_t size);
// The same at a path whose folder may be reached through links.
bool savedata_replace_file(const char* path, const void* bytes, std::size_t size);
// Removes the regular files "<target>.XXXXXX" that an interrupted
// replacement left in the folder; links and other names stay.
void savedata_remove_temporaries(int folder, std::initializer_list<const char*> targets);
