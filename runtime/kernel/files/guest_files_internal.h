// What the parts of the guest file system share: the file-table mutex, host
// targets of translated paths, the descriptor table, the directory listings
// and the redirects. Internal results follow the exports' convention: a
// non-negative value or the negated host error number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "types.h"

namespace guest_files {

constexpr std::size_t kHostPathBytes = 1024;  // a translated path, NUL included
constexpr std::size_t kGuestPathBytes = 1024; // an absolute guest path, NUL included
constexpr int kSlots = 1024;
constexpr int kFirstSlot = 3; // 0 to 2 are the host's standard streams

// Guards the mount table and the descriptor slots.
std::mutex& table_mutex();

// --- Guest memory (guest_files_io.cpp) ----------------------------------------

// Copies bytes between the game's memory and the runtime's under the
// runtime's fault recovery: false when a byte of either side cannot be
// accessed (the destination may then hold part of the copy).
bool guarded_copy(void* to, const void* from, std::size_t bytes);

// A path the game passed, copied into the runtime's own buffer (which keeps
// it stable while it is translated and traced).
struct guest_path {
    char text[kGuestPathBytes];
    // null for a null path (which translates as "no such file")
    const char* get() const { return null ? nullptr : text; }
    bool null = false;
};
// 0, EFAULT when the path cannot be read, or ENAMETOOLONG when it has no NUL
// within kGuestPathBytes.
int copy_guest_path(const char* guest, guest_path* out);

// --- Paths and mounts (guest_files_paths.cpp) -------------------------------

// A translated path: the mount's host directory and the part of the guest
// path below it (no leading '/' and no ".." component; empty for the mount
// itself). Every host operation resolves rest from root; links the user
// placed inside a mount are followed, in a confined mount (one in the user
// directory) only while they stay inside it.
struct host_target {
    std::string root;
    std::string rest;
    bool confined = false;
    std::string guest;        // the path as the game gave it, for messages
    std::string path() const; // the host path as the exports give it
};

// Relative, or /app0 or /hostapp alone or followed by '/'.
bool is_game_path(const char* path);

// The mount lookup alone: 0, 2 (no mount) or 36 (the host path would not
// fit in kHostPathBytes).
int mount_path(const char* guest, host_target* out);

// The full translation (relative paths, "..", the voice redirect, the mount
// lookup with its message): 0 or a positive host error number.
int translate(const char* guest, host_target* out);

// openat2 from the mount's root: a host descriptor or the negated error. A
// confined target whose path leads out of its mount gives -EACCES, with a
// line on standard error unless report is false.
int open_beneath(const host_target& target, int host_flags, mode_t mode, bool report = true);
// The directory that holds the target's last component, opened as a path
// descriptor beneath the root, and that component. The mount itself has no
// parent inside the mount: -EBUSY.
int open_parent(const host_target& target, std::string* last);

// --- Directory listings (guest_files_dirs.cpp) ------------------------------

// Read whole at open: names in the host's order, "." and ".." included.
struct dir_listing {
    std::vector<char> names; // each NUL-terminated
    std::vector<u32> offsets;
    std::vector<u8> types; // 4 directory, 8 regular, 10 link, 0 unknown, else the host's
    std::size_t count() const { return offsets.size(); }
};

// Lists the open directory descriptor; a link or unknown entry gets the type
// of what it leads to. Exits with 1 when the listing
// cannot be allocated.
std::unique_ptr<dir_listing> read_listing(int host_descriptor, const host_target& target);

// --- Descriptors (guest_files_io.cpp) ----------------------------------------

struct language_patch {
    u32 active = 0;
    s32 checksum = 0;
    u16 language = 0;
};

// A slot's host descriptor as reads and writes find it without the
// file-table mutex: the descriptor (bits 0 to 31), whether the slot is open
// (bit 32), flags (bits 33 to 39) and the number of calls using the
// descriptor (bits 40 to 63). Whoever leaves the descriptor closed and unused
// (the close, or the last call still using it) closes the host descriptor
// and stores 0; the slot is not handed out again before that, so a call
// never uses a host descriptor number that has gone to another file.
namespace slot_state {
constexpr u64 kHostMask = 0xffffffffu;
constexpr u64 kOpen = 1ull << 32;
constexpr u64 kSound = 1ull << 33; // the guest path holds "sound/" (audio traces)
constexpr u64 kUser = 1ull << 40;
constexpr int kUserShift = 40;
} // namespace slot_state

// Cache-line aligned, so that calls on different descriptors do not share
// the line of the published state.
struct alignas(64) file_slot {
    std::atomic<u64> state{0};
    // The rest is under table_mutex().
    u32 in_use = 0;
    std::unique_ptr<dir_listing> listing;
    u64 position = 0; // index of the next listing entry
    char path[512] = {}; // as the game gave it, for traces
    language_patch patch;
};

// Under table_mutex().
file_slot* slot_of(int descriptor);

int do_open(const char* path, int flags, int mode);
int do_close(int descriptor);
s64 do_read(int descriptor, void* buffer, u64 size);
s64 do_pread(int descriptor, void* buffer, u64 size, s64 offset, const void* caller);
s64 do_write(int descriptor, const void* buffer, u64 size);
s64 do_pwrite(int descriptor, const void* buffer, u64 size, s64 offset);
s64 do_lseek(int descriptor, s64 offset, int whence);
int do_stat(const char* path, void* stat);
int do_fstat(int descriptor, void* stat);
int do_getdents(int descriptor, void* buffer, u64 size, s64* base);
int do_fsync(int descriptor);
int do_ftruncate(int descriptor, s64 length);
int do_truncate(const char* path, s64 length);
int do_access(const char* path, int mode);
int do_rename(const char* from, const char* to);
int do_mkdir(const char* path, int mode);
int do_rmdir(const char* path);
int do_unlink(const char* path);

// --- Redirects (guest_files_redirects.cpp) ------------------------------------

// The file system's environment switches, read once: at set-up
// (runtime_file_configure) or at first use, whichever comes first.
struct file_switches {
    bool file_trace = false;         // KW_FILE_TRACE=1: a line per open
    bool audio_trace = false;        // KW_AUDIO_TRACE=1: opens, reads and seeks of sound files
    bool mod_trace = false;          // KW_MOD_TRACE=1: opens below KW_MODS_DIR
    std::string mods_dir;            // KW_MODS_DIR
    bool keep_save_language = false; // KW_SAVE_LANGUAGE=0
    std::string language = "unset";  // KW_LANGUAGE, for the language line
};
const file_switches& switches();
// Reads the switches from the environment again.
void read_switches();

// What the file system asks of its neighbours. Defaults: the GPU library's
// settings, the cheat holder's live save block and the game-state tracker,
// each when the program has it.
struct neighbours {
    bool (*japanese_voices)() = nullptr;
    const void* (*save_block)() = nullptr;
    void (*state_file)(const char* guest_path) = nullptr;
};
// Null members restore the defaults.
void set_neighbours(const neighbours& links);
void report_state_file(const char* guest_path);

// The Japanese-voice alternative of an English voice file, when the settings
// ask for it and it exists: true with *out set.
bool voice_redirect(const char* guest, host_target* out);

// The save-language correction for a read-only open of the save file: a
// patch to arm, or an inactive one.
language_patch save_language_patch(const char* guest, int host_descriptor);

// Overwrites the patched bytes of the file range [position, position + count)
// that were just read into buffer.
void apply_language_patch(const language_patch& patch, s64 position, u8* buffer, u64 count);

// Armed patches in all slots; reads look at it before noting positions.
extern std::atomic<int> armed_patches;

} // namespace guest_files
