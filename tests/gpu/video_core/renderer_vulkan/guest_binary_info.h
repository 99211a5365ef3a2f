// The binary-info record that follows a guest shader's code: its signature,
// code length and the hash that keys the shader's program.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/types.h"

namespace kwtest {

inline void WriteBinaryInfo(void* at, u32 code_bytes, u64 hash) {
    u8* record = static_cast<u8*>(at);
    std::memcpy(record, "OrbShdr", 7);
    const u32 length = code_bytes << 8;
    std::memcpy(record + 8, &length, 4);
    std::memcpy(record + 16, &hash, 8);
}

// Code as placed in guest memory: the code, then its binary-info record at
// the next 16-byte boundary. When the code starts with the guest compiler's
// header move (s_mov_b32 vcc_hi, literal), its literal tells how far the
// record lies: 2 * n + 2 dwords from the start. Returns the dwords written.
inline std::size_t PlaceGuestCode(u32* words, const std::vector<u32>& code, u32 code_bytes, u64 hash) {
    constexpr u32 kHeaderMove = 0xBEEB03FF;
    std::memcpy(words, code.data(), code.size() * 4);
    const std::size_t info = (code.size() + 3) & ~std::size_t{3};
    WriteBinaryInfo(words + info, code_bytes, hash);
    if (code.size() >= 2 && words[0] == kHeaderMove) {
        words[1] = static_cast<u32>((info - 2) / 2);
    }
    return info + 8;
}

} // namespace kwtest
