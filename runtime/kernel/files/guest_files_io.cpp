// Guest descriptors: the slot table over host descriptors, open and close,
// reads and writes, seeking, stat records and the path operations, with the
// counters and traces of the file services.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "guest_access.h"
#include "guest_files.h"
#include "guest_files_internal.h"
#include "thread_counter.h"

namespace guest_files {

std::atomic<int> armed_patches{0};

namespace {

constexpr int kGameWriteFlags = 0xE0B; // write access, append, create, truncate, exclusive
constexpr u64 kTouchPage = 4096;
constexpr u64 kReadPiece = 1u << 20; // the largest piece of a pipe or device read
constexpr int kMaxModTraces = 32;

file_slot files[kSlots];

std::atomic<std::size_t> files_opened{0};
// Counted per thread: reads and writes come from many threads at a high rate.
thread_counter reads;
thread_counter bytes_read;
thread_counter writes;
std::atomic<std::size_t> files_not_found{0};
std::atomic<int> mod_traces{0};

// The console's stat record.
struct guest_timespec {
    s64 seconds;
    s64 nanoseconds;
};
struct guest_stat {
    u32 device;
    u32 inode;
    u16 mode;
    u16 links;
    u32 owner;
    u32 group;
    u32 special_device;
    guest_timespec access;
    guest_timespec modification;
    guest_timespec change;
    s64 size;
    s64 blocks;
    u32 block_size;
    u32 flags;
    u32 generation;
    s32 spare;
    guest_timespec birth;
};
static_assert(sizeof(guest_stat) == 120);

int host_open_flags(int flags) {
    const int access = flags & kOpenAccessMask;
    int host = access == kOpenReadOnly ? O_RDONLY : access == kOpenWriteOnly ? O_WRONLY : O_RDWR;
    if (flags & kOpenNonBlocking) host |= O_NONBLOCK;
    if (flags & kOpenAppend) host |= O_APPEND;
    if (flags & kOpenSync) host |= O_SYNC;
    if (flags & kOpenCreate) host |= O_CREAT;
    if (flags & kOpenTruncate) host |= O_TRUNC;
    if (flags & kOpenExclusive) host |= O_EXCL;
    if (flags & kOpenDirectory) host |= O_DIRECTORY;
    return host;
}

guest_timespec guest_time(const timespec& t) { return {static_cast<s64>(t.tv_sec), static_cast<s64>(t.tv_nsec)}; }

// False when the game's record cannot be written.
bool fill_guest_stat(const struct stat& host, void* out) {
    guest_stat s{};
    s.device = static_cast<u32>(host.st_dev);
    s.inode = static_cast<u32>(host.st_ino);
    s.mode = static_cast<u16>(host.st_mode);
    s.links = static_cast<u16>(host.st_nlink);
    s.access = guest_time(host.st_atim);
    s.modification = guest_time(host.st_mtim);
    s.change = guest_time(host.st_ctim);
    s.size = static_cast<s64>(host.st_size);
    s.blocks = static_cast<s64>(host.st_blocks);
    s.block_size = static_cast<u32>(host.st_blksize);
    s.birth = s.change;
    return guarded_copy(out, &s, sizeof s);
}

// Makes every 4 KiB page of the destination present and writable before the
// host writes into it, so that a page the GPU library tracks is repaired by
// the fault handler rather than failing the host call. The touch is an
// atomic add of 0: a game thread or a backing-view write to the same byte in
// the meantime is not lost. False when the range is not writable memory.
bool touch_pages(void* buffer, u64 size) {
    return size == 0 || guest_writable(buffer, size);
}

// What a read of size bytes may ask the host for: for a regular file
// (*regular set) no more than it holds past the position, so that no page
// beyond that is touched.
u64 readable_bytes(int host, u64 size, s64 offset, bool* regular) {
    struct stat st{};
    *regular = size != 0 && fstat(host, &st) == 0 && S_ISREG(st.st_mode);
    if (!*regular) {
        return size;
    }
    const s64 position = offset >= 0 ? offset : static_cast<s64>(lseek(host, 0, SEEK_CUR));
    if (position < 0 || position >= st.st_size) {
        return 0;
    }
    const u64 left = static_cast<u64>(st.st_size - position);
    return left < size ? left : size;
}

// Frees the slot once it is neither open nor used (state: what the caller's
// change left), giving the host descriptor the caller must close, else -1.
int free_if_unused(file_slot& slot, u64 state) {
    if ((state & slot_state::kOpen) != 0 || (state >> slot_state::kUserShift) != 0) {
        return -1;
    }
    slot.state.store(0, std::memory_order_release);
    return static_cast<int>(state & slot_state::kHostMask);
}

// The host descriptor for one call, held so that a close in the meantime
// leaves it open until the call is done: 0 to 2 are the host's own.
class host_use {
public:
    explicit host_use(int descriptor) {
        if (descriptor >= 0 && descriptor < kFirstSlot) {
            host_ = descriptor;
            return;
        }
        if (descriptor < kFirstSlot || descriptor >= kSlots) {
            return;
        }
        file_slot& slot = files[descriptor];
        u64 state = slot.state.load(std::memory_order_acquire);
        do {
            if ((state & slot_state::kOpen) == 0) {
                return;
            }
        } while (!slot.state.compare_exchange_weak(state, state + slot_state::kUser, std::memory_order_acquire));
        slot_ = &slot;
        host_ = static_cast<int>(state & slot_state::kHostMask);
        flags_ = state;
    }
    ~host_use() {
        if (!slot_) {
            return;
        }
        const u64 left = slot_->state.fetch_sub(slot_state::kUser, std::memory_order_acq_rel) - slot_state::kUser;
        if (const int host = free_if_unused(*slot_, left); host >= 0) {
            close(host);
        }
    }
    host_use(const host_use&) = delete;
    host_use& operator=(const host_use&) = delete;

    // The host descriptor, or -EBADF.
    int host() const { return host_; }
    bool sound() const { return (flags_ & slot_state::kSound) != 0; }

private:
    file_slot* slot_ = nullptr;
    int host_ = -EBADF;
    u64 flags_ = 0;
};

// The slot's guest path, for traces (empty when it is gone).
void copy_path(int descriptor, char* out, std::size_t capacity) {
    std::lock_guard lock(table_mutex());
    const file_slot* slot = slot_of(descriptor);
    std::snprintf(out, capacity, "%s", slot ? slot->path : "");
}

bool armed_patch_of(int descriptor, language_patch* out) {
    std::lock_guard lock(table_mutex());
    file_slot* slot = slot_of(descriptor);
    if (!slot || !slot->patch.active) {
        return false;
    }
    *out = slot->patch;
    return true;
}

double seconds_since_first_trace() {
    static std::once_flag once;
    static timespec first;
    std::call_once(once, [] { clock_gettime(CLOCK_MONOTONIC, &first); });
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - first.tv_sec) + static_cast<double>(now.tv_nsec - first.tv_nsec) / 1e9;
}

// The mods directory and the opened file, both with their links resolved.
void trace_mod_open(const char* guest, const std::string& host) {
    const char* mods = switches().mods_dir.c_str();
    if (!switches().mod_trace || mods[0] == '\0' || mod_traces.load() >= kMaxModTraces) {
        return;
    }
    char mods_real[PATH_MAX];
    char host_real[PATH_MAX];
    if (!realpath(mods, mods_real) || !realpath(host.c_str(), host_real)) {
        return;
    }
    const std::size_t n = std::strlen(mods_real);
    if (std::strncmp(host_real, mods_real, n) != 0 || (host_real[n] != '/' && host_real[n] != '\\')) {
        return;
    }
    if (mod_traces.fetch_add(1) < kMaxModTraces) {
        std::printf("Mods: open %s -> %s\n", guest, host_real);
    }
}

void trace_open(const char* path, const host_target& target, int descriptor, int host) {
    if (switches().audio_trace && std::strstr(path, "sound/")) {
        struct stat st{};
        fstat(host, &st);
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, descriptor,
                    static_cast<long long>(st.st_size));
    }
    if (is_game_path(path)) {
        report_state_file(path);
    }
    if (switches().file_trace) {
        std::printf("File trace: %.3f open %s (fd %d)\n", seconds_since_first_trace(), path, descriptor);
    }
    trace_mod_open(path, target.path());
}

void trace_read(const char* kind, int descriptor, const char* path, u64 size, s64 offset, s64 result,
                const void* caller) {
    if (!switches().audio_trace) {
        return;
    }
    if (std::strstr(path, "sound/")) {
        std::printf("Audio trace: %s(fd %d %s, %llu @%lld) -> %lld (from %p)\n", kind, descriptor, path,
                    static_cast<unsigned long long>(size), static_cast<long long>(offset),
                    static_cast<long long>(result), caller);
    }
    if (result < 0) {
        if (offset < 0) {
            std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", descriptor,
                        static_cast<unsigned long long>(size), static_cast<int>(-result));
        } else {
            std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", descriptor,
                        static_cast<unsigned long long>(size), static_cast<long long>(offset),
                        static_cast<int>(-result));
        }
    }
}

// Reads up to size bytes, touching what the host is to write into just
// before it does. A regular file's size is what it supplies: one read into
// memory touched whole. Anything else is read in pieces that start at the
// end of the first page and double, so that a short read touches little
// more than it gave; a short piece ends the read, and so does a descriptor
// with nothing more ready (a pipe or device would not block for the rest).
// offset < 0: at the file position.
s64 read_in_pieces(int host, void* buffer, u64 size, s64 offset, bool regular) {
    u8* const out = static_cast<u8*>(buffer);
    u64 total = 0;
    u64 grow = regular ? size : kTouchPage - (reinterpret_cast<uintptr_t>(buffer) & (kTouchPage - 1));
    while (total < size) {
        if (total > 0) {
            pollfd ready{host, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0) {
                break;
            }
        }
        const u64 piece = size - total < grow ? size - total : grow;
        grow = grow * 2 < kReadPiece ? grow * 2 : kReadPiece;
        if (!touch_pages(out + total, piece)) {
            return total > 0 ? static_cast<s64>(total) : -EFAULT;
        }
        ssize_t n;
        do {
            n = offset < 0 ? read(host, out + total, piece)
                           : pread(host, out + total, piece, offset + static_cast<s64>(total));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return total > 0 ? static_cast<s64>(total) : -errno;
        }
        total += static_cast<u64>(n);
        if (static_cast<u64>(n) < piece) {
            break;
        }
    }
    return static_cast<s64>(total);
}

// A read that lies within one host page of the destination: the page is
// touched and one host call made, with no look at the file's size first (a
// regular file gives no more than it holds anyway). False when the page
// cannot be touched: the full read then decides.
bool small_read(int host, void* buffer, u64 size, s64 offset, s64* result) {
    if (size == 0 || size > kTouchPage - (reinterpret_cast<uintptr_t>(buffer) & (kTouchPage - 1)) ||
        !touch_pages(buffer, size)) {
        return false;
    }
    ssize_t n;
    do {
        n = offset < 0 ? read(host, buffer, size) : pread(host, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    *result = n < 0 ? -errno : n;
    return true;
}

// offset < 0: a read at the file position.
s64 read_common(int descriptor, void* buffer, u64 size, s64 offset, const void* caller) {
    const host_use use(descriptor);
    const int host = use.host();
    const bool traced = switches().audio_trace;
    char path[sizeof files[0].path];
    path[0] = '\0';
    if (traced && host >= 0 && use.sound()) {
        copy_path(descriptor, path, sizeof path);
    }
    s64 result;
    s64 position = offset;
    if (host < 0) {
        result = host;
    } else {
        if (offset < 0 && armed_patches.load() > 0) {
            position = lseek(host, 0, SEEK_CUR);
        }
        if (!small_read(host, buffer, size, offset, &result)) {
            bool regular = false;
            const u64 wanted = readable_bytes(host, size, offset, &regular);
            result = read_in_pieces(host, buffer, wanted, offset, regular);
        }
        language_patch patch;
        if (result > 0 && position >= 0 && armed_patches.load() > 0 && armed_patch_of(descriptor, &patch)) {
            apply_language_patch(patch, position, static_cast<u8*>(buffer), static_cast<u64>(result));
        }
    }
    if (result >= 0) {
        reads.add();
        bytes_read.add(static_cast<u64>(result));
    }
    if (traced) {
        trace_read(offset < 0 ? "read" : "pread", descriptor, path, size, offset, result, caller);
    }
    return result;
}

s64 write_common(int descriptor, const void* buffer, u64 size, s64 offset) {
    const host_use use(descriptor);
    const int host = use.host();
    if (host < 0) {
        return host;
    }
    ssize_t n;
    do {
        n = offset < 0 ? write(host, buffer, size) : pwrite(host, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -errno;
    }
    writes.add();
    return n;
}

int host_result(int r) { return r < 0 ? -errno : 0; }

// The game's mode bits as the host gets them: no set-id or sticky bits.
mode_t permission_bits(int mode) { return static_cast<mode_t>(mode) & 0777; }

// stat, truncate and access: operation(fd) on a descriptor of the path opened
// beneath its root with the host flags; 0 or -errno.
template <typename Operation>
int on_path(const char* guest, int host_flags, Operation operation) {
    guest_path path;
    if (const int error = copy_guest_path(guest, &path); error != 0) {
        return -error;
    }
    host_target target;
    if (const int error = translate(path.get(), &target); error != 0) {
        return -error;
    }
    const int fd = open_beneath(target, host_flags, 0);
    if (fd < 0) {
        return fd;
    }
    const int r = operation(fd);
    close(fd);
    return r;
}

} // namespace

bool guarded_copy(void* to, const void* from, std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    return from != nullptr && guest_copy_out(to, from, bytes);
}

int copy_guest_path(const char* guest, guest_path* out) {
    out->null = guest == nullptr;
    if (!guest) {
        return 0;
    }
    std::size_t length = kGuestPathBytes;
    if (!guest_string_length(guest, kGuestPathBytes, &length)) {
        return EFAULT;
    }
    if (length == kGuestPathBytes) {
        return ENAMETOOLONG;
    }
    return guarded_copy(out->text, guest, length + 1) ? 0 : EFAULT;
}

file_slot* slot_of(int descriptor) {
    if (descriptor < kFirstSlot || descriptor >= kSlots || !files[descriptor].in_use) {
        return nullptr;
    }
    return &files[descriptor];
}

int do_open(const char* guest, int flags, int mode) {
    guest_path copy;
    if (const int error = copy_guest_path(guest, &copy); error != 0) {
        return -error;
    }
    const char* path = copy.get();
    if (is_game_path(path) && (flags & kGameWriteFlags) != 0) {
        return -EROFS;
    }
    host_target target;
    if (const int error = translate(path, &target); error != 0) {
        return -error;
    }
    const int host = open_beneath(target, host_open_flags(flags), mode == 0 ? 0644 : permission_bits(mode));
    if (host < 0) {
        if (host == -ENOENT) {
            files_not_found.fetch_add(1, std::memory_order_relaxed);
            std::printf("Runtime: open(%s) -> not found\n", path);
        }
        return host;
    }
    std::unique_ptr<dir_listing> listing;
    struct stat st{};
    if (fstat(host, &st) == 0 && S_ISDIR(st.st_mode)) {
        listing = read_listing(host, target);
    }
    const language_patch patch = (flags & kOpenAccessMask) == kOpenReadOnly ? save_language_patch(path, host) : language_patch{};

    int descriptor = -1;
    {
        std::lock_guard lock(table_mutex());
        for (int i = kFirstSlot; i < kSlots; ++i) {
            if (!files[i].in_use && files[i].state.load(std::memory_order_acquire) == 0) {
                descriptor = i;
                break;
            }
        }
        if (descriptor >= 0) {
            file_slot& slot = files[descriptor];
            slot.in_use = 1;
            slot.listing = std::move(listing);
            slot.position = 0;
            // Kept for traces; a longer path is cut.
            std::snprintf(slot.path, sizeof slot.path, "%.*s", static_cast<int>(sizeof slot.path - 1), path);
            slot.patch = patch;
            if (patch.active) {
                armed_patches.fetch_add(1);
            }
            const u64 sound = std::strstr(slot.path, "sound/") ? slot_state::kSound : 0;
            slot.state.store(static_cast<u64>(host) | slot_state::kOpen | sound, std::memory_order_release);
        }
    }
    if (descriptor < 0) {
        close(host);
        return -EMFILE;
    }
    files_opened.fetch_add(1, std::memory_order_relaxed);
    trace_open(path, target, descriptor, host);
    return descriptor;
}

int do_close(int descriptor) {
    if (descriptor >= 0 && descriptor < kFirstSlot) {
        return 0;
    }
    std::unique_ptr<dir_listing> listing;
    int host;
    {
        std::lock_guard lock(table_mutex());
        file_slot* slot = slot_of(descriptor);
        if (!slot) {
            return -EBADF;
        }
        listing = std::move(slot->listing);
        if (slot->patch.active) {
            armed_patches.fetch_sub(1);
        }
        slot->in_use = 0;
        slot->position = 0;
        slot->path[0] = '\0';
        slot->patch = language_patch{};
        // A call still using the host descriptor closes it when it is done.
        host = free_if_unused(*slot, slot->state.fetch_and(~slot_state::kOpen, std::memory_order_acq_rel) &
                                         ~slot_state::kOpen);
    }
    if (host >= 0) {
        close(host);
    }
    return 0;
}

s64 do_read(int descriptor, void* buffer, u64 size) { return read_common(descriptor, buffer, size, -1, nullptr); }

s64 do_pread(int descriptor, void* buffer, u64 size, s64 offset, const void* caller) {
    if (offset < 0) {
        // Checked before the descriptor would be: the host refuses it too.
        return host_use(descriptor).host() < 0 ? -EBADF : -EINVAL;
    }
    return read_common(descriptor, buffer, size, offset, caller);
}

s64 do_write(int descriptor, const void* buffer, u64 size) { return write_common(descriptor, buffer, size, -1); }

s64 do_pwrite(int descriptor, const void* buffer, u64 size, s64 offset) {
    if (offset < 0) {
        return host_use(descriptor).host() < 0 ? -EBADF : -EINVAL;
    }
    return write_common(descriptor, buffer, size, offset);
}

s64 do_lseek(int descriptor, s64 offset, int whence) {
    std::optional<host_use> use;
    char path[sizeof files[0].path] = "";
    {
        std::lock_guard lock(table_mutex());
        file_slot* slot = slot_of(descriptor);
        if (!slot) {
            return -EBADF;
        }
        if (whence < 0 || whence > 2) {
            return -EINVAL;
        }
        if (slot->listing) {
            if (whence != 0 || offset < 0) {
                return -EINVAL;
            }
            slot->position = static_cast<u64>(offset);
            return offset;
        }
        use.emplace(descriptor);
        if (switches().audio_trace) {
            std::snprintf(path, sizeof path, "%s", slot->path);
        }
    }
    const off_t r = lseek(use->host(), offset, whence);
    const s64 result = r < 0 ? -errno : r;
    if (switches().audio_trace && std::strstr(path, "sound/")) {
        std::printf("Audio trace: lseek(fd %d, %lld, %d) -> %lld\n", descriptor, static_cast<long long>(offset),
                    whence, static_cast<long long>(result));
    }
    return result;
}

int do_stat(const char* path, void* stat_out) {
    if (!stat_out) {
        return -EFAULT;
    }
    return on_path(path, O_PATH, [stat_out](int fd) {
        struct stat st{};
        const int r = host_result(fstat(fd, &st));
        if (r == 0 && !fill_guest_stat(st, stat_out)) {
            return -EFAULT;
        }
        return r;
    });
}

int do_fstat(int descriptor, void* stat_out) {
    const host_use use(descriptor);
    const int host = use.host();
    if (host < 0) {
        return host;
    }
    if (!stat_out) {
        return -EFAULT;
    }
    struct stat st{};
    if (fstat(host, &st) != 0) {
        return -errno;
    }
    return fill_guest_stat(st, stat_out) ? 0 : -EFAULT;
}

int do_fsync(int descriptor) {
    const host_use use(descriptor);
    const int host = use.host();
    return host < 0 ? host : host_result(fsync(host));
}

int do_ftruncate(int descriptor, s64 length) {
    const host_use use(descriptor);
    const int host = use.host();
    return host < 0 ? host : host_result(ftruncate(host, length));
}

int do_truncate(const char* guest, s64 length) {
    guest_path path;
    if (const int error = copy_guest_path(guest, &path); error != 0) {
        return -error;
    }
    if (is_game_path(path.get())) {
        return -EROFS;
    }
    return on_path(path.get(), O_WRONLY | O_NONBLOCK, [length](int fd) { return host_result(ftruncate(fd, length)); });
}

int do_access(const char* path, int mode) {
    return on_path(path, O_PATH, [mode](int fd) { return host_result(faccessat(fd, "", mode & 7, AT_EMPTY_PATH)); });
}

int do_rename(const char* guest_from, const char* guest_to) {
    guest_path from;
    guest_path to;
    if (const int error = copy_guest_path(guest_from, &from); error != 0) {
        return -error;
    }
    if (const int error = copy_guest_path(guest_to, &to); error != 0) {
        return -error;
    }
    if (is_game_path(from.get()) || is_game_path(to.get())) {
        return -EROFS;
    }
    host_target source;
    host_target destination;
    if (const int error = translate(from.get(), &source); error != 0) {
        return -error;
    }
    if (const int error = translate(to.get(), &destination); error != 0) {
        return -error;
    }
    std::string source_name;
    std::string destination_name;
    const int source_dir = open_parent(source, &source_name);
    if (source_dir < 0) {
        return source_dir;
    }
    const int destination_dir = open_parent(destination, &destination_name);
    if (destination_dir < 0) {
        close(source_dir);
        return destination_dir;
    }
    const int r =
        host_result(renameat(source_dir, source_name.c_str(), destination_dir, destination_name.c_str()));
    close(source_dir);
    close(destination_dir);
    return r;
}

namespace {

// mkdir, rmdir and unlink: the host operation on the last component, inside
// its parent directory. A mount itself has no parent: root_error.
template <typename Operation>
int in_parent(const char* guest, int root_error, Operation operation) {
    guest_path path;
    if (const int error = copy_guest_path(guest, &path); error != 0) {
        return -error;
    }
    if (is_game_path(path.get())) {
        return -EROFS;
    }
    host_target target;
    if (const int error = translate(path.get(), &target); error != 0) {
        return -error;
    }
    std::string name;
    const int dir = open_parent(target, &name);
    if (dir == -EBUSY) {
        return -root_error;
    }
    if (dir < 0) {
        return dir;
    }
    const int r = host_result(operation(dir, name.c_str()));
    close(dir);
    return r;
}

} // namespace

int do_mkdir(const char* path, int mode) {
    const mode_t host_mode = mode == 0 ? 0755 : permission_bits(mode);
    // A mount root always exists: a game that makes its folders defensively
    // is told so.
    return in_parent(path, EEXIST,
                     [host_mode](int dir, const char* name) { return mkdirat(dir, name, host_mode); });
}

int do_rmdir(const char* path) {
    return in_parent(path, EBUSY, [](int dir, const char* name) { return unlinkat(dir, name, AT_REMOVEDIR); });
}

int do_unlink(const char* path) {
    return in_parent(path, EBUSY, [](int dir, const char* name) { return unlinkat(dir, name, 0); });
}

} // namespace guest_files

using namespace guest_files;

extern "C" int runtime_file_open(const char* guest_path, int flags, int mode) {
    return do_open(guest_path, flags, mode);
}
extern "C" int runtime_file_close(int descriptor) { return do_close(descriptor); }
extern "C" s64 runtime_file_read(int descriptor, void* buffer, u64 size) { return do_read(descriptor, buffer, size); }
extern "C" s64 runtime_file_pread(int descriptor, void* buffer, u64 size, s64 offset) {
    return do_pread(descriptor, buffer, size, offset, __builtin_return_address(0));
}
extern "C" s64 runtime_file_write(int descriptor, const void* buffer, u64 size) {
    return do_write(descriptor, buffer, size);
}
extern "C" s64 runtime_file_lseek(int descriptor, s64 offset, int whence) {
    return do_lseek(descriptor, offset, whence);
}
extern "C" int runtime_file_stat(const char* guest_path, void* stat) { return do_stat(guest_path, stat); }
extern "C" int runtime_file_fstat(int descriptor, void* stat) { return do_fstat(descriptor, stat); }
extern "C" int runtime_file_getdents(int descriptor, void* buffer, u64 size, s64* base) {
    return do_getdents(descriptor, buffer, size, base);
}

extern "C" void runtime_file_report() {
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                files_opened.load(), static_cast<std::size_t>(reads.total()),
                static_cast<unsigned long long>(bytes_read.total()), static_cast<std::size_t>(writes.total()),
                files_not_found.load());
}
