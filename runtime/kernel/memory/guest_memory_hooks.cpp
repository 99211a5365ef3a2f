// The queue of map, unmap and invalidate events for the GPU library, and
// their delivery outside the table lock, oldest first.
#include <cstdio>
#include <cstdlib>

#include "guest_memory_state.h"
#include "stop.h"

namespace guest_memory {

std::atomic<gpu_memory_hook> hook_map{nullptr}, hook_unmap{nullptr}, hook_invalidate{nullptr};

namespace {

constexpr std::size_t kFirstCapacity = 64;

gpu_memory_hook hook_of(u32 kind) {
    switch (kind) {
    case kHookMap: return hook_map.load(std::memory_order_acquire);
    case kHookUnmap: return hook_unmap.load(std::memory_order_acquire);
    default: return hook_invalidate.load(std::memory_order_acquire);
    }
}

[[noreturn]] void overflow() {
    std::fputs("STOP: GPU hook queue overflow\n", stderr);
    runtime_stop(exit_status::stop);
}

// Doubles the ring, keeping the order of the pending events. Only a host
// allocation failure stops the process.
void grow(hook_fifo& q) {
    const std::size_t capacity = q.capacity ? q.capacity * 2 : kFirstCapacity;
    auto* ring = static_cast<gpu_hook_event*>(std::malloc(capacity * sizeof(gpu_hook_event)));
    if (!ring) {
        overflow();
    }
    for (std::size_t i = 0; i < q.count; ++i) {
        ring[i] = q.ring[(q.head + i) & (q.capacity - 1)];
    }
    std::free(q.ring);
    q.ring = ring;
    q.capacity = capacity;
    q.head = 0;
}

} // namespace

void queue_hook(u32 kind, u64 address, u64 length) {
    if (!hook_of(kind)) {
        return;
    }
    hook_fifo& q = tables().pending;
    if (q.count == q.capacity) {
        grow(q);
    }
    q.ring[(q.head + q.count) & (q.capacity - 1)] = gpu_hook_event{kind, address, length};
    ++q.count;
}

void truncate_hooks(std::size_t count) {
    hook_fifo& q = tables().pending;
    if (count < q.count) {
        q.count = count;
    }
}

void flush_hooks() {
    for (;;) {
        gpu_hook_event event;
        gpu_memory_hook hook;
        {
            write_scope lock;
            hook_fifo& q = tables().pending;
            if (q.count == 0) {
                return;
            }
            event = q.ring[q.head];
            q.head = (q.head + 1) & (q.capacity - 1);
            --q.count;
            hook = hook_of(event.kind);
        }
        if (hook) {
            hook(event.address, event.length);
        }
    }
}

} // namespace guest_memory
