// Recording into chunks and the recorder thread that executes them.
#include <immintrin.h>
#include <sched.h>

#include <chrono>

#include "common/thread.h"
#include "kw_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_recorder_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// How long the recorder spins before it sleeps: longer where spare cores
// make the spin cheap. Computed once per process.
std::chrono::nanoseconds SpinBudget() {
    // The affinity mask counts the CPUs this thread may run on, not those installed: on a 16-CPU
    // machine restricted to 8 the budget is 20 microseconds, unrestricted it is 200.
    static const std::chrono::nanoseconds budget = [] {
        unsigned cpus = 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            cpus = static_cast<unsigned>(CPU_COUNT(&set));
        } else {
            cpus = std::thread::hardware_concurrency();
        }
        cpus = cpus < 1 ? 1 : cpus;
        return cpus < 12 ? std::chrono::nanoseconds(std::chrono::microseconds(20))
                         : std::chrono::nanoseconds(std::chrono::microseconds(200));
    }();
    return budget;
}

} // namespace

bool Scheduler::ReserveRecordData(u64 n) {
    // False covers both in-place paths. When the toggle has just turned chunks off, nothing is
    // drained here; the Record call that follows does the sync before it runs in place.
    if (ChoosePath(KwToggle::Mask()) != RecordPath::Chunk) {
        return false;
    }
    ReserveInChunk(n);
    return true;
}

void Scheduler::ReserveInChunk(u64 n) {
    // The command room is added before both checks, so a 100-byte payload needs 1124 free bytes.
    // The message takes it off again to report what the caller asked for.
    n += kCommandRoom;
    ASSERT_MSG(n <= RecordChunk::kSize, "Record payload of {} bytes larger than a chunk", n - kCommandRoom);
    if (RecordChunk::kSize - current_chunk->used >= n) {
        return;
    }
    NextChunk();
}

void Scheduler::NextChunk() {
    // The full chunk stays on the recording thread's own list until a kick, so no lock is needed
    // here.
    filled_chunks.push_back(std::move(current_chunk));
    current_chunk = AcquireChunk();
}

std::unique_ptr<RecordChunk> Scheduler::AcquireChunk() {
    {
        // The lock covers only the free list; a new chunk is allocated after its release, so the
        // recorder is not held up meanwhile.
        std::scoped_lock lock(queue_mutex);
        if (!free_chunks.empty()) {
            std::unique_ptr<RecordChunk> chunk = std::move(free_chunks.back());
            free_chunks.pop_back();
            return chunk;
        }
    }
    // Value-initialised: a new chunk is zero-filled.
    return std::make_unique<RecordChunk>();
}

void Scheduler::KickRecording(bool force) {
    if (!use_recorder) {
        return;
    }
    // Cleared before the early return below, so even a kick with nothing to hand over ends direct
    // mode.
    direct_mode = false;
    const bool current_has_work = !current_chunk->Empty();
    // The threshold matters only while no chunk has been filled. With 30000 bytes used an unforced
    // kick returns here, but one filled chunk is enough to send both, the filled one first to keep
    // command order.
    if (filled_chunks.empty() && !(current_has_work && (force || current_chunk->used > kKickThreshold))) {
        return;
    }
    bool was_sleeping = false;
    {
        std::scoped_lock lock(queue_mutex);
        for (std::unique_ptr<RecordChunk>& chunk : filled_chunks) {
            recorder_queue.push_back(std::move(chunk));
        }
        if (current_has_work) {
            recorder_queue.push_back(std::move(current_chunk));
        }
        // Read under the same lock as the push: either the recorder is already waiting and gets
        // the notify, or it will find the queue non-empty before it sleeps.
        was_sleeping = sleeping;
        queued.store(recorder_queue.size(), std::memory_order_release);
    }
    filled_chunks.clear();
    if (was_sleeping) {
        work_cv.notify_one();
    }
    // current_chunk was moved away above and is null until replaced. This has to happen outside
    // the locked block, because AcquireChunk takes queue_mutex itself.
    if (current_has_work) {
        current_chunk = AcquireChunk();
    }
}

void Scheduler::SyncRecording() {
    if (!use_recorder) {
        return;
    }
    KickRecording(true);
    KwStats::WaitTimer timer(KwStats::sync_recording_ns);
    std::unique_lock lock(queue_mutex);
    // An empty queue is not enough: the last chunk leaves the queue before it runs, and busy
    // covers that time.
    drained_cv.wait(lock, [this] { return recorder_queue.empty() && !busy.load(std::memory_order_acquire); });
}

vk::CommandBuffer Scheduler::CommandBuffer() {
    if (use_recorder && !direct_mode) {
        SyncRecording();
        // Set after the sync, because the kick inside SyncRecording clears the flag. Later calls
        // skip this block until the next kick, so only real switches are counted and traced.
        direct_mode = true;
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        TraceDirectRecording(__builtin_return_address(0));
    }
    return current_cmdbuf;
}

void Scheduler::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:VkRecorder");
    const std::chrono::nanoseconds budget = SpinBudget();
    while (true) {
        const auto start = std::chrono::steady_clock::now();
        for (u32 pauses = 1; queued.load(std::memory_order_acquire) == 0; ++pauses) {
            _mm_pause();
            // The clock and the stop token are looked at once in 256 pauses, which keeps the spin
            // itself cheap. Running out of budget only leads to the sleep below.
            if (pauses % 256 == 0 &&
                (stop.stop_requested() || std::chrono::steady_clock::now() - start > budget)) {
                break;
            }
        }
        std::unique_lock lock(queue_mutex);
        sleeping = true;
        work_cv.wait(lock, stop, [this] { return !recorder_queue.empty(); });
        sleeping = false;
        // Empty only when a stop was requested; the queue is drained first.
        if (recorder_queue.empty()) {
            break;
        }
        std::unique_ptr<RecordChunk> chunk = std::move(recorder_queue.front());
        recorder_queue.pop_front();
        queued.store(recorder_queue.size(), std::memory_order_release);
        // Raised before the lock is released, so SyncRecording cannot see an empty queue and an
        // idle recorder while this chunk is still to run.
        busy.store(true, std::memory_order_release);
        lock.unlock();

        // Runs unlocked so that the recording thread can go on queueing. SubmitExecution replaces
        // current_cmdbuf only after SyncRecording, so the handle stays put while a chunk executes.
        chunk->ExecuteAll(current_cmdbuf);

        lock.lock();
        free_chunks.push_back(std::move(chunk));
        busy.store(false, std::memory_order_release);
        if (recorder_queue.empty()) {
            drained_cv.notify_all();
        }
    }
}

} // namespace Vulkan
