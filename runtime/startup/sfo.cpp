/*
 * Looks up one key in a param.sfo file. sfo_value reads the start of the file into memory and
 * closes it, then sfo_value_in walks the entry table, checking each entry's offsets against the
 * number of bytes read before following them. Nothing is cached, so every lookup by path reads the
 * file again.
 */
#include "sfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kMaxFileBytes = 65536;
constexpr std::uint32_t kMagic = 0x46535000; // "\0PSF"
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kEntryBytes = 16;
constexpr std::uint16_t kFormatInteger = 0x0404;

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is cast before its shift because a promoted int would have a value of 0x80 or
    // more shifted into its sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The key at [start, size) equals `key` with its NUL inside the bytes read.
bool key_matches(const std::uint8_t* bytes, std::size_t size, std::size_t start, const char* key) {
    // Testing start first keeps size - start from wrapping, and the strict comparison leaves room
    // for the NUL. That NUL stops "TITLE" from matching an entry named "TITLE_ID".
    const std::size_t length = std::strlen(key);
    return start < size && size - start > length && std::memcmp(bytes + start, key, length) == 0 &&
           bytes[start + length] == 0;
}

} // namespace

int sfo_value_in(const std::uint8_t* bytes, std::size_t size, const char* key, char* text, std::size_t capacity,
                 std::uint32_t* integer) {
    if (size < kHeaderBytes || le32(bytes) != kMagic) {
        return 0;
    }
    // Offsets are kept in 64 bits so that sums of 32-bit fields from the file cannot wrap and slip
    // past the range checks.
    const std::uint64_t key_table = le32(bytes + 8);
    const std::uint64_t data_table = le32(bytes + 12);
    const std::uint32_t count = le32(bytes + 16);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = kHeaderBytes + i * kEntryBytes;
        // The count comes from the file, so the bytes read bound the walk: entry 2 covers bytes 52
        // to 67 and needs a size of at least 68.
        if (at + kEntryBytes > size) {
            break;
        }
        const std::uint8_t* entry = bytes + at;
        const std::uint64_t key_start = key_table + le16(entry);
        const std::uint16_t format = le16(entry + 2);
        const std::uint64_t length = le32(entry + 4);
        const std::uint64_t data_start = data_table + le32(entry + 12);
        if (key_start >= size || data_start + length > size) {
            continue; // points past what was read
        }
        if (!key_matches(bytes, size, key_start, key)) {
            continue;
        }
        // An integer entry asked for without an integer pointer falls through to the text branch,
        // which copies its raw bytes.
        if (format == kFormatInteger && length >= 4 && integer) {
            *integer = le32(bytes + data_start);
        } else if (text && capacity > 0) {
            // One byte is kept for the NUL: a 20-byte value in a 16-byte buffer is cut to 15.
            const std::size_t n = length < capacity - 1 ? length : capacity - 1;
            std::memcpy(text, bytes + data_start, n);
            text[n] = '\0';
        }
        return 1;
    }
    return 0;
}

bool sfo_is_regular_or_absent(const char* path) {
    struct stat st{};
    // Any stat failure, not just a missing file, counts as absent.
    return stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

int sfo_value(const char* path, const char* key, char* text, std::size_t capacity, std::uint32_t* integer) {
    // Opened without waiting (a FIFO would block the open) and read only when
    // it is a regular file (a FIFO or device could block or never end).
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat st{};
    // Checking the open descriptor rather than the path ensures that the file tested is the one
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    std::vector<std::uint8_t> bytes(kMaxFileBytes);
    std::size_t size = 0;
    // A read may deliver less than asked, so it repeats until end of file, an error or a full
    // buffer; whatever arrived by then is searched.
    while (size < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    close(fd);
    return sfo_value_in(bytes.data(), size, key, text, capacity, integer);
}
