/*
 * Locates a guest shader's binary-info record and reads the code length and hash from it. Both
 * searches try the record named by the leading jump first and scan forward last; the cache tries
 * its remembered record in between. Guest reads of a search run inside Guarded, which also touches
 * the fields the accessors read later outside it.
 */
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/logging/log.h"
#include "core/guarded_access.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

constexpr u32 kJumpToInfo = 0xBEEB03FF;
constexpr u32 kScanLimitBytes = 0x10000;
constexpr char kSignature[] = "OrbShdr";
// The terminating null is left out, so seven bytes are compared.
constexpr std::size_t kSignatureBytes = sizeof(kSignature) - 1;

bool HasSignature(const u8* at) {
    return std::memcmp(at, kSignature, kSignatureBytes) == 0;
}

} // namespace

// The low byte of the word is not part of the length: 0x00012C07 gives 0x12C, which is 300 bytes,
// or 75 dwords in ShaderCode.
u32 ShaderBinaryInfo::CodeLengthBytes() const noexcept {
    u32 word;
    std::memcpy(&word, record + 8, sizeof(word));
    return word >> 8;
}

u64 ShaderBinaryInfo::Hash() const noexcept {
    u64 hash;
    std::memcpy(&hash, record + 16, sizeof(hash));
    return hash;
}

namespace {

// The record the leading jump names, or null.
const u8* JumpedRecord(const u32* code) {
    if (code[0] != kJumpToInfo) {
        return nullptr;
    }
    // With code[1] = 0x10 the record lies 4 * (32 + 2) = 136 bytes past code. Widening before the
    // doubling keeps large values from wrapping at 32 bits.
    const u8* jumped = reinterpret_cast<const u8*>(code) + 4 * (2 * std::size_t{code[1]} + 2);
    return HasSignature(jumped) ? jumped : nullptr;
}

const u8* ScanRecord(const u32* code) {
    const u8* base = reinterpret_cast<const u8*>(code);
    for (u32 offset = 0; offset < kScanLimitBytes; offset += 4) {
        if (HasSignature(base + offset)) {
            return base + offset;
        }
    }
    return nullptr;
}

// Reads the fields used later, which lie up to the hash's last byte.
void TouchRecord(const u8* record) {
    u64 hash;
    std::memcpy(&hash, record + 16, sizeof(hash));
    // Makes the value count as used, so the compiler keeps the load and a fault on it is raised
    // here, under the guard.
    asm volatile("" : : "r"(hash) : "memory");
}

// `search` runs under the guard; nothing when it faulted or found nothing.
template <typename Search>
std::optional<ShaderBinaryInfo> Guarded(Search&& search) {
    const u8* record = nullptr;
    const bool read = Core::RunGuarded([&] {
        record = search();
        if (record != nullptr) {
            TouchRecord(record);
        }
    });
    // A fault in TouchRecord leaves record non-null, so both conditions are needed.
    if (!read || record == nullptr) {
        return std::nullopt;
    }
    return ShaderBinaryInfo{record};
}

void ReportMissing(const u32* code) {
    // A game that points every draw at a bad address would otherwise print
    // a line per draw.
    constexpr u32 kReported = 16;
    static std::atomic<u32> refused{0};
    // Threads share the counter and each call gets its own number; n = 15 prints the last line,
    // with the note.
    const u32 n = refused.fetch_add(1, std::memory_order_relaxed);
    if (n < kReported) {
        LOG_ERROR("Render.Vulkan", "No readable shader binary info at {:#x}; the draw is skipped{}",
                  reinterpret_cast<uintptr_t>(code), n + 1 == kReported ? " (further ones not shown)" : "");
    }
}

} // namespace

std::optional<ShaderBinaryInfo> TrySearchBinaryInfo(const u32* code) {
    return Guarded([&] {
        const u8* jumped = JumpedRecord(code);
        return jumped != nullptr ? jumped : ScanRecord(code);
    });
}

std::optional<ShaderBinaryInfo> ProgramRecordCache::TryFind(const u32* code) {
    // Addresses 0x2000 apart share a slot: 0x10000 and 0x12000 both map to entry 0, and the later
    // scan replaces the earlier one.
    Entry& entry = entries[(reinterpret_cast<std::uintptr_t>(code) >> 8) % entries.size()];
    return Guarded([&]() -> const u8* {
        if (const u8* jumped = JumpedRecord(code)) {
            return jumped;
        }
        if (entry.code == code && HasSignature(entry.record) &&
            std::memcmp(entry.head.data(), code, sizeof(entry.head)) == 0) {
            return entry.record;
        }
        // The entry is taken only once the scan has read its words.
        entry.code = nullptr;
        const u8* found = ScanRecord(code);
        if (found != nullptr) {
            // The address is stored last, so a fault up to here leaves an entry that does not
            // match this program.
            std::memcpy(entry.head.data(), code, sizeof(entry.head));
            entry.record = found;
            entry.code = code;
        }
        return found;
    });
}

std::optional<ShaderBinaryInfo> ProgramRecordCache::Find(const u32* code) {
    std::optional<ShaderBinaryInfo> found = TryFind(code);
    if (!found) {
        ReportMissing(code);
    }
    return found;
}

std::optional<ShaderBinaryInfo> FindProgramBinaryInfo(const u32* code) {
    std::optional<ShaderBinaryInfo> found = TrySearchBinaryInfo(code);
    if (!found) {
        ReportMissing(code);
    }
    return found;
}

std::span<const u32> ShaderCode(const u32* code, const ShaderBinaryInfo& info) {
    return {code, info.CodeLengthBytes() / 4};
}

} // namespace Vulkan
