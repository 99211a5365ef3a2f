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

// Flags word of the shared-memory instructions: 0 the guest's LDS, 1 its
// GDS, 2 the exchange area in which the wave-wide lowering rebuilds a
// 64-lane wave's operations (offsets from its own start).
inline constexpr u32 SharedLds = 0;
inline constexpr u32 SharedGds = 1;
inline constexpr u32 SharedWaveExchange = 2;

// The guest instruction a wave-wide operation (Ballot, GroupAny, the lane
// reads, writes and shuffles) was translated from, kept in its flags for the
// passes that must name it when they refuse it: the byte offset of the
// instruction plus one (0 when unknown) and its GCN opcode.
struct LaneOpSource {
    u32 offset_plus_one;
    u32 opcode;
};
static_assert(sizeof(LaneOpSource) == sizeof(u64));
static_assert(std::is_trivially_copyable_v<LaneOpSource>);

} // namespace Shader::IR
