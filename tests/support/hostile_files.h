// Files that are not what a reader expects, for the tests of every reader
// of the GPU library: a FIFO (an open for reading waits for a writer), a
// directory, a huge sparse file and a link to an endless device; and a small
// tmpfs to fill up. Header only, so that probes use it too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace kwtest {

enum class Hostile { Fifo, Directory, Sparse, DeviceLink };

struct HostileCase {
    Hostile kind;
    const char* name;
};

inline constexpr HostileCase kHostileFiles[] = {
    {Hostile::Fifo, "fifo"},
    {Hostile::Directory, "directory"},
    {Hostile::Sparse, "sparse"},
    {Hostile::DeviceLink, "urandom link"},
};

// 64 GiB of holes: a reader that sizes a buffer by the file would ask for
// all of it.
inline constexpr unsigned long long kSparseBytes = 1ull << 36;

// Replaces whatever is at path by the hostile file; false when it cannot.
inline bool MakeHostile(Hostile kind, const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    switch (kind) {
    case Hostile::Fifo:
        return ::mkfifo(path.c_str(), 0644) == 0;
    case Hostile::Directory:
        return ::mkdir(path.c_str(), 0755) == 0;
    case Hostile::Sparse: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(kSparseBytes)) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return made;
    }
    case Hostile::DeviceLink:
        return ::symlink("/dev/urandom", path.c_str()) == 0;
    }
    return false;
}

// Mounts a tmpfs of `bytes` at dir (made when missing) in a mount namespace
// of the calling process's own, which it and its children then see: only as
// root, and only while the process has a single thread. Empty on success,
// else why not.
inline std::string MountSmallTmpfs(const std::string& dir, unsigned long bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // Nothing mounted here may reach the namespace we came from: every
    // mount private, or no mount at all.
    (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (std::ifstream info{"/proc/self/mountinfo"}; info) {
        const std::string text{std::istreambuf_iterator<char>(info), std::istreambuf_iterator<char>()};
        if (text.find(" shared:") != std::string::npos) {
            return "a shared mount would carry the tmpfs outside the test";
        }
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("kw-full-disk", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::string("mount: ") + std::strerror(errno);
    }
    return {};
}

// Takes the tmpfs away again (lazily: nothing may still use it).
inline void UnmountTmpfs(const std::string& dir) { (void)::umount2(dir.c_str(), MNT_DETACH); }

// Writes a filler file in dir until the file system is full.
inline void FillUp(const std::string& dir) {
    const std::string path = dir + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

} // namespace kwtest
