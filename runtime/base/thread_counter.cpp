#include "thread_counter.h"

#include <mutex>
#include <new>

#include "stop.h"

namespace thread_counts {

constinit thread_local block* current [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

std::atomic<u32> next_index{0};

// Guards the list of live blocks and the retired totals' folding; a total
// holds it so that no block is folded while it is being summed.
std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}
block* live = nullptr;
std::atomic<u64> retired[kCounters];

// Set once the thread's block has been folded: counts made by later thread
// exit handlers go straight to the retired totals.
thread_local bool finished = false;

void retire(block* b) {
    std::lock_guard lock(registry_lock());
    for (u32 i = 0; i < kCounters; ++i) {
        retired[i].fetch_add(b->value[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    if (b->previous) {
        b->previous->next = b->next;
    } else {
        live = b->next;
    }
    if (b->next) {
        b->next->previous = b->previous;
    }
}

struct owner {
    block* b = nullptr;
    ~owner() {
        if (b) {
            current = nullptr;
            finished = true;
            retire(b);
            delete b;
        }
    }
};

} // namespace

void add_slow(u32 index, u64 amount) {
    if (finished) {
        retired[index].fetch_add(amount, std::memory_order_relaxed);
        return;
    }
    static thread_local owner holder;
    block* b = new (std::nothrow) block{};
    if (!b) {
        // No block for this thread: its counts are still exact, only slower.
        retired[index].fetch_add(amount, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard lock(registry_lock());
        b->next = live;
        if (live) {
            live->previous = b;
        }
        live = b;
    }
    holder.b = b;
    current = b;
    b->value[index].store(amount, std::memory_order_relaxed);
}

} // namespace thread_counts

thread_counter::thread_counter() : index_(thread_counts::next_index.fetch_add(1, std::memory_order_relaxed)) {
    if (index_ >= thread_counts::kCounters) {
        runtime_stop(exit_status::stop, "STOP: too many per-thread counters\n");
    }
}

u64 thread_counter::total() const {
    std::lock_guard lock(thread_counts::registry_lock());
    u64 sum = thread_counts::retired[index_].load(std::memory_order_relaxed);
    for (const thread_counts::block* b = thread_counts::live; b; b = b->next) {
        sum += b->value[index_].load(std::memory_order_relaxed);
    }
    return sum;
}
