// The save-data library's title, names, paths and files: everything that
// turns what the game names into host paths and what it writes into files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "guest_access.h"
#include "guest_files.h"
#include "savedata_state.h"

namespace {

char title_id[kTitleIdBytes] = "UNKNOWN";

bool write_all(int fd, const u8* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself durable: the folder's entry is what changed.
void sync_folder_of(const char* path) {
    char folder[kSlotPathBytes + 32];
    std::snprintf(folder, sizeof folder, "%s", path);
    char* slash = std::strrchr(folder, '/');
    if (!slash) {
        std::snprintf(folder, sizeof folder, ".");
    } else if (slash == folder) {
        slash[1] = '\0';
    } else {
        *slash = '\0';
    }
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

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
        if (length >= kTitleIdBytes - 1 || !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return length > 0;
}

bool savedata_name_valid(const char* name) {
    if (!name || name[0] == '\0' || name[0] == '.') {
        return false;
    }
    for (std::size_t i = 0; name[i] != '\0'; ++i) {
        if (i >= kSaveNameBytes - 1 || name[i] == '/' || name[i] == '\\' || (name[i] == '.' && name[i + 1] == '.')) {
            return false;
        }
    }
    return true;
}

extern "C" s32 runtime_savedata_configure(const char* title) {
    if (!title || title[0] == '\0') {
        return 0;
    }
    // The console's field holds 15 characters: a longer value is cut first.
    char cut[kTitleIdBytes];
    std::snprintf(cut, sizeof cut, "%s", title);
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
    if (!guest_title || (guest_string_length(guest_title, 1, &length) && length == 0)) {
        std::snprintf(title, sizeof title, "%s", title_id);
        return true;
    }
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

save_paths savedata_paths(int user_id, const char* title, const char* name) {
    save_paths p{};
    savedata_root(user_id, title, p.root);
    std::snprintf(p.data_dir, sizeof p.data_dir, "%s/%s", p.root, name);
    std::snprintf(p.system_dir, sizeof p.system_dir, "%s/%s.sce_sys", p.root, name);
    return p;
}

bool savedata_make_dirs(const char* path) {
    char partial[kSlotPathBytes];
    const int length = std::snprintf(partial, sizeof partial, "%s", path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof partial) {
        return false;
    }
    for (int i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != '\0') {
            continue;
        }
        const char kept = partial[i];
        partial[i] = '\0';
        struct stat st{};
        if (::mkdir(partial, 0755) != 0 && !(errno == EEXIST && ::stat(partial, &st) == 0 && S_ISDIR(st.st_mode))) {
            return false;
        }
        partial[i] = kept;
    }
    return true;
}

bool savedata_replace_file(const char* path, const void* bytes, std::size_t size) {
    char temporary[kSlotPathBytes + 32];
    if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= static_cast<int>(sizeof temporary)) {
        return false;
    }
    const int fd = ::mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, static_cast<const u8*>(bytes), size) &&
                         ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary, path) != 0) {
        ::unlink(temporary);
        return false;
    }
    sync_folder_of(path);
    return true;
}

int savedata_read_param(const char* dir, u8 (&record)[kSaveParamBytes]) {
    std::memset(record, 0, sizeof record);
    char path[kSlotPathBytes + 16];
    std::snprintf(path, sizeof path, "%s/param.bin", dir);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::size_t got = 0;
    while (got < sizeof record) {
        const ssize_t n = ::read(fd, record + got, sizeof record - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
        const s64 seconds = st.st_mtim.tv_sec;
        std::memcpy(record + kSaveParamTimeAt, &seconds, sizeof seconds);
    }
    ::close(fd);
    return got == sizeof record ? 0 : -1;
}

bool savedata_write_param(const char* dir, u8 (&record)[kSaveParamBytes]) {
    const s64 now = std::time(nullptr);
    std::memcpy(record + kSaveParamTimeAt, &now, sizeof now);
    char path[kSlotPathBytes + 16];
    std::snprintf(path, sizeof path, "%s/param.bin", dir);
    return savedata_replace_file(path, record, sizeof record);
}

extern "C" int runtime_savedata_param(int user_id, const char* name, void* record) {
    if (!savedata_name_valid(name) || !record) {
        return -1;
    }
    const save_paths p = savedata_paths(user_id, title_id, name);
    u8 bytes[kSaveParamBytes];
    const int result = savedata_read_param(p.system_dir, bytes);
    std::memcpy(record, bytes, sizeof bytes);
    return result;
}

extern "C" int runtime_savedata_icon(int user_id, const char* name, char* buffer, std::size_t size) {
    if (!savedata_name_valid(name)) {
        return -1;
    }
    if (buffer && size > 0) {
        char root[600];
        savedata_root(user_id, title_id, root);
        std::snprintf(buffer, size, "%s/%s.sce_sys/icon0.png", root, name);
    }
    return 0;
}
