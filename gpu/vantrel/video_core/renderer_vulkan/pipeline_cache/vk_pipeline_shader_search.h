// Finding a guest shader's binary-info record from its program address: the
// record names the code length and the shader hash that keys the program.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "common/types.h"

namespace Vulkan {

struct ShaderBinaryInfo {
    // The record in guest memory, at its "OrbShdr" signature.
    const u8* record = nullptr;

    // Bytes of code (record dword 2, bits 8 to 31).
    [[nodiscard]] u32 CodeLengthBytes() const noexcept;
    // The u64 at byte 16.
    [[nodiscard]] u64 Hash() const noexcept;
};

// The record of the shader at `code`: the one a leading 0xBEEB03FF jump
// names, else the first signature found scanning forward in 4-byte steps
// below code + 0x10000. Guest faults are caught: nothing when a page of the
// search is not readable or no record is found.
[[nodiscard]] std::optional<ShaderBinaryInfo> TrySearchBinaryInfo(const u32* code);

// The search for a program a draw or dispatch names: nothing when its pages
// cannot be read or hold no record, with an error line for each of the first
// addresses refused, so that a bad address costs the draw, not the process.
[[nodiscard]] std::optional<ShaderBinaryInfo> FindProgramBinaryInfo(const u32* code);

// The records of the programs one thread's lookups name. A record the
// leading jump names is checked where it names it, as the search does; one
// found by scanning is scanned for once per program address and afterwards
// only checked at its place: its signature, and the program's first words
// unchanged since it was found (a program loaded anew at the address shows
// other first words, or moves or overwrites the record). Guest faults are
// caught as in the searches.
class ProgramRecordCache {
public:
    // TrySearchBinaryInfo's answer.
    [[nodiscard]] std::optional<ShaderBinaryInfo> TryFind(const u32* code);
    // FindProgramBinaryInfo's answer, with its error lines.
    [[nodiscard]] std::optional<ShaderBinaryInfo> Find(const u32* code);

private:
    static constexpr std::size_t kHeadWords = 4;
    struct Entry {
        const u32* code = nullptr;
        const u8* record = nullptr;
        std::array<u32, kHeadWords> head{};
    };
    // Direct-mapped by program address.
    std::array<Entry, 32> entries{};
};

// The shader's code as a span of its length in dwords.
[[nodiscard]] std::span<const u32> ShaderCode(const u32* code, const ShaderBinaryInfo& info);

} // namespace Vulkan
