// The read-only kernel memory functions and the exit report. The two
// queries answer repeated lookups from per-thread copies of what they found,
// off the table lock.
#include <cstdio>
#include <cstring>

#include "generation_cache.h"
#include "guest_memory.h"
#include "guest_memory_state.h"
#include "thread_counter.h"

using namespace guest_memory;

namespace {

// Counted per thread: the GPU library and the game query from many threads.
thread_counter queries;

// What query_protection found: the joined run of equal protection around a
// mapped entry, the same answer for every address inside it.
struct protection_entry {
    // Passed to fill as 0 by the code here, as is the one in region_entry.
    u64 generation;
    u64 start;
    u64 end;
    u32 protection;
};

// What virtual_query found: an entry and the gap below it, [below, start).
struct region_entry {
    u64 generation;
    // The end of the previous entry, or 0 for the first one. Keeping it lets a cached copy also
    // answer for addresses in the gap.
    u64 below;
    vma entry;
};

// constinit rules out dynamic initialisation, so an access needs no guard check, and the
// initial-exec model reads the variable without a call into the TLS runtime. That model needs room
// in the static TLS block, which limits loading this code late as a shared library.
constinit thread_local generation_cache<protection_entry, 8> protection_cache [[gnu::tls_model("initial-exec")]]{};
constinit thread_local generation_cache<region_entry, 8> region_cache [[gnu::tls_model("initial-exec")]]{};

void report_protection(const protection_entry& e, u64* out_start, u64* out_end, u32* out_protection) {
    if (out_start) {
        *out_start = e.start;
    }
    if (out_end) {
        *out_end = e.end;
    }
    if (out_protection) {
        *out_protection = e.protection;
    }
}

void report_region(const vma& e, virtual_query_info* info) {
    // Clearing first leaves flags at 0 for reserved entries and supplies the terminating zero that
    // strncpy, limited to one byte less than the field, may not write.
    std::memset(info, 0, sizeof(*info));
    info->start = e.start;
    info->end = e.end;
    // A flexible entry's backing offset is a position in the pool file rather than a direct memory
    // offset, so it is reported as 0.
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
}

// The joined run around the mapped entry i (read lock held).
protection_entry protection_run(std::size_t i) {
    const state& t = tables();
    const u32 protection = t.vmas[i].protection;
    // Two neighbours join when they touch, are both mapped and have equal protection. Their kinds
    // may differ, so a direct and a flexible mapping can form one run.
    const auto joins = [&t, protection](std::size_t lower, std::size_t upper) {
        return t.vmas[lower].end == t.vmas[upper].start && t.vmas[lower].kind != kReserved &&
               t.vmas[upper].kind != kReserved && t.vmas[lower].protection == protection &&
               t.vmas[upper].protection == protection;
    };
    // Grows the run outwards one neighbour at a time. For [0x10000, 0x14000) and [0x14000,
    // 0x1C000) with protection 3, followed by an entry with protection 1, starting at either of
    // the first two gives [0x10000, 0x1C000).
    std::size_t low = i;
    while (low > 0 && joins(low - 1, low)) {
        --low;
    }
    std::size_t high = i;
    while (high + 1 < t.vma_count && joins(high, high + 1)) {
        ++high;
    }
    return protection_entry{0, t.vmas[low].start, t.vmas[high].end, protection};
}

} // namespace

extern "C" console_code query_protection(u64 address, u64* out_start, u64* out_end, u32* out_protection) {
    // Counted before the cache lookup, so answers from the cache and failures are in the total
    // too.
    queries.add();
    if (generation_cache_enabled()) {
        if (const protection_entry* e = protection_cache.find(
                [address](const protection_entry& c) { return c.start <= address && address < c.end; })) {
            report_protection(*e, out_start, out_end, out_protection);
            return 0;
        }
    }
    protection_entry found;
    {
        read_scope lock;
        const state& t = tables();
        const std::size_t i = find_index(address);
        // find_index only promises an end above the address, so the start must be checked to tell
        // a hit from a gap. Gaps and reserved ranges fail without touching the outputs.
        if (i == t.vma_count || t.vmas[i].start > address || t.vmas[i].kind == kReserved) {
            return kernel_error::eacces;
        }
        found = protection_run(i);
        // Filled while the read lock is held, so no other thread can change the table between the
        // lookup and the store.
        protection_cache.fill(found);
    }
    report_protection(found, out_start, out_end, out_protection);
    return 0;
}

extern "C" console_code virtual_query(u64 address, u32 flags, virtual_query_info* info, u64 info_size) {
    // The size must match exactly; a caller with a differently sized structure is refused before
    // anything is written to it.
    if (!info || info_size != sizeof(virtual_query_info)) {
        return kernel_error::einval;
    }
    queries.add();
    // With bit 0 set, an address in a gap is answered with the next entry above it; without it,
    // the same address fails.
    const bool next_above_gap = (flags & 1) != 0;
    if (generation_cache_enabled()) {
        if (const region_entry* e = region_cache.find([address](const region_entry& c) {
                return c.below <= address && address < c.entry.end;
            })) {
            // The cached range includes the gap, so the flag is applied again for each call. With
            // below = 0x4000 and an entry [0x8000, 0xC000), address 0x5000 reports that entry when
            // bit 0 is set and fails otherwise.
            if (address < e->entry.start && !next_above_gap) {
                return kernel_error::eacces;
            }
            report_region(e->entry, info);
            return 0;
        }
    }
    vma found;
    {
        read_scope lock;
        const state& t = tables();
        const std::size_t i = find_index(address);
        // No entry ends above the address, so even the search upwards has nothing to report.
        if (i == t.vma_count) {
            return kernel_error::eacces;
        }
        found = t.vmas[i];
        // Stored before the gap test, so a failed query in a gap is answered from the cache next
        // time as well.
        region_cache.fill(region_entry{0, i > 0 ? t.vmas[i - 1].end : 0, found});
        if (found.start > address && !next_above_gap) {
            return kernel_error::eacces;
        }
    }
    report_region(found, info);
    return 0;
}

// Takes an offset into direct memory, not a guest address, and so scans the block table instead of
// the region table. The range reported is the whole block, whatever part of it is mapped.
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
        // Copies the counters under one lock so that they belong to the same moment, and leaves
        // the slow printing outside it.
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
                static_cast<std::size_t>(protects), static_cast<std::size_t>(queries.total()),
                static_cast<std::size_t>(regions));
}
