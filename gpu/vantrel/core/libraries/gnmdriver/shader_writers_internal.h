// The vertex- and pixel-shader packet sequences that the setters and the
// built-in shaders share.
#pragma once

#include "common/types.h"

namespace Libraries::GnmDriver {

// Write the stage's packets from `block` at `out` (29 or 40 dwords, the last
// 11 a NOP of which only the header and first body dword are written), with
// `high` as the program address's high word, `w2` (vertex) the resource word
// to write and, with `carry`, the context registers inside NOPs. Return the
// dword after the written ones.
u32* EmitVs(u32* out, const u32* block, u32 high, u32 w2, bool carry);
u32* EmitPs(u32* out, const u32* block, u32 high, bool carry);

} // namespace Libraries::GnmDriver
