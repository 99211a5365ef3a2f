// Trap stubs: what an import that nothing binds points at. The first call
// reports the import and stops the program.
#pragma once

#include "types.h"

constexpr u64 kTrapStubBytes = 32;

// Writes one 32-byte stub per import into a block of whole pages (at least
// one), still writable; the loader makes it read+execute after binding.
// Returns null when the block cannot be mapped.
u8* trap_stubs_create(u64 import_count, u64 page_size, u64* block_bytes);

extern "C" {
// Entered by a jump from stub `index`, so the return address is the game's
// call site. Never returns: exit status 20.
[[noreturn]] void unresolved(u32 index, u64 first_argument);
}
