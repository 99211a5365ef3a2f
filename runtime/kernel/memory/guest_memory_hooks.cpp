// The queue of map, unmap and invalidate events for the GPU library, and
// their delivery outside the table lock in the order the table changed.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

void push(hook_fifo& q, const gpu_hook_event& event) {
    if (q.count == q.capacity) {
        grow(q);
    }
    q.ring[(q.head + q.count) & (q.capacity - 1)] = event;
    ++q.count;
}

gpu_hook_event pop(hook_fifo& q) {
    const gpu_hook_event event = q.ring[q.head];
    q.head = (q.head + 1) & (q.capacity - 1);
    --q.count;
    return event;
}

// Sequenced events waiting for delivery, and the counts that tell a caller
// when its own have gone out. Guarded by delivery_lock, which is taken
// inside the table lock (by publish) or alone, never around a hook call.
std::mutex delivery_lock;
std::condition_variable delivery_done;
hook_fifo sequenced;
u64 changes = 0;   // sequence number of the last published change
u64 published = 0; // events ever published
u64 delivered = 0; // events ever delivered, always a prefix of the published
bool delivering = false;

thread_local u64 own_published = 0; // published count after this thread's last change
thread_local bool in_delivery = false;
thread_local u64 nested_target = 0; // published by this thread's own hooks

} // namespace

void queue_hook(u32 kind, u64 address, u64 length) {
    if (!hook_of(kind)) {
        return;
    }
    push(tables().pending, gpu_hook_event{kind, address, length, 0});
}

void truncate_hooks(std::size_t count) {
    hook_fifo& q = tables().pending;
    if (count < q.count) {
        q.count = count;
    }
}

void publish_hooks() {
    hook_fifo& staged = tables().pending;
    if (staged.count == 0) {
        return;
    }
    std::lock_guard lock(delivery_lock);
    const u64 sequence = ++changes;
    while (staged.count) {
        gpu_hook_event event = pop(staged);
        event.sequence = sequence;
        push(sequenced, event);
        ++published;
    }
    staged.head = 0;
    own_published = published;
}

void flush_hooks() {
    if (exclusive_depth != 0) {
        return;
    }
    std::unique_lock lock(delivery_lock);
    if (in_delivery) {
        // A hook of this thread changed the table: the loop below, further
        // up this thread's stack, delivers those events after the current one.
        nested_target = std::max(nested_target, own_published);
        return;
    }
    const u64 target = own_published;
    while (delivered < target) {
        if (delivering) {
            delivery_done.wait(lock);
            continue;
        }
        delivering = true;
        in_delivery = true;
        while (delivered < std::max(target, nested_target)) {
            const gpu_hook_event event = pop(sequenced);
            const gpu_memory_hook hook = hook_of(event.kind);
            lock.unlock();
            if (hook) {
                hook(event.address, event.length);
            }
            lock.lock();
            ++delivered;
            delivery_done.notify_all();
        }
        in_delivery = false;
        delivering = false;
        delivery_done.notify_all();
    }
}

} // namespace guest_memory
