// The console's event flags: 64-bit patterns named by ids from 1. Waiters
// queue in FIFO order; a set hands the pattern to each waiter whose
// condition holds, in queue order, applying its clearing before the next.
#pragma once

#include "types.h"

// Wait modes: low nibble 1 AND (all bits), 2 OR (any bit); plus 0x10 to
// clear the whole pattern or 0x20 to clear the wanted bits on success.
// Attributes: 0x10 allows one waiter at a time, 0x20 many.
namespace guest {

// The name has at most 31 characters; options must be null.
int flag_create(u64* id, const char* name, u32 attribute, u64 pattern, const void* options);
int flag_delete(u64 id);
int flag_set(u64 id, u64 bits);
// mask: the bits to keep.
int flag_clear(u64 id, u64 mask);
int flag_cancel(u64 id, u64 pattern, s32* woken);
// pattern: gets the pattern that satisfied the wait (before clearing), or
// the current one on failure. timeout: microseconds or null; gets the time left.
int flag_wait(u64 id, u64 bits, u32 mode, u64* pattern, u32* timeout);
int flag_poll(u64 id, u64 bits, u32 mode, u64* pattern);

} // namespace guest

extern "C" void runtime_eventflag_report();

// Waiters queued on the flag, 0 for an id that names none (diagnostics).
int eventflag_waiters(u64 id);
