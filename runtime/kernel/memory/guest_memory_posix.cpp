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
constexpr u32 kAnonymous = 0x1000;

void* const kMapFailed = reinterpret_cast<void*>(~0ull);

template <typename F>
const void* fn(F* function) {
    return reinterpret_cast<const void*>(function);
}

struct direct_entry {
    const char* import_name;
    const void* function;
};

const direct_entry kDirectNames[] = {
    {"pO96TwzOm5E#libkernel", fn(direct_size)},   {"rTXw65xmLIA#libkernel", fn(direct_allocate)},
    {"L-Q3LEjIbgA#libkernel", fn(direct_map)},    {"MBuItvba6z8#libkernel", fn(direct_release)},
    {"cQke9UuBQOk#libkernel", fn(direct_unmap)},
};

const runtime_binding kBindings[] = {
    {"mmap", fn(posix_mmap)},
    {"msync", fn(posix_msync)},
    {"sceKernelGetDirectMemorySize", fn(direct_size)},
    {"sceKernelAllocateDirectMemory", fn(direct_allocate)},
    {"sceKernelMapDirectMemory", fn(direct_map)},
    {"sceKernelMapNamedDirectMemory", fn(direct_map_named)},
    {"sceKernelReleaseDirectMemory", fn(direct_release)},
    {"sceKernelMunmap", fn(direct_unmap)},
    {"munmap", fn(direct_unmap)},
    {"sceKernelMapFlexibleMemory", fn(map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", fn(map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", fn(release_flexible)},
    {"sceKernelReserveVirtualRange", fn(reserve_range)},
    {"sceKernelMprotect", fn(kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", fn(query_protection)},
    {"sceKernelVirtualQuery", fn(virtual_query)},
    {"sceKernelGetDirectMemoryType", fn(direct_memory_type)},
    {"sceKernelBatchMap", fn(batch_map)},
    {"sceKernelBatchMap2", fn(batch_map2)},
};

} // namespace

extern "C" void* posix_mmap(void* address, u64 length, s32 protection, s32 flags, s32 descriptor, s64 offset) {
    if (!(static_cast<u32>(flags) & kAnonymous) || descriptor != -1 || offset != 0) {
        *runtime_errno() = kGuestNoDevice;
        return kMapFailed;
    }
    u64 where = reinterpret_cast<u64>(address);
    const u64 rounded = round_up(length, kPage) >= length ? round_up(length, kPage) : 0;
    if (map_flexible(&where, rounded, static_cast<u32>(protection), static_cast<u32>(flags) & 0x10) != 0) {
        *runtime_errno() = kGuestNoMemory;
        return kMapFailed;
    }
    return reinterpret_cast<void*>(where);
}

extern "C" s32 posix_msync(void*, u64, s32) { return 0; }

extern "C" const void* runtime_memory_resolve(const char* name) {
    for (const direct_entry& e : kDirectNames) {
        if (std::strcmp(e.import_name, name) == 0) {
            return e.function;
        }
    }
    return runtime_lookup(kBindings, sizeof(kBindings) / sizeof(kBindings[0]), name);
}
