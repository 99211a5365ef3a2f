// The one road from the renderer to the GPU queue: commands are recorded
// (in place, or into chunks that the recorder thread executes), submitted
// against the scheduler's master timeline semaphore, and waited for by tick.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"
#include "video_core/renderer_vulkan/scheduler/vk_render_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

class Instance;

// Bits of the runtime's toggle mask. 4: no recorder thread, commands are
// recorded in place; 32: no prefetch of the chunk lines the next command
// will be written to.
inline constexpr u64 kToggleRecorderThread = u64{1} << 4;
inline constexpr u64 kToggleRecordPrefetch = u64{1} << 32;
// 3: every poll of a deferred operation that is not due refreshes the
// semaphore; 49: WaitDeferredSignals returns at once.
inline constexpr u64 kTogglePollThrottle = u64{1} << 3;
inline constexpr u64 kToggleDeferredSignalWait = u64{1} << 49;

// What a caller adds to one submission. A zero-filled record adds nothing.
struct SubmitInfo {
    static constexpr u32 kMaxWaits = 4;
    // One entry stays free for the master semaphore.
    static constexpr u32 kMaxSignals = 3;

    std::array<vk::Semaphore, kMaxWaits> wait_semas{};
    // Timeline values; ignored for binary semaphores.
    std::array<u64, kMaxWaits> wait_ticks{};
    std::array<vk::Semaphore, kMaxSignals + 1> signal_semas{};
    std::array<u64, kMaxSignals + 1> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;
    // The stage each wait holds back. An empty mask keeps the positional
    // default: the second wait at colour output, every other at all commands.
    std::array<vk::PipelineStageFlags2, kMaxWaits> wait_stages{};

    void AddWait(vk::Semaphore semaphore, u64 tick, vk::PipelineStageFlags2 stage = {}) {
        ASSERT_MSG(num_wait_semas < kMaxWaits, "Too many waits in one submission");
        wait_semas[num_wait_semas] = semaphore;
        wait_ticks[num_wait_semas] = tick;
        wait_stages[num_wait_semas] = stage;
        ++num_wait_semas;
    }
    void AddSignal(vk::Semaphore semaphore, u64 tick) {
        ASSERT_MSG(num_signal_semas < kMaxSignals, "Too many signals in one submission");
        signal_semas[num_signal_semas] = semaphore;
        signal_ticks[num_signal_semas] = tick;
        ++num_signal_semas;
    }
    vk::PipelineStageFlags2 WaitStage(u32 index) const;
};

class Scheduler {
public:
    // An operation and the tick after whose completion it runs.
    struct PendingOp {
        Common::UniqueFunction<void> op;
        u64 tick = 0;
    };

    // use_recorder asks for the recorder thread (KW_VK_RECORD_THREAD=0
    // refuses it for the whole process).
    explicit Scheduler(const Instance& instance, bool use_recorder);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The tick the next submission signals: work recorded now completes with it.
    u64 CurrentTick() const { return master_semaphore.current_tick.load(std::memory_order_acquire); }
    Semaphore& GetMasterSemaphore() { return master_semaphore; }
    const Semaphore& GetMasterSemaphore() const { return master_semaphore; }
    DynamicState& GetDynamicState() { return dynamic_state; }
    bool IsRendering() const { return is_rendering; }
    // The record the open pass was begun with.
    const RenderState& OpenRenderState() const { return render_state; }

    void Flush(SubmitInfo& info);
    void Flush();
    // Submits, then waits for the submitted work.
    void Finish(std::source_location location = std::source_location::current());
    // Waits until `tick` (at most CurrentTick()) completed, submitting first
    // when it is still being recorded.
    void Wait(u64 tick, std::source_location location = std::source_location::current(), u64 extra_submit_ns = 0);
    // Waits for the last submitted tick; at once when nothing was submitted.
    void WaitSubmitted(std::source_location location = std::source_location::current());

    void SubmitExecution(SubmitInfo& info);
    void AllocateWorkerCommandBuffers();
    // Opens a pass with these attachments unless an identical one is open.
    void BeginRendering(const RenderState& state);
    // Closes the open rendering pass, if any.
    void EndRendering();

    // KW_FULL_BARRIERS: a full memory barrier around the renderer's commands.
    static bool FullBarriers();
    static void RecordFullBarrier(vk::CommandBuffer cmdbuf);

    // Records one command: f(vk::CommandBuffer) runs once, in order, before
    // the next submission, possibly on the recorder thread, so it captures
    // copies.
    template <typename F>
    void Record(F&& f) {
        const u64 mask = KwToggle::Mask();
        switch (ChoosePath(mask)) {
        case RecordPath::Direct:
            f(current_cmdbuf);
            return;
        case RecordPath::SyncThenDirect:
            SyncRecording();
            direct_mode = true;
            f(current_cmdbuf);
            return;
        case RecordPath::Chunk:
            PlaceCommand(std::forward<F>(f), mask, true);
            return;
        }
    }

    // Makes room in the current chunk for n bytes of payload and the command
    // that uses them. True when the payload goes into the chunk; false when
    // commands are recorded in place and the caller's data is used as it is.
    bool ReserveRecordData(u64 n);

    // Records f(vk::CommandBuffer, std::span<const T>) with a copy of `data`
    // kept until the command ran; the caller's array need not outlive the
    // call. In place, the caller's own array is used at once. A copy too
    // large for a chunk (guest-sized region or barrier lists) lives on the
    // heap, owned by its command and freed once that ran.
    template <typename T, typename F>
    void RecordWithData(std::span<const T> data, F&& f) {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
        const u64 mask = KwToggle::Mask();
        const RecordPath path = ChoosePath(mask);
        if (path != RecordPath::Chunk) {
            if (path == RecordPath::SyncThenDirect) {
                SyncRecording();
                direct_mode = true;
            }
            f(current_cmdbuf, data);
            return;
        }
        if (data.size_bytes() + 8 + kCommandRoom > RecordChunk::kSize) {
            PlaceCommand(
                [f = std::forward<F>(f), block = std::vector<T>(data.begin(), data.end())](
                    vk::CommandBuffer cmdbuf) mutable { f(cmdbuf, std::span<const T>(block)); },
                mask, true);
            return;
        }
        ReserveInChunk(data.size_bytes() + 8);
        const u64 offset = AlignUp(current_chunk->used, 8);
        T* const copy = reinterpret_cast<T*>(current_chunk->data.data() + offset);
        if (!data.empty()) {
            std::memcpy(copy, data.data(), data.size_bytes());
        }
        current_chunk->used = offset + data.size_bytes();
        Prefetch(mask);
        auto command = [f = std::forward<F>(f), copy, count = data.size()](vk::CommandBuffer cmdbuf) mutable {
            f(cmdbuf, std::span<const T>(copy, count));
        };
        // The payload's chunk may be recycled once it ran: its command must
        // run from the same chunk, within the room reserved for it.
        static_assert(sizeof(RecordChunk::TypedCommand<decltype(command)>) + 8 <= kCommandRoom);
        PlaceCommand(std::move(command), mask, false);
    }

    // A free chunk, or a new zero-filled one.
    std::unique_ptr<RecordChunk> AcquireChunk();
    // Hands the filled chunks, and the current one when forced or more than
    // 32767 bytes are used, to the recorder. Ends direct mode.
    void KickRecording(bool force);
    // Returns once every command recorded so far has run.
    void SyncRecording();
    // For callers that call Vulkan themselves: executes what was recorded and
    // records in place until the next kick.
    vk::CommandBuffer CommandBuffer();

    // Runs op on the recording side once the current tick has completed.
    void DeferOperation(Common::UniqueFunction<void>&& op);
    // Runs the due deferred operations, oldest first.
    void PopPendingOperations();
    // Runs op on the priority thread once the current tick has completed.
    void DeferPriorityOperation(Common::UniqueFunction<void>&& op) {
        {
            std::scoped_lock lock(priority_mutex);
            priority_ops.push_back({std::move(op), CurrentTick()});
        }
        priority_cv.notify_one();
    }
    s32 DeferredCount() const { return deferred_count.load(std::memory_order_acquire); }

    // Records a copy of guest memory that runs in command order, between the
    // GPU commands recorded before and after it.
    template <typename F>
    void RecordHostCopy(F&& copy) {
        const u64 seq = host_copies_recorded.load(std::memory_order_relaxed) + 1;
        host_copies_recorded.store(seq, std::memory_order_release);
        Record([this, copy = std::forward<F>(copy), seq](vk::CommandBuffer) mutable {
            copy();
            host_copies_done.store(seq, std::memory_order_release);
            host_copies_done.notify_all();
        });
    }
    // Returns when every recorded host copy has run and the copy pool drained.
    void WaitHostCopies();
    // Runs callback after every host copy recorded or queued before the call.
    void SignalAfterHostCopies(std::function<void()> callback);
    // Returns when every callback given to SignalAfterHostCopies has run.
    void WaitDeferredSignals();

    bool UsesRecorder() const { return use_recorder; }
    // Observers of the recording thread's own state.
    const RecordChunk* CurrentChunk() const { return current_chunk.get(); }
    std::size_t FilledChunks() const { return filled_chunks.size(); }
    bool DirectMode() const { return direct_mode; }

    // Called at the start of every submission; may record commands and add
    // waits or signals.
    Common::UniqueFunction<void, SubmitInfo&> submit_hook;
    // Called once the queue has taken a submission, with the tick it
    // signals, under the submit mutex. Set before the scheduler is shared.
    Common::UniqueFunction<void, u64> submitted_hook;

    // Serialises every queue submission and present of the process.
    static std::mutex submit_mutex;
    // Switches into direct mode through CommandBuffer().
    static std::atomic<u64> direct_recordings;

private:
    enum class RecordPath { Direct, SyncThenDirect, Chunk };
    // Room reserved for the command that uses a payload.
    static constexpr u64 kCommandRoom = 1024;
    // An unforced kick hands the current chunk over only above this.
    static constexpr u64 kKickThreshold = 32767;

    static constexpr u64 AlignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

    RecordPath ChoosePath(u64 mask) const {
        if (!use_recorder || direct_mode) {
            return RecordPath::Direct;
        }
        return (mask & kToggleRecorderThread) ? RecordPath::SyncThenDirect : RecordPath::Chunk;
    }

    // Moves the current chunk to the filled list when n bytes do not fit.
    void ReserveInChunk(u64 n);

    template <typename F>
    void PlaceCommand(F&& f, u64 mask, bool may_switch) {
        using Command = RecordChunk::TypedCommand<std::remove_cvref_t<F>>;
        static_assert(alignof(Command) <= 8);
        // A command that no chunk can hold is refused when it is compiled.
        static_assert(sizeof(Command) <= RecordChunk::kSize, "Recorded command larger than a chunk");
        u64 offset = AlignUp(current_chunk->used, 8);
        if (offset + sizeof(Command) > RecordChunk::kSize) {
            ASSERT_MSG(may_switch, "No room reserved for a command with a payload");
            NextChunk();
            offset = 0;
        }
        current_chunk->Place(offset, std::forward<F>(f));
        Prefetch(mask);
    }

    void Prefetch(u64 mask) const {
        if (!(mask & kToggleRecordPrefetch) && current_chunk->used + 512 <= RecordChunk::kSize) {
            const u8* const at = current_chunk->data.data() + current_chunk->used;
            __builtin_prefetch(at + 384, 1, 3);
            __builtin_prefetch(at + 448, 1, 3);
        }
    }

    void NextChunk();
    void RecorderThread(std::stop_token stop);
    void PriorityPendingOpsThread(std::stop_token stop);
    void StopPriorityThread();

    const Instance& instance;
    Semaphore master_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    vk::CommandBuffer current_cmdbuf;
    RenderState render_state{};
    bool is_rendering = false;

    // Recording: the current chunk, the filled list and direct mode belong to
    // the recording thread; the rest is under queue_mutex.
    std::unique_ptr<RecordChunk> current_chunk;
    std::vector<std::unique_ptr<RecordChunk>> filled_chunks;
    std::mutex queue_mutex;
    std::condition_variable_any work_cv;
    std::condition_variable drained_cv;
    std::deque<std::unique_ptr<RecordChunk>> recorder_queue;
    std::vector<std::unique_ptr<RecordChunk>> free_chunks;
    std::atomic<bool> busy{false};
    // The queue's length as last stored under the lock; the spinning recorder
    // reads it without the lock.
    std::atomic<u64> queued{0};
    bool sleeping = false;
    bool direct_mode = false;

    bool use_recorder = false;
    std::jthread recorder_thread;

    // Deferred operations, oldest first; the count is read without the lock.
    std::mutex deferred_mutex;
    std::deque<PendingOp> deferred_ops;
    u32 deferred_polls = 0;
    std::atomic<s32> deferred_count{0};

    // Host copies: recorded is raised by the recording thread, done by the
    // thread that ran the copy; waiters on other threads spin on both.
    std::atomic<u64> host_copies_recorded{0};
    std::atomic<u64> host_copies_done{0};
    std::atomic<u64> deferred_signals_recorded{0};
    // Shared with every pending callback, which may fire after the scheduler.
    std::shared_ptr<std::atomic<u64>> deferred_signals_fired = std::make_shared<std::atomic<u64>>(0);

    std::mutex priority_mutex;
    std::condition_variable_any priority_cv;
    std::deque<PendingOp> priority_ops;
    std::jthread priority_thread;
};

} // namespace Vulkan
