// The "GPB1" record: a pipeline's driver binaries bound to the device's
// global pipeline-binary key, the driver's key of the pipeline and a value
// chosen by the writer. Kind 1 carries every binary's data; kind 2 carries
// only each binary's key and data hash, the data living in a kind-1 record
// of the shared directory.
//
// Layout (little-endian, unaligned, no padding): "GPB1", u32 kind, u64 value,
// u32 G + global key, u32 P + pipeline key, u32 N, N entries {u32 L + key;
// kind 1: u32 D + data; kind 2: u64 data hash}, u64 XXH3 of every byte
// before it. Pure functions: no I/O, no state, nothing logged.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::PipelineBinaryCache {

inline constexpr u32 RecordMagic = 0x31425047; // "GPB1" read as a little-endian u32
inline constexpr u32 KindInline = 1;
inline constexpr u32 KindShared = 2;
inline constexpr u32 MaxKeySize = 32;
inline constexpr u32 MaxBinaries = 32;
// Bound of one binary's data and of a whole record, in bytes.
inline constexpr u64 MaxRecordSize = 64ull << 20;
inline constexpr u64 MinRecordSize = 8;

struct Binary {
    std::vector<u8> key;
    // Empty for a binary read from a kind-2 record until its shared data is loaded.
    std::vector<u8> data;
    // XXH3 of data: set by the reader of a kind-2 record and by the shared writer.
    u64 hash = 0;
    bool operator==(const Binary&) const = default;
};

struct ParsedRecord {
    u32 kind = 0;
    u64 value = 0;
    std::vector<u8> global_key;
    std::vector<u8> pipeline_key;
    std::vector<Binary> binaries;
};

// XXH3-64 with the default secret and seed 0.
u64 Hash(std::span<const u8> bytes);

// The first keySize bytes of a driver key when that size is 1 to 32, else empty.
std::vector<u8> KeyBytes(const vk::PipelineBinaryKeyKHR& key);
// A key of 1 to 32 bytes.
bool ValidKey(std::span<const u8> key);

// A kind-1 record, or empty when a key, the binary count or a size is out of bounds.
std::vector<u8> Encode(std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                       std::span<const Binary> binaries);
// A kind-2 record (the data hashes are computed here), or empty.
std::vector<u8> EncodeShared(std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                             std::span<const Binary> binaries);

// The content of any well-formed record; nothing for a damaged, truncated or
// foreign one.
std::optional<ParsedRecord> ParseRecord(std::span<const u8> bytes);

// The binaries of a valid record made for exactly these keys and value. From
// a kind-2 record they have empty data and their hash set; from kind 1 their
// data set and hash 0.
std::optional<std::vector<Binary>> Decode(std::span<const u8> bytes, std::span<const u8> global_key,
                                          std::span<const u8> pipeline_key, u64 value);

} // namespace Vulkan::PipelineBinaryCache
