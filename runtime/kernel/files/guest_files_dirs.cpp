// Directory listings: read whole when a directory is opened, handed to the
// game as the console's directory records.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "guest_files_internal.h"
#include "stop.h"

namespace guest_files {
namespace {

constexpr u8 kTypeUnknown = 0;
constexpr u8 kTypeDirectory = 4;
constexpr u8 kTypeRegular = 8;
constexpr u8 kTypeLink = 10;
constexpr std::size_t kRecordHeader = 8; // file number u32, record length u16, type u8, name length u8
constexpr std::size_t kMaxName = 255;
constexpr u64 kMinGetdentsBytes = 512;

// A link or an entry of unknown type takes the type of what it leads to.
u8 resolved_type(const host_target& dir, const char* name, u8 host_type) {
    host_target entry = dir;
    entry.rest = dir.rest.empty() ? std::string(name) : dir.rest + "/" + name;
    // A link out of a confined mount keeps its own type, without a message.
    const int fd = open_beneath(entry, O_PATH, 0, false);
    if (fd < 0) {
        return host_type;
    }
    struct stat st{};
    const bool known = fstat(fd, &st) == 0;
    close(fd);
    if (known && S_ISDIR(st.st_mode)) {
        return kTypeDirectory;
    }
    if (known && S_ISREG(st.st_mode)) {
        return kTypeRegular;
    }
    return host_type;
}

void fill_listing(DIR* dir, const host_target& target, dir_listing* out) {
    out->offsets.reserve(64);
    out->types.reserve(64);
    while (const dirent* entry = readdir(dir)) {
        u8 type = entry->d_type;
        if (type == kTypeUnknown || type == kTypeLink) {
            type = resolved_type(target, entry->d_name, type);
        }
        out->offsets.push_back(static_cast<u32>(out->names.size()));
        out->types.push_back(type);
        out->names.insert(out->names.end(), entry->d_name, entry->d_name + std::strlen(entry->d_name) + 1);
    }
}

} // namespace

std::unique_ptr<dir_listing> read_listing(int host_descriptor, const host_target& target) {
    try {
        auto listing = std::make_unique<dir_listing>();
        // The listing reads through its own descriptor, so the game's keeps
        // its position and stays open when the stream is closed.
        const int fd = openat(host_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return listing; // an empty listing: the directory cannot be read
        }
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return listing;
        }
        try {
            fill_listing(dir, target, listing.get());
        } catch (...) {
            closedir(dir);
            throw;
        }
        closedir(dir);
        return listing;
    } catch (const std::bad_alloc&) {
        runtime_stop(exit_status::load_error, "Out of memory listing directory\n");
    }
}

int do_getdents(int descriptor, void* buffer, u64 size, s64* base) {
    // The records are built under the file-table lock and handed to the game
    // after it is released: a bad buffer must not fault while it is held.
    std::vector<u8> records;
    u64 from = 0;
    u64 next = 0;
    const dir_listing* listed = nullptr;
    {
        std::lock_guard lock(table_mutex());
        file_slot* slot = slot_of(descriptor);
        if (!slot) {
            return -EBADF;
        }
        if (!slot->listing || size < kMinGetdentsBytes) {
            return -EINVAL;
        }
        if (!buffer) {
            return -EFAULT;
        }
        // The result is an int: a larger buffer is filled as far as that counts.
        const u64 capacity = size > 0x7fffffffu ? 0x7fffffffu : size;
        const dir_listing& listing = *slot->listing;
        listed = &listing;
        from = slot->position;
        next = from;
        while (next < listing.count()) {
            const std::size_t index = static_cast<std::size_t>(next);
            const char* name = listing.names.data() + listing.offsets[index];
            const std::size_t length = std::min(std::strlen(name), kMaxName);
            const std::size_t record = (length + 16) & ~std::size_t{7};
            if (records.size() + record > capacity) {
                break;
            }
            const std::size_t at = records.size();
            records.resize(at + record);
            u8* r = records.data() + at;
            const u32 number = static_cast<u32>(index + 1);
            const u16 record_length = static_cast<u16>(record);
            std::memcpy(r, &number, 4);
            std::memcpy(r + 4, &record_length, 2);
            r[6] = listing.types[index];
            r[7] = static_cast<u8>(length);
            std::memcpy(r + kRecordHeader, name, length);
            ++next;
        }
    }
    const s64 position = static_cast<s64>(from);
    if ((base && !guarded_copy(base, &position, sizeof position)) ||
        !guarded_copy(buffer, records.data(), records.size())) {
        return -EFAULT;
    }
    // The listing moves on only once the game has its records, and only when
    // no other call moved or replaced it in the meantime.
    std::lock_guard lock(table_mutex());
    file_slot* slot = slot_of(descriptor);
    if (slot && slot->listing.get() == listed && slot->position == from) {
        slot->position = next;
    }
    return static_cast<int>(records.size());
}

} // namespace guest_files
