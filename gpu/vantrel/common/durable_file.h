// Whole-file writes that survive a full disk and a power loss, and whole-file
// reads with a size limit, for the persistent caches. Neither stops the
// process: every failure comes back as the step that failed and its errno.
//
// A write goes to a temporary file, is flushed to the device (fsync), closed,
// renamed onto the target, and the directory is synced after the rename: the
// target holds its old or its new complete content at every moment, also
// across a power loss. A failed step removes the temporary file.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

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
};

// "open", "write", "commit", "close", "rename", "sync directory", "read".
const char* FileStepName(FileStep step);

struct FileResult {
    int error = 0; // errno, 0 on success
    FileStep step = FileStep::Open;
    explicit operator bool() const { return error == 0; }
    // "write: No space left on device"; empty on success.
    std::string Text() const;
};

// Writes bytes as path's whole content through temp (which must lie in the
// same directory). On success the rename has landed; a failed directory sync
// is reported with step SyncDirectory although the new content is in place.
FileResult WriteDurably(const std::filesystem::path& path, const std::filesystem::path& temp,
                        std::span<const u8> bytes);

struct ReadResult {
    FileResult status;
    // The file's size on disk, also when it is over the limit.
    u64 size = 0;
    bool too_large = false;
    explicit operator bool() const { return static_cast<bool>(status) && !too_large; }
};

// Reads the whole file into out, sized once from the file's size; a file
// over `limit` bytes is not read (out stays empty). A file that shrinks
// while it is read gives what was there.
ReadResult ReadBounded(const std::filesystem::path& path, u64 limit, std::vector<u8>& out);

// Test seam: asked before each step with the step and its path; a non-zero
// answer fails that step with that errno, as the system call would. Null
// (the default) injects nothing.
using FileFault = int (*)(FileStep step, const std::filesystem::path& path);
void SetFileFault(FileFault fault);

} // namespace Common::FS
