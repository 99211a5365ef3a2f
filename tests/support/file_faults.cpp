// Defined here, these system calls come before the C library's (or a
// sanitizer's interceptors) for every object of the test program; each
// goes on to the next definition through dlsym(RTLD_NEXT).
#undef _FORTIFY_SOURCE

#include "file_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kwtest {
namespace {

using Step = Common::FS::FileStep;

std::atomic<FileFault> g_fault{nullptr};

// The path each open descriptor was opened with. Never destroyed: calls
// come in while the program's statics are destroyed.
struct Paths {
    std::mutex mutex;
    std::unordered_map<int, std::string> by_fd;
};
Paths& OpenPaths() {
    static Paths* const paths = new Paths;
    return *paths;
}

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The installed fault's errno for this step, or 0.
int Ask(Step step, const char* path) {
    const FileFault fault = g_fault.load(std::memory_order_acquire);
    return fault && path ? fault(step, path) : 0;
}

int AskFd(Step step, int fd) {
    if (!g_fault.load(std::memory_order_acquire)) {
        return 0;
    }
    std::string path;
    {
        Paths& paths = OpenPaths();
        std::scoped_lock lock{paths.mutex};
        const auto it = paths.by_fd.find(fd);
        if (it == paths.by_fd.end()) {
            return 0;
        }
        path = it->second;
    }
    return Ask(step, path.c_str());
}

void Forget(int fd) {
    Paths& paths = OpenPaths();
    std::scoped_lock lock{paths.mutex};
    paths.by_fd.erase(fd);
}

using OpenFn = int (*)(const char*, int, ...);

int Open(OpenFn real, const char* path, int flags, mode_t mode) {
    // The library opens a directory only to sync it after a rename.
    const bool directory = (flags & O_DIRECTORY) != 0;
    if (const int error = Ask(directory ? Step::SyncDirectory : Step::Open, path)) {
        errno = error;
        return -1;
    }
    const int fd = real(path, flags, mode);
    if (fd >= 0) {
        Paths& paths = OpenPaths();
        std::scoped_lock lock{paths.mutex};
        if (directory) {
            paths.by_fd.erase(fd);
        } else {
            paths.by_fd[fd] = path;
        }
    }
    return fd;
}

mode_t ModeOf(int flags, std::va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

void SetFileFault(FileFault fault) {
    g_fault.store(fault, std::memory_order_release);
}

} // namespace kwtest

using kwtest::Step;

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = kwtest::Next<kwtest::OpenFn>("open");
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = kwtest::ModeOf(flags, args);
    va_end(args);
    return kwtest::Open(real, path, flags, mode);
}

// On x86-64 the C library's open64 is its open.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = kwtest::Next<ssize_t (*)(int, void*, size_t)>("read");
    if (const int error = kwtest::AskFd(Step::Read, fd)) {
        errno = error;
        return -1;
    }
    return real(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static const auto real = kwtest::Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (const int error = kwtest::AskFd(Step::Write, fd)) {
        errno = error;
        return -1;
    }
    return real(fd, buffer, size);
}

int fsync(int fd) {
    static const auto real = kwtest::Next<int (*)(int)>("fsync");
    if (const int error = kwtest::AskFd(Step::Commit, fd)) {
        errno = error;
        return -1;
    }
    return real(fd);
}

// A failed close still releases the descriptor, as close(2) does.
int close(int fd) {
    static const auto real = kwtest::Next<int (*)(int)>("close");
    const int error = kwtest::AskFd(Step::Close, fd);
    kwtest::Forget(fd);
    const int result = real(fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return result;
}

// The C library closes a stream's descriptor itself.
int fclose(std::FILE* file) {
    static const auto real = kwtest::Next<int (*)(std::FILE*)>("fclose");
    kwtest::Forget(::fileno(file));
    return real(file);
}

int rename(const char* from, const char* to) noexcept {
    static const auto real = kwtest::Next<int (*)(const char*, const char*)>("rename");
    if (const int error = kwtest::Ask(Step::Rename, from)) {
        errno = error;
        return -1;
    }
    return real(from, to);
}

} // extern "C"
