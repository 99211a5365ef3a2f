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

typedef void (*gpu_memory_hook)(u64 address, u64 length);

// Registers the GPU library's callbacks (any may be null) and replays a map
// event for every existing mapping, in address order.
void runtime_memory_set_gpu_hooks(gpu_memory_hook map, gpu_memory_hook unmap, gpu_memory_hook invalidate);

// Copies through the always-writable backing view, whatever the guest's
// protection: 1 when every byte was written, 0 at the first byte in a gap or
// a reservation (the bytes before it stay written).
int runtime_memory_write_backing(u64 address, const void* source, u64 length);

// How many bytes from the address, at most length, lie in direct or
// flexible memory without interruption.
u64 runtime_memory_clamp(u64 address, u64 length);

// The region or gap that holds the address: 1 with its bounds and whether it
// is mapped memory, 0 above the last region (outputs untouched).
int runtime_memory_region(u64 address, u64* start, u64* end, s32* mapped);

// Lowers (never raises above the guest's) the host protection of the mapped
// pages of the range, for write tracking.
void runtime_memory_gpu_protect(u64 address, u64 length, s32 read, s32 write);

int runtime_memory_is_mapped(u64 address, u64 length);
void runtime_memory_reserve();
}

// Called each time the GPU library registers its hooks, before the replay.
void memory_bridge_on_gpu_hooks(void (*observer)());
