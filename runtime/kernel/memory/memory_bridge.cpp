/*
 * Answers the GPU library's questions about guest memory from the shared region table, and carries
 * out its writes and protection changes on it. Range queries first try a small per-thread cache;
 * on a miss they take the read lock, ask find_index for the entry that holds the address or the
 * next one above it, and walk forward from there. Registering hooks takes the write lock, queues a
 * map event for each mapped region and flushes the queue afterwards. The low-memory allocator
 * stands apart, with its own mutex and a cursor that only moves up.
 */
#include "memory_bridge.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "generation_cache.h"
#include "guest_memory_state.h"
#include "runtime_interface.h"

using namespace guest_memory;

namespace {

constexpr u64 kLowStart = guest_window::kLowStart;
constexpr u64 kLowEnd = guest_window::kLowEnd;
constexpr u64 kLowGranule = 16 * 1024;
constexpr u64 kHostPage = 4096;

std::mutex low_lock;
// Guarded by low_lock. Places already tried, taken or not, lie below it and are not tried again.
u64 low_next = kLowStart;

// The per-thread region cache of the GPU library's queries.
struct region_cache_entry {
    u64 generation;
    u64 start;
    u64 end;
    u32 kind;
};

// One cache per thread, so a hit needs no lock. Zeroed entries have end 0 and match no address.
constinit thread_local generation_cache<region_cache_entry, 8> gpu_region_cache [[gnu::tls_model("initial-exec")]]{};

bool cache_enabled() { return generation_cache_enabled(); }

const region_cache_entry* cached_region(u64 address) {
    return gpu_region_cache.find(
        [address](const region_cache_entry& e) { return e.end != 0 && e.start <= address && address < e.end; });
}

// Read lock held.
void cache_region(std::size_t index) {
    // Reservations are cached too, with their kind, so a region query can be answered for them;
    // readers that need mapped memory must test the kind.
    const state& t = tables();
    if (index >= t.vma_count) {
        return;
    }
    const vma& v = t.vmas[index];
    gpu_region_cache.fill(region_cache_entry{0, v.start, v.end, v.kind});
}

// A non-reservation entry reaching length bytes beyond the address.
bool cached_covers(u64 address, u64 length) {
    // False means only that the cache cannot tell; the caller must then consult the table.
    if (!cache_enabled()) {
        return false;
    }
    const region_cache_entry* e = cached_region(address);
    // The lookup guarantees address < end, so the subtraction cannot wrap, while address + length
    // could.
    return e && e->kind != kReserved && e->end - address >= length;
}

void report_region(u64* start, u64* end, s32* mapped, u64 from, u64 to, bool is_mapped) {
    if (start) {
        *start = from;
    }
    if (end) {
        *end = to;
    }
    if (mapped) {
        *mapped = is_mapped ? 1 : 0;
    }
}

} // namespace

extern "C" void* runtime_low_map(u64 size, int protection) {
    // Checked before rounding, so neither the rounding nor kLowEnd - size below can wrap.
    if (size == 0 || size > kLowEnd - kLowStart) {
        return nullptr;
    }
    // Rounds up to the granule: 20000 becomes 32768.
    size = (size + kLowGranule - 1) & ~(kLowGranule - 1);
    std::lock_guard lock(low_lock);
    while (low_next <= kLowEnd - size) {
        void* const want = reinterpret_cast<void*>(low_next);
        // The cursor moves before the attempt, so a refused place is skipped on the next turn; the
        // extra granule leaves the gap between blocks.
        low_next += size + kLowGranule;
        void* got = mmap(want, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) {
            return got;
        }
        // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint.
        if (got != MAP_FAILED) {
            munmap(got, size);
        }
    }
    return nullptr;
}

namespace {
std::atomic<void (*)()> hooks_observer{nullptr};
}

void memory_bridge_on_gpu_hooks(void (*observer)()) { hooks_observer.store(observer, std::memory_order_release); }

extern "C" void runtime_memory_set_gpu_hooks(gpu_memory_hook map, gpu_memory_hook unmap, gpu_memory_hook invalidate) {
    // Start-up's observer starts the toggle watcher: it runs only in a
    // process whose GPU library registers.
    if (void (*observer)() = hooks_observer.load(std::memory_order_acquire)) {
        observer();
    }
    {
        // Storing the hooks and queueing the replay under one write lock keeps the table from
        // changing between them, so no region is missed.
        write_scope lock;
        hook_map.store(map, std::memory_order_release);
        hook_unmap.store(unmap, std::memory_order_release);
        hook_invalidate.store(invalidate, std::memory_order_release);
        const state& t = tables();
        for (std::size_t i = 0; i < t.vma_count; ++i) {
            if (t.vmas[i].kind != kReserved) {
                queue_hook(kHookMap, t.vmas[i].start, t.vmas[i].end - t.vmas[i].start);
            }
        }
    }
    // Runs after the write lock's scope has closed, so a callback that asks about regions does not
    // meet a lock held here.
    flush_hooks();
}

extern "C" int runtime_memory_write_backing(u64 address, const void* source, u64 length) {
    if (length == 0) {
        return 1;
    }
    read_scope lock;
    const state& t = tables();
    const u8* from = static_cast<const u8*>(source);
    // A range that wraps past the top of the address space is cut at the highest address.
    const u64 end = address + length < address ? ~0ull : address + length;
    u64 position = address;
    for (std::size_t i = find_index(address); position < end; ++i) {
        // Position is the first byte not yet written; the next entry must reach down to it, or
        // there is a gap.
        if (i >= t.vma_count || t.vmas[i].start > position || t.vmas[i].kind == kReserved) {
            return 0;
        }
        const vma& e = t.vmas[i];
        const u64 stop = std::min(e.end, end);
        // The offset into the entry carries over to the backing view: for an entry at 0x10000 with
        // backing offset 0x40000, position 0x14000 writes at 0x44000.
        std::memcpy(t.backing_base + e.backing_offset + (position - e.start), from + (position - address),
                    stop - position);
        position = stop;
    }
    return 1;
}

extern "C" u64 runtime_memory_clamp(u64 address, u64 length) {
    if (cached_covers(address, length)) {
        return length;
    }
    read_scope lock;
    const state& t = tables();
    std::size_t i = find_index(address);
    if (i < t.vma_count && t.vmas[i].start <= address) {
        cache_region(i);
    }
    if (length == 0 || i == t.vma_count || t.vmas[i].start > address || t.vmas[i].kind == kReserved) {
        return 0;
    }
    // With regions 0x4000-0x8000 and 0x8000-0xC000, address 0x6000 and length 0x4000, covered
    // grows from 0x2000 to 0x6000 and the result is 0x4000. A gap or reservation at 0x8000 would
    // give 0x2000.
    u64 covered = t.vmas[i].end - address;
    while (covered < length && i + 1 < t.vma_count && t.vmas[i + 1].start <= address + covered &&
           t.vmas[i + 1].kind != kReserved) {
        ++i;
        covered = t.vmas[i].end - address;
    }
    return std::min(covered, length);
}

extern "C" int runtime_memory_region(u64 address, u64* start, u64* end, s32* mapped) {
    if (cache_enabled()) {
        if (const region_cache_entry* e = cached_region(address)) {
            report_region(start, end, mapped, e->start, e->end, e->kind != kReserved);
            return 1;
        }
    }
    read_scope lock;
    const state& t = tables();
    const std::size_t i = find_index(address);
    if (i == t.vma_count) {
        return 0;
    }
    // The address is in a gap, reported from the previous region's end, or 0 below the first, to
    // the next region's start. Gaps are not cached.
    if (t.vmas[i].start > address) {
        report_region(start, end, mapped, i > 0 ? t.vmas[i - 1].end : 0, t.vmas[i].start, false);
        return 1;
    }
    cache_region(i);
    report_region(start, end, mapped, t.vmas[i].start, t.vmas[i].end, t.vmas[i].kind != kReserved);
    return 1;
}

extern "C" void runtime_memory_gpu_protect(u64 address, u64 length, s32 read, s32 write) {
    if (length == 0) {
        return;
    }
    const int asked = write ? PROT_READ | PROT_WRITE : read ? PROT_READ : PROT_NONE;
    const u64 end = address + length < address ? ~0ull : address + length;
    read_scope lock;
    const state& t = tables();
    for (std::size_t i = find_index(address); i < t.vma_count && t.vmas[i].start < end; ++i) {
        const vma& e = t.vmas[i];
        if (e.kind == kReserved) {
            continue;
        }
        const int guest = host_protection(e.protection);
        // Whole host pages; entries are 16 KiB-aligned, so this stays inside the entry.
        const u64 from = std::max(e.start, address) & ~(kHostPage - 1);
        const u64 to = std::min(e.end, (std::min(e.end, end) + kHostPage - 1) & ~(kHostPage - 1));
        // Execute permission is kept if the guest has it, and the final mask drops whatever the
        // guest lacks: asking for write on a read-only region leaves it read-only.
        mprotect(reinterpret_cast<void*>(from), to - from, (asked | (guest & PROT_EXEC)) & guest);
    }
}

extern "C" int runtime_memory_is_mapped(u64 address, u64 length) {
    if (cached_covers(address, length)) {
        return 1;
    }
    if (length == 0) {
        return 1;
    }
    const u64 end = address + length < address ? ~0ull : address + length;
    read_scope lock;
    const state& t = tables();
    // First address not yet shown to be mapped; if the table runs out before it reaches end, the
    // answer is 0.
    u64 covered = address;
    for (std::size_t i = find_index(address); i < t.vma_count && covered < end; ++i) {
        if (t.vmas[i].start > covered || t.vmas[i].kind == kReserved) {
            return 0;
        }
        covered = t.vmas[i].end;
    }
    return covered >= end;
}

extern "C" void runtime_memory_reserve() {}
