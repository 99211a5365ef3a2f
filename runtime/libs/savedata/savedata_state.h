// The save-data library's own state and the pieces its entry points share.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>

#include "savedata.h"

constexpr int kSaveSlots = 16;
constexpr std::size_t kSlotPathBytes = 700;
constexpr std::size_t kSaveNameBytes = 32;  // the console's name field
constexpr std::size_t kTitleIdBytes = 16;   // the console's title id field

struct save_slot {
    bool in_use;
    char data_dir[kSlotPathBytes];
    char system_dir[kSlotPathBytes];
};

struct savedata_state {
    std::mutex lock; // the slots and save memory
    bool initialized = false;
    save_slot slots[kSaveSlots] = {};
    char memory_dir[720] = {}; // the ".memory" folder of memory.dat
    u64 memory_size = 0; // 0: save memory not set up
    std::size_t mounts_done = 0;
    std::size_t memory_writes = 0;
};

savedata_state& savedata();

// A field of a record the game passes, read at its byte offset.
template <typename T>
T field(const void* record, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const u8*>(record) + offset, sizeof value);
    return value;
}

// The folders of one save: "<user>/savedata/<user id>/<title>" and in it
// "<name>" and "<name>.sce_sys".
struct save_paths {
    char root[600];
    char data_dir[640];
    char system_dir[680];
};

// The title a call names (a guest string, null or empty for the game's own):
// false when it is not one the console allows.
bool savedata_read_title(const char* guest_title, char (&title)[kTitleIdBytes]);
// A guest save name that the console allows, copied out; false otherwise.
bool savedata_read_name(const char* guest_name, char (&name)[kSaveNameBytes]);

void savedata_root(int user_id, const char* title, char (&root)[600]);
save_paths savedata_paths(int user_id, const char* title, const char* name);

// Makes the folder and its missing parents (0755); an existing folder
// counts. Within the first `trusted` characters of the path a folder may be
// reached through a link (the user's); below them a link fails the call.
bool savedata_make_dirs(const char* path, std::size_t trusted);

// Reads param.bin of the folder (a descriptor, or -1 for none) into the
// record: 0, or -1 when it is missing, not a regular file, or short (the
// rest zero). The time field is the file's modification time.
int savedata_read_param_at(int folder, u8 (&record)[kSaveParamBytes]);
// The same for a folder path, which must not be a link.
int savedata_read_param(const char* dir, u8 (&record)[kSaveParamBytes]);
// Writes the record, with the current time, as the folder's param.bin by
// replacing the file whole; false when it could not be written.
bool savedata_write_param_at(int folder, u8 (&record)[kSaveParamBytes]);

// Syncs every regular file and folder below path and path itself, without
// following links, through the sync seam.
void savedata_sync_tree(const char* path);
// The seam: what syncs a descriptor, told the path relative to the tree
// ("." for its top). Null restores fsync.
void savedata_set_sync(void (*sync)(int fd, const char* relative));

// A mount point the game passes, read from its memory: at most 15
// characters. False when it cannot be read or is longer.
bool savedata_read_mount_point(const char* guest, char (&mount_point)[16]);
// The slot of a mount point "/savedata<n>" that is in use, or -1. Under the lock.
int savedata_slot_of(const char* mount_point);
