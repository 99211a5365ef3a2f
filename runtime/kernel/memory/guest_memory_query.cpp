// The read-only kernel memory functions and the exit report.
#include <cstdio>
#include <cstring>

#include "guest_memory.h"
#include "guest_memory_state.h"

using namespace guest_memory;

extern "C" console_code query_protection(u64 address, u64* out_start, u64* out_end, u32* out_protection) {
    tables().queries.fetch_add(1, std::memory_order_relaxed);
    read_scope lock;
    const state& t = tables();
    std::size_t i = find_index(address);
    if (i == t.vma_count || t.vmas[i].start > address || t.vmas[i].kind == kReserved) {
        return kernel_error::eacces;
    }
    const u32 protection = t.vmas[i].protection;
    const auto joins = [&t, protection](std::size_t lower, std::size_t upper) {
        return t.vmas[lower].end == t.vmas[upper].start && t.vmas[lower].kind != kReserved &&
               t.vmas[upper].kind != kReserved && t.vmas[lower].protection == protection &&
               t.vmas[upper].protection == protection;
    };
    std::size_t low = i;
    while (low > 0 && joins(low - 1, low)) {
        --low;
    }
    std::size_t high = i;
    while (high + 1 < t.vma_count && joins(high, high + 1)) {
        ++high;
    }
    if (out_start) {
        *out_start = t.vmas[low].start;
    }
    if (out_end) {
        *out_end = t.vmas[high].end;
    }
    if (out_protection) {
        *out_protection = protection;
    }
    return 0;
}

extern "C" console_code virtual_query(u64 address, u32 flags, virtual_query_info* info, u64 info_size) {
    if (!info || info_size != sizeof(virtual_query_info)) {
        return kernel_error::einval;
    }
    tables().queries.fetch_add(1, std::memory_order_relaxed);
    read_scope lock;
    const state& t = tables();
    const std::size_t i = find_index(address);
    if (i == t.vma_count || (t.vmas[i].start > address && !(flags & 1))) {
        return kernel_error::eacces;
    }
    const vma& e = t.vmas[i];
    std::memset(info, 0, sizeof(*info));
    info->start = e.start;
    info->end = e.end;
    info->offset = e.kind == kDirect ? e.backing_offset : 0;
    info->protection = e.protection;
    info->memory_type = e.memory_type;
    const char* name = "reserved";
    if (e.kind == kDirect) {
        info->flags = 0x12;
        name = "direct";
    } else if (e.kind == kFlexible) {
        info->flags = 0x11;
        name = "flexible";
    }
    std::strncpy(info->name, name, sizeof(info->name) - 1);
    return 0;
}

extern "C" console_code direct_memory_type(u64 offset, u32* out_type, u64* out_start, u64* out_end) {
    read_scope lock;
    for (const direct_block& b : tables().blocks) {
        if (b.in_use && b.start <= offset && offset < b.start + b.size) {
            if (out_type) {
                *out_type = b.memory_type;
            }
            if (out_start) {
                *out_start = b.start;
            }
            if (out_end) {
                *out_end = b.start + b.size;
            }
            return 0;
        }
    }
    return kernel_error::eacces;
}

extern "C" void runtime_memory_report() {
    u64 allocations, maps, live, flexible_maps, flexible_bytes, protects, regions;
    {
        read_scope lock;
        const state& t = tables();
        allocations = t.allocations;
        maps = t.maps;
        live = t.live_bytes;
        flexible_maps = t.flexible_maps;
        flexible_bytes = t.flexible_bytes;
        protects = t.protects;
        regions = t.vma_count;
    }
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%lu, budget=%lu\n",
                static_cast<std::size_t>(allocations), static_cast<std::size_t>(maps),
                static_cast<unsigned long>(live), static_cast<unsigned long>(pool_size_bytes()));
    std::printf("Runtime: flexible maps=%zu, in use=%lu, protects=%zu, queries=%zu, regions=%zu\n",
                static_cast<std::size_t>(flexible_maps), static_cast<unsigned long>(flexible_bytes),
                static_cast<std::size_t>(protects), static_cast<std::size_t>(tables().queries.load()),
                static_cast<std::size_t>(regions));
}
