#include "sync_stats.h"
#include "stop.h"

#include <cstdio>
#include <new>

#include <unistd.h>

thread_local constinit sync_stats_block* sync_stats_mine = nullptr;

namespace {

std::atomic<sync_stats_block*> all_blocks{nullptr};

// Hands the block back at thread end; its counts stay in it for the report.
struct block_release {
    ~block_release() {
        if (sync_stats_mine) {
            sync_stats_mine->in_use.store(false, std::memory_order_release);
            sync_stats_mine = nullptr;
        }
    }
};
thread_local block_release release_at_exit;

} // namespace

sync_stats_block* sync_stats_claim() {
    sync_stats_block* found = nullptr;
    for (sync_stats_block* b = all_blocks.load(std::memory_order_acquire); b && !found; b = b->next) {
        bool expected = false;
        if (b->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            found = b;
        }
    }
    if (!found) {
        found = new (std::nothrow) sync_stats_block{};
        if (!found) {
            runtime_stop(exit_status::load_error, "STOP: cannot allocate lock statistics\n");
        }
        found->in_use.store(true, std::memory_order_relaxed);
        found->next = all_blocks.load(std::memory_order_relaxed);
        while (!all_blocks.compare_exchange_weak(found->next, found, std::memory_order_release)) {
        }
    }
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
