#include "common/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/error.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

std::atomic<FileFault> g_fault{nullptr};

// The injected errno of this step, or 0.
int Injected(FileStep step, const fs::path& path) {
    const FileFault fault = g_fault.load(std::memory_order_acquire);
    return fault ? fault(step, path) : 0;
}

// Runs one system call of a step: the injected error first, else the call's
// own errno when it answers -1.
template <typename Call>
auto Step(FileStep step, const fs::path& path, Call&& call) -> decltype(call()) {
    if (const int error = Injected(step, path)) {
        errno = error;
        return -1;
    }
    decltype(call()) result = 0;
    do {
        errno = 0;
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

FileResult Failed(FileStep step) {
    return {errno != 0 ? errno : EIO, step};
}

void RemoveQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

const char* FileStepName(FileStep step) {
    switch (step) {
    case FileStep::Open:
        return "open";
    case FileStep::Write:
        return "write";
    case FileStep::Commit:
        return "commit";
    case FileStep::Close:
        return "close";
    case FileStep::Rename:
        return "rename";
    case FileStep::SyncDirectory:
        return "sync directory";
    case FileStep::Read:
        return "read";
    }
    return "?";
}

std::string FileResult::Text() const {
    if (error == 0) {
        return {};
    }
    return std::string(FileStepName(step)) + ": " + Common::NativeErrorToString(error);
}

FileResult WriteDurably(const fs::path& path, const fs::path& temp, std::span<const u8> bytes) {
    const int fd = Step(FileStep::Open, temp,
                        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
    if (fd < 0) {
        const FileResult result = Failed(FileStep::Open);
        RemoveQuietly(temp);
        return result;
    }
    const auto abandon = [&](FileStep step) {
        const FileResult result = Failed(step);
        ::close(fd);
        RemoveQuietly(temp);
        return result;
    };
    // write() may take part of the bytes (a full device mid-way answers the
    // rest with ENOSPC).
    for (u64 done = 0; done < bytes.size();) {
        const ssize_t n = Step(FileStep::Write, temp, [&] {
            return ::write(fd, bytes.data() + done, bytes.size() - done);
        });
        if (n < 0) {
            return abandon(FileStep::Write);
        }
        if (n == 0) {
            errno = EIO;
            return abandon(FileStep::Write);
        }
        done += static_cast<u64>(n);
    }
    if (Step(FileStep::Commit, temp, [&] { return ::fsync(fd); }) != 0) {
        return abandon(FileStep::Commit);
    }
    // A close error (NFS, a quota) can still lose data: it fails the write.
    if (const int error = Injected(FileStep::Close, temp); error != 0) {
        ::close(fd);
        RemoveQuietly(temp);
        return {error, FileStep::Close};
    }
    errno = 0;
    if (::close(fd) != 0 && errno != EINTR) {
        const FileResult result = Failed(FileStep::Close);
        RemoveQuietly(temp);
        return result;
    }
    if (Step(FileStep::Rename, temp, [&] { return ::rename(temp.c_str(), path.c_str()); }) != 0) {
        const FileResult result = Failed(FileStep::Rename);
        RemoveQuietly(temp);
        return result;
    }
    // The rename is durable only once the directory entry is on the device.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path{"."};
    const int dir = Step(FileStep::SyncDirectory, directory,
                         [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) {
        return Failed(FileStep::SyncDirectory);
    }
    const int synced = ::fsync(dir);
    const FileResult result = synced == 0 ? FileResult{} : Failed(FileStep::SyncDirectory);
    ::close(dir);
    return result;
}

ReadResult ReadBounded(const fs::path& path, u64 limit, std::vector<u8>& out) {
    out.clear();
    ReadResult result;
    const int fd = Step(FileStep::Open, path, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        result.status = Failed(FileStep::Open);
        return result;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        result.status = Failed(FileStep::Read);
        ::close(fd);
        return result;
    }
    result.size = static_cast<u64>(info.st_size);
    if (result.size > limit) {
        result.too_large = true;
        ::close(fd);
        return result;
    }
    out.resize(result.size);
    u64 done = 0;
    while (done < out.size()) {
        const ssize_t n = Step(FileStep::Read, path, [&] {
            return ::read(fd, out.data() + done, out.size() - done);
        });
        if (n < 0) {
            result.status = Failed(FileStep::Read);
            out.clear();
            ::close(fd);
            return result;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<u64>(n);
    }
    out.resize(done);
    ::close(fd);
    return result;
}

void SetFileFault(FileFault fault) {
    g_fault.store(fault, std::memory_order_release);
}

} // namespace Common::FS
