// Save memory: one flat file per title, memory.dat, read and written by
// offset in place. Each write goes first to a journal beside it, so a crash
// leaves every write whole, old or new: the journal is on disk before
// memory.dat is touched, and set-up applies a whole journal that a crash
// left behind. Only the set-up size of the file is ever read or written,
// whatever its length on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest_access.h"
#include "savedata_entries.h"
#include "savedata_state.h"

namespace {

constexpr char kMemoryFile[] = "memory.dat";
constexpr char kJournalFile[] = "memory.dat.journal";

// The journal: this header, then the bytes. The hash covers the offset, the
// size and the bytes, so a journal torn anywhere is told from a whole one.
struct journal_header {
    char magic[8];
    u64 offset;
    u64 size;
    u64 hash;
};
static_assert(sizeof(journal_header) == 32);
constexpr char kJournalMagic[8] = {'K', 'W', 'S', 'M', 'J', '1', '\0', '\0'};

// Bytes move through this buffer, under the library's lock.
constexpr std::size_t kChunkBytes = 64 * 1024;
alignas(64) u8 chunk[kChunkBytes];

// An open descriptor, closed on every way out.
struct descriptor {
    int fd = -1;
    explicit descriptor(int value) : fd(value) {}
    ~descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
};

bool pread_all(int fd, void* buffer, std::size_t size, u64 offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, static_cast<u8*>(buffer) + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* buffer, std::size_t size, u64 offset) {
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n =
            ::pwrite(fd, static_cast<const u8*>(buffer) + put, size - put, static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

XXH64_state_t* start_hash(u64 offset, u64 size) {
    XXH64_state_t* state = XXH64_createState();
    if (state) {
        XXH64_reset(state, 0);
        XXH64_update(state, &offset, sizeof offset);
        XXH64_update(state, &size, sizeof size);
    }
    return state;
}

// The journal's bytes to memory.dat at their offset, through the chunk.
bool copy_journal(int journal, int memory, const journal_header& header) {
    for (u64 done = 0; done < header.size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(kChunkBytes, header.size - done));
        if (!pread_all(journal, chunk, n, sizeof header + done) || !pwrite_all(memory, chunk, n, header.offset + done)) {
            return false;
        }
        done += n;
    }
    return true;
}

// A journal that a crash or a failed write left: applied when it is whole
// and lies within `limit` bytes, removed either way. False when a whole one
// could not be applied (it stays for the next try).
bool settle_journal(int folder, int memory, u64 limit) {
    const descriptor journal(savedata_open_regular(folder, kJournalFile, O_RDONLY | O_NOFOLLOW));
    if (journal.fd == -ENOENT) {
        return true;
    }
    bool whole = false;
    journal_header header{};
    struct stat st{};
    if (journal.fd >= 0 && ::fstat(journal.fd, &st) == 0 && pread_all(journal.fd, &header, sizeof header, 0) &&
        std::memcmp(header.magic, kJournalMagic, sizeof kJournalMagic) == 0 && header.size <= limit &&
        header.offset <= limit - header.size && static_cast<u64>(st.st_size) == sizeof header + header.size) {
        XXH64_state_t* hash = start_hash(header.offset, header.size);
        bool read = hash != nullptr;
        for (u64 done = 0; read && done < header.size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<u64>(kChunkBytes, header.size - done));
            read = pread_all(journal.fd, chunk, n, sizeof header + done);
            XXH64_update(hash, chunk, n);
            done += n;
        }
        whole = read && XXH64_digest(hash) == header.hash;
        XXH64_freeState(hash);
    }
    if (whole && (!copy_journal(journal.fd, memory, header) || ::fdatasync(memory) != 0)) {
        return false;
    }
    ::unlinkat(folder, kJournalFile, 0);
    return true;
}

// The journal of one write, on disk (the journal, and its entry in the
// folder): its descriptor, or -1. The game's bytes are read once, into the
// journal; the last chunk stays in `chunk`.
int write_journal(int folder, const u8* bytes, u64 size, u64 offset, journal_header& header) {
    descriptor journal(
        ::openat(folder, kJournalFile, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st{};
    if (journal.fd < 0 || ::fstat(journal.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    XXH64_state_t* hash = start_hash(offset, size);
    if (!hash) {
        return -1;
    }
    bool ok = true;
    for (u64 done = 0; ok && done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(kChunkBytes, size - done));
        ok = guest_copy_in(chunk, bytes + done, n) && pwrite_all(journal.fd, chunk, n, sizeof header + done);
        XXH64_update(hash, chunk, n);
        done += n;
    }
    std::memcpy(header.magic, kJournalMagic, sizeof kJournalMagic);
    header.offset = offset;
    header.size = size;
    header.hash = XXH64_digest(hash);
    XXH64_freeState(hash);
    if (!ok || !pwrite_all(journal.fd, &header, sizeof header, 0) || ::fsync(journal.fd) != 0 || ::fsync(folder) != 0) {
        return -1;
    }
    const int fd = journal.fd;
    journal.fd = -1;
    return fd;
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
    // A read lands in the game's pages, made present and writable first.
    if (!write && size > 0 && !guest_writable(buffer, size)) {
        return kSaveDataBadArgument;
    }
    const descriptor folder(savedata_open_folder(s.memory_dir));
    if (folder.fd < 0) {
        return kSaveDataFileSystem;
    }
    const descriptor memory(savedata_open_regular(folder.fd, kMemoryFile, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW));
    if (memory.fd < 0) {
        return kSaveDataFileSystem;
    }
    if (!write) {
        return pread_all(memory.fd, buffer, size, static_cast<u64>(offset)) ? 0 : kSaveDataFileSystem;
    }
    if (!settle_journal(folder.fd, memory.fd, s.memory_size)) {
        return kSaveDataFileSystem;
    }
    journal_header header{};
    const descriptor journal(write_journal(folder.fd, static_cast<const u8*>(buffer), size, static_cast<u64>(offset), header));
    if (journal.fd < 0) {
        // memory.dat is untouched; a bad buffer is the game's error.
        ::unlinkat(folder.fd, kJournalFile, 0);
        return guest_readable(buffer, size) ? kSaveDataFileSystem : kSaveDataBadArgument;
    }
    // A write of one chunk still has its bytes at hand.
    const bool applied = size <= kChunkBytes ? pwrite_all(memory.fd, chunk, size, header.offset)
                                             : copy_journal(journal.fd, memory.fd, header);
    if (!applied || ::fdatasync(memory.fd) != 0) {
        // The journal stays: the next write or set-up completes this one.
        return kSaveDataFileSystem;
    }
    ::unlinkat(folder.fd, kJournalFile, 0);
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
    u8 record[kSaveParamBytes];
    if (param && !guest_copy_in(record, param, sizeof record)) {
        return kSaveDataBadArgument;
    }
    char root[600];
    savedata_root(user_id, savedata_directory_name(), root);
    char dir[sizeof s.memory_dir];
    std::snprintf(dir, sizeof dir, "%s.memory", root);
    const char* parent = std::strrchr(dir, '/');
    if (!savedata_make_dirs(dir, parent ? static_cast<std::size_t>(parent - dir) : 0)) {
        return kSaveDataFileSystem;
    }
    {
        const std::lock_guard hold(s.lock);
        const descriptor folder(savedata_open_folder(dir));
        if (folder.fd < 0) {
            return kSaveDataFileSystem;
        }
        savedata_remove_temporaries(folder.fd, {"param.bin", kMemoryFile});
        const descriptor memory(
            ::openat(folder.fd, kMemoryFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        struct stat st{};
        if (memory.fd < 0 || ::fstat(memory.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return kSaveDataFileSystem;
        }
        const u64 length = static_cast<u64>(st.st_size);
        if (!settle_journal(folder.fd, memory.fd, std::max(length, size))) {
            return kSaveDataFileSystem;
        }
        // A short file grows with zeros (a hole); a longer one keeps its length.
        if (length < size && (::ftruncate(memory.fd, static_cast<off_t>(size)) != 0 || ::fsync(memory.fd) != 0)) {
            return kSaveDataFileSystem;
        }
        std::memcpy(s.memory_dir, dir, sizeof dir);
        s.memory_size = size;
        if (param && !savedata_write_param_at(folder.fd, record)) {
            return kSaveDataFileSystem;
        }
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n", static_cast<unsigned long long>(size));
    return 0;
}

s32 savedata_memory_get(s32, void* buffer, u64 size, s64 offset) { return memory_io(buffer, size, offset, false); }

s32 savedata_memory_set(s32, const void* buffer, u64 size, s64 offset) {
    return memory_io(const_cast<void*>(buffer), size, offset, true);
}
