// What the runtime exports to the GPU library for guest memory, and the
// low-memory allocator for the runtime's own blocks.
#pragma once

#include "types.h"

extern "C" {
// Maps size bytes (raised to 16 KiB) of private anonymous memory at the next
// free place between 32 GiB and 64 GiB, never over an existing mapping;
// successive blocks are 16 KiB apart. Null when the window is used up. Such
// blocks are never freed and are not guest memory.
void* runtime_low_map(u64 size, int protection);
}
