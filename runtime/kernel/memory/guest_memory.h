// The console's kernel memory interface as the game calls it: direct memory
// (allocated by file offset, then mapped), flexible memory, reserved ranges,
// protection and queries. Sizes and addresses are in 16 KiB pages; results
// are SCE codes (0 on success).
#pragma once

#include "console_error.h"
#include "types.h"

// One entry of a batch: 32 bytes, as the game lays it out.
struct batch_entry {
    u64 start; // address in/out for the map operations
    u64 offset;
    u64 length;
    u8 protection;
    std::int8_t memory_type;
    u16 reserved;
    u32 operation; // 0 map direct, 1 unmap, 2 protect, 3 map flexible, 4 protect with type
};
static_assert(sizeof(batch_entry) == 32);

// What virtual_query reports: 72 bytes.
struct virtual_query_info {
    u64 start;
    u64 end;
    u64 offset;
    u32 protection;
    u32 memory_type;
    u32 flags; // bit 0 flexible, bit 1 direct, bit 4 committed
    char name[32];
    u32 pad;
};
static_assert(sizeof(virtual_query_info) == 72);

extern "C" {
u64 direct_size();
console_code direct_allocate(u64 search_start, u64 search_end, u64 length, u64 alignment, u32 memory_type, u64* out_offset);
console_code direct_map(u64* address, u64 length, u32 protection, u32 flags, u64 offset, u64 alignment);
console_code direct_map_named(u64* address, u64 length, u32 protection, u32 flags, u64 offset, u64 alignment,
                              const char* name);
console_code direct_release(u64 offset, u64 length);
console_code direct_unmap(u64 address, u64 length);
console_code map_flexible(u64* address, u64 length, u32 protection, u32 flags);
console_code map_flexible_named(u64* address, u64 length, u32 protection, u32 flags, const char* name);
console_code release_flexible(u64 address, u64 length);
console_code reserve_range(u64* address, u64 length, u32 flags, u64 alignment);
console_code kernel_mprotect(u64 address, u64 length, u32 protection);
console_code query_protection(u64 address, u64* out_start, u64* out_end, u32* out_protection);
console_code virtual_query(u64 address, u32 flags, virtual_query_info* info, u64 info_size);
console_code direct_memory_type(u64 offset, u32* out_type, u64* out_start, u64* out_end);
console_code batch_map2(batch_entry* entries, s32 count, s32* processed, u32 flags);
console_code batch_map(batch_entry* entries, s32 count, s32* processed);

// The POSIX forms: the mapped address, or all ones with the guest errno set.
void* posix_mmap(void* address, u64 length, s32 protection, s32 flags, s32 descriptor, s64 offset);
s32 posix_msync(void* address, u64 length, s32 flags);

void runtime_memory_report();
const void* runtime_memory_resolve(const char* name);
}

// Reserves the guest window (64 GiB to 1008 GiB) without access or swap, so
// that nothing of the host lands there and guest mappings are carved from
// it. Idempotent; start-up calls it first, every placement makes sure of it.
// Ends the process with status 21 when the window cannot be reserved.
void guest_window_reserve();
