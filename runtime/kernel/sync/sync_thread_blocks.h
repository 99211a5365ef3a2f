// Blocks that each belong to one thread at a time, on a list that only
// grows, so that other threads can read every block without a lock. A block
// freed at a thread's end is reused by the next thread that needs one.
#pragma once

#include <atomic>
#include <new>

#include "stop.h"

// Block: value-initialisable, with std::atomic<bool> in_use and Block* next.
// A free block on the list, or a new one added to it; a failed allocation
// stops the process with the line.
template <class Block>
Block* claim_thread_block(std::atomic<Block*>& all, const char* stop_line) {
    for (Block* b = all.load(std::memory_order_acquire); b; b = b->next) {
        bool expected = false;
        if (b->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return b;
        }
    }
    Block* found = new (std::nothrow) Block{};
    if (!found) {
        runtime_stop(exit_status::load_error, stop_line);
    }
    found->in_use.store(true, std::memory_order_relaxed);
    found->next = all.load(std::memory_order_relaxed);
    while (!all.compare_exchange_weak(found->next, found, std::memory_order_release)) {
    }
    return found;
}
