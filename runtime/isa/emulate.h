// Emulation of one rewritten instruction on a saved register array: index 0
// the flags, 1 + n general register n (x86 encoding order). Compiled for the
// general registers only, so that a stub need not save the vector state.
#pragma once

#include "rewrite.h"

constexpr int kIsaRegisterCount = 17;

extern "C" void isa_emulate(const isa_site* site, u64* registers);

// What the F16C stub hands over beside the register array: the source vector
// register (when the source is one), the destination the stub loads back
// (when it is a register), and MXCSR, whose rounding mode the conversion may
// use and whose exception flags it sets.
struct alignas(32) isa_vector_state {
    u8 src[32];
    u8 dst[32];
    u32 mxcsr;
    u32 unused[7];
};
static_assert(sizeof(isa_vector_state) == 96);
constexpr int kIsaVectorDst = 32;
constexpr int kIsaVectorMxcsr = 64;

// vcvtph2ps and vcvtps2ph, exactly as the hardware converts.
extern "C" void isa_emulate_f16c(const isa_site* site, u64* registers, isa_vector_state* vectors);

// One conversion each, with the MXCSR exception flags they raise (bits 0-5):
// rounding 0 nearest even, 1 down, 2 up, 3 toward zero; daz treats single
// denormal inputs as zeros.
u32 isa_half_to_single(u16 half, u32* flags) noexcept;
u16 isa_single_to_half(u32 single, unsigned rounding, bool daz, u32* flags) noexcept;
void isa_emulate_set_image(const u8* image);
u32 isa_defined_flags(unsigned kind);
