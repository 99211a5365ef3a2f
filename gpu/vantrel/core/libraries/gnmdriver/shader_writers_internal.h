// The vertex- and pixel-shader packet sequences that the setters and the
// built-in shaders share.
#pragma once

#include "common/types.h"
#include "core/libraries/gnmdriver/pm4_writers.h"

namespace Libraries::GnmDriver {

// The NOP that ends a setter's slot, of 11 body dwords.
inline constexpr u32 kShaderTail = 11;

// Write the stage's packets from `block` at `out` (29 or 40 dwords, the last
// 11 a NOP of which only the header and first body dword are written), with
// `high` as the program address's high word, `w2` (vertex) the resource word
// to write and, with `carry`, the context registers inside NOPs. Return the
// dword after the written ones. Inline: they are the setters' stores.
[[gnu::always_inline]] inline u32* EmitVs(u32* out, const u32* block, u32 high, u32 w2, bool carry) {
    out = Pm4::Sh(out, 0x048, {block[0], high});
    out = Pm4::Sh(out, 0x04A, {w2, block[3]});
    out = Pm4::CtxOrCarry(carry, out, 0x207, {block[6]});
    out = Pm4::CtxOrCarry(carry, out, 0x1B1, {block[4]});
    out = Pm4::CtxOrCarry(carry, out, 0x1C3, {block[5]});
    Pm4::Fill(out, kShaderTail);
    return out + 2;
}

[[gnu::always_inline]] inline u32* EmitPs(u32* out, const u32* block, u32 high, bool carry) {
    out = Pm4::Sh(out, 0x008, {block[0], high});
    out = Pm4::Sh(out, 0x00A, {block[2], block[3]});
    out = Pm4::CtxOrCarry(carry, out, 0x1C4, {block[4], block[5]});
    out = Pm4::CtxOrCarry(carry, out, 0x1B3, {block[6], block[7]});
    out = Pm4::CtxOrCarry(carry, out, 0x1B6, {block[8]});
    out = Pm4::CtxOrCarry(carry, out, 0x1B8, {block[9]});
    out = Pm4::CtxOrCarry(carry, out, 0x203, {block[10]});
    out = Pm4::CtxOrCarry(carry, out, 0x08F, {block[11]});
    Pm4::Fill(out, kShaderTail);
    return out + 2;
}

} // namespace Libraries::GnmDriver
