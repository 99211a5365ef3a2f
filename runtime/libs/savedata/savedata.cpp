// The save-data library's title, names, paths and files: everything that
// turns what the game names into host paths and what it writes into files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "guest_access.h"
#include "guest_files.h"
#include "savedata_state.h"

namespace {

// Builds host paths from a user id, a title and a save name, and reads and writes the parameter
// record in param.bin. Text from the game passes through savedata_read_title or
// savedata_read_name, which copy it within a bound and check it, before savedata_paths joins it
// into a path. title_id is the title used when the game names none. No lock guards it, so
// configuring has to come before the calls that read it.
char title_id[kTitleIdBytes] = "UNKNOWN";

} // namespace

// The one instance every part of the library shares, built on the first call.
savedata_state& savedata() {
    static savedata_state state;
    return state;
}

bool savedata_title_valid(const char* title) {
    if (!title) {
        return false;
    }
    std::size_t length = 0;
    for (; title[length] != '\0'; ++length) {
        const char c = title[length];
        // Index kTitleIdBytes - 1 is kept for the terminator, so any character found there makes
        // the title too long.
        if (length >= kTitleIdBytes - 1 || !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return length > 0;
}

bool savedata_name_valid(const char* name) {
    // Refusing a leading dot also rules out "." and "..", which would step out of the title's
    // folder.
    if (!name || name[0] == '\0' || name[0] == '.') {
        return false;
    }
    std::size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        if (length >= kSaveNameBytes - 1 || c == '/' || c == '\\' || (c == '.' && name[length + 1] == '.')) {
            return false;
        }
    }
    // The name of another save's system folder: search never lists it, and
    // mounting it would hand the game that folder as data.
    constexpr std::size_t kSystemSuffix = sizeof ".sce_sys" - 1;
    // "game.sce_sys" has 12 characters, so the comparison starts at index 4 and matches: refused.
    return !(length > kSystemSuffix && std::strcmp(name + length - kSystemSuffix, ".sce_sys") == 0);
}

extern "C" s32 runtime_savedata_configure(const char* title) {
    if (!title || title[0] == '\0') {
        return 0;
    }
    // The console's field holds 15 characters: a longer value is cut first.
    char cut[kTitleIdBytes];
    std::snprintf(cut, sizeof cut, "%s", title);
    // The check sees only the cut text: 15 letters followed by a dash are accepted, as the dash is
    // already gone.
    if (!savedata_title_valid(cut)) {
        std::fprintf(stderr, "Runtime: save data title '%s' refused (only A-Z and 0-9)\n", cut);
        return kSaveDataBadArgument;
    }
    std::memcpy(title_id, cut, sizeof cut);
    return 0;
}

const char* savedata_directory_name() { return title_id; }

bool savedata_read_title(const char* guest_title, char (&title)[kTitleIdBytes]) {
    std::size_t length = 0;
    // A null or empty title means the game's own.
    if (!guest_title || (guest_string_length(guest_title, 1, &length) && length == 0)) {
        std::snprintf(title, sizeof title, "%s", title_id);
        return true;
    }
    // A title that is too long is refused here, whereas configuring cuts it.
    if (!guest_string_length(guest_title, kTitleIdBytes, &length) || length >= kTitleIdBytes) {
        return false;
    }
    std::memcpy(title, guest_title, length + 1);
    return savedata_title_valid(title);
}

bool savedata_read_name(const char* guest_name, char (&name)[kSaveNameBytes]) {
    std::size_t length = 0;
    if (!guest_name || !guest_string_length(guest_name, kSaveNameBytes, &length) || length >= kSaveNameBytes) {
        return false;
    }
    std::memcpy(name, guest_name, length + 1);
    return savedata_name_valid(name);
}

void savedata_root(int user_id, const char* title, char (&root)[600]) {
    std::snprintf(root, sizeof root, "%s/savedata/%d/%s", runtime_file_user_dir(), user_id, title);
}

// The two folders are siblings: user 1, title UNKNOWN and name A give savedata/1/UNKNOWN/A and
// savedata/1/UNKNOWN/A.sce_sys.
save_paths savedata_paths(int user_id, const char* title, const char* name) {
    save_paths p{};
    savedata_root(user_id, title, p.root);
    std::snprintf(p.data_dir, sizeof p.data_dir, "%s/%s", p.root, name);
    std::snprintf(p.system_dir, sizeof p.system_dir, "%s/%s.sce_sys", p.root, name);
    return p;
}

int savedata_read_param_at(int folder, u8 (&record)[kSaveParamBytes]) {
    // Cleared first because callers may use the record after a -1: what the file did not supply
    // has to read as zero.
    std::memset(record, 0, sizeof record);
    // Not regular (a FIFO would never answer), or a link: as missing.
    const int fd = folder < 0 ? -1 : savedata_open_regular(folder, "param.bin", O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    std::size_t got = 0;
    savedata_read_all(fd, record, sizeof record, &got);
    struct stat st{};
    // The file's modification time replaces the stored one, even in a short record.
    if (::fstat(fd, &st) == 0) {
        const s64 seconds = st.st_mtim.tv_sec;
        std::memcpy(record + kSaveParamTimeAt, &seconds, sizeof seconds);
    }
    ::close(fd);
    return got == sizeof record ? 0 : -1;
}

int savedata_read_param(const char* dir, u8 (&record)[kSaveParamBytes]) {
    const int folder = savedata_open_folder(dir);
    // A folder that failed to open is passed on as it is: the record is still cleared and the
    // result is -1.
    const int result = savedata_read_param_at(folder, record);
    if (folder >= 0) {
        ::close(folder);
    }
    return result;
}

bool savedata_write_param_at(int folder, u8 (&record)[kSaveParamBytes]) {
    // The caller's record is stamped in place, so a time it brought along is lost.
    const s64 now = std::time(nullptr);
    std::memcpy(record + kSaveParamTimeAt, &now, sizeof now);
    return savedata_replace_at(folder, "param.bin", record, sizeof record);
}

extern "C" int runtime_savedata_param(int user_id, const char* name, void* record) {
    if (!savedata_name_valid(name) || !record) {
        return -1;
    }
    const save_paths p = savedata_paths(user_id, title_id, name);
    u8 bytes[kSaveParamBytes];
    const int result = savedata_read_param(p.system_dir, bytes);
    // Copied on failure too; only an invalid name or a null record leaves before this.
    std::memcpy(record, bytes, sizeof bytes);
    return result;
}

extern "C" int runtime_savedata_icon(int user_id, const char* name, char* buffer, std::size_t size) {
    if (!savedata_name_valid(name)) {
        return -1;
    }
    // Without a buffer this only checks the name. Whether the icon exists is not looked up.
    if (buffer && size > 0) {
        char root[600];
        savedata_root(user_id, title_id, root);
        std::snprintf(buffer, size, "%s/%s.sce_sys/icon0.png", root, name);
    }
    return 0;
}
