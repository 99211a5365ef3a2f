// The host side of the library's files: folders opened without following a
// link, files read only when they are regular, whole-file replacement
// through a temporary in the same folder, and the clean-up of temporaries
// an interrupted replacement left behind. Save folders are often copied
// between machines, so a link or a FIFO in one is input like any other.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "savedata_state.h"

namespace {

// mkostemp's alphabet and the length of its unique part.
constexpr char kTemporaryAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryUnique = 6;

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

// A temporary beside name in the folder, created exclusively: mkostemp's
// naming, relative to a folder descriptor.
int make_temporary(int folder, const char* name, std::string& temporary) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        u8 random[kTemporaryUnique];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            const u64 t = static_cast<u64>(std::time(nullptr)) ^ (static_cast<u64>(::getpid()) << 20) ^
                          static_cast<u64>(attempt) * 0x9E3779B97F4A7C15ull;
            std::memcpy(random, &t, sizeof random);
        }
        temporary = name;
        temporary += '.';
        for (const u8 r : random) {
            temporary += kTemporaryAlphabet[r % (sizeof kTemporaryAlphabet - 1)];
        }
        const int fd =
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// "<target>.XXXXXX" with six characters of the alphabet.
bool is_temporary_of(const char* entry, const char* target) {
    const std::size_t length = std::strlen(target);
    if (std::strncmp(entry, target, length) != 0 || entry[length] != '.' ||
        std::strlen(entry + length + 1) != kTemporaryUnique) {
        return false;
    }
    for (const char* c = entry + length + 1; *c != '\0'; ++c) {
        if (!std::strchr(kTemporaryAlphabet, *c)) {
            return false;
        }
    }
    return true;
}

} // namespace

int savedata_open_folder(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

int savedata_open_regular(int folder, const char* name, int flags) {
    const int fd = ::openat(folder, name, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    return fd;
}

bool savedata_read_all(int fd, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    while (*got < size) {
        const ssize_t n = ::read(fd, static_cast<u8*>(buffer) + *got, size - *got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

bool savedata_replace_at(int folder, const char* name, const void* bytes, std::size_t size) {
    std::string temporary;
    const int fd = make_temporary(folder, name, temporary);
    if (fd < 0) {
        return false;
    }
    const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, static_cast<const u8*>(bytes), size) &&
                         ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::renameat(folder, temporary.c_str(), folder, name) != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    // The rename is durable once the folder's entry is.
    ::fsync(folder);
    return true;
}

bool savedata_replace_file(const char* path, const void* bytes, std::size_t size) {
    const char* slash = std::strrchr(path, '/');
    const std::string folder_path = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    const bool replaced = savedata_replace_at(folder, slash ? slash + 1 : path, bytes, size);
    ::close(folder);
    return replaced;
}

void savedata_remove_temporaries(int folder, std::initializer_list<const char*> targets) {
    const int listed = ::dup(folder);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        bool ours = false;
        for (const char* target : targets) {
            ours = ours || is_temporary_of(entry->d_name, target);
        }
        struct stat st{};
        if (ours && ::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(folder, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

bool savedata_make_dirs(const char* path, std::size_t trusted) {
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
        // Links up to the trusted length are the user's; below it a link is
        // no folder of the save's.
        struct stat st{};
        const bool follow = static_cast<std::size_t>(i) <= trusted;
        if (::mkdir(partial, 0755) != 0 &&
            !(errno == EEXIST && (follow ? ::stat(partial, &st) : ::lstat(partial, &st)) == 0 && S_ISDIR(st.st_mode))) {
            return false;
        }
        partial[i] = kept;
    }
    return true;
}

namespace {

// Deep enough for any save a game writes; a deeper tree is synced to here.
constexpr int kSyncDepth = 32;

void sync_descriptor(int fd, const char*) { ::fsync(fd); }
void (*sync_seam)(int, const char*) = sync_descriptor;

// Every regular file and folder below the folder, then the folder itself;
// links are not followed and not synced.
void sync_tree(int folder, const std::string& relative, int depth) {
    const int listed = ::dup(folder);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir && listed >= 0) {
        ::close(listed);
    }
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat st{};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string path = relative.empty() ? entry->d_name : relative + "/" + entry->d_name;
        if (S_ISREG(st.st_mode)) {
            const int fd = savedata_open_regular(folder, entry->d_name, O_RDONLY | O_NOFOLLOW);
            if (fd >= 0) {
                sync_seam(fd, path.c_str());
                ::close(fd);
            }
        } else if (S_ISDIR(st.st_mode) && depth < kSyncDepth) {
            const int sub = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                sync_tree(sub, path, depth + 1);
                ::close(sub);
            }
        }
    }
    if (dir) {
        ::closedir(dir);
    }
    sync_seam(folder, relative.empty() ? "." : relative.c_str());
}

} // namespace

void savedata_sync_tree(const char* path) {
    const int folder = savedata_open_folder(path);
    if (folder >= 0) {
        sync_tree(folder, std::string(), 0);
        ::close(folder);
    }
}

void savedata_set_sync(void (*sync)(int fd, const char* relative)) { sync_seam = sync ? sync : sync_descriptor; }
