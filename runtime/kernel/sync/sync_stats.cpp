/*
 * Keeps the list of per-thread counter blocks: a thread's first count claims a block and caches
 * its pointer, the thread's end frees the block for reuse, and a total walks the list.
 */
#include "sync_stats.h"
#include "sync_thread_blocks.h"
#include "stop.h"

#include <cstdio>
#include <new>

#include <unistd.h>

thread_local constinit sync_stats_block* sync_stats_mine [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

std::atomic<sync_stats_block*> all_blocks{nullptr};

// Hands the block back at thread end; its counts stay in it for the report.
struct block_release {
    ~block_release() {
        if (sync_stats_mine) {
            // This release pairs with the acquire exchange of a later claim, so the next owner
            // adds to this thread's final counts, not to stale ones.
            sync_stats_mine->in_use.store(false, std::memory_order_release);
            sync_stats_mine = nullptr;
        }
    }
};
thread_local block_release release_at_exit;

} // namespace

sync_stats_block* sync_stats_claim() {
    sync_stats_block* found = claim_thread_block(all_blocks, "STOP: cannot allocate lock statistics\n");
    (void)&release_at_exit; // registers the thread-end release
    sync_stats_mine = found;
    return found;
}

u64 sync_total(sync_counter which) {
    u64 sum = 0;
    for (sync_stats_block* b = all_blocks.load(std::memory_order_acquire); b; b = b->next) {
        sum += b->values[static_cast<unsigned>(which)].load(std::memory_order_relaxed);
    }
    return sum;
}
