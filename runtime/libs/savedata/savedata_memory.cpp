// Save memory: one flat file per title, memory.dat, read and written by
// offset. Every change replaces the file whole, so a crash mid-write leaves
// the old contents or the new, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "savedata_entries.h"
#include "savedata_state.h"

namespace {

// A size the host cannot hold is a failure, not a crash.
bool fit(std::vector<u8>& bytes, u64 size) {
    try {
        bytes.resize(size);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The whole file, at least `size` bytes (zeros past its end); false when it
// exists but cannot be read.
bool read_memory_file(const char* path, u64 size, std::vector<u8>& bytes) {
    bytes.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT && fit(bytes, size);
    }
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && fit(bytes, std::max<u64>(size, static_cast<u64>(st.st_size)));
    if (ok) {
        u64 got = 0;
        while (ok && got < static_cast<u64>(st.st_size)) {
            const ssize_t n = ::pread(fd, bytes.data() + got, static_cast<u64>(st.st_size) - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            got += ok ? static_cast<u64>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

// Within the memory without wrapping: size <= memory and offset <= memory - size.
bool within(u64 memory_size, u64 size, s64 offset) {
    return size <= memory_size && static_cast<u64>(offset) <= memory_size - size;
}

s32 memory_io(void* buffer, u64 size, s64 offset, bool write) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    if (!buffer || offset < 0) {
        return kSaveDataBadArgument;
    }
    const std::lock_guard hold(s.lock);
    if (s.memory_size == 0) {
        return kSaveDataNoMemory;
    }
    if (!within(s.memory_size, size, offset)) {
        return kSaveDataBadArgument;
    }
    if (!write) {
        const int fd = ::open(s.memory_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return kSaveDataFileSystem;
        }
        u64 got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, static_cast<u8*>(buffer) + got, size - got, offset + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<u64>(n);
        }
        ::close(fd);
        return got == size ? 0 : kSaveDataFileSystem;
    }
    std::vector<u8> bytes;
    if (!read_memory_file(s.memory_path, s.memory_size, bytes)) {
        return kSaveDataFileSystem;
    }
    std::memcpy(bytes.data() + offset, buffer, size);
    if (!savedata_replace_file(s.memory_path, bytes.data(), bytes.size())) {
        return kSaveDataFileSystem;
    }
    ++s.memory_writes;
    return 0;
}

} // namespace

s32 savedata_memory_setup(s32 user_id, u64 size, const void* param) {
    savedata_state& s = savedata();
    if (!s.initialized) {
        return kSaveDataNotInitialized;
    }
    if (size == 0) {
        return kSaveDataBadArgument;
    }
    char root[600];
    savedata_root(user_id, savedata_directory_name(), root);
    char dir[620];
    std::snprintf(dir, sizeof dir, "%s.memory", root);
    if (!savedata_make_dirs(dir)) {
        return kSaveDataFileSystem;
    }
    {
        const std::lock_guard hold(s.lock);
        char path[sizeof s.memory_path];
        std::snprintf(path, sizeof path, "%s/memory.dat", dir);
        std::vector<u8> bytes;
        struct stat st{};
        const bool long_enough = ::stat(path, &st) == 0 && static_cast<u64>(st.st_size) >= size;
        if (!long_enough &&
            (!read_memory_file(path, size, bytes) || !savedata_replace_file(path, bytes.data(), bytes.size()))) {
            return kSaveDataFileSystem;
        }
        std::memcpy(s.memory_path, path, sizeof path);
        s.memory_size = size;
        if (param) {
            u8 record[kSaveParamBytes];
            std::memcpy(record, param, sizeof record);
            if (!savedata_write_param(dir, record)) {
                return kSaveDataFileSystem;
            }
        }
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n", static_cast<unsigned long long>(size));
    return 0;
}

s32 savedata_memory_get(s32, void* buffer, u64 size, s64 offset) { return memory_io(buffer, size, offset, false); }

s32 savedata_memory_set(s32, const void* buffer, u64 size, s64 offset) {
    return memory_io(const_cast<void*>(buffer), size, offset, true);
}
