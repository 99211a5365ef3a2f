// Initialisation, mounting and unmounting saves, and what the game writes
// into a mounted save's system folder: its parameters and its icon.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_files.h"
#include "savedata_entries.h"
#include "savedata_state.h"

namespace {

constexpr u32 kModeReadOnly = 0x1;
constexpr u32 kModeCreate = 0x4;        // fails when the save exists
constexpr u32 kModeCreateMissing = 0x20;

// The console's mount result: the mount point at 0, the status at 28.
constexpr std::size_t kMountResultBytes = 64;
constexpr std::size_t kMountStatusAt = 28;

bool is_directory(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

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
    if (!result || !savedata_read_title(guest_title, title) || !savedata_read_name(guest_name, name)) {
        return kSaveDataBadArgument;
    }
    const save_paths p = savedata_paths(user_id, title, name);
    const bool exists = is_directory(p.data_dir);
    if (exists && (mode & kModeCreate)) {
        return kSaveDataExists;
    }
    if (!exists && !(mode & (kModeCreate | kModeCreateMissing))) {
        return kSaveDataNotFound;
    }
    int slot = -1;
    {
        const std::lock_guard hold(s.lock);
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
        if (!exists) {
            u8 record[kSaveParamBytes] = {};
            if (!savedata_make_dirs(p.data_dir) || !savedata_make_dirs(p.system_dir) ||
                !savedata_write_param(p.system_dir, record)) {
                return kSaveDataFileSystem;
            }
        }
        save_slot& taken = s.slots[slot];
        taken.in_use = true;
        std::snprintf(taken.data_dir, sizeof taken.data_dir, "%s", p.data_dir);
        std::snprintf(taken.system_dir, sizeof taken.system_dir, "%s", p.system_dir);
        u8 out[kMountResultBytes] = {};
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "/savedata%d", slot);
        std::memcpy(out, prefix, std::strlen(prefix));
        const u32 status = exists ? 0 : 1;
        std::memcpy(out + kMountStatusAt, &status, sizeof status);
        std::memcpy(result, out, sizeof out);
        runtime_file_mount(prefix, p.data_dir);
        ++s.mounts_done;
    }
    std::printf("Runtime: save data '%s' mounted at /savedata%d (%s%s)\n", name, slot, exists ? "existing" : "created",
                (mode & kModeReadOnly) ? ", read-only" : "");
    return 0;
}

bool write_icon(const char* system_dir, const void* data, u64 size) {
    char path[kSlotPathBytes + 16];
    std::snprintf(path, sizeof path, "%s/icon0.png", system_dir);
    return savedata_replace_file(path, data, size);
}

} // namespace

int savedata_slot_of(const char* mount_point) {
    if (!mount_point || std::strncmp(mount_point, "/savedata", 9) != 0) {
        return -1;
    }
    const char* digits = mount_point + 9;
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
    savedata().initialized = false;
    return 0;
}

s32 savedata_mount(const void* request, void* result) {
    if (!request) {
        return savedata().initialized ? kSaveDataBadArgument : kSaveDataNotInitialized;
    }
    return mount(field<s32>(request, 0), field<const char*>(request, 8), field<const char*>(request, 16),
                 field<u32>(request, 40), result);
}

s32 savedata_mount2(const void* request, void* result) {
    if (!request) {
        return savedata().initialized ? kSaveDataBadArgument : kSaveDataNotInitialized;
    }
    return mount(field<s32>(request, 0), nullptr, field<const char*>(request, 8), field<u32>(request, 24), result);
}

s32 savedata_umount(const char* mount_point) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    const std::lock_guard hold(s.lock);
    const int slot = savedata_slot_of(mount_point);
    if (slot < 0) {
        return kSaveDataNotFound;
    }
    char prefix[24];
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

s32 savedata_set_param(const char* mount_point, u32 type, const void* source, u64 size) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    if (!source) {
        return kSaveDataBadArgument;
    }
    const std::lock_guard hold(s.lock);
    const int slot = savedata_slot_of(mount_point);
    if (slot < 0) {
        return kSaveDataNoSlot;
    }
    u8 record[kSaveParamBytes];
    savedata_read_param(s.slots[slot].system_dir, record);
    // Title, subtitle and detail: their offset and field size.
    static constexpr std::size_t kTextAt[] = {0, 0, 128, 256};
    static constexpr std::size_t kTextBytes[] = {0, 128, 128, 1024};
    switch (type) {
    case 0:
        if (size < kSaveParamBytes) {
            return kSaveDataBadArgument;
        }
        std::memcpy(record, source, kSaveParamBytes);
        break;
    case 1:
    case 2:
    case 3: {
        char* text = reinterpret_cast<char*>(record + kTextAt[type]);
        const std::size_t length = strnlen(static_cast<const char*>(source), std::min<u64>(size, kTextBytes[type] - 1));
        std::memset(text, 0, kTextBytes[type]);
        std::memcpy(text, source, length);
        break;
    }
    case 4:
        if (size < 4) {
            return kSaveDataBadArgument;
        }
        std::memcpy(record + kSaveParamUserAt, source, 4);
        break;
    default:
        return kSaveDataBadArgument;
    }
    return savedata_write_param(s.slots[slot].system_dir, record) ? 0 : kSaveDataFileSystem;
}

s32 savedata_save_icon(const char* mount_point, const void* icon) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    if (!icon || !field<const void*>(icon, 0)) {
        return kSaveDataBadArgument;
    }
    const std::lock_guard hold(s.lock);
    const int slot = savedata_slot_of(mount_point);
    if (slot < 0) {
        return kSaveDataNoSlot;
    }
    return write_icon(s.slots[slot].system_dir, field<const void*>(icon, 0), field<u64>(icon, 16))
               ? 0
               : kSaveDataFileSystem;
}
