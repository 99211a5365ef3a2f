// The POSIX forms of guest memory (mmap, msync) and the memory resolver.
#include <cstring>

#include "guest_memory.h"
#include "guest_memory_state.h"
#include "guest_thread.h"
#include "binding_table.h"

using namespace guest_memory;

namespace {

constexpr s32 kGuestNoMemory = 12; // ENOMEM
constexpr s32 kGuestNoDevice = 19; // ENODEV
// The guest's own flag bit, which differs from Linux's MAP_ANONYMOUS, so the host constant cannot
// be used to test guest flags.
constexpr u32 kAnonymous = 0x1000;

void* const kMapFailed = reinterpret_cast<void*>(~0ull);

// Two names may share one function: both sceKernelMunmap and munmap lead to direct_unmap, so a
// change there affects both callers.
const runtime_binding kBindings[] = {
    KW_BIND("mmap", posix_mmap),
    KW_BIND("msync", posix_msync),
    KW_BIND("sceKernelGetDirectMemorySize", direct_size),
    KW_BIND("sceKernelAllocateDirectMemory", direct_allocate),
    KW_BIND("sceKernelMapDirectMemory", direct_map),
    KW_BIND("sceKernelMapNamedDirectMemory", direct_map_named),
    KW_BIND("sceKernelReleaseDirectMemory", direct_release),
    KW_BIND("sceKernelMunmap", direct_unmap),
    KW_BIND("munmap", direct_unmap),
    KW_BIND("sceKernelMapFlexibleMemory", map_flexible),
    KW_BIND("sceKernelMapNamedFlexibleMemory", map_flexible_named),
    KW_BIND("sceKernelReleaseFlexibleMemory", release_flexible),
    KW_BIND("sceKernelReserveVirtualRange", reserve_range),
    KW_BIND("sceKernelMprotect", kernel_mprotect),
    KW_BIND("sceKernelQueryMemoryProtection", query_protection),
    KW_BIND("sceKernelVirtualQuery", virtual_query),
    KW_BIND("sceKernelGetDirectMemoryType", direct_memory_type),
    KW_BIND("sceKernelBatchMap", batch_map),
    KW_BIND("sceKernelBatchMap2", batch_map2),
};

} // namespace

extern "C" void* posix_mmap(void* address, u64 length, s32 protection, s32 flags, s32 descriptor, s64 offset) {
    // Only anonymous mappings are served. A real descriptor or a non-zero offset fails, even when
    // the anonymous bit is set.
    if (!(static_cast<u32>(flags) & kAnonymous) || descriptor != -1 || offset != 0) {
        *runtime_errno() = kGuestNoDevice;
        return kMapFailed;
    }
    u64 where = reinterpret_cast<u64>(address);
    // Rounding a length near 2^64 wraps to a smaller number; that case becomes 0, a length
    // map_flexible_locked refuses. Otherwise 0x4001 becomes 0x8000.
    const u64 rounded = round_up(length, kPage) >= length ? round_up(length, kPage) : 0;
    // where carries the requested address in and the chosen one out. Of the flags only 0x10, which
    // place reads as a fixed address, is passed on. Every failure is reported to the guest as out
    // of memory, whatever the cause.
    if (map_flexible(&where, rounded, static_cast<u32>(protection), static_cast<u32>(flags) & 0x10) != 0) {
        *runtime_errno() = kGuestNoMemory;
        return kMapFailed;
    }
    return reinterpret_cast<void*>(where);
}

// Does nothing and reports success: the pool is a memory file, so there is no disk copy to bring
// up to date.
extern "C" s32 posix_msync(void*, u64, s32) { return 0; }

KW_BINDINGS(memory, kBindings)
