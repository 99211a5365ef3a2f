// The process-wide pool of guest-memory copy workers ("kilnward:CopyN").
// Single copies collect without a lock in a batch of the calling thread and
// reach the pool as one job; jobs are counted in copy epochs so that a
// callback can be chained behind every copy queued before it; waiting
// threads help instead of sleeping.
#pragma once

#include <type_traits>
#include <utility>

#include "common/types.h"
#include "common/unique_function.h"

namespace VideoCore {
class Buffer;
class BufferCache;
} // namespace VideoCore

namespace KwCopy {

// Bit of the runtime's toggle mask: set, every copy runs on the calling thread.
inline constexpr u64 kTogglePool = u64{1} << 17;

// One guest-to-host copy; the pool reads only `run` and `size`.
struct Item {
    void (*run)(Item& item) = nullptr;
    VideoCore::BufferCache* cache = nullptr;
    u64 address = 0;
    u8* destination = nullptr;
    u64 size = 0;
    VideoCore::Buffer* buffer = nullptr;
};

// A batch is handed over at this many items or bytes.
inline constexpr u64 kBatchItems = 256;
inline constexpr u64 kBatchBytes = 512 * 1024;

// The number of workers for a CPU count and the value of KW_COPY_THREADS
// (null when unset): at most 16, 0 turns the pool off.
u32 WorkerCountFor(u32 cpus, const char* setting);
// The pool's worker count (creates the pool).
u32 WorkerCount();

// True when the pool has a worker and toggle bit 17 is clear.
bool Enabled();

using Job = Common::UniqueFunction<void>;

void AsyncJob(Job&& job);
// Queues the job (runs it at once when the pool is off).
template <typename F>
void Async(F&& job) {
    AsyncJob(Job(std::forward<F>(job)));
}

// Adds the item to this thread's batch (runs it at once when the pool is
// off); a full batch is handed over.
void QueueCopy(const Item& item);
// Hands this thread's batch to the pool as one job.
void FlushBatch();
// What this thread's batch holds now.
u64 BatchedItems();
u64 BatchedBytes();

// Returns when this thread's batch has run, no job is pending and every
// chained callback has run; runs queued jobs meanwhile.
void WaitAsync();

// Calls fn(i) for every i below count exactly once, on this thread and the
// idle workers; returns when all calls returned.
class IndexFunction {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cv_t<F>, IndexFunction>)
    IndexFunction(F& f) : object(&f), call([](void* o, u64 i) { (*static_cast<F*>(o))(i); }) {}
    void operator()(u64 i) const { call(object, i); }

private:
    void* object;
    void (*call)(void*, u64);
};
void ParallelForIndices(u64 count, IndexFunction fn);
template <typename F>
void ParallelFor(u64 count, F&& fn) {
    ParallelForIndices(count, IndexFunction(fn));
}

void AfterCopiesJob(Job&& callback);
// Runs the callback once every copy queued before the call, by any thread,
// has completed, after the callbacks of earlier calls.
template <typename F>
void AfterCopies(F&& callback) {
    AfterCopiesJob(Job(std::forward<F>(callback)));
}

// Yields of threads that waited for copies.
u64 Yields();

} // namespace KwCopy
