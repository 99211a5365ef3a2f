// Event counters for hot paths that many threads take at once: each thread
// adds into its own block, so no cache line moves between cores, and a total
// sums every live block with what threads that ended left behind. A total is
// exact for the increments that happened before it was asked.
#pragma once

#include <atomic>

#include "types.h"

namespace thread_counts {

// Counters in each thread's block; every thread_counter takes one for good.
constexpr u32 kCounters = 64;

struct block;

// The calling thread's block, null until its first count (and again once the
// thread's exit has folded it into the retired totals).
// Initial-exec: the objects are built position-independent but only ever
// linked into programs, and the hot paths then reach the block without a call.
extern constinit thread_local block* current [[gnu::tls_model("initial-exec")]];

struct block {
    std::atomic<u64> value[kCounters];
    block* previous;
    block* next;
};

// Creates or retires the thread's block as needed and adds there.
void add_slow(u32 index, u64 amount);

} // namespace thread_counts

class thread_counter {
public:
    // Stops the process when every counter is taken: counters are static
    // objects, so this happens at start-up if at all.
    thread_counter();
    thread_counter(const thread_counter&) = delete;
    thread_counter& operator=(const thread_counter&) = delete;

    void add(u64 amount = 1) const {
        if (!add_if_ready(amount)) [[unlikely]] {
            thread_counts::add_slow(index_, amount);
        }
    }

    // Adds only when the thread already has its block: false asks the caller
    // for add(). Lets a hot caller keep the first count of a thread out of
    // line, so that its common path saves no registers.
    bool add_if_ready(u64 amount = 1) const {
        thread_counts::block* const mine = thread_counts::current;
        if (!mine) [[unlikely]] {
            return false;
        }
        // Only this thread writes its block: a load and a store, no locked
        // instruction; readers load the word whole.
        std::atomic<u64>& value = mine->value[index_];
        value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
        return true;
    }

    u64 total() const;

private:
    u32 index_;
};
