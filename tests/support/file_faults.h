// File system failures on demand for the GPU library's file code: the test
// program defines open, read, write, fsync, close and rename itself, so the
// library's calls reach these first; each asks the installed fault with the
// step the library would report and the file's path, and fails with that
// errno (as the system call would) or goes on to the C library.
//
// The path of read, write, fsync and close is the one the descriptor was
// opened with; an open with O_DIRECTORY is the directory sync after a
// rename, and rename's path is the file being renamed (the temporary).
#pragma once

#include <filesystem>

#include "common/durable_file.h"

namespace kwtest {

// 0 lets the call run; else the errno it fails with.
using FileFault = int (*)(Common::FS::FileStep step, const std::filesystem::path& path);

// Null (the default) injects nothing.
void SetFileFault(FileFault fault);

} // namespace kwtest
