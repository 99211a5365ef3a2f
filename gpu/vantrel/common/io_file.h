// A thin owner of one standard-library file stream whose failures are logged
// in one style (class "Common.Filesystem").
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/error.h"
#include "common/types.h"

namespace Common::FS {

// The numbers are matched as whole values, not as bits: a combination such as 10 fits no case, and
// Open returns EINVAL.
enum class FileAccessMode : u32 {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8,
};

// Decides only whether the stream mode carries a "b", which POSIX systems ignore: both types
// transfer the same bytes.
enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

// Accepted and stored nowhere.
enum class FileShareFlag : u32 {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};


// Sole owner of its stream: copying is forbidden because two owners would close it twice, and
// moving swaps the members. Const methods still move the position or change the file; const covers
// only the members.
class IOFile {
public:
    IOFile() = default;
    IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(const std::string& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(std::string_view path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // Returns errno after the attempt (0 on success).
    int Open(const std::filesystem::path& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const { return file != nullptr; }
    // Keeps the last path given to Open, also after Close or a failed attempt.
    const std::filesystem::path& GetPath() const { return file_path; }
    FileAccessMode GetAccessMode() const { return file_access_mode; }
    FileType GetType() const { return file_type; }

    bool Flush() const;
    bool Commit() const;
    bool SetSize(u64 size) const;
    u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    s64 Tell() const;
    void Unlink();
    std::string ReadString(u64 length) const;
    int GetFileMapping();

    // Count and result are in elements of T, not bytes: with 10 bytes left, a 4-byte T and a count
    // of 3 the result is 2.
    template <typename T>
    u64 ReadRaw(void* data, u64 count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const u64 done = std::fread(data, sizeof(T), count, file);
        // Reaching the end of the file is no error and just gives a smaller count. The error flag
        // stays set on the stream, so an earlier failure triggers this too.
        if (std::ferror(file)) {
            ASSERT_MSG(false, "Failed to read file, error = {}", Common::NativeErrorToString(errno));
        }
        return done;
    }

    template <typename T>
    u64 WriteRaw(const void* data, u64 count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        // A full count means that the stream took the data, not that it is on disk; a full disk
        // may only show at Flush, Commit or Close.
        const u64 done = std::fwrite(data, sizeof(T), count, file);
        if (std::ferror(file)) {
            ASSERT_MSG(false, "Failed to write to file, error = {}", Common::NativeErrorToString(errno));
        }
        return done;
    }

    template <typename T>
    u64 WriteSpan(std::span<const T> data) const {
        return WriteRaw<T>(data.data(), data.size());
    }

private:
    void Swap(IOFile& other) noexcept;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    // 0 means not fetched yet. Close resets it, so that GetFileMapping does not return the old
    // stream's number after a reopen.
    int file_descriptor = 0;
};

} // namespace Common::FS
