// Statistics counters of the lock, semaphore and event-flag services. Every
// thread bumps its own block (no shared cache line, no read-modify-write on
// the lock paths); a report sums the blocks of all threads, past and present.
#pragma once

#include <atomic>

#include "types.h"

enum class sync_counter : unsigned {
    mutexes_created,
    mutex_locks,
    mutex_unlocks,
    conds_created,
    cond_waits,
    cond_wakeups,
    rwlocks_created,
    rwlock_reads,
    rwlock_writes,
    rwlock_unlocks,
    semas_created,
    semas_deleted,
    sema_acquired,
    sema_signals,
    sema_timeouts,
    flags_created,
    flags_deleted,
    flag_sets,
    flag_waits,
    flag_timeouts,
    count
};

// On whole cache lines, so that no two threads' blocks share one.
struct alignas(64) sync_stats_block {
    std::atomic<u64> values[static_cast<unsigned>(sync_counter::count)];
    std::atomic<bool> in_use;
    sync_stats_block* next;
};

// Initial-exec: the runtime is linked into executables only, so the block
// is found with one load from the thread pointer.
extern thread_local constinit sync_stats_block* sync_stats_mine [[gnu::tls_model("initial-exec")]];

// The calling thread's block: a free one left by an ended thread, or a new one.
sync_stats_block* sync_stats_claim();

inline void sync_count(sync_counter which) {
    sync_stats_block* block = sync_stats_mine;
    if (!block) {
        block = sync_stats_claim();
    }
    // Only this thread writes the block, so a plain load and store suffice.
    std::atomic<u64>& value = block->values[static_cast<unsigned>(which)];
    value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The sum over every thread that ever counted.
u64 sync_total(sync_counter which);
