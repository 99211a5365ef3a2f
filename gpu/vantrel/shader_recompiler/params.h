// What the key builders hand to the program lookup for one stage: where its
// user data and code lie and the hash that names it.
#pragma once

#include <span>

#include "common/types.h"

namespace Shader {

struct ShaderParams {
    // The stage's 16 user-data registers in the register file.
    const u32* user_data = nullptr;
    // The guest code: its address and its length in dwords.
    std::span<const u32> code;
    // From the binary-info record.
    u64 hash = 0;
};

} // namespace Shader
