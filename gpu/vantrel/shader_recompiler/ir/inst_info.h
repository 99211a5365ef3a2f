// The info words that buffer and image instructions carry in their flags.
// The emitter hands them to the new instruction untouched; the front end
// fills them and the passes and the back end read them.
#pragma once

#include <type_traits>

#include "common/types.h"

namespace Shader::IR {

// All 64 bits travel into the instruction: the front end keeps its own state
// in bits 32-47, and a ReadConstBuffer's flattened-buffer offset sits in bits
// 48-63.
union BufferInstInfo {
    u64 raw = 0;
};
static_assert(sizeof(BufferInstInfo) == sizeof(u64));
static_assert(std::is_trivially_copyable_v<BufferInstInfo>);

union TextureInstInfo {
    u32 raw = 0;
};
static_assert(sizeof(TextureInstInfo) == sizeof(u32));
static_assert(std::is_trivially_copyable_v<TextureInstInfo>);

} // namespace Shader::IR
