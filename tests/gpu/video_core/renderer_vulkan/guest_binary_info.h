// The binary-info record that follows a guest shader's code: its signature,
// code length and the hash that keys the shader's program.
#pragma once

#include <cstring>

#include "common/types.h"

namespace kwtest {

inline void WriteBinaryInfo(void* at, u32 code_bytes, u64 hash) {
    u8* record = static_cast<u8*>(at);
    std::memcpy(record, "OrbShdr", 7);
    const u32 length = code_bytes << 8;
    std::memcpy(record + 8, &length, 4);
    std::memcpy(record + 16, &hash, 8);
}

} // namespace kwtest
