/*
 * Hands out queue handles and keeps the queues in one map behind one mutex. Callers take a handle,
 * build a queue with it and insert it, and lookups return a shared reference that outlives removal
 * from the map. Deletion first takes the queue out here and then closes it.
 */
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/libraries/kernel/equeue.h"

namespace Libraries::Kernel {
namespace {

// Never destroyed: timer completions on the kernel-service thread may look
// queues up while the process exits.
struct QueueTable {
    std::mutex mutex; // never held together with a queue's lock
    std::unordered_map<s32, std::shared_ptr<EqueueInternal>> queues;
};

// Built on first use; the language makes that first call safe from several threads.
QueueTable& Table() {
    static auto* const table = new QueueTable;
    return *table;
}

std::atomic<s32> next_handle{0x40000};

} // namespace

s32 NextEqueueHandle() { return next_handle.fetch_add(1); }

void InsertEqueue(std::shared_ptr<EqueueInternal> queue) {
    QueueTable& table = Table();
    std::lock_guard lock(table.mutex);
    // Read before the move below empties the pointer.
    const s32 key = queue->GetHandle();
    table.queues.insert_or_assign(key, std::move(queue));
}

std::shared_ptr<EqueueInternal> GetEqueue(u64 handle) {
    QueueTable& table = Table();
    std::lock_guard lock(table.mutex);
    const auto it = table.queues.find(static_cast<s32>(handle));
    // The reference is copied while the lock is held, so a concurrent TakeEqueue cannot free the
    // queue in between.
    return it == table.queues.end() ? nullptr : it->second;
}

std::shared_ptr<EqueueInternal> TakeEqueue(u64 handle) {
    QueueTable& table = Table();
    std::lock_guard lock(table.mutex);
    const auto it = table.queues.find(static_cast<s32>(handle));
    if (it == table.queues.end()) {
        return nullptr;
    }
    std::shared_ptr<EqueueInternal> queue = std::move(it->second);
    table.queues.erase(it);
    return queue;
}

} // namespace Libraries::Kernel
