// The model of the console GPU's command processor: the graphics queue and
// the compute queues, the resumable tasks that interpret their PM4 buffers on
// one thread, the jobs other subsystems run on that thread, and the idle test.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "core/platform/irq_controller.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {

class Liverpool {
public:
    static constexpr u32 kNumGfxRings = 1;
    static constexpr u32 kNumComputePipes = 7;
    static constexpr u32 kNumQueuesPerPipe = 8;
    static constexpr u32 kNumTotalQueues = kNumGfxRings + kNumComputePipes * kNumQueuesPerPipe; // 57
    static constexpr u32 kConstantRamBytes = 0xC000;
    // Byte offset of the sixteen 8-byte buffer labels in a video-out port.
    static constexpr u32 kVoLabelsOffset = 432;
    static constexpr u32 kVoLabelsEnd = kVoLabelsOffset + 15 * 8; // last label, inclusive

    // A resumable task of the command processor (a stackless coroutine):
    // created suspended, resumed to its next yield or its end, then kept in
    // its done state until its owner destroys it (the destructor does).
    class Task {
    public:
        struct promise_type {
            Task get_return_object() noexcept { return Task{Handle::from_promise(*this)}; }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_always final_suspend() noexcept { return {}; }
            void return_void() noexcept {}
            // A std::exception is the unreachable-code stop; others propagate.
            void unhandled_exception();
        };
        using Handle = std::coroutine_handle<promise_type>;

        Task() = default;
        Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
        Task& operator=(Task&& other) noexcept {
            if (this != &other) {
                Destroy();
                handle = std::exchange(other.handle, {});
            }
            return *this;
        }
        ~Task() { Destroy(); }

        explicit operator bool() const noexcept { return static_cast<bool>(handle); }
        bool Done() const noexcept { return handle.done(); }
        void Resume() const { handle.resume(); }
        void Destroy() noexcept {
            if (handle) {
                handle.destroy();
                handle = {};
            }
        }

    private:
        explicit Task(Handle handle_) : handle(handle_) {}
        Handle handle{};
    };

    // One mapped compute ring (filled by the graphics driver's mapping).
    struct AscQueueInfo {
        u64 map_addr;
        u32* read_addr;
        u32 ring_size_dw;
        u32 pipe_id;
        // The first part of a packet that the end of a slice cut; grows to
        // the packet's length, at most the ring's.
        std::vector<u32> tmp_packet;
        u32 tmp_dwords;
    };

    // A queued guest write that has not happened yet.
    struct PendingFence {
        u64 address;
        u64 value;
        u32 size;          // bytes, 4 or 8
        u64 pipe_position; // draw-pipe producer position once queued; 0 without a pipe
    };

    struct ConstantEngine {
        // The console's one constant RAM, shared by every instance.
        alignas(16) static std::array<u8, kConstantRamBytes> constants_heap;
    };

    Liverpool();
    ~Liverpool();
    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Queues one graphics submission; `ccb` may be empty. `carries_flip`:
    // the DCB ends in the graphics driver's flip request, whose flip
    // interrupt is raised at the end of the DCB when its packets were
    // skipped (a flip armed on it would wait for ever).
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb, bool carries_flip = false);
    // Queues one slice of the compute ring mapped as `vqid` (1..56).
    void SubmitAsc(u32 vqid, std::span<const u32> acb);
    void SubmitDone();
    bool IsGpuIdle() const;

    // Runs `func` on the command-processor thread between packets. With
    // `wait`, returns after it ran; never call that form from the thread itself.
    template <bool wait = false, typename Func>
    void SendCommand(Func&& func) {
        if constexpr (wait) {
            // The job owns the flag with the caller: the notification never
            // touches a caller that has already returned.
            auto finished = std::make_shared<std::atomic<bool>>(false);
            QueueCommand([finished, f = std::forward<Func>(func)]() mutable {
                f();
                finished->store(true, std::memory_order_release);
                finished->notify_all();
            });
            finished->wait(false, std::memory_order_acquire);
        } else {
            QueueCommand(Common::UniqueFunction<void>(std::forward<Func>(func)));
        }
    }

    // Runs `func` on the command-processor thread once the graphics
    // submissions queued before it have been processed, so that a flip shows
    // what they drew. A wait on a video-out label runs it earlier: the flip
    // may be what frees the label.
    void SendCommandAfterGfx(Common::UniqueFunction<void> func);

    // Binds the rasterizer the command processor works with (null: none).
    // Replacing or removing one waits until no command-processor step or
    // submission that took the old one still runs (not on the
    // command-processor thread itself, which holds no step then): afterwards
    // nothing here reaches it.
    void BindRasterizer(RasterizerInterface* rasterizer_);
    RasterizerInterface* BoundRasterizer() const;
    // The video-out port whose labels WAIT_REG_MEM may sleep on, with the
    // mutex and condition variable its driver notifies after writing a label.
    void SetVoPort(const void* port, std::mutex* mutex, std::condition_variable* cv);

    // The compute registers of the queue being served.
    ComputeProgram& GetCsRegs() { return mapped_queues[curr_qid < 0 ? 0 : curr_qid].cs_state; }
    std::thread::native_handle_type GetThreadHandle() const { return thread_handle.load(); }
    s32 GetThreadId() const { return thread_id.load(); }

    // Copies the submission into the graphics queue's copy buffers.
    std::pair<std::span<const u32>, std::span<const u32>> CopyCmdBuffers(std::span<const u32> dcb,
                                                                         std::span<const u32> ccb);
    // Runs the queued jobs.
    void ProcessCommands();

    // Reserves each graphics copy buffer (dwords); must precede submissions.
    void ReserveCopyBuffers(std::size_t dwords);

    // Forwarders to the register-packet functions.
    static u64 HashRegisterPacket(u64 hash, const u32* dwords, std::size_t count) {
        return AmdGpu::HashRegisterPacket(hash, dwords, count);
    }
    static RegisterPacketResult ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& hash,
                                                            RegDirty* dirty) {
        return AmdGpu::ApplyGraphicsRegisterPacket(regs, packet, hash, dirty);
    }

    // Statistics and state read by tests and by the driver.
    u64 ZpassCounter() const { return zpass_counter; }
    u64 IndirectArgsAddress() const { return indirect_args_addr; }
    const ComputeProgram& QueueCsState(u32 queue) const { return mapped_queues[queue].cs_state; }

    // Hooks of the fence code: the records of queued writes that a later
    // WAIT_REG_MEM may answer early.
    void NotePendingWrite(const u32* write_data_packet, u32 size);
    void NotePendingFences(const u32* packet);
    bool PendingFenceValue(u64 address, u32& out);

    // The end of every fence and WRITE_DATA write into guest memory: wakes
    // CPU threads waiting on a label in the range.
    static void LabelWritten(u64 address, u64 size);
    // The flip marker's interrupt.
    static void SignalFlip();
    // An end-of-pipe or end-of-shader packet's write and interrupt, executed
    // now (24 or 20 bytes from the header).
    static void SignalEndOfPipe(const u32* packet);
    // `rasterizer` (may be null) reads the GDS.
    static void SignalEndOfShader(const u32* packet, RasterizerInterface* rasterizer);
    // A compute queue's RELEASE_MEM write and its `interrupt`.
    // False when its value could not be written (the label is not mapped).
    static bool SignalReleaseMem(const u32* packet, Platform::InterruptId interrupt, RasterizerInterface* rasterizer);

    Regs regs{};
    RenderTargetExtents extents{};
    RegDirty dirty{};
    std::deque<PendingFence> pending_fences;
    u64 reg_hash = 0;
    u64 prep_sequence = 0;
    Common::SlotVector<AscQueueInfo> asc_queues;

private:
    struct GpuQueue {
        std::mutex m_access;
        std::atomic<u32> dcb_buffer_offset{0};
        std::atomic<u32> ccb_buffer_offset{0};
        std::vector<u32> dcb_buffer;
        std::vector<u32> ccb_buffer;
        std::queue<Task> submits;
        ComputeProgram cs_state{};
    };

    struct ConstantBlock {
        u32 ce_count = 0;
        u32 de_count = 0;
    };

    void QueueCommand(Common::UniqueFunction<void> func);
    // The jobs of SendCommandAfterGfx whose submissions are done; with
    // `label_wait`, all of them.
    void ProcessOrderedCommands(bool label_wait);
    void Process(std::stop_token stoken);
    // Cycles in a row that only re-test waits before the thread pauses.
    static constexpr u32 kSpinCycles = 64;
    static constexpr u32 kMaxBackOffUs = 1000;
    void BackOff(std::stop_token& stoken, u32 idle_cycles);

    // `depth`: indirect buffers above this one (0 for a submission); `guest`:
    // where the game wrote dcb[0] (dcb itself may be a copy).
    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, s64 prep_seq, u32 depth,
                         const u32* guest, bool carries_flip = false);
    Task ProcessCeUpdate(std::span<const u32> ccb, u32 depth);
    // One slice of a compute ring (or, is_indirect, a buffer it calls);
    // `queue_index` is the virtual queue id - 1.
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 queue_index, u32 depth);
    // SET_SH_REG on a compute queue.
    void HandleSetShRegAsc(std::span<const u32> packet, u32 queue_index);
    // DMA_DATA on a compute queue; `slice` is the running slice.
    void HandleDmaDataAsc(std::span<const u32> packet, std::span<const u32> slice,
                          std::vector<std::pair<const u32*, u64>>& deferred);
    // A dispatch on the rasterizer, in debug labels when its markers are on;
    // `asc_queue` names the compute queue (-1: the graphics queue).
    void RunDispatch(bool indirect, u64 address, u32 offset, s32 asc_queue, const void* packet);

    // Packet handlers that never yield; `packet` starts at the header and
    // holds exactly the packet.
    void HandleNop(std::span<const u32> packet);
    // The flip interrupt, in draw order behind the work recorded before it.
    void RaiseFlip();
    void HandleSetBase(std::span<const u32> packet);
    void HandleDispatchDirect(std::span<const u32> packet);
    void HandleDispatchIndirect(std::span<const u32> packet);
    void HandleDraw(std::span<const u32> packet, DrawPreparationInterface* prep);
    void HandleSetShRegCompute(std::span<const u32> packet, u32 queue);
    void HandleWriteData(std::span<const u32> packet);
    void HandleEventWrite(std::span<const u32> packet);
    void HandleEndOfPipe(std::span<const u32> packet);
    void HandleEndOfShader(std::span<const u32> packet);
    void HandleDmaData(std::span<const u32> packet);
    void HandleStrmoutUpdate(std::span<const u32> packet);
    void HandleCopyData(std::span<const u32> packet);
    // COND_EXEC: the dwords after the packet to skip.
    u32 CondExecSkip(std::span<const u32> packet);
    // WAIT_REG_MEM: the test on the live value.
    bool WaitRegMemPasses(std::span<const u32> packet);
    // WAIT_REG_MEM on a video-out label while only the graphics queue has
    // work: sleeps on the port until the test passes, running queued jobs
    // meanwhile. False when the label is not the port's or a stop ended it.
    bool TryWaitVoLabel(std::span<const u32> packet, bool& stopped);
    // True when [address, address + bytes) lies within the video-out port's
    // buffer labels.
    bool InVoLabels(u64 address, u64 bytes) const;
    // WAIT_REG_MEM answered by a queued, not yet executed write.
    bool WaitRegMemPendingPasses(std::span<const u32> packet);
    // CE side.
    void WriteConstRam(std::span<const u32> packet);
    void DumpConstRam(std::span<const u32> packet);

    void DrainPipe(u32 reason, u32 line, const char* function);
    // The draw pipe's producer position, 0 without a pipe.
    u64 PipeProducer() const;
    void PrunePendingFences();

    // The draw engine's side of the constant-engine handshake.
    void ResumeConstantEngine(Task& ce_task);
    void WaitOnCeCounter(Task& ce_task);
    // Runs the constant engine to its end after the draw buffer ended.
    void FinishConstantEngine(Task& ce_task);

    std::array<GpuQueue, kNumTotalQueues> mapped_queues{};
    std::atomic<u32> num_mapped_queues{1};
    u64 indirect_args_addr = 0;
    // Flip interrupts raised by graphics packets (command-processor thread).
    u64 flips_raised = 0;
    u32 num_render_backends = 8;
    u64 zpass_counter = 0;
    ConstantBlock cblock{};
    // Set by the constant engine while it yields at WaitOnDeCounterDiff.
    bool ce_waits_on_de = false;
    // The command-processor thread's view of the bound rasterizer: taken at
    // the start of each step it runs (a task's resumption, a job, the end of
    // a pass) and null between them, so that an unbinding waits for the step
    // and nothing afterwards sees the old one.
    class RasterizerHold;
    void TakeRasterizer();
    void ReleaseRasterizer();
    // Counts a use under the binding it reads, and gives that binding's
    // number; EndRasterizerUse takes the number back.
    RasterizerInterface* BeginRasterizerUse(u64& generation);
    void EndRasterizerUse(u64 generation);
    RasterizerInterface* rasterizer = nullptr;
    // The number of the binding `rasterizer` came from: draw preparation a
    // submission began under another binding is not touched.
    u64 rasterizer_generation = 0;
    u32 rasterizer_holds = 0;
    // The binding, its number and the count of uses under it change
    // together; binds come one at a time.
    mutable std::mutex binding_mutex;
    std::mutex bind_mutex;
    RasterizerInterface* bound_rasterizer = nullptr;
    u64 binding_generation = 0;
    // Uses (steps and submissions) by the parity of their binding's number:
    // an unbinding waits for the old binding's count only, which new uses
    // never raise.
    std::array<std::atomic<u32>, 2> rasterizer_uses{};
    const u8* vo_port = nullptr;
    std::mutex* vo_mutex = nullptr;
    std::condition_variable* vo_cv = nullptr;
    bool guest_markers = false;

    std::atomic<u32> num_submits{0};
    bool work_retired = true;
    std::atomic<u32> num_commands{0};
    std::atomic<bool> submit_done{false};
    mutable std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::queue<Common::UniqueFunction<void>> command_queue;
    struct OrderedCommand {
        u64 after_gfx; // graphics submissions queued before it
        Common::UniqueFunction<void> func;
    };
    std::queue<OrderedCommand> ordered_queue; // under submit_mutex
    std::atomic<u32> num_ordered{0};
    u64 gfx_queued = 0;  // under the graphics queue's m_access
    u64 gfx_retired = 0; // the command-processor thread's
    std::atomic<std::thread::native_handle_type> thread_handle{};
    std::atomic<s32> thread_id{0};
    s32 curr_qid = -1;
    // Packets started by any task; a cycle over the queues that starts none
    // only re-tested waits.
    u64 packets_run = 0;
    // Last member: the thread starts once everything above exists.
    std::jthread process_thread;
};

} // namespace AmdGpu
