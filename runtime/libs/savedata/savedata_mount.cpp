// Initialisation, mounting and unmounting saves, and what the game writes
// into a mounted save's system folder: its parameters and its icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_access.h"
#include "guest_files.h"
#include "savedata_entries.h"
#include "savedata_state.h"

namespace {

// Mounts saves into numbered slots, releases them, and updates the parameters and icon of a
// mounted save. Both mount calls unpack their request and meet in mount(), which finds or creates
// the folders, takes a slot and registers the host path with the file layer. Later calls name the
// save by its mount point, which savedata_slot_of turns back into a slot. The slot table is shared
// and is read and changed under the library's lock. Apart from initialising, the calls are refused
// until the initialized flag is set.
constexpr u32 kModeReadOnly = 0x1;
constexpr u32 kModeCreate = 0x4;        // fails when the save exists
// Opens the save when it exists and creates it otherwise.
constexpr u32 kModeCreateMissing = 0x20;

// The console's mount result: the mount point at 0, the status at 28.
constexpr std::size_t kMountResultBytes = 64;
constexpr std::size_t kMountStatusAt = 28;

// A save's folder: a folder that is no link.
bool is_directory(const char* path) {
    // lstat looks at the link itself, so a link to a folder counts as no save.
    struct stat st{};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Shared by both mount calls; a null title selects the game's own. Nothing on disk changes until
// the arguments, the mode and the slot table have all been checked.
s32 mount(int user_id, const char* guest_title, const char* guest_name, u32 mode, void* result) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    if (user_id < 0) {
        return kSaveDataBadUser;
    }
    char title[kTitleIdBytes];
    char name[kSaveNameBytes];
    // The result buffer is tested up front, so a bad one is refused before any folder is created.
    if (!result || !guest_writable(result, kMountResultBytes) || !savedata_read_title(guest_title, title) ||
        !savedata_read_name(guest_name, name)) {
        return kSaveDataBadArgument;
    }
    const save_paths p = savedata_paths(user_id, title, name);
    const bool exists = is_directory(p.data_dir);
    // kModeCreate outranks kModeCreateMissing: mode 0x24 on an existing save still fails.
    if (exists && (mode & kModeCreate)) {
        return kSaveDataExists;
    }
    if (!exists && !(mode & (kModeCreate | kModeCreateMissing))) {
        return kSaveDataNotFound;
    }
    int slot = -1;
    {
        const std::lock_guard hold(s.lock);
        // The loop runs through all slots even after finding a free one, because a later slot may
        // already hold this save. The lowest free slot wins.
        for (int i = 0; i < kSaveSlots; ++i) {
            if (!s.slots[i].in_use) {
                slot = slot < 0 ? i : slot;
            } else if (std::strcmp(s.slots[i].data_dir, p.data_dir) == 0) {
                return kSaveDataBusy;
            }
        }
        if (slot < 0) {
            return kSaveDataNoFreeSlot;
        }
        // Links are accepted up to the title's root; the save's own folders below it have to be
        // real ones.
        const std::size_t trusted = std::strlen(p.root);
        if (!exists && (!savedata_make_dirs(p.data_dir, trusted) || !savedata_make_dirs(p.system_dir, trusted))) {
            return kSaveDataFileSystem;
        }
        const int system = savedata_open_folder(p.system_dir);
        if (system >= 0) {
            // set_param and save_icon write under this same lock, so no temporary found here
            // belongs to a replacement in progress.
            savedata_remove_temporaries(system, {"param.bin", "icon0.png"});
        }
        u8 record[kSaveParamBytes] = {};
        // A new save starts with a zeroed record carrying only the time. An existing save is
        // mounted even when its system folder cannot be opened.
        const bool written = exists || (system >= 0 && savedata_write_param_at(system, record));
        if (system >= 0) {
            ::close(system);
        }
        if (!written) {
            return kSaveDataFileSystem;
        }
        // The slot is taken only now, so the failures above leave it free.
        save_slot& taken = s.slots[slot];
        taken.in_use = true;
        std::snprintf(taken.data_dir, sizeof taken.data_dir, "%s", p.data_dir);
        std::snprintf(taken.system_dir, sizeof taken.system_dir, "%s", p.system_dir);
        u8 out[kMountResultBytes] = {};
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "/savedata%d", slot);
        // Copied without its terminator; the zeroed buffer supplies it.
        std::memcpy(out, prefix, std::strlen(prefix));
        // Tells the game whether the save was already there (0) or has just been made (1).
        const u32 status = exists ? 0 : 1;
        std::memcpy(out + kMountStatusAt, &status, sizeof status);
        guest_copy_out(result, out, sizeof out);
        runtime_file_mount(prefix, p.data_dir);
        ++s.mounts_done;
    }
    std::printf("Runtime: save data '%s' mounted at /savedata%d (%s%s)\n", name, slot, exists ? "existing" : "created",
                (mode & kModeReadOnly) ? ", read-only" : "");
    return 0;
}

// Under the lock: the system folder of the slot the game's mount point
// names, opened: 0, or the no-slot code, or the file-system code when the
// folder is gone or a link.
s32 system_folder_of(const char* guest_mount_point, int* folder) {
    char mount_point[16];
    // The caller owns the descriptor and closes it, but only when the result is 0.
    const int slot = savedata_read_mount_point(guest_mount_point, mount_point) ? savedata_slot_of(mount_point) : -1;
    if (slot < 0) {
        return kSaveDataNoSlot;
    }
    *folder = savedata_open_folder(savedata().slots[slot].system_dir);
    return *folder < 0 ? kSaveDataFileSystem : 0;
}

} // namespace

bool savedata_read_mount_point(const char* guest, char (&mount_point)[16]) {
    std::size_t length = 0;
    // Fifteen characters at most, leaving room for the terminator.
    if (!guest || !guest_string_length(guest, sizeof mount_point, &length) || length >= sizeof mount_point) {
        return false;
    }
    return guest_copy_in(mount_point, guest, length + 1);
}

// Gives the slot only if it is in use, so the caller needs the lock.
int savedata_slot_of(const char* mount_point) {
    if (!mount_point || std::strncmp(mount_point, "/savedata", 9) != 0) {
        return -1;
    }
    const char* digits = mount_point + 9;
    // One or two digits, no leading zero, nothing after them: "/savedata7" gives 7, while
    // "/savedata07", "/savedata100" and "/savedata0/x" are refused. "/savedata99" passes here and
    // fails the range check below.
    if (digits[0] < '0' || digits[0] > '9' || (digits[1] != '\0' && (digits[1] < '0' || digits[1] > '9')) ||
        (digits[1] != '\0' && digits[2] != '\0') || (digits[0] == '0' && digits[1] != '\0')) {
        return -1;
    }
    const int slot = std::atoi(digits);
    return slot < kSaveSlots && savedata().slots[slot].in_use ? slot : -1;
}

s32 savedata_initialize() {
    savedata().initialized = true;
    return 0;
}

s32 savedata_terminate() {
    if (!savedata().initialized) {
        return kSaveDataNotInitialized;
    }
    // Only the flag drops. Mounted slots stay in the table and can be unmounted after initialising
    // again.
    savedata().initialized = false;
    return 0;
}

s32 savedata_mount(const void* request, void* result) {
    // user id at 0, title at 8, name at 16, mode at 40
    u8 r[44];
    if (!request || !guest_copy_in(r, request, sizeof r)) {
        // Not being initialised is reported ahead of a bad request, the same order mount() uses.
        return savedata().initialized ? kSaveDataBadArgument : kSaveDataNotInitialized;
    }
    // The title and name are still game addresses here; mount() copies and checks them.
    return mount(field<s32>(r, 0), field<const char*>(r, 8), field<const char*>(r, 16), field<u32>(r, 40), result);
}

s32 savedata_mount2(const void* request, void* result) {
    // user id at 0, name at 8, mode at 24
    u8 r[28];
    if (!request || !guest_copy_in(r, request, sizeof r)) {
        return savedata().initialized ? kSaveDataBadArgument : kSaveDataNotInitialized;
    }
    // This request has no title field, so the game's own title applies.
    return mount(field<s32>(r, 0), nullptr, field<const char*>(r, 8), field<u32>(r, 24), result);
}

s32 savedata_umount(const char* guest_mount_point) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    char mount_point[16];
    if (!savedata_read_mount_point(guest_mount_point, mount_point)) {
        return kSaveDataNotFound;
    }
    // Held to the end, so the slot cannot be released or taken by another call while its folder is
    // being synced.
    const std::lock_guard hold(s.lock);
    const int slot = savedata_slot_of(mount_point);
    if (slot < 0) {
        return kSaveDataNotFound;
    }
    // The game writes its save in place through its own file calls: what it
    // wrote is on disk once it unmounts.
    savedata_sync_tree(s.slots[slot].data_dir);
    char prefix[24];
    // Has to be spelled as mount() registered it, so it is rebuilt from the slot number.
    std::snprintf(prefix, sizeof prefix, "/savedata%d", slot);
    runtime_file_unmount(prefix);
    s.slots[slot] = save_slot{};
    return 0;
}

s32 savedata_backup(const void* request) {
    if (!savedata().initialized) {
        return kSaveDataNotInitialized;
    }
    return request ? kSaveDataNotFound : kSaveDataBadArgument;
}

s32 savedata_set_param(const char* guest_mount_point, u32 type, const void* source, u64 size) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    if (!source) {
        return kSaveDataBadArgument;
    }
    // Title, subtitle and detail: their offset and field size.
    static constexpr std::size_t kTextAt[] = {0, 0, 128, 256};
    // Indexed by type; entry 0 only fills the place of the whole-record type. The fields adjoin:
    // detail starts at 256 and takes 1024 bytes, ending at 1280, where the user parameter begins.
    static constexpr std::size_t kTextBytes[] = {0, 128, 128, 1024};
    // What the type takes from the source, read before anything changes.
    u8 taken[kSaveParamBytes] = {};
    std::size_t taken_bytes = 0;
    switch (type) {
    case 0:
        if (size < kSaveParamBytes) {
            return kSaveDataBadArgument;
        }
        taken_bytes = kSaveParamBytes;
        break;
    case 1:
    case 2:
    case 3:
        // The limit is one below the field size, so a terminating zero always remains: a title
        // with size 200 is read up to 127 characters.
        if (!guest_string_length(static_cast<const char*>(source), std::min<u64>(size, kTextBytes[type] - 1),
                                 &taken_bytes)) {
            return kSaveDataBadArgument;
        }
        break;
    case 4:
        if (size < 4) {
            return kSaveDataBadArgument;
        }
        taken_bytes = 4;
        break;
    default:
        return kSaveDataBadArgument;
    }
    if (!guest_copy_in(taken, source, taken_bytes)) {
        return kSaveDataBadArgument;
    }
    const std::lock_guard hold(s.lock);
    int folder = -1;
    if (const s32 failed = system_folder_of(guest_mount_point, &folder)) {
        return failed;
    }
    u8 record[kSaveParamBytes];
    // The result is ignored on purpose: a missing or short param.bin yields zeros, and the update
    // builds on those.
    savedata_read_param_at(folder, record);
    if (type == 0) {
        // The time inside the game's record does not survive, since writing stamps the current
        // one.
        std::memcpy(record, taken, kSaveParamBytes);
    } else if (type == 4) {
        std::memcpy(record + kSaveParamUserAt, taken, 4);
    } else {
        // Cleared first, so a shorter text leaves no tail of the old one behind.
        std::memset(record + kTextAt[type], 0, kTextBytes[type]);
        std::memcpy(record + kTextAt[type], taken, taken_bytes);
    }
    const bool written = savedata_write_param_at(folder, record);
    ::close(folder);
    return written ? 0 : kSaveDataFileSystem;
}

s32 savedata_save_icon(const char* guest_mount_point, const void* icon) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    // data at 0, size at 16
    u8 record[24];
    if (!icon || !guest_copy_in(record, icon, sizeof record)) {
        return kSaveDataBadArgument;
    }
    const void* data = field<const void*>(record, 0);
    const u64 size = field<u64>(record, 16);
    // Checked first because the replacement below writes straight from the game's memory, without
    // a copy in between.
    if (!data || !guest_readable(data, size)) {
        return kSaveDataBadArgument;
    }
    const std::lock_guard hold(s.lock);
    int folder = -1;
    if (const s32 failed = system_folder_of(guest_mount_point, &folder)) {
        return failed;
    }
    // The bytes are stored as given; nothing checks that they form an image.
    const bool written = savedata_replace_at(folder, "icon0.png", data, size);
    ::close(folder);
    return written ? 0 : kSaveDataFileSystem;
}
