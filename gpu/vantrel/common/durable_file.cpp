/*
 * Reads and writes whole regular files, reporting a failure as an errno value paired with the step
 * that failed. The readers and writers go through OpenRegular, which hands over a descriptor its
 * caller must close. WriteWhole writes in place and removes the file if that fails, while
 * WriteDurably fills a temporary and renames it over the target, so the old content stays until
 * the rename. Errno is the state shared between the steps: Failed has to read it before a close or
 * removal can overwrite it.
 */
#include "common/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/error.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

// Runs one system call, again while a signal interrupts it; the call's own
// errno stays when it answers -1.
template <typename Call>
auto Retried(Call&& call) -> decltype(call()) {
    decltype(call()) result = 0;
    do {
        errno = 0;
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

FileResult Failed(FileStep step) {
    // Error 0 means success in a FileResult, so a failure that left errno at 0 is reported as EIO.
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
    case FileStep::Type:
        return "type";
    }
    return "?";
}

std::string FileResult::Text() const {
    if (error == 0) {
        return {};
    }
    if (step == FileStep::Type) {
        return "not a regular file";
    }
    return std::string(FileStepName(step)) + ": " + Common::NativeErrorToString(error);
}

FileResult OpenRegular(const fs::path& path, int flags, int& fd, mode_t mode) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no peer. O_TRUNC is held back until
    // the type is known, and the truncation is then done by hand below.
    fd = Retried([&] { return ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode); });
    if (fd < 0) {
        return Failed(FileStep::Open);
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        // Taken before close, which may change errno.
        const FileResult result = Failed(FileStep::Open);
        ::close(fd);
        fd = -1;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
        return {EINVAL, FileStep::Type};
    }
    if ((flags & O_TRUNC) && info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        const FileResult result = Failed(FileStep::Write);
        ::close(fd);
        fd = -1;
        return result;
    }
    return {};
}

std::FILE* OpenRegularStream(const fs::path& path, int flags, const char* mode, FileResult& result) {
    int fd = -1;
    result = OpenRegular(path, flags, fd);
    if (!result) {
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose releases it; on failure it is still
    // ours to close.
    std::FILE* const file = ::fdopen(fd, mode);
    if (!file) {
        result = Failed(FileStep::Open);
        ::close(fd);
    }
    return file;
}

namespace {

// write() may take part of the bytes (a full device mid-way answers the rest
// with ENOSPC); 0 for all written, else the failed step's result.
FileResult WriteAll(int fd, std::span<const u8> bytes) {
    // If write takes 6 of 10 bytes, the next pass offers the remaining 4 from offset 6. An empty
    // span succeeds without a write.
    for (u64 done = 0; done < bytes.size();) {
        const ssize_t n = Retried([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n < 0) {
            return Failed(FileStep::Write);
        }
        if (n == 0) {
            // Without progress the loop would spin forever, so a zero count becomes an error.
            return {EIO, FileStep::Write};
        }
        done += static_cast<u64>(n);
    }
    return {};
}

// A close error (NFS, a quota) can still lose data: it fails the write.
FileResult CloseChecked(int fd) {
    errno = 0;
    // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
    // hit one that another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) {
        return Failed(FileStep::Close);
    }
    return {};
}

} // namespace

FileResult WriteWhole(const fs::path& path, std::span<const u8> bytes) {
    int fd = -1;
    if (const FileResult opened = OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, fd); !opened) {
        return opened;
    }
    FileResult result = WriteAll(fd, bytes);
    if (!result) {
        ::close(fd);
    } else {
        result = CloseChecked(fd);
    }
    if (!result) {
        // A failed write or close leaves the file incomplete, so it is removed; the earlier
        // content was already lost to the truncation. A failed open returns above and removes
        // nothing.
        RemoveQuietly(path);
    }
    return result;
}

// The order is write, fsync, close, rename, directory sync. The temporary must be on the same
// filesystem as the target, since rename cannot cross filesystems.
FileResult WriteDurably(const fs::path& path, const fs::path& temp, std::span<const u8> bytes) {
    int fd = -1;
    if (const FileResult opened = OpenRegular(temp, O_WRONLY | O_CREAT | O_TRUNC, fd); !opened) {
        // A temporary that is not a regular file is not ours to remove.
        if (opened.step != FileStep::Type) {
            RemoveQuietly(temp);
        }
        return opened;
    }
    const auto abandon = [&](FileStep step) {
        const FileResult result = Failed(step);
        ::close(fd);
        RemoveQuietly(temp);
        return result;
    };
    if (const FileResult written = WriteAll(fd, bytes); !written) {
        ::close(fd);
        RemoveQuietly(temp);
        return written;
    }
    // The data must reach the device before the rename; otherwise a crash could leave the final
    // name pointing at content that was not stored.
    if (Retried([&] { return ::fsync(fd); }) != 0) {
        return abandon(FileStep::Commit);
    }
    if (const FileResult closed = CloseChecked(fd); !closed) {
        RemoveQuietly(temp);
        return closed;
    }
    // Rename replaces an existing target in one step, so a reader opening the path finds either
    // the old file or the new one.
    if (Retried([&] { return ::rename(temp.c_str(), path.c_str()); }) != 0) {
        const FileResult result = Failed(FileStep::Rename);
        RemoveQuietly(temp);
        return result;
    }
    // The rename is durable only once the directory entry is on the device.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path{"."};
    const int dir = Retried([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    // From here on the target already has the new content: a SyncDirectory failure means the
    // rename may not survive a crash, not that the old file is still there.
    if (dir < 0) {
        return Failed(FileStep::SyncDirectory);
    }
    const int synced = ::fsync(dir);
    const FileResult result = synced == 0 ? FileResult{} : Failed(FileStep::SyncDirectory);
    ::close(dir);
    return result;
}

std::string RemoveInTheWay(const fs::path& path) {
    std::error_code error;
    // Directories go with their contents. A path that does not exist sets no error and also
    // answers "removed".
    fs::remove_all(path, error);
    return error ? "it could not be removed (" + error.message() + ")" : std::string("removed");
}

ReadResult ReadBounded(const fs::path& path, u64 limit, std::vector<u8>& out) {
    out.clear();
    ReadResult result;
    int fd = -1;
    if (result.status = OpenRegular(path, O_RDONLY, fd); !result.status) {
        return result;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        result.status = Failed(FileStep::Read);
        ::close(fd);
        return result;
    }
    result.size = static_cast<u64>(info.st_size);
    // An oversized file leaves status at success and out empty, so callers have to check too_large
    // as well; size tells how big the file was.
    if (result.size > limit) {
        result.too_large = true;
        ::close(fd);
        return result;
    }
    out.resize(result.size);
    u64 done = 0;
    while (done < out.size()) {
        const ssize_t n = Retried([&] { return ::read(fd, out.data() + done, out.size() - done); });
        if (n < 0) {
            result.status = Failed(FileStep::Read);
            // Bytes read before the error are dropped, so a failed read hands back no partial
            // data.
            out.clear();
            ::close(fd);
            return result;
        }
        // The file shrank after fstat: out is cut to what was read, while size keeps the earlier
        // figure. Growth is not followed, so the limit holds.
        if (n == 0) {
            break;
        }
        done += static_cast<u64>(n);
    }
    out.resize(done);
    ::close(fd);
    return result;
}

} // namespace Common::FS
