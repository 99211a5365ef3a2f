// The trophy state of the one local user: loaded once on first use, under
// the services mutex; the mask goes back to trophies.dat at every unlock,
// replaced whole so that a crash keeps the old file or the new one.
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "guest_access.h"
#include "guest_files.h"
#include "savedata.h"
#include "services.h"
#include "trophy.h"

namespace {

constexpr const char kTrpPath[] = "/app0/sce_sys/trophy/trophy00.trp";
constexpr u64 kTrpFirstBuffer = 4ull << 20;
constexpr u64 kTrpLargestBuffer = 32ull << 20;
constexpr std::size_t kPathBytes = 1024;
constexpr u64 kInfoRecordMin = 9;
constexpr u64 kInfoRecordMax = 4095;

trophy_overlay overlay = {kwgpu_achievements_enabled, kwgpu_toast_trophy, kwgpu_trophy_setup};

// All of it under services_lock().
u32 trophy_flags[4];
trophy_texts texts;
int trophy_ids[kTrophyIds];
int trophy_id_count = 0;
u32 trophy_total = 0;
// Kept for the life of the process: the overlay's records point into it.
std::unique_ptr<u8[]> trp_data;
trp_index trp;
trophy_info infos[kTrophyIds];
char info_names[kTrophyIds][kTrophyNameBytes];
bool trophy_ready = false;

void say(const char* line) { std::printf("Runtime: %s\n", line); }

void user_path(const char* file, char (&path)[kPathBytes]) {
    std::snprintf(path, sizeof path, "%s/%s", runtime_file_user_dir(), file);
}

bool unlocked(int id) { return (trophy_flags[id >> 5] >> (id & 31)) & 1u; }
void set_unlocked(int id) { trophy_flags[id >> 5] |= 1u << (id & 31); }

// trophies.dat: the four words little-endian; anything but 16 bytes (a
// missing or damaged file) reads as nothing unlocked.
void read_flags() {
    std::memset(trophy_flags, 0, sizeof trophy_flags);
    char path[kPathBytes];
    user_path("trophies.dat", path);
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        return;
    }
    u8 bytes[16];
    if (std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes) {
        for (int w = 0; w < 4; ++w) {
            trophy_flags[w] = static_cast<u32>(bytes[w * 4]) | bytes[w * 4 + 1] << 8 | bytes[w * 4 + 2] << 16 |
                              static_cast<u32>(bytes[w * 4 + 3]) << 24;
        }
    }
    std::fclose(file);
}

void write_flags() {
    u8 bytes[16];
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) {
            bytes[w * 4 + b] = static_cast<u8>(trophy_flags[w] >> (8 * b));
        }
    }
    char path[kPathBytes];
    user_path("trophies.dat", path);
    if (!savedata_replace_file(path, bytes, sizeof bytes)) {
        std::printf("Runtime: trophies: cannot write %s\n", path);
    }
}

void read_texts() {
    char path[kPathBytes];
    user_path("trophy_texts.txt", path);
    int stored = trophy_read_texts(path, texts);
    if (stored < 0) {
        user_path("trophy_names.txt", path);
        stored = trophy_read_texts(path, texts);
    }
    // Without a text file the names stay empty and read "Trophy ID %d".
    if (stored >= 0) {
        std::printf("Runtime: trophies: %u texts read from %s\n", static_cast<u32>(stored), path);
    }
}

// The file whole, in a buffer from 4 MiB that doubles while it fills, up to
// 32 MiB; the bytes beyond are not read. Null when no buffer can be had.
std::unique_ptr<u8[]> read_trp(int fd, u64& held) {
    held = 0;
    std::unique_ptr<u8[]> buffer;
    for (u64 capacity = kTrpFirstBuffer; capacity <= kTrpLargestBuffer; capacity *= 2) {
        std::unique_ptr<u8[]> larger(new (std::nothrow) u8[capacity]);
        if (!larger) {
            return nullptr;
        }
        if (held > 0) {
            std::memcpy(larger.get(), buffer.get(), held);
        }
        buffer = std::move(larger);
        while (held < capacity) {
            const s64 n = runtime_file_read(fd, buffer.get() + held, capacity - held);
            if (n <= 0) {
                return buffer;
            }
            held += static_cast<u64>(n);
        }
    }
    return buffer;
}

void load_trp() {
    const int fd = runtime_file_open(kTrpPath, 0, 0);
    if (fd < 0) {
        say("trophies: trophy00.trp not found, trophy count unknown");
        return;
    }
    u64 held = 0;
    std::unique_ptr<u8[]> bytes = read_trp(fd, held);
    runtime_file_close(fd);
    trp_index index;
    const trp_check check = bytes ? trp_open(bytes.get(), held, index) : trp_check::bad_header;
    if (check != trp_check::ok) {
        say(check == trp_check::bad_entry_size ? "trophies: unexpected trophy00.trp entry size"
                                               : "trophies: unexpected trophy00.trp header");
        return;
    }
    trp_data = std::move(bytes);
    trp = index;
    trophy_id_count = trp_trophy_ids(trp, trophy_ids);
    trophy_total = static_cast<u32>(trophy_id_count);
    int already = 0;
    for (const u32 word : trophy_flags) {
        already += std::popcount(word);
    }
    std::printf("Runtime: trophies: %u in trophy00.trp, %u already unlocked\n", trophy_total,
                static_cast<u32>(already));
    for (int i = 0; i < trophy_id_count; ++i) {
        const int id = trophy_ids[i];
        const char* name = texts.names[id];
        if (name[0] == '\0') {
            std::snprintf(info_names[i], sizeof info_names[i], "Trophy ID %d", id);
            name = info_names[i];
        }
        infos[i] = {id, name, texts.details[id], nullptr, 0};
        trp_icon(trp, id, &infos[i].icon, &infos[i].icon_size);
    }
    const char* labels[kTrophyLabels];
    for (int k = 0; k < kTrophyLabels; ++k) {
        labels[k] = texts.labels[k][0] != '\0' ? texts.labels[k] : nullptr;
    }
    overlay.trophy_setup(labels, infos, trophy_id_count, trophy_flags);
}

// Under services_lock().
void load() {
    if (trophy_ready) {
        return;
    }
    trophy_ready = true;
    read_flags();
    read_texts();
    load_trp();
}

void trophy_notify(int id) {
    char name[kTrophyNameBytes];
    char detail[kTrophyDetailBytes];
    const void* icon = nullptr;
    u64 icon_size = 0;
    {
        const std::lock_guard hold(services_lock());
        if (texts.names[id][0] != '\0') {
            std::snprintf(name, sizeof name, "%s", texts.names[id]);
        } else {
            std::snprintf(name, sizeof name, "Trophy ID %d", id);
        }
        std::snprintf(detail, sizeof detail, "%s", texts.details[id]);
        trp_icon(trp, id, &icon, &icon_size);
    }
    overlay.toast_trophy(name, detail, icon, icon_size);
}

// Sets bit 0 when every other trophy of the file is now unlocked; true when
// it did.
bool unlock_platinum() {
    bool listed = false;
    for (int i = 0; i < trophy_id_count; ++i) {
        if (trophy_ids[i] == 0) {
            listed = true;
        } else if (!unlocked(trophy_ids[i])) {
            return false;
        }
    }
    if (!listed) {
        return false;
    }
    set_unlocked(0);
    write_flags();
    return true;
}

// Zeroes a record the game sizes in its first u64, beyond that word.
void clear_record(void* record) {
    if (!record) {
        return;
    }
    u64 size = 0;
    std::memcpy(&size, record, sizeof size);
    if (size >= kInfoRecordMin && size <= kInfoRecordMax && guest_writable(static_cast<u8*>(record) + 8, size - 8)) {
        std::memset(static_cast<u8*>(record) + 8, 0, size - 8);
    }
}

s32 hand_out(s32* out) {
    if (!out) {
        return kTrophyBadArgument;
    }
    *out = static_cast<s32>(services_next_id());
    return 0;
}

} // namespace

void trophy_set_overlay(const trophy_overlay& replacement) { overlay = replacement; }

s32 trophy_create_context(s32* context, s32, u64, u64) { return hand_out(context); }
s32 trophy_create_handle(s32* handle) { return hand_out(handle); }

s32 trophy_register_context(s32, s32, u64) {
    const std::lock_guard hold(services_lock());
    load();
    return 0;
}

s32 trophy_unlock(s32, s32, s32 id, s32* platinum) {
    if (platinum) {
        *platinum = -1;
    }
    if (id < 0 || id >= kTrophyIds) {
        return kTrophyBadArgument;
    }
    if (!overlay.achievements_enabled()) {
        std::printf("Runtime: trophy %d not unlocked: achievements are off\n", id);
        return 0;
    }
    bool platinum_follows = false;
    {
        const std::lock_guard hold(services_lock());
        load();
        if (unlocked(id)) {
            return kTrophyAlreadyUnlocked;
        }
        set_unlocked(id);
        write_flags();
        platinum_follows = id != 0 && !unlocked(0) && trophy_id_count > 0 && unlock_platinum();
    }
    std::printf("Runtime: trophy %d unlocked\n", id);
    trophy_notify(id);
    if (platinum_follows) {
        if (platinum) {
            *platinum = 0;
        }
        std::printf("Runtime: trophy 0 (platinum) unlocked\n");
        trophy_notify(0);
    }
    return 0;
}

s32 trophy_game_info(s32, s32, void* details, void* data) {
    clear_record(details);
    clear_record(data);
    return 0;
}

s32 trophy_trophy_info(s32, s32, s32, void* details, void* data) {
    clear_record(details);
    clear_record(data);
    return 0;
}

s32 trophy_unlock_state(s32 context, s32 handle, u32* flags, u32* count) {
    if (context <= 0 || handle <= 0 || !flags || !count) {
        return kTrophyBadArgument;
    }
    const std::lock_guard hold(services_lock());
    load();
    std::memcpy(flags, trophy_flags, sizeof trophy_flags);
    *count = trophy_total;
    return 0;
}

s32 trophy_release(s32 id) { return id <= 0 ? kTrophyBadArgument : 0; }
