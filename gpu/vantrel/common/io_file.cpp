/*
 * Wraps one stdio stream and reports failures through the log and plain return values. The
 * constructors that take a path go through Open, which closes the previous stream, records path,
 * mode and type, and turns the mode into an fdopen string and matching open(2) flags. After that
 * the stream pointer decides: while it is null, file operations do nothing or return false, 0 or
 * empty text. Written data may wait in the stdio buffer, so Commit, SetSize and GetSize flush
 * before they turn to the descriptor or the path.
 */
#include "common/io_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "common/durable_file.h"
#include "common/path_util.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

// An unknown type or mode gives an empty string, which Open answers with EINVAL without touching
// the path. Write maps to "r+", not "w": the file must exist and keeps its content; only Create
// truncates.
const char* ModeString(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    if (type != FileType::BinaryFile && type != FileType::TextFile) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Create:
        return binary ? "wb" : "w";
    }
    return "";
}

// open(2)'s flags of a stream mode.
int OpenFlags(FileAccessMode mode) {
    // The flags must allow what ModeString's text asks of fdopen: "r+" reads and writes, so Write
    // needs O_RDWR even for a caller that only writes.
    switch (mode) {
    case FileAccessMode::Read:
        return O_RDONLY;
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return O_RDWR;
    case FileAccessMode::Append:
        return O_WRONLY | O_CREAT | O_APPEND;
    case FileAccessMode::ReadAppend:
        return O_RDWR | O_CREAT | O_APPEND;
    case FileAccessMode::Create:
        return O_WRONLY | O_CREAT | O_TRUNC;
    }
    return O_RDONLY;
}

} // namespace

IOFile::IOFile(const fs::path& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(fs::path(path), mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(fs::path(path), mode, type, flag) {}

IOFile::~IOFile() { Close(); }

// The members start at their defaults, so the swap leaves other closed and with an empty path.
IOFile::IOFile(IOFile&& other) noexcept { Swap(other); }

// Nothing is closed here: the stream this object held moves into other and stays open until other
// is closed, reopened or destroyed.
IOFile& IOFile::operator=(IOFile&& other) noexcept {
    Swap(other);
    return *this;
}

void IOFile::Swap(IOFile& other) noexcept {
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    std::swap(file_descriptor, other.file_descriptor);
}

int IOFile::Open(const fs::path& path, FileAccessMode mode, FileType type, FileShareFlag) {
    // The old stream goes first, so a failed open leaves the object closed, with path, mode and
    // type already those of the failed attempt.
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    errno = 0;
    const char* mode_string = ModeString(mode, type);
    // Through the one opener of the library: a FIFO or a device at the path
    // is refused, never waited on.
    FileResult opened{EINVAL, FileStep::Open};
    // With an empty mode string the opener is not called, and the EINVAL set above stands as the
    // result.
    if (mode_string[0]) {
        file = OpenRegularStream(path, OpenFlags(mode), mode_string, opened);
    }
    if (!file) {
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}", PathToUTF8String(path),
                  opened.step == FileStep::Type ? std::string("not a regular file")
                                                : Common::NativeErrorToString(opened.error));
        // Logging may change errno, so it is set from the saved result afterwards.
        errno = opened.error;
        return errno;
    }
    errno = 0;
    return errno;
}

void IOFile::Close() {
    if (!file) {
        return;
    }
    errno = 0;
    // Closing writes out what is still buffered, so a full disk can show up first here; callers
    // learn of it only from the log. Call Flush or Commit before when the outcome matters.
    if (std::fclose(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), Common::NativeErrorToString(errno));
    }
    // The stream is gone even when fclose reports an error, and a second fclose on it would be
    // undefined behaviour.
    file = nullptr;
    file_descriptor = 0;
}

bool IOFile::Flush() const {
    if (!file) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), Common::NativeErrorToString(errno));
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!file) {
        return false;
    }
    errno = 0;
    // The order matters: fsync covers only what the kernel already has, so bytes left in the stdio
    // buffer would miss it.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), Common::NativeErrorToString(errno));
        return false;
    }
    return true;
}

bool IOFile::SetSize(u64 size) const {
    if (!file) {
        return false;
    }
    errno = 0;
    // Bytes still buffered would otherwise be written after the cut and could make the file longer
    // again. The stream position does not move.
    if (std::fflush(file) != 0 || ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(file_path), size, Common::NativeErrorToString(errno));
        return false;
    }
    return true;
}

u64 IOFile::GetSize() const {
    if (!file) {
        return 0;
    }
    // The size is looked up by path, not from the stream, so unflushed bytes would be missing from
    // it. A result of 0 can mean an empty file, a closed one or a failed lookup.
    Flush();
    std::error_code ec;
    const u64 size = fs::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR("Common.Filesystem", "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), ec.message());
        return 0;
    }
    return size;
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!file) {
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    errno = 0;
    // A successful seek also clears the end-of-file state, so reading can go on after a read that
    // hit the end.
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(file_path), offset, static_cast<u32>(origin), Common::NativeErrorToString(errno));
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!file) {
        return 0;
    }
    // A closed file also gives 0, the same as the start of an open one; a failing ftello gives -1.
    return static_cast<s64>(ftello(file));
}

void IOFile::Unlink() {
    if (!file) {
        return;
    }
    std::error_code ec;
    // Only the name goes: the stream stays open and usable, and the system frees the data once the
    // last descriptor is closed.
    fs::remove(file_path, ec);
    if (ec) {
        LOG_ERROR("Common.Filesystem", "Failed to unlink the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), ec.message());
    }
}

std::string IOFile::ReadString(u64 length) const {
    if (!file) {
        return {};
    }
    std::string text;
    // Read in pieces so that a huge length on a small file allocates only what arrives.
    char buffer[65536];
    while (length > 0) {
        // A length of 100,000 is read as 65,536 and then 34,464 bytes.
        const u64 want = length < sizeof buffer ? length : sizeof buffer;
        const u64 got = ReadRaw<char>(buffer, want);
        text.append(buffer, got);
        // A short piece means the end of the file or a read error, so the text may be shorter than
        // length.
        if (got < want) {
            break;
        }
        length -= got;
    }
    return text;
}

int IOFile::GetFileMapping() {
    // The stream keeps ownership of the descriptor: callers must not close it, and it is valid
    // only until Close.
    if (file_descriptor == 0 && file) {
        file_descriptor = fileno(file);
    }
    return file_descriptor;
}

} // namespace Common::FS
