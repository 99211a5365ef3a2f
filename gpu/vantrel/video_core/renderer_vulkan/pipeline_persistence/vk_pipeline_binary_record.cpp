/*
 * Packs the binaries of one pipeline into a self-checking byte record and reads it back. A record
 * holds a magic number, kind, value, two keys, a count and the binaries, closed by a hash of all
 * bytes before it. Inline records carry each binary's data, shared ones only its hash.
 * EncodeRecord and ParseRecord follow the same field order, so a layout change must touch both.
 * Decode also checks that the record belongs to the caller's keys and value.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_record.h"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

namespace Vulkan::PipelineBinaryCache {
namespace {

template <typename T>
void Put(std::vector<u8>& out, T value) {
    u8 bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T)); // the host is little-endian, as the format
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void PutBytes(std::vector<u8>& out, std::span<const u8> bytes) {
    // The length goes first as a u32, which is what Cursor::GetBytes reads back.
    Put<u32>(out, static_cast<u32>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads from the body only: every read is checked against what remains.
class Cursor {
public:
    explicit Cursor(std::span<const u8> body_) : body{body_} {}

    template <typename T>
    bool Get(T& value) {
        // Written as a subtraction because pos never passes the body's size, so it cannot wrap,
        // whereas adding to pos could overflow for a huge length in GetBytes.
        if (body.size() - pos < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, body.data() + pos, sizeof(T));
        pos += sizeof(T);
        return true;
    }

    // u32 length of 1 to max, then that many bytes.
    bool GetBytes(std::vector<u8>& out, u64 max) {
        u32 length = 0;
        // The length is checked against the remaining bytes before anything is allocated, so a
        // damaged length cannot cause a huge assignment. A zero length fails too, matching the
        // encoder, which refuses empty keys and empty inline data.
        if (!Get(length) || length == 0 || length > max || body.size() - pos < length) {
            return false;
        }
        out.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                   body.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        return true;
    }

    bool AtEnd() const { return pos == body.size(); }

private:
    std::span<const u8> body;
    std::size_t pos = 0;
};

std::vector<u8> EncodeRecord(u32 kind, std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                             std::span<const Binary> binaries) {
    // An empty vector is the refusal signal here and in the checks below; a finished record is
    // never empty.
    if (!ValidKey(global_key) || !ValidKey(pipeline_key) || binaries.empty() || binaries.size() > MaxBinaries) {
        return {};
    }
    std::vector<u8> out;
    Put<u32>(out, RecordMagic);
    Put<u32>(out, kind);
    Put<u64>(out, value);
    PutBytes(out, global_key);
    PutBytes(out, pipeline_key);
    Put<u32>(out, static_cast<u32>(binaries.size()));
    for (const Binary& binary : binaries) {
        if (!ValidKey(binary.key)) {
            return {};
        }
        if (kind == KindInline && (binary.data.empty() || binary.data.size() > MaxRecordSize)) {
            return {};
        }
        // 16: the key's and data's length fields and the trailer (or the hash).
        const u64 grown = out.size() + binary.key.size() + 16 + (kind == KindInline ? binary.data.size() : 0);
        if (grown > MaxRecordSize) {
            return {};
        }
        PutBytes(out, binary.key);
        if (kind == KindInline) {
            PutBytes(out, binary.data);
        } else {
            // A shared record stores this hash in place of the data, so a reader gets a fixed 8
            // bytes here with no length field.
            Put<u64>(out, Hash(binary.data));
        }
    }
    // The argument is evaluated before Put appends, so the hash covers everything except itself,
    // the same range ParseRecord checks.
    Put<u64>(out, Hash(out));
    return out;
}

} // namespace

u64 Hash(std::span<const u8> bytes) {
    // Its results are stored in records and compared on reading, so changing the function makes
    // existing records fail their check.
    return XXH3_64bits(bytes.data(), bytes.size());
}

std::vector<u8> KeyBytes(const vk::PipelineBinaryKeyKHR& key) {
    // A size out of range gives an empty key, which ValidKey and so the encoders reject.
    if (key.keySize < 1 || key.keySize > MaxKeySize) {
        return {};
    }
    return std::vector<u8>(key.key.begin(), key.key.begin() + key.keySize);
}

bool ValidKey(std::span<const u8> key) {
    return !key.empty() && key.size() <= MaxKeySize;
}

std::vector<u8> Encode(std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                       std::span<const Binary> binaries) {
    return EncodeRecord(KindInline, global_key, pipeline_key, value, binaries);
}

std::vector<u8> EncodeShared(std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                             std::span<const Binary> binaries) {
    return EncodeRecord(KindShared, global_key, pipeline_key, value, binaries);
}

std::optional<ParsedRecord> ParseRecord(std::span<const u8> bytes) {
    // Must come before the trailer is split off, since taking 8 bytes from a shorter input would
    // wrap the size.
    if (bytes.size() < MinRecordSize || bytes.size() > MaxRecordSize) {
        return std::nullopt;
    }
    const std::span<const u8> body = bytes.first(bytes.size() - 8);
    u64 trailer = 0;
    std::memcpy(&trailer, bytes.data() + body.size(), sizeof(trailer));
    // The whole body is verified before any field is read, so truncated or altered records stop
    // here.
    if (trailer != Hash(body)) {
        return std::nullopt;
    }
    Cursor cursor{body};
    ParsedRecord record;
    u32 magic = 0;
    u32 count = 0;
    // Each Get moves the cursor, so the order of these conditions is the record layout and cannot
    // be rearranged. The count is bounded here, before it sizes the list below.
    if (!cursor.Get(magic) || magic != RecordMagic || !cursor.Get(record.kind) ||
        (record.kind != KindInline && record.kind != KindShared) || !cursor.Get(record.value) ||
        !cursor.GetBytes(record.global_key, MaxKeySize) || !cursor.GetBytes(record.pipeline_key, MaxKeySize) ||
        !cursor.Get(count) || count < 1 || count > MaxBinaries) {
        return std::nullopt;
    }
    record.binaries.resize(count);
    for (Binary& binary : record.binaries) {
        if (!cursor.GetBytes(binary.key, MaxKeySize)) {
            return std::nullopt;
        }
        const bool ok = record.kind == KindInline ? cursor.GetBytes(binary.data, MaxRecordSize)
                                                  : cursor.Get(binary.hash);
        if (!ok) {
            return std::nullopt;
        }
    }
    // Bytes left after the last binary make the record invalid even when the hash matches.
    if (!cursor.AtEnd()) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::vector<Binary>> Decode(std::span<const u8> bytes, std::span<const u8> global_key,
                                          std::span<const u8> pipeline_key, u64 value) {
    if (!ValidKey(global_key) || !ValidKey(pipeline_key)) {
        return std::nullopt;
    }
    std::optional<ParsedRecord> record = ParseRecord(bytes);
    // An intact record is still refused unless the value and both keys match what the caller
    // expects.
    if (!record || record->value != value || !std::ranges::equal(record->global_key, global_key) ||
        !std::ranges::equal(record->pipeline_key, pipeline_key)) {
        return std::nullopt;
    }
    // The move hands over the binaries' buffers without copying them; the local record is
    // discarded anyway.
    return std::move(record->binaries);
}

} // namespace Vulkan::PipelineBinaryCache
