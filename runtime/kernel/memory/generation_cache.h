// A thread's copies of what lookups in the region table found, read without
// the table lock: a copy is trusted only while `table_generation` is even and
// equal to the generation it was taken at, so every table change (which
// passes through the write lock and bumps the generation twice) retires the
// copies of every thread at once. Entry has a u64 `generation` member;
// zero-initialised entries must match nothing.
#pragma once

#include <atomic>

#include "guest_memory_state.h"
#include "runtime_interface.h"

namespace guest_memory {

// Bit 0 of the toggle mask switches the lookups off; the caches are still filled.
inline bool generation_cache_enabled() {
    return (std::atomic_ref<u64>(runtime_disabled_optimizations).load(std::memory_order_relaxed) & 1) == 0;
}

template <typename Entry, u32 Slots>
struct generation_cache {
    static_assert((Slots & (Slots - 1)) == 0, "slots are picked by a mask");

    Entry slots[Slots];
    u32 next; // picks the slot to fill: next & (Slots - 1), then incremented

    // The first copy of the current generation that match accepts, or null.
    template <typename Match>
    const Entry* find(Match&& match) const {
        const u64 generation = table_generation.load(std::memory_order_acquire);
        if (generation & 1) {
            return nullptr;
        }
        for (const Entry& e : slots) {
            if (e.generation == generation && match(e)) {
                return &e;
            }
        }
        return nullptr;
    }

    // With the read lock held (so the generation cannot move); does nothing
    // while this thread is the writer, the generation then being odd.
    void fill(Entry entry) {
        const u64 generation = table_generation.load(std::memory_order_acquire);
        if (generation & 1) {
            return;
        }
        entry.generation = generation;
        slots[next & (Slots - 1)] = entry;
        ++next;
    }
};

} // namespace guest_memory
