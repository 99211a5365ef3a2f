// The byte archive of the persistent shader and pipeline records: a growable
// byte vector with one cursor. It adds no framing of its own; a record's
// layout is the order of its calls. Scalars and plain structures are stored
// as their in-memory images (little-endian), counted lists as a u64 count
// and the element images back to back.
//
// A read past the end answers false instead of stopping the process: the
// bytes come from files on disk that an earlier run, a full disk or the user
// may have cut short, and such a record is skipped like any other unusable
// one.
#pragma once

#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

struct Archive {
    u32 cursor = 0;
    std::vector<u8> bytes;

    Archive() = default;
    explicit Archive(std::vector<u8>&& data) : bytes(std::move(data)) {}

    // Bytes after the cursor.
    [[nodiscard]] u64 Remaining() const { return bytes.size() - cursor; }
    // Moves the cursor forward; false (cursor unchanged) past the end.
    [[nodiscard]] bool Advance(u64 count) {
        if (count > Remaining()) {
            return false;
        }
        cursor += static_cast<u32>(count);
        return true;
    }
};

class Writer {
public:
    explicit Writer(Archive& archive_) : archive(archive_) {}

    // Copies length bytes to the cursor, growing the archive to end there.
    void Write(const void* source, u64 length) {
        if (length == 0) {
            return;
        }
        const u64 end = u64{archive.cursor} + length;
        if (end > archive.bytes.size()) {
            archive.bytes.resize(end);
        }
        std::memcpy(archive.bytes.data() + archive.cursor, source, length);
        archive.cursor = static_cast<u32>(end);
    }

    // The in-memory image of a scalar or plain structure.
    template <typename T>
    void Write(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Write(&value, sizeof(T));
    }

    // A u64 count, then the element images.
    template <typename T>
    void WriteList(std::span<const T> list) {
        static_assert(std::is_trivially_copyable_v<T>);
        Write(u64{list.size()});
        Write(list.data(), list.size_bytes());
    }

private:
    Archive& archive;
};

class Reader {
public:
    explicit Reader(Archive& archive_) : archive(archive_) {}

    // Copies length bytes from the cursor; false (nothing copied, cursor
    // unchanged) when fewer remain.
    [[nodiscard]] bool Read(void* destination, u64 length) {
        if (length > archive.Remaining()) {
            return false;
        }
        if (length != 0) {
            std::memcpy(destination, archive.bytes.data() + archive.cursor, length);
        }
        archive.cursor += static_cast<u32>(length);
        return true;
    }

    template <typename T>
    [[nodiscard]] bool Read(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return Read(&value, sizeof(T));
    }

    // A u64 count and the elements, appended to list. The count is checked
    // against the bytes that remain before anything is multiplied or
    // allocated, so a damaged count cannot wrap or exhaust memory.
    template <typename T, typename List>
    [[nodiscard]] bool ReadList(List& list) {
        static_assert(std::is_trivially_copyable_v<T>);
        u64 count = 0;
        if (!Read(count) || count > archive.Remaining() / sizeof(T)) {
            return false;
        }
        const std::size_t first = list.size();
        list.resize(first + count);
        return Read(list.data() + first, count * sizeof(T));
    }

    [[nodiscard]] u64 Remaining() const { return archive.Remaining(); }
    [[nodiscard]] bool Skip(u64 count) { return archive.Advance(count); }

private:
    Archive& archive;
};

} // namespace Serialization
