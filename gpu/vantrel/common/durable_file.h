// Every file the GPU library opens goes through OpenRegular: opened without
// waiting and kept only when it is a regular file. On top of it: whole-file
// writes that survive a full disk and a power loss (the persistent caches),
// whole-file writes in place that leave no torn file (screenshots, dumps,
// captures), and whole-file reads with a size limit. None stops the process:
// every failure comes back as the step that failed and its errno.
//
// A write goes to a temporary file, is flushed to the device (fsync), closed,
// renamed onto the target, and the directory is synced after the rename: the
// target holds its old or its new complete content at every moment, also
// across a power loss. A failed step removes the temporary file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/types.h"

namespace Common::FS {

enum class FileStep : u8 {
    Open,
    Write,
    Commit, // fsync of the file
    Close,
    Rename,
    SyncDirectory, // fsync of the directory after the rename
    Read,
    Type, // the path names a FIFO, a device, a directory or a socket
};

// "open", "write", "commit", "close", "rename", "sync directory", "read",
// "type".
const char* FileStepName(FileStep step);

struct FileResult {
    int error = 0; // errno, 0 on success
    FileStep step = FileStep::Open;
    explicit operator bool() const { return error == 0; }
    // "write: No space left on device", "not a regular file"; empty on
    // success.
    std::string Text() const;
};

// Opens path with open(2)'s flags plus O_NONBLOCK and O_CLOEXEC (a FIFO's
// open would wait for a writer for ever) and keeps it only when fstat finds
// a regular file: a FIFO, a device (a link to /dev/urandom) or a directory
// could block a read or never end. O_TRUNC is applied only once the file is
// known to be regular, so a FIFO or a device in the way is never truncated.
// On success fd holds the descriptor; on failure fd is -1 and the result is
// step Open (errno) or step Type.
FileResult OpenRegular(const std::filesystem::path& path, int flags, int& fd, mode_t mode = 0644);
// The same as a stdio stream opened with fdopen's mode ("rb", "w", ...);
// null on failure, with the failure in result.
std::FILE* OpenRegularStream(const std::filesystem::path& path, int flags, const char* mode, FileResult& result);

// Writes bytes as path's whole content in place (no temporary, no fsync):
// for diagnostics files that may be large and need not survive a power
// loss. Every write and the close are checked; on a failure the partial file
// is removed, so a full disk leaves no torn file. A non-regular file at the
// path is left alone (step Type).
FileResult WriteWhole(const std::filesystem::path& path, std::span<const u8> bytes);

// Writes bytes as path's whole content through temp (which must lie in the
// same directory). On success the rename has landed; a failed directory sync
// is reported with step SyncDirectory although the new content is in place.
FileResult WriteDurably(const std::filesystem::path& path, const std::filesystem::path& temp,
                        std::span<const u8> bytes);

// Removes what stands at path where a regular file belongs (a directory with
// what it holds, a FIFO, a link itself, not its target): "removed", or
// "it could not be removed (reason)". For store entries that would never
// heal: a directory is not replaced by a rename onto it.
std::string RemoveInTheWay(const std::filesystem::path& path);

struct ReadResult {
    FileResult status;
    // The file's size on disk, also when it is over the limit.
    u64 size = 0;
    bool too_large = false;
    explicit operator bool() const { return static_cast<bool>(status) && !too_large; }
};

// Reads the whole file into out, sized once from the file's size; a file
// over `limit` bytes is not read (out stays empty), so a huge sparse file
// costs nothing. Only a regular file is read (OpenRegular). A file that
// shrinks while it is read gives what was there.
ReadResult ReadBounded(const std::filesystem::path& path, u64 limit, std::vector<u8>& out);

} // namespace Common::FS
