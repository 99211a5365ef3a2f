// Emulation of one rewritten instruction on a saved register array: index 0
// the flags, 1 + n general register n (x86 encoding order). Compiled for the
// general registers only, so that a stub need not save the vector state.
#pragma once

#include "rewrite.h"

constexpr int kIsaRegisterCount = 17;

extern "C" void isa_emulate(const isa_site* site, u64* registers);
void isa_emulate_set_image(const u8* image);
u32 isa_defined_flags(unsigned kind);
