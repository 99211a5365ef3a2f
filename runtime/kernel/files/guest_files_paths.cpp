// Guest paths: the mount table, the translation of guest paths onto host
// paths, and host operations confined to the mount a path resolved through.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest_files.h"
#include "guest_files_internal.h"

namespace guest_files {
namespace {

constexpr int kMaxMounts = 16;
constexpr std::size_t kPrefixBytes = 64;
constexpr std::size_t kMountHostBytes = 512;

struct mount_entry {
    char prefix[kPrefixBytes];
    char host[kMountHostBytes];
    // The host folder is the user directory or lies below it: paths resolve
    // inside it, so a link in a save copied from elsewhere cannot send the
    // game's writes out of the user directory.
    bool confined;
};

mount_entry mounts[kMaxMounts];
int mount_count = 0;
char user_root[512] = "user";

bool is_game_root(const char* path, const char* root) {
    const std::size_t n = std::strlen(root);
    return std::strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The user directory itself or a path below it, as the strings give them.
bool in_user_dir(const char* host) {
    std::size_t n = std::strlen(user_root);
    while (n > 1 && user_root[n - 1] == '/') {
        --n;
    }
    return std::strncmp(host, user_root, n) == 0 && (host[n] == '\0' || host[n] == '/');
}

// ".." at the start or after '/', followed by '/' or the end.
bool has_parent_component(const char* path) {
    for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
        const bool starts = p == path || p[-1] == '/';
        const bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// The prefix matches on a path boundary: the guest path goes on with '/' or
// ends there (a prefix that ends in '/' is its own boundary).
bool prefix_matches(const char* guest, const char* prefix, std::size_t length) {
    if (std::strncmp(guest, prefix, length) != 0) {
        return false;
    }
    return guest[length] == '\0' || guest[length] == '/' || (length > 0 && prefix[length - 1] == '/');
}

int find_mount(const char* prefix) {
    for (int i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].prefix, prefix) == 0) {
            return i;
        }
    }
    return -1;
}

int host_mkdir(const char* path) { return mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : -1; }

int openat2_beneath(int dir, const char* path, int flags, mode_t mode, bool confined) {
    open_how how{};
    how.flags = static_cast<u64>(flags | O_CLOEXEC);
    // O_TMPFILE includes the O_DIRECTORY bit, so test it whole: openat2
    // refuses a mode on a plain directory open.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    // The guest cannot make links, so in the game's folders every link on
    // the way was placed by the user (a game installed across disks, mods
    // linked in) and is followed wherever it leads; in the user directory
    // only the links that stay inside the mount are. The kernel's magic
    // links never are.
    how.resolve = RESOLVE_NO_MAGICLINKS | (confined ? RESOLVE_BENEATH : 0);
    for (;;) {
        const long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        if (errno == EINTR) {
            continue;
        }
        return -errno;
    }
}

} // namespace

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string host_target::path() const {
    if (rest.empty()) {
        return root;
    }
    return root + "/" + rest;
}

bool is_game_path(const char* path) {
    if (!path || path[0] != '/') {
        return path != nullptr;
    }
    return is_game_root(path, "/app0") || is_game_root(path, "/hostapp");
}

int mount_path(const char* guest, host_target* out) {
    std::lock_guard lock(table_mutex());
    int best = -1;
    std::size_t best_length = 0;
    for (int i = 0; i < mount_count; ++i) {
        const std::size_t length = std::strlen(mounts[i].prefix);
        if ((best < 0 || length > best_length) && prefix_matches(guest, mounts[i].prefix, length)) {
            best = i;
            best_length = length;
        }
    }
    if (best < 0) {
        return ENOENT;
    }
    const char* rest = guest + best_length;
    // The exported form is host + rest as given; it must fit.
    if (std::strlen(mounts[best].host) + std::strlen(rest) >= kHostPathBytes) {
        return ENAMETOOLONG;
    }
    out->root = mounts[best].host;
    out->confined = mounts[best].confined;
    while (*rest == '/') {
        ++rest;
    }
    out->rest = rest;
    return 0;
}

int translate(const char* guest, host_target* out) {
    if (!guest || guest[0] == '\0') {
        return ENOENT;
    }
    char absolute[kGuestPathBytes];
    const int n = guest[0] == '/' ? std::snprintf(absolute, sizeof absolute, "%s", guest)
                                  : std::snprintf(absolute, sizeof absolute, "/app0/%s", guest);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof absolute) {
        return ENAMETOOLONG;
    }
    if (has_parent_component(absolute)) {
        std::fprintf(stderr, "Runtime: refused guest path %s (a \"..\" component)\n", guest);
        return EACCES;
    }
    if (voice_redirect(absolute, out)) {
        return 0;
    }
    const int result = mount_path(absolute, out);
    if (result == ENOENT) {
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", guest);
    }
    out->guest = guest;
    return result;
}

int open_beneath(const host_target& target, int host_flags, mode_t mode, bool report) {
    const int root = open(target.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return -errno;
    }
    const int fd =
        openat2_beneath(root, target.rest.empty() ? "." : target.rest.c_str(), host_flags, mode, target.confined);
    close(root);
    // Only a confined mount refuses a path for leaving it.
    if (fd == -EXDEV && target.confined) {
        if (report) {
            std::fprintf(stderr, "Runtime: refused guest path %s (a link out of its mount)\n", target.guest.c_str());
        }
        return -EACCES;
    }
    return fd;
}

int open_parent(const host_target& target, std::string* last) {
    std::string rest = target.rest;
    while (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.empty()) {
        return -EBUSY;
    }
    const std::size_t slash = rest.rfind('/');
    host_target parent = target;
    parent.rest = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    *last = slash == std::string::npos ? rest : rest.substr(slash + 1);
    return open_beneath(parent, O_PATH | O_DIRECTORY, 0);
}

} // namespace guest_files

using namespace guest_files;

extern "C" int runtime_file_mount(const char* guest_prefix, const char* host_path) {
    if (!guest_prefix || !host_path || std::strlen(guest_prefix) >= kPrefixBytes ||
        std::strlen(host_path) >= kMountHostBytes) {
        return -1;
    }
    std::lock_guard lock(table_mutex());
    int i = find_mount(guest_prefix);
    if (i < 0) {
        if (mount_count == kMaxMounts) {
            return -1;
        }
        i = mount_count++;
        std::snprintf(mounts[i].prefix, sizeof mounts[i].prefix, "%s", guest_prefix);
    }
    std::snprintf(mounts[i].host, sizeof mounts[i].host, "%s", host_path);
    mounts[i].confined = !is_game_path(guest_prefix) && in_user_dir(host_path);
    return 0;
}

extern "C" void runtime_file_unmount(const char* guest_prefix) {
    if (!guest_prefix) {
        return;
    }
    std::lock_guard lock(table_mutex());
    const int i = find_mount(guest_prefix);
    if (i >= 0) {
        mounts[i] = mounts[--mount_count];
    }
}

extern "C" const char* runtime_file_user_dir() { return user_root; }

extern "C" int runtime_file_configure(const char* game_dir, const char* user_dir) {
    if (!game_dir || !user_dir || std::strlen(user_dir) >= sizeof user_root) {
        return -1;
    }
    read_switches();
    std::snprintf(user_root, sizeof user_root, "%s", user_dir);
    if (runtime_file_mount("/app0", game_dir) != 0 || runtime_file_mount("/hostapp", game_dir) != 0) {
        return -1;
    }
    host_mkdir(user_root);
    for (const char* name : {"temp0", "download0", "data"}) {
        char host[kMountHostBytes];
        char prefix[kPrefixBytes];
        const int n = std::snprintf(host, sizeof host, "%s/%s", user_root, name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof host) {
            return -1;
        }
        host_mkdir(host);
        std::snprintf(prefix, sizeof prefix, "/%s", name);
        if (runtime_file_mount(prefix, host) != 0) {
            return -1;
        }
    }
    return 0;
}

extern "C" int runtime_file_translate(const char* guest_path, char* out, u64 capacity) {
    host_target target;
    const int result = translate(guest_path, &target);
    if (result != 0) {
        return result;
    }
    const std::string host = target.path();
    if (!out || host.size() >= capacity) {
        return ENAMETOOLONG;
    }
    std::memcpy(out, host.c_str(), host.size() + 1);
    return 0;
}
