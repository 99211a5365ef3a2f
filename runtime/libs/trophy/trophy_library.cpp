// The trophy state of the one local user: loaded once on first use, under
// the services mutex; the mask goes back to trophies.dat at every unlock,
// replaced whole so that a crash keeps the old file or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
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
constexpr std::size_t kGuestStatModeAt = 8; // u16 in the console's stat record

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

// What trophies.dat was when the state loaded. A file that exists is never
// replaced by a mask that was not read from it.
enum class mask_file {
    missing,    // written at the first unlock
    read,       // 16 bytes or more, read
    damaged,    // shorter: read as nothing unlocked, kept aside at the first rewrite
    unreadable, // cannot be opened or read, or not a regular file: never replaced
};
mask_file mask_state = mask_file::missing;
std::size_t damaged_bytes = 0;
bool unstored_reported = false;

// trophies.dat: the four words little-endian.
void read_flags() {
    std::memset(trophy_flags, 0, sizeof trophy_flags);
    char path[kPathBytes];
    user_path("trophies.dat", path);
    const int fd = savedata_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) {
        mask_state = fd == -ENOENT ? mask_file::missing : mask_file::unreadable;
        return;
    }
    u8 bytes[16];
    std::size_t got = 0;
    const bool ok = savedata_read_all(fd, bytes, sizeof bytes, &got);
    ::close(fd);
    if (!ok) {
        mask_state = mask_file::unreadable;
    } else if (got < sizeof bytes) {
        mask_state = mask_file::damaged;
        damaged_bytes = got;
    } else {
        mask_state = mask_file::read;
        for (int w = 0; w < 4; ++w) {
            trophy_flags[w] = static_cast<u32>(bytes[w * 4]) | bytes[w * 4 + 1] << 8 | bytes[w * 4 + 2] << 16 |
                              static_cast<u32>(bytes[w * 4 + 3]) << 24;
        }
    }
}

void write_flags() {
    char path[kPathBytes];
    user_path("trophies.dat", path);
    if (mask_state == mask_file::unreadable) {
        if (!unstored_reported) {
            unstored_reported = true;
            std::printf("Runtime: trophies: cannot read %s; unlocks are not stored\n", path);
        }
        return;
    }
    if (mask_state == mask_file::damaged) {
        char kept[kPathBytes];
        user_path("trophies.dat.damaged", kept);
        if (std::rename(path, kept) != 0) {
            // Not kept aside, so not replaced either.
            mask_state = mask_file::unreadable;
            write_flags();
            return;
        }
        std::printf("Runtime: trophies: %s is damaged (%zu bytes); kept as trophies.dat.damaged\n", path,
                    damaged_bytes);
        mask_state = mask_file::read;
    }
    u8 bytes[16];
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) {
            bytes[w * 4 + b] = static_cast<u8>(trophy_flags[w] >> (8 * b));
        }
    }
    if (!savedata_replace_file(path, bytes, sizeof bytes)) {
        std::printf("Runtime: trophies: cannot write %s\n", path);
    }
}

// Temporaries of trophies.dat that an interrupted rewrite left.
void remove_temporaries() {
    const int folder = ::open(runtime_file_user_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        savedata_remove_temporaries(folder, {"trophies.dat"});
        ::close(folder);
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
    // Read only when it is a regular file: a FIFO would hold the lock forever.
    const int fd = runtime_file_open(kTrpPath, kOpenNonBlocking, 0);
    u8 stat[120] = {};
    u16 mode = 0;
    if (fd >= 0 && runtime_file_fstat(fd, stat) == 0) {
        std::memcpy(&mode, stat + kGuestStatModeAt, sizeof mode);
    }
    if (fd < 0 || !S_ISREG(mode)) {
        if (fd >= 0) {
            runtime_file_close(fd);
        }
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
    remove_temporaries();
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

// A record the game sizes in its first u64: its bytes past that word, when
// the size is one the call clears (else none). False for a record that
// cannot be read or cleared.
bool record_span(void* record, u8** rest, u64* rest_size) {
    *rest_size = 0;
    if (!record) {
        return true;
    }
    u64 size = 0;
    if (!guest_load(static_cast<const u64*>(record), &size)) {
        return false;
    }
    if (size < kInfoRecordMin || size > kInfoRecordMax) {
        return true;
    }
    *rest = static_cast<u8*>(record) + 8;
    *rest_size = size - 8;
    return guest_writable(*rest, *rest_size);
}

// Zeroes both records beyond their size words, or neither.
s32 clear_records(void* details, void* data) {
    u8* details_rest = nullptr;
    u8* data_rest = nullptr;
    u64 details_size = 0, data_size = 0;
    if (!record_span(details, &details_rest, &details_size) || !record_span(data, &data_rest, &data_size)) {
        return kTrophyBadArgument;
    }
    static constexpr u8 kZeros[kInfoRecordMax] = {};
    if ((details_size > 0 && !guest_copy_out(details_rest, kZeros, details_size)) ||
        (data_size > 0 && !guest_copy_out(data_rest, kZeros, data_size))) {
        return kTrophyBadArgument;
    }
    return 0;
}

s32 hand_out(s32* out) {
    // The id is taken only once the game can receive it.
    if (!out || !guest_writable(out, sizeof *out)) {
        return kTrophyBadArgument;
    }
    return guest_store(out, static_cast<s32>(services_next_id())) ? 0 : kTrophyBadArgument;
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
    if (platinum && !guest_store(platinum, -1)) {
        return kTrophyBadArgument;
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
            guest_store(platinum, 0);
        }
        std::printf("Runtime: trophy 0 (platinum) unlocked\n");
        trophy_notify(0);
    }
    return 0;
}

s32 trophy_game_info(s32, s32, void* details, void* data) { return clear_records(details, data); }

s32 trophy_trophy_info(s32, s32, s32, void* details, void* data) { return clear_records(details, data); }

s32 trophy_unlock_state(s32 context, s32 handle, u32* flags, u32* count) {
    if (context <= 0 || handle <= 0 || !flags || !count || !guest_writable(flags, sizeof trophy_flags) ||
        !guest_writable(count, sizeof *count)) {
        return kTrophyBadArgument;
    }
    const std::lock_guard hold(services_lock());
    load();
    return guest_copy_out(flags, trophy_flags, sizeof trophy_flags) && guest_store(count, trophy_total)
               ? 0
               : kTrophyBadArgument;
}

s32 trophy_release(s32 id) { return id <= 0 ? kTrophyBadArgument : 0; }
