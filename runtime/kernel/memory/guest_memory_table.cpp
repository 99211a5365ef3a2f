// The sorted region table, its lock, and the operations that change it with
// the write lock held: placement, unmapping, protection and the two map forms.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "guest_memory.h"
#include "guest_memory_state.h"

namespace guest_memory {

// Writers are preferred so that the GPU library's steady stream of queries
// cannot starve the game's mapping calls.
pthread_rwlock_t table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// Number of write scopes the thread has open. read_scope consults it because taking the read lock
// while holding the write lock would fail or deadlock.
thread_local u32 exclusive_depth = 0;
std::atomic<u64> table_generation{0};

// A local static is built on first use, so the table is ready even for callers that run during
// static initialisation.
state& tables() {
    static state s;
    return s;
}

namespace {
// Serialises table changes, and keeps them out while an unmap's notice is
// being delivered; taken before the table lock.
pthread_mutex_t change_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local u32 change_depth = 0;
} // namespace

change_scope::change_scope() : outer_(change_depth) {
    change_depth = outer_ + 1;
    // Only the outermost scope touches the mutex, since a default mutex locked twice by one thread
    // deadlocks.
    if (outer_ == 0) {
        pthread_mutex_lock(&change_lock);
    }
}

change_scope::~change_scope() {
    change_depth = outer_;
    if (outer_ == 0) {
        pthread_mutex_unlock(&change_lock);
    }
}

write_scope::write_scope() : outer_(exclusive_depth) {
    exclusive_depth = outer_ + 1;
    if (outer_ == 0) {
        // Inside a change scope this thread already holds the change lock. Otherwise it is taken
        // here, before the table lock; reversing that order could deadlock against a thread that
        // holds the change lock and is waiting for the table.
        if (change_depth == 0) {
            pthread_mutex_lock(&change_lock);
            owns_change_ = true;
        }
        pthread_rwlock_wrlock(&table_lock);
        // Makes the generation odd; the destructor's increment makes it even again, with a new
        // value. Both happen under the write lock, so a reader holding the lock sees a settled
        // number.
        table_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

write_scope::~write_scope() {
    exclusive_depth = outer_;
    if (outer_ == 0) {
        // Sequenced while the change is still exclusive, so delivery follows
        // the order in which the table changed.
        publish_hooks();
        table_generation.fetch_add(1, std::memory_order_acq_rel);
        pthread_rwlock_unlock(&table_lock);
        if (owns_change_) {
            pthread_mutex_unlock(&change_lock);
        }
    }
}

read_scope::read_scope() : locked_(exclusive_depth == 0) {
    if (locked_) {
        pthread_rwlock_rdlock(&table_lock);
    }
}

read_scope::~read_scope() {
    if (locked_) {
        pthread_rwlock_unlock(&table_lock);
    }
}

// Binary search that relies on entries being sorted and not overlapping. Ends are exclusive: with
// [0x4000, 0x8000) and [0xC000, 0x10000), address 0x8000 gives index 1. The result may lie wholly
// above the address, so callers must check its start.
std::size_t find_index(u64 address) {
    const state& t = tables();
    std::size_t low = 0;
    std::size_t high = t.vma_count;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (t.vmas[mid].end > address) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

bool table_reserve(std::size_t extra) {
    state& t = tables();
    if (t.vma_count + extra <= t.vma_capacity) {
        return true;
    }
    // Doubles from 256: with 255 entries and extra = 3, 258 do not fit and the capacity becomes
    // 512.
    std::size_t capacity = t.vma_capacity ? t.vma_capacity : 256;
    while (capacity < t.vma_count + extra) {
        capacity *= 2;
    }
    // On failure the old table stays intact. On success the entries may have moved, so references
    // into t.vmas must not be kept across this call.
    void* grown = std::realloc(t.vmas, capacity * sizeof(vma));
    if (!grown) {
        return false;
    }
    t.vmas = static_cast<vma*>(grown);
    t.vma_capacity = capacity;
    return true;
}

namespace {

// Does not check capacity; the caller must have reserved room first.
void insert_at(std::size_t index, const vma& entry) {
    state& t = tables();
    std::memmove(t.vmas + index + 1, t.vmas + index, (t.vma_count - index) * sizeof(vma));
    t.vmas[index] = entry;
    ++t.vma_count;
}

void erase(std::size_t first, std::size_t last) {
    state& t = tables();
    std::memmove(t.vmas + first, t.vmas + last, (t.vma_count - last) * sizeof(vma));
    t.vma_count -= last - first;
}

// The part of [start, end) that lies inside the entry.
u64 overlap_start(const vma& e, u64 start) { return std::max(e.start, start); }
u64 overlap_end(const vma& e, u64 end) { return std::min(e.end, end); }


} // namespace

int vma_insert(const vma& entry) {
    if (!table_reserve(1)) {
        return 1;
    }
    // Anything overlapping the new range must have been dropped before, or the table would no
    // longer be sorted and disjoint.
    insert_at(find_index(entry.start), entry);
    return 0;
}

int split_at(u64 address) {
    state& t = tables();
    const std::size_t i = find_index(address);
    // An address in a gap or exactly on an entry's start needs no cut.
    if (i == t.vma_count || t.vmas[i].start >= address) {
        return 0;
    }
    if (!table_reserve(1)) {
        return 1;
    }
    vma upper = t.vmas[i];
    upper.start = address;
    if (upper.kind != kReserved) {
        // The upper half starts further into the file. Cutting [0x10000, 0x20000) with backing
        // offset 0x40000 at 0x14000 gives the upper piece offset 0x44000. Reserved entries have no
        // backing to move.
        upper.backing_offset += address - t.vmas[i].start;
    }
    t.vmas[i].end = address;
    insert_at(i + 1, upper);
    return 0;
}

int drop_range(u64 start, u64 end, bool unmap_events) {
    // After both cuts no entry crosses either end, so the loop below can treat each entry as
    // wholly inside or wholly outside.
    if (split_at(start) != 0 || split_at(end) != 0) {
        return 1;
    }
    state& t = tables();
    const std::size_t first = find_index(start);
    std::size_t last = first;
    while (last < t.vma_count && t.vmas[last].end <= end) {
        const vma& e = t.vmas[last];
        if (e.kind != kReserved && unmap_events) {
            queue_hook(kHookUnmap, e.start, e.end - e.start);
        }
        // Flexible pages go back to the budget and the bitmap as soon as their mapping goes.
        // Direct memory stays allocated in its block, so nothing is released for it here.
        if (e.kind == kFlexible) {
            t.flexible_bytes -= e.end - e.start;
            flex_free(e.backing_offset, e.end - e.start);
        }
        ++last;
    }
    // Removed in one move after the loop, which keeps the indexes stable while it runs.
    erase(first, last);
    return 0;
}

console_code place(u64* address, u64 length, u32 protection, u32 flags, u64 alignment, u32 kind, u32 memory_type,
                   u64 backing_offset) {
    state& t = tables();
    guest_window_reserve();
    u64 where = 0;
    // 0x10 demands exactly *address; without it the address is only where the search starts.
    // *address is written on success only. Direct and flexible placements need the pool file to be
    // open already.
    if (flags & 0x10) {
        where = *address;
        if (where == 0 || !aligned(where)) {
            return kernel_error::einval;
        }
        // Only the window is guest memory: anything else is the host's own
        // (the image, stacks, the heap) and must not be replaced.
        if (where < kWindowStart || where > kWindowEnd || length > kWindowEnd - where) {
            return kernel_error::enomem;
        }
        // 0x80 forbids replacing direct or flexible mappings. Reserved ranges may still be taken
        // over, which is how a range reserved earlier gets filled.
        if (flags & 0x80) {
            for (std::size_t i = find_index(where); i < t.vma_count && t.vmas[i].start < where + length; ++i) {
                if (t.vmas[i].kind != kReserved) {
                    return kernel_error::enomem;
                }
            }
        }
    } else {
        u64 candidate = round_up(std::max(*address, kWindowStart), alignment);
        // A candidate of 0 means that rounding up wrapped. Subtracting from the window's end
        // avoids the overflow that candidate + length could have.
        if (candidate == 0 || candidate > kWindowEnd || length > kWindowEnd - candidate) {
            return kernel_error::enomem;
        }
        // Finds the first gap at or above the hint and does not turn back below it. From an
        // aligned W, with length 0x8000 and entries [W, W+0x4000) and [W+0x8000, W+0xC000), the
        // gap is too small and the candidate moves to W+0x4000, then W+0xC000.
        for (std::size_t i = find_index(candidate); i < t.vma_count; ++i) {
            const vma& e = t.vmas[i];
            // Rounding to a large alignment can carry the candidate past whole entries; these no
            // longer matter.
            if (e.end <= candidate) {
                continue;
            }
            if (e.start >= candidate + length) {
                break;
            }
            candidate = round_up(e.end, alignment);
            if (candidate == 0 || candidate > kWindowEnd || length > kWindowEnd - candidate) {
                return kernel_error::enomem;
            }
        }
        where = candidate;
    }

    // Room for the two cuts of drop_range and the new entry, so that nothing
    // can fail once the host mapping has changed.
    if (!table_reserve(3)) {
        return kernel_error::enomem;
    }
    void* want = reinterpret_cast<void*>(where);
    // Reserved ranges get inaccessible private memory. The other kinds map the pool file itself,
    // so mappings of one offset share their contents.
    void* got = kind == kReserved
                    ? mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0)
                    : mmap(want, length, host_protection(protection), MAP_SHARED | MAP_FIXED, t.pool_fd,
                           static_cast<off_t>(backing_offset));
    // The region table has not been altered up to this point, so a refusal by the host needs no
    // rollback of entries or counters.
    if (got != want) {
        return kernel_error::enomem;
    }
    // The pieces this mapping replaces are gone for the GPU side too.
    drop_range(where, where + length, true);
    vma_insert(vma{where, where + length, kind, protection, memory_type, backing_offset});
    // Added after drop_range has subtracted the flexible pieces being replaced, so the counter
    // ends up matching the table.
    if (kind == kFlexible) {
        t.flexible_bytes += length;
    }
    if (kind != kReserved) {
        queue_hook(kHookMap, where, length);
    }
    *address = where;
    return 0;
}

console_code unmap_locked(u64 address, u64 length) {
    state& t = tables();
    const u64 end = range_end(address, length);
    if (!aligned(address) || end == 0) {
        return kernel_error::einval;
    }
    // Reserved up front for the two cuts in drop_range, whose result is not checked below.
    if (!table_reserve(2)) {
        return kernel_error::enomem;
    }
    const std::size_t first = find_index(address);
    // Marks where this call's events begin, so that a failure can withdraw them without losing
    // those of earlier steps in the same change.
    const std::size_t queued = t.pending.count;
    for (std::size_t i = first; i < t.vma_count && t.vmas[i].start < end; ++i) {
        const vma& e = t.vmas[i];
        if (e.kind != kReserved) {
            // Clipped to the request: unmapping [0x14000, 0x20000) from an entry [0x10000,
            // 0x18000) announces 0x4000 bytes at 0x14000.
            const u64 s = overlap_start(e, address);
            queue_hook(kHookUnmap, s, overlap_end(e, end) - s);
        }
    }
    // Releases only the parts that entries cover. Gaps are skipped, so a range holding no entries
    // succeeds without changing anything.
    for (std::size_t i = first; i < t.vma_count && t.vmas[i].start < end; ++i) {
        const vma& e = t.vmas[i];
        const u64 s = overlap_start(e, address);
        if (!window_release(s, overlap_end(e, end) - s)) {
            truncate_hooks(queued);
            return kernel_error::einval;
        }
    }
    // Passes false because the events were queued above; true would announce every piece twice.
    drop_range(address, end, false);
    return 0;
}

console_code protect_locked(u64 address, u64 length, u32 protection, s32 memory_type) {
    state& t = tables();
    // Accepts bits 0 to 2, 4 and 5, which are the ones host_protection tests.
    if (protection & ~0x37u) {
        return kernel_error::einval;
    }
    const u64 start = address & ~(kPage - 1);
    const u64 lead = address - start;
    // The start is rounded down, so the length grows by the same lead. Address 0x14100 with length
    // 0x4000 gives start 0x14000, lead 0x100 and end 0x1C000. The first test keeps length + lead
    // from wrapping.
    const u64 end = length > ~0ull - lead ? 0 : range_end(start, length + lead);
    if (end == 0) {
        return kernel_error::einval;
    }
    // Covered without gaps by mappings.
    u64 covered = start;
    // Entries are sorted, so each must begin no later than where the previous one ended. A gap or
    // a reserved entry fails the whole request before anything has changed.
    for (std::size_t i = find_index(start); i < t.vma_count && covered < end; ++i) {
        const vma& e = t.vmas[i];
        if (e.start > covered || e.kind == kReserved) {
            return kernel_error::einval;
        }
        covered = e.end;
    }
    if (covered < end) {
        return kernel_error::einval;
    }
    if (!table_reserve(2)) {
        return kernel_error::enomem;
    }
    if (mprotect(reinterpret_cast<void*>(start), end - start, host_protection(protection)) != 0) {
        return kernel_error::einval;
    }
    // Cut only after the host has accepted the change. Neither cut can fail, because room for two
    // entries was reserved above.
    split_at(start);
    split_at(end);
    for (std::size_t i = find_index(start); i < t.vma_count && t.vmas[i].start < end; ++i) {
        t.vmas[i].protection = protection;
        // A negative type means that the current memory type is kept.
        if (memory_type >= 0) {
            t.vmas[i].memory_type = static_cast<u32>(memory_type);
        }
    }
    queue_hook(kHookInvalidate, start, end - start);
    ++t.protects;
    return 0;
}

bool direct_range_allocated(u64 offset, u64 length) {
    const state& t = tables();
    const u64 end = offset + length;
    u64 position = offset;
    while (position < end) {
        const direct_block* holder = nullptr;
        // Restarts the scan for each position, so slots need no order and adjacent blocks can
        // chain. With blocks [0, 0x8000) and [0x8000, 0xC000), offset 0x4000 and length 0x8000
        // step through 0x8000 to 0xC000 and succeed.
        for (const direct_block& b : t.blocks) {
            if (b.in_use && b.start <= position && position < b.start + b.size) {
                holder = &b;
                break;
            }
        }
        if (!holder) {
            return false;
        }
        position = holder->start + holder->size;
    }
    return true;
}

console_code map_direct_locked(u64* address, u64 length, u32 protection, u32 flags, u64 offset, u64 alignment) {
    state& t = tables();
    if (alignment == 0) {
        alignment = kPage;
    }
    const u64 size = pool_size_bytes();
    // The tests run left to right: offset + length is checked for wrapping before
    // direct_range_allocated adds the two, and alignment has to be a power of two for the masks in
    // round_up to work.
    if (!address || static_cast<s64>(offset) < 0 || length == 0 || !aligned(offset) || !aligned(length) ||
        alignment < kPage || alignment > size || !power_of_two(alignment) || (protection & ~0x37u) ||
        offset + length < offset || !direct_range_allocated(offset, length)) {
        return kernel_error::einval;
    }
    u32 memory_type = 0;
    // A range may span several blocks; the whole mapping takes the type of the block that holds
    // its first byte.
    for (const direct_block& b : t.blocks) {
        if (b.in_use && b.start <= offset && offset < b.start + b.size) {
            memory_type = b.memory_type;
            break;
        }
    }
    const console_code result = place(address, length, protection, flags, alignment, kDirect, memory_type, offset);
    if (result == 0) {
        ++t.maps;
    }
    return result;
}

console_code map_flexible_locked(u64* address, u64 length, u32 protection, u32 flags) {
    state& t = tables();
    if (!address || length == 0 || !aligned(length) || (protection & ~0x37u)) {
        return kernel_error::einval;
    }
    // Testing the length alone first keeps the sum in the second test from wrapping.
    if (length > kFlexibleBudget || t.flexible_bytes + length > kFlexibleBudget) {
        return kernel_error::enomem;
    }
    // Must come before place, which maps from the pool's descriptor.
    pool();
    const s64 first = flex_take(length / kPage);
    // The pages must be consecutive in the file, so this can fail on a fragmented bitmap although
    // the budget of 28,672 pages is not used up.
    if (first < 0) {
        return kernel_error::enomem;
    }
    // Flexible memory follows direct memory in the file: page index 2 lies at pool_size_bytes() +
    // 0x8000.
    const u64 backing = pool_size_bytes() + static_cast<u64>(first) * kPage;
    const console_code result = place(address, length, protection, flags, kPage, kFlexible, 0, backing);
    if (result != 0) {
        // No entry owns these pages yet, so they have to be handed back here or they would stay
        // marked as used.
        flex_free(backing, length);
        return result;
    }
    ++t.flexible_maps;
    return 0;
}

} // namespace guest_memory
