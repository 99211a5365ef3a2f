// Finding a guest shader's binary-info record from its program address: the
// record names the code length and the shader hash that keys the program.
#pragma once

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

// The shader's code as a span of its length in dwords.
[[nodiscard]] std::span<const u32> ShaderCode(const u32* code, const ShaderBinaryInfo& info);

} // namespace Vulkan
