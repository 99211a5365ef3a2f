// The console's kernel memory functions that change guest memory: direct
// allocation and release, mapping, flexible memory, reservations,
// protection and batches. Each holds the write lock; messages are printed
// and hook events delivered after it is released.
#include <algorithm>
#include <cstdio>

#include "guest_access.h"
#include "guest_memory.h"
#include "guest_memory_state.h"

using namespace guest_memory;

namespace {

// Search bounds with this bit set would be negative as signed 64-bit numbers; direct_allocate
// refuses them.
constexpr u64 kTopBit = 1ull << 63;

bool valid_alignment(u64 alignment) {
    return alignment >= kPage && alignment <= pool_size_bytes() && power_of_two(alignment);
}

// First fit of [candidate, candidate + length) between the in-use blocks.
bool first_fit(u64 search_start, u64 search_end, u64 length, u64 alignment, u64* out) {
    const state& t = tables();
    // Each collision moves the candidate past the block it hit and scans the table again from the
    // top, since the blocks are in no order. With 0x4000 alignment and blocks at 0x0 and 0x8000,
    // each 0x4000 long, a 0x8000 request tries 0x0, then 0x4000, then settles on 0xC000.
    u64 candidate = round_up(search_start, alignment);
    for (;;) {
        // The first test catches a candidate that wrapped round when aligned. Room is compared by
        // subtraction, after candidate is known to be below search_end, so it cannot underflow.
        if (candidate < search_start || candidate >= search_end || search_end - candidate < length) {
            return false;
        }
        bool moved = false;
        for (const direct_block& b : t.blocks) {
            if (b.in_use && b.start < candidate + length && candidate < b.start + b.size) {
                candidate = round_up(b.start + b.size, alignment);
                moved = true;
                break;
            }
        }
        if (!moved) {
            *out = candidate;
            return true;
        }
    }
}

// Call with the write lock held: the pointer stays free only until someone fills the slot. Null
// means that the table is full.
direct_block* free_slot() {
    for (direct_block& b : tables().blocks) {
        if (!b.in_use) {
            return &b;
        }
    }
    return nullptr;
}

console_code map_flexible_and_report(u64* address, u64 length, u32 protection, u32 flags) {
    console_code result;
    u64 in_use;
    {
        write_scope lock;
        result = map_flexible_locked(address, length, protection, flags);
        // Read under the lock, right after the attempt, so a failure message shows the total that
        // the attempt met.
        in_use = tables().flexible_bytes;
    }
    if (result == 0) {
        std::printf("Runtime: mapped flexible memory %p, size=%lu, prot=0x%x\n", reinterpret_cast<void*>(*address),
                    static_cast<unsigned long>(length), protection);
    } else {
        std::fprintf(stderr, "Runtime: flexible map of %lu bytes failed (0x%x), in use=%lu\n",
                     static_cast<unsigned long>(length), result, static_cast<unsigned long>(in_use));
    }
    flush_hooks();
    return result;
}

} // namespace

extern "C" u64 direct_size() { return pool_size_bytes(); }

extern "C" console_code direct_allocate(u64 search_start, u64 search_end, u64 length, u64 alignment, u32 memory_type,
                                        u64* out_offset) {
    // Zero asks for the default of one page; it has to be replaced before the alignment is
    // validated.
    if (alignment == 0) {
        alignment = kPage;
    }
    if ((search_start & kTopBit) || (search_end & kTopBit) || !out_offset || length == 0 || !aligned(length) ||
        !valid_alignment(alignment) || memory_type > 10) {
        return kernel_error::einval;
    }
    // Tested before anything is allocated, so a bad pointer does not cost a block.
    if (!guest_writable(out_offset, sizeof *out_offset)) {
        return kernel_error::efault;
    }
    // An end beyond the pool is cut back, not refused. A range that is then empty or too short
    // gives eagain, the same answer as a full pool.
    search_end = std::min(search_end, pool_size_bytes());
    if (search_start >= search_end || search_end - search_start < length) {
        return kernel_error::eagain;
    }
    u64 offset = 0;
    {
        write_scope lock;
        state& t = tables();
        pool();
        // Finding the slot first is harmless, as first_fit only reads the blocks. If either search
        // fails, the table is still unchanged.
        direct_block* slot = free_slot();
        if (!slot || !first_fit(search_start, search_end, length, alignment, &offset)) {
            return kernel_error::eagain;
        }
        *slot = direct_block{offset, length, memory_type, 1};
        ++t.allocations;
        t.live_bytes += length;
    }
    // Stored outside the table lock: a fault on the game's pointer must not
    // leave the lock held. It was checked above, so this fails only when
    // the game unmapped it in between.
    if (!guest_store(out_offset, offset)) {
        return kernel_error::efault;
    }
    std::printf("Runtime: direct allocation offset=0x%lx, size=%lu bytes, type=%d\n", static_cast<unsigned long>(offset),
                static_cast<unsigned long>(length), static_cast<int>(memory_type));
    return 0;
}

extern "C" console_code direct_map(u64* address, u64 length, u32 protection, u32 flags, u64 offset, u64 alignment) {
    console_code result;
    {
        write_scope lock;
        result = map_direct_locked(address, length, protection, flags, offset, alignment);
    }
    if (result == 0) {
        std::printf("Runtime: mapped direct memory %p, size=%lu, prot=0x%x\n", reinterpret_cast<void*>(*address),
                    static_cast<unsigned long>(length), protection);
    }
    // Runs after the lock's scope has closed, because a GPU hook may itself change guest memory.
    // It is called after a failed map as well.
    flush_hooks();
    return result;
}

extern "C" console_code direct_map_named(u64* address, u64 length, u32 protection, u32 flags, u64 offset, u64 alignment,
                                         const char*) {
    // The name is dropped, so a named mapping behaves just like an unnamed one.
    return direct_map(address, length, protection, flags, offset, alignment);
}

// Frees a range of direct memory that may cover several blocks or parts of them. It first removes
// the guest mappings of those offsets, then trims the block records and finally punches the hole
// in the pool.
extern "C" console_code direct_release(u64 offset, u64 length) {
    if (!aligned(offset) || !aligned(length)) {
        return kernel_error::einval;
    }
    if (length == 0) {
        return 0;
    }
    console_code result = 0;
    {
        write_scope lock;
        state& t = tables();
        const u64 end = offset + length;
        // The first test catches a sum that wrapped; then the range must be allocated before any
        // of it is touched.
        if (end < offset || !direct_range_allocated(offset, length)) {
            return kernel_error::einval;
        }
        // A block that reaches below and above the range needs a second slot:
        // refuse before anything changes when none is left.
        bool needs_slot = false;
        for (const direct_block& b : t.blocks) {
            if (b.in_use && b.start < offset && b.start + b.size > end) {
                needs_slot = true;
            }
        }
        if (needs_slot && !free_slot()) {
            return kernel_error::enomem;
        }

        // Every guest view of the released offsets goes.
        for (std::size_t i = 0; i < t.vma_count;) {
            // A copy, because unmap_locked changes the table this entry sits in while its old
            // bounds are still needed.
            const vma e = t.vmas[i];
            const u64 size = e.end - e.start;
            if (e.kind == kDirect && e.backing_offset < end && offset < e.backing_offset + size) {
                // Cuts the release down to the part this mapping shows. For offsets 0x20000 to
                // 0x30000 mapped at A, releasing 0x28000 to 0x38000 unmaps 0x8000 bytes at A +
                // 0x8000.
                const u64 from = std::max(offset, e.backing_offset);
                const u64 to = std::min(end, e.backing_offset + size);
                result = unmap_locked(e.start + (from - e.backing_offset), to - from);
                if (result != 0) {
                    break;
                }
                // The unmap may have removed or split entries, so the old index means nothing. The
                // search restarts at the old start address; a piece left below the range no longer
                // overlaps and is stepped over.
                i = find_index(e.start);
            } else {
                ++i;
            }
        }

        // If an unmap failed, the blocks stay allocated and the pool contents stay in place,
        // though mappings already removed are not restored.
        if (result == 0) {
            for (direct_block& b : t.blocks) {
                const u64 b_end = b.start + b.size;
                if (!b.in_use || b_end <= offset || b.start >= end) {
                    continue;
                }
                const direct_block old = b;
                // Takes off just the overlap of this block with the range, so a block freed in
                // part still counts for the rest.
                t.live_bytes -= std::min(b_end, end) - std::max(b.start, offset);
                // Releasing 0x14000 to 0x18000 from a block at 0x10000 to 0x20000 shrinks it to
                // 0x4000 bytes and then adds a second block of 0x8000 bytes at 0x18000, with the
                // same memory type.
                if (old.start < offset) {
                    b.size = offset - old.start;
                } else {
                    b.in_use = 0;
                }
                // A slot is certain here: either this block has just given up its own, or the
                // check above found one. If the loop later reaches the new block, it skips it,
                // because it starts at end.
                if (b_end > end) {
                    *free_slot() = direct_block{end, b_end - end, old.memory_type, 1};
                }
            }
            punch_hole(offset, length);
        }
    }
    flush_hooks();
    return result;
}

extern "C" console_code direct_unmap(u64 address, u64 length) {
    // The GPU side hears of the whole range before any page goes, in its
    // place among the other changes, and no change comes in between.
    change_scope serial;
    {
        write_scope lock;
        if (!aligned(address) || range_end(address, length) == 0) {
            return kernel_error::einval;
        }
        // Room in the table is secured before the event is queued, so enomem is returned while the
        // GPU side has heard nothing.
        if (!table_reserve(2)) {
            return kernel_error::enomem;
        }
        // The address must be aligned but the length need not be: 0x5000 is announced as 0x8000,
        // whole pages.
        queue_hook(kHookUnmap, address, round_up(length, kPage));
    }
    flush_hooks();
    write_scope lock;
    // Events already pending are kept; those that unmap_locked adds beyond this count are dropped
    // below.
    const std::size_t queued = tables().pending.count;
    const console_code result = unmap_locked(address, length);
    // The hook has already been told of the whole range.
    truncate_hooks(queued);
    return result;
}

extern "C" console_code release_flexible(u64 address, u64 length) { return direct_unmap(address, length); }

extern "C" console_code map_flexible(u64* address, u64 length, u32 protection, u32 flags) {
    return map_flexible_and_report(address, length, protection, flags);
}

extern "C" console_code map_flexible_named(u64* address, u64 length, u32 protection, u32 flags, const char*) {
    return map_flexible_and_report(address, length, protection, flags);
}

extern "C" console_code reserve_range(u64* address, u64 length, u32 flags, u64 alignment) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (!address || length == 0 || !aligned(length) || !valid_alignment(alignment)) {
        return kernel_error::einval;
    }
    console_code result;
    {
        write_scope lock;
        const state& t = tables();
        result = 0;
        // With this flag the range must be free: an entry that begins before the requested end
        // gives enomem, and place is not called.
        if (flags & 0x10) {
            const u64 start = *address;
            const std::size_t i = find_index(start);
            if (i < t.vma_count && t.vmas[i].start < start + length) {
                result = kernel_error::enomem;
            }
        }
        if (result == 0) {
            result = place(address, length, 0, flags, alignment, kReserved, 0, 0);
        }
    }
    if (result == 0) {
        std::printf("Runtime: reserved virtual range %p, size=%lu\n", reinterpret_cast<void*>(*address),
                    static_cast<unsigned long>(length));
    }
    return result;
}

extern "C" console_code kernel_mprotect(u64 address, u64 length, u32 protection) {
    console_code result;
    {
        write_scope lock;
        // The -1 leaves the memory type alone; batch operation 4 passes a real type in its place.
        result = protect_locked(address, length, protection, -1);
    }
    flush_hooks();
    return result;
}

extern "C" console_code batch_map2(batch_entry* entries, s32 count, s32* processed, u32 flags) {
    if (!entries || count < 0) {
        return kernel_error::einval;
    }
    // The entries are read and written under the table lock, where a fault
    // must not happen.
    if (!guest_writable(entries, static_cast<std::size_t>(count) * sizeof(batch_entry)) ||
        (processed && !guest_writable(processed, sizeof *processed))) {
        return kernel_error::efault;
    }
    console_code result = 0;
    s32 done = 0;
    {
        write_scope lock;
        // The lock is held across the whole batch, so no other thread's table change falls between
        // two entries. If mapping the third entry fails, done is 2 and the first two entries stay
        // applied.
        for (; done < count; ++done) {
            batch_entry& e = entries[done];
            switch (e.operation) {
            // Passes the entry's own start field, so the address chosen for the mapping is written
            // back into the game's array.
            case 0: result = map_direct_locked(&e.start, e.length, e.protection, flags, e.offset, 0); break;
            case 1: result = unmap_locked(e.start, e.length); break;
            case 2: result = protect_locked(e.start, e.length, e.protection, -1); break;
            case 3: result = map_flexible_locked(&e.start, e.length, e.protection, flags); break;
            case 4: result = protect_locked(e.start, e.length, e.protection, e.memory_type); break;
            default:
                result = kernel_error::einval;
                done = count;
                break;
            }
            if (result != 0) {
                break;
            }
        }
    }
    if (processed) {
        *processed = done;
    }
    // One delivery for the whole batch, also when it stopped early, since the entries before the
    // failure may have queued events.
    flush_hooks();
    return result;
}

extern "C" console_code batch_map(batch_entry* entries, s32 count, s32* processed) {
    // Uses the same flag bit that makes reserve_range insist on the given address being free.
    return batch_map2(entries, count, processed, 0x10);
}
