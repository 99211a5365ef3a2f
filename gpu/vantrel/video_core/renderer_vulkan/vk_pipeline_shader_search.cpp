/*
 * Finds the info record embedded in a shader binary by its signature and reads the code length and
 * hash at fixed offsets from it. SearchBinaryInfo treats an absent record as a fatal error, while
 * TrySearchBinaryInfo also copes with unreadable memory and returns nothing.
 */
#include <cstring>

#include "common/assert.h"
#include "core/guarded_access.h"
#include "video_core/renderer_vulkan/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

constexpr u32 kJumpToInfo = 0xBEEB03FF;
constexpr u32 kScanLimitBytes = 0x10000;
constexpr char kSignature[] = "OrbShdr";
constexpr std::size_t kSignatureBytes = sizeof(kSignature) - 1;

bool HasSignature(const u8* at) {
    return std::memcmp(at, kSignature, kSignatureBytes) == 0;
}

} // namespace

// The length is the upper 24 bits of the word at offset 8: 0x00012004 gives 0x120, or 288 bytes,
// which ShaderCode turns into 72 words.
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

const u8* FindRecord(const u32* code) {
    const u8* base = reinterpret_cast<const u8*>(code);
    if (code[0] == kJumpToInfo) {
        // The second word counts pairs of words: 3 puts the record at byte 4 * (2 * 3 + 2) = 32.
        // Without a signature there, the scan below decides.
        const u8* jumped = base + 4 * (2 * std::size_t{code[1]} + 2);
        if (HasSignature(jumped)) {
            return jumped;
        }
    }
    for (u32 offset = 0; offset < kScanLimitBytes; offset += 4) {
        if (HasSignature(base + offset)) {
            return base + offset;
        }
    }
    return nullptr;
}

} // namespace

ShaderBinaryInfo SearchBinaryInfo(const u32* code) {
    const u8* record = FindRecord(code);
    if (record == nullptr) {
        UNREACHABLE_MSG("Shader binary info not found.");
    }
    return {record};
}

std::optional<ShaderBinaryInfo> TrySearchBinaryInfo(const u32* code) {
    const u8* record = nullptr;
    const bool read = Core::RunGuarded([&] {
        record = FindRecord(code);
        if (record != nullptr) {
            // The fields read later lie up to the hash's last byte.
            u64 hash;
            std::memcpy(&hash, record + 16, sizeof(hash));
            // Keeps the compiler from dropping the unused load, so that an unreadable record
            // faults inside the guard and not in a later Hash call.
            asm volatile("" : : "r"(hash) : "memory");
        }
    });
    if (!read || record == nullptr) {
        return std::nullopt;
    }
    return ShaderBinaryInfo{record};
}

std::span<const u32> ShaderCode(const u32* code, const ShaderBinaryInfo& info) {
    return {code, info.CodeLengthBytes() / 4};
}

} // namespace Vulkan
