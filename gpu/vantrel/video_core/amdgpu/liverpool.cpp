/*
 * Runs the command-processor thread and hands work to it. Graphics submissions become suspended
 * tasks in queue 0; the thread visits the mapped queues in turn, resumes each front task to its
 * next yield or its end, and runs queued jobs between those steps. Once nothing is left it drains
 * the draw pipe, marks the work retired and raises the idle interrupt. submit_mutex guards the job
 * queues and the thread's wake-up, and a queue's m_access guards its tasks. Steps and graphics
 * submissions count their use of the rasterizer, so that a bind can wait for the old one to fall
 * out of use.
 */
#include "video_core/amdgpu/liverpool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "core/platform/irq_controller.h"
#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "video_core_hooks.h"

namespace AmdGpu {
namespace {

// The environment is read once, at the first call; a later change has no effect.
bool CopyGpuBuffers() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::CopyGpuBuffers);
    return on;
}

// KW_WORK_RETIRED: on unless its value starts with '0'.
bool WorkRetiredSwitch() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::WorkRetired);
    return on;
}

} // namespace

alignas(16) std::array<u8, Liverpool::kConstantRamBytes> Liverpool::ConstantEngine::constants_heap{};

void Liverpool::Task::promise_type::unhandled_exception() {
    try {
        // Rethrows the exception in flight so that the handler can sort it by type. One not
        // derived from std::exception leaves this function and comes out of Resume.
        throw;
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

Liverpool::Liverpool() {
    asc_queues.Reserve(2048);
    guest_markers = KwSettings::EnvOn(KwSettings::Env::VkMarkers);
    // The kernel glue always reports the base console mode here.
    num_render_backends = 8;
    // Started last, so that the reservation, the marker flag and the backend count are set before
    // the thread can read them.
    process_thread = std::jthread([this](std::stop_token stoken) { Process(stoken); });
}

Liverpool::~Liverpool() {
    process_thread.request_stop();
    // A WAIT_REG_MEM asleep on the video-out port must see the stop too.
    if (vo_mutex) {
        // Holding the mutex for the notification means that a waiter between its test and its
        // sleep cannot miss it. The port's mutex and condition variable must therefore outlive
        // this object.
        std::scoped_lock lock{*vo_mutex};
        vo_cv->notify_all();
    }
    if (process_thread.joinable()) {
        process_thread.join();
    }
}

// A step of the command-processor thread with the bound rasterizer taken;
// nested steps share the outer one's.
class Liverpool::RasterizerHold {
public:
    explicit RasterizerHold(Liverpool& liverpool_) : liverpool{liverpool_} { liverpool.TakeRasterizer(); }
    ~RasterizerHold() { liverpool.ReleaseRasterizer(); }
    // A copy would release the same take twice.
    RasterizerHold(const RasterizerHold&) = delete;
    RasterizerHold& operator=(const RasterizerHold&) = delete;

private:
    Liverpool& liverpool;
};

// Pointer, number and count are handled under one lock: a bind either finds this use already
// counted or has replaced the pointer before it is read. The low bit of the number picks the
// counter, so binding 4 counts in slot 0 and binding 5 in slot 1.
RasterizerInterface* Liverpool::BeginRasterizerUse(u64& generation) {
    std::scoped_lock lock{binding_mutex};
    generation = binding_generation;
    rasterizer_uses[generation & 1].fetch_add(1, std::memory_order_relaxed);
    return bound_rasterizer;
}

void Liverpool::EndRasterizerUse(u64 generation) {
    std::atomic<u32>& uses = rasterizer_uses[generation & 1];
    // The release pairs with the acquire loads in BindRasterizer, so all that this use did is
    // visible once the bind returns. The last use out wakes the binder.
    if (uses.fetch_sub(1, std::memory_order_release) == 1) {
        uses.notify_all();
    }
}

void Liverpool::TakeRasterizer() {
    // Just the outermost take reads the binding; a nested one moves the count from 1 to 2 and
    // keeps the same pointer. The count is a plain integer, so takes must not overlap on two
    // threads.
    if (rasterizer_holds++ == 0) {
        rasterizer = BeginRasterizerUse(rasterizer_generation);
    }
}

void Liverpool::ReleaseRasterizer() {
    if (--rasterizer_holds == 0) {
        // Cleared before the use is given back: after that the binder may return and its caller
        // may destroy the old rasterizer.
        rasterizer = nullptr;
        EndRasterizerUse(rasterizer_generation);
    }
}

void Liverpool::BindRasterizer(RasterizerInterface* next) {
    // Held through the wait below. With two counters, a second bind during the wait would send new
    // uses back to the slot being drained: from 4 to 5 slot 0 drains, and binding 6 would count
    // there again.
    std::scoped_lock bind{bind_mutex};
    RasterizerInterface* old = nullptr;
    u64 old_generation = 0;
    {
        std::scoped_lock lock{binding_mutex};
        old = bound_rasterizer;
        // Binding the same pointer again keeps the number and waits for nothing.
        if (old == next) {
            return;
        }
        old_generation = binding_generation;
        bound_rasterizer = next;
        ++binding_generation;
    }
    // Every use under the old binding was counted before the lock above was
    // let go. The command-processor thread itself runs no step while it binds.
    if (old && std::this_thread::get_id() != process_thread.get_id()) {
        std::atomic<u32>& uses = rasterizer_uses[old_generation & 1];
        // A wait may return while the count is still above zero, so the value is loaded again
        // until it reads 0.
        for (u32 now = uses.load(std::memory_order_acquire); now != 0; now = uses.load(std::memory_order_acquire)) {
            uses.wait(now, std::memory_order_acquire);
        }
    }
}

RasterizerInterface* Liverpool::BoundRasterizer() const {
    std::scoped_lock lock{binding_mutex};
    return bound_rasterizer;
}

// The three belong together: other methods test vo_mutex alone and then use vo_cv. They are stored
// without a lock, so set the port before other threads queue jobs.
void Liverpool::SetVoPort(const void* port, std::mutex* mutex, std::condition_variable* cv) {
    vo_port = static_cast<const u8*>(port);
    vo_mutex = mutex;
    vo_cv = cv;
}

void Liverpool::Process(std::stop_token stoken) {
    Common::SetCurrentThreadName("Vantrel:GpuCommandProcessor");
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        KwStats::SetThreadClock(static_cast<s32>(clock));
    }
    thread_handle.store(pthread_self());
    thread_id.store(static_cast<s32>(syscall(SYS_gettid)));

    while (!stoken.stop_requested()) {
        {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock{submit_mutex};
            // Jobs and a finished frame start a pass too, not just submissions. A stop request
            // ends the wait with every counter at zero, hence the second test below.
            submit_cv.wait(lock, stoken, [this] {
                return num_submits.load() != 0 || num_commands.load() != 0 || num_ordered.load() != 0 ||
                       submit_done.load();
            });
            const auto idle = std::chrono::steady_clock::now() - start;
            KwStats::Add(KwStats::gpu_idle_ns,
                         static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count()));
        }
        if (stoken.stop_requested()) {
            break;
        }

        VideoCore::StartCapture();

        // One before the graphics queue, so that the first step lands on 0. Meanwhile GetCsRegs
        // gives a job the registers of queue 0.
        curr_qid = -1;
        u64 packets_at_cycle = packets_run;
        u32 idle_cycles = 0;
        // A task that yields on every visit keeps the pass going; a stop
        // request ends it so that destruction is bounded.
        while ((num_submits.load() != 0 || num_commands.load() != 0 || num_ordered.load() != 0) &&
               !stoken.stop_requested()) {
            {
                // Jobs and the task's resumption take separate holds, which lets a waiting bind
                // through between them.
                const RasterizerHold hold{*this};
                ProcessCommands();
                ProcessOrderedCommands(false);
            }
            curr_qid = static_cast<s32>((curr_qid + 1) % num_mapped_queues.load(std::memory_order_acquire));
            if (curr_qid == 0) {
                // A full turn over the queues in which no packet started counts as idle; one
                // started packet resets the count. The first pause comes at count 65.
                idle_cycles = packets_run == packets_at_cycle ? idle_cycles + 1 : 0;
                packets_at_cycle = packets_run;
                if (idle_cycles > kSpinCycles) {
                    BackOff(stoken, idle_cycles - kSpinCycles);
                }
            }
            GpuQueue& queue = mapped_queues[curr_qid];
            Task* task = nullptr;
            {
                std::scoped_lock lock{queue.m_access};
                if (queue.submits.empty()) {
                    continue;
                }
                // The pointer is used after the lock is gone: a push to the underlying deque does
                // not move the elements already there.
                task = &queue.submits.front();
            }
            // The front stays in place while it runs: only this thread pops.
            {
                const RasterizerHold hold{*this};
                task->Resume();
            }
            // A task that yielded stays at the front, so later submissions of the same queue wait
            // behind it.
            if (!task->Done()) {
                continue;
            }
            {
                std::scoped_lock lock{queue.m_access};
                queue.submits.pop();
            }
            if (curr_qid == 0) {
                // Releases ordered jobs: one queued after three graphics submissions may run once
                // this reaches 3.
                ++gfx_retired;
            }
            std::scoped_lock lock{submit_mutex};
            --num_submits;
            submit_cv.notify_all();
        }
        curr_qid = -1;

        {
            const RasterizerHold hold{*this};
            if (submit_done.load()) {
                VideoCore::EndCapture();
                if (rasterizer) {
                    rasterizer->OnSubmit();
                    rasterizer->Flush();
                }
                submit_done = false;
            }
            if (rasterizer) {
                // The order matters: end-of-pipe operations still in the pipe may hand their
                // signals to the scheduler, so waiting for signals first could miss them.
                DrainPipe(kDrainEndOfPass, __LINE__, __func__);
                rasterizer->Scheduler().WaitDeferredSignals();
            }
        }
        {
            std::scoped_lock lock{submit_mutex};
            // A submission that arrived during the drain has raised the count and cleared
            // work_retired under this mutex. The flag then stays false until a later pass ends
            // with no submission left.
            if (num_submits.load() == 0) {
                work_retired = true;
            }
        }
        // Raised after each pass, even one that ran nothing but jobs.
        Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GpuIdle);
    }
}

void Liverpool::BackOff(std::stop_token& stoken, u32 idle_cycles) {
    // Every task only re-tested a guest-memory wait: sleep a little (the game
    // writes memory without telling us), but wake at once for a submission,
    // a job or a stop.
    const auto pause = std::chrono::microseconds(std::min<u32>(kMaxBackOffUs, 10u << std::min<u32>(idle_cycles, 7)));
    const u32 submits = num_submits.load();
    std::unique_lock lock{submit_mutex};
    // Work is already queued here, so the test looks for a changed submission count; a test for
    // nonzero would end the pause at once.
    submit_cv.wait_for(lock, stoken, pause, [&] { return num_commands.load() != 0 || num_submits.load() != submits; });
}

// Does nothing without a rasterizer, and the pointer is null outside a hold, so call this within
// one.
void Liverpool::DrainPipe(u32 reason, u32 line, const char* function) {
    if (rasterizer) {
        rasterizer->DrainDrawPipe(reason, line, function);
    }
}

void Liverpool::ProcessCommands() {
    if (num_commands.load() == 0) {
        return;
    }
    // A job sees every draw recorded before it.
    DrainPipe(kDrainJobs, __LINE__, __func__);
    // The count is read again each time round, so jobs queued by a running job run in this call
    // too.
    while (num_commands.load() != 0) {
        Common::UniqueFunction<void> job;
        {
            // The job is moved out and the mutex let go before it runs, since a job may queue
            // another, which takes this mutex again.
            std::scoped_lock lock{submit_mutex};
            job = std::move(command_queue.front());
            command_queue.pop();
            --num_commands;
        }
        job();
    }
}

void Liverpool::ProcessOrderedCommands(bool label_wait) {
    while (num_ordered.load() != 0) {
        Common::UniqueFunction<void> job;
        {
            std::scoped_lock lock{submit_mutex};
            // Strictly first in, first out: a front job that is not ready holds back those behind
            // it. With label_wait the submission count is ignored and the queue is emptied.
            if (ordered_queue.empty() || (!label_wait && ordered_queue.front().after_gfx > gfx_retired)) {
                return;
            }
            job = std::move(ordered_queue.front().func);
            ordered_queue.pop();
            --num_ordered;
        }
        // Drained once a job is known to be ready, so that a job still waiting for its submissions
        // does not empty the pipe on each turn.
        DrainPipe(kDrainJobs, __LINE__, __func__);
        job();
    }
}

void Liverpool::SendCommandAfterGfx(Common::UniqueFunction<void> func) {
    u64 after = 0;
    {
        // gfx_queued grows under this lock together with the push of the task, so the number read
        // matches the tasks in the queue. The lock is dropped before submit_mutex is taken.
        std::scoped_lock lock{mapped_queues[0].m_access};
        after = gfx_queued;
    }
    {
        std::scoped_lock lock{submit_mutex};
        ordered_queue.push({after, std::move(func)});
        ++num_ordered;
        submit_cv.notify_one();
    }
    if (vo_mutex) {
        std::scoped_lock lock{*vo_mutex};
        vo_cv->notify_all();
    }
}

void Liverpool::QueueCommand(Common::UniqueFunction<void> func) {
    {
        std::scoped_lock lock{submit_mutex};
        command_queue.push(std::move(func));
        ++num_commands;
        submit_cv.notify_one();
    }
    // A WAIT_REG_MEM asleep on a video-out label runs the job and re-tests.
    if (vo_mutex) {
        std::scoped_lock lock{*vo_mutex};
        vo_cv->notify_all();
    }
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb, bool carries_flip) {
    // Kept before dcb may be redirected to the copy.
    const u32* const guest = dcb.data();
    if (CopyGpuBuffers()) {
        std::tie(dcb, ccb) = CopyCmdBuffers(dcb, ccb);
    }
    GpuQueue& queue = mapped_queues[0];
    // The game's thread uses the bound rasterizer too: an unbinding waits
    // for the submission.
    u64 generation = 0;
    // Counted directly rather than through TakeRasterizer, whose pointer and hold count belong to
    // the command processor's steps. The use lasts until the function returns, on every path.
    RasterizerInterface* const bound = BeginRasterizerUse(generation);
    struct UseEnd {
        Liverpool& liverpool;
        u64 generation;
        ~UseEnd() { liverpool.EndRasterizerUse(generation); }
    } const use_end{*this, generation};
    DrawPreparationInterface* prep = bound ? bound->DrawPreparation() : nullptr;
    {
        std::shared_ptr<PreparedSubmission> record;
        if (prep) {
            // Built before the queue is locked, so that this work does not hold up the
            // command-processor thread.
            record = prep->Build(dcb);
        }
        std::scoped_lock lock{queue.m_access};
        s64 sequence = -1;
        if (prep) {
            // Number, record and task are queued under one lock, so records and tasks keep the
            // same order when two threads submit. Without preparation the task gets -1.
            sequence = static_cast<s64>(prep_sequence++);
            prep->Enqueue(static_cast<u64>(sequence), std::move(record));
        }
        // The task is created suspended, so no packet is interpreted on the caller's thread. It
        // receives spans, not data: the buffers must stay valid until it is done.
        queue.submits.push(ProcessGraphics(dcb, ccb, sequence, 0, guest, carries_flip));
        ++gfx_queued;
    }
    std::scoped_lock lock{submit_mutex};
    ++num_submits;
    work_retired = false;
    submit_cv.notify_one();
}

void Liverpool::SubmitDone() {
    std::scoped_lock lock{submit_mutex};
    // The next copy starts at dword 0 again; the buffers keep their size and capacity.
    mapped_queues[0].ccb_buffer_offset = 0;
    mapped_queues[0].dcb_buffer_offset = 0;
    submit_done = true;
    submit_cv.notify_one();
}

// The count reaches zero when the last task is popped, before the end-of-pass drain. With the
// switch on, idle is reported after that drain has finished too.
bool Liverpool::IsGpuIdle() const {
    if (num_submits.load() != 0) {
        return false;
    }
    if (!WorkRetiredSwitch()) {
        return true;
    }
    std::scoped_lock lock{submit_mutex};
    return work_retired;
}

void Liverpool::ReserveCopyBuffers(std::size_t dwords) {
    std::scoped_lock lock{mapped_queues[0].m_access};
    mapped_queues[0].dcb_buffer.reserve(dwords);
    mapped_queues[0].ccb_buffer.reserve(dwords);
}

std::pair<std::span<const u32>, std::span<const u32>> Liverpool::CopyCmdBuffers(std::span<const u32> dcb,
                                                                                 std::span<const u32> ccb) {
    GpuQueue& queue = mapped_queues[0];
    // The buffers never reallocate: tasks in flight point into them.
    const auto copy = [](std::vector<u32>& buffer, std::atomic<u32>& offset, std::span<const u32> source,
                         bool is_dcb) -> std::span<const u32> {
        const std::size_t at = offset.load();
        if (is_dcb) {
            // With 1000 dwords reserved and 900 used, 100 more fit and 101 stop here. Staying
            // within the capacity keeps the resize below from moving the data.
            ASSERT_MSG(buffer.capacity() >= at + source.size(), "dcb copy buffer out of reserved space");
        } else {
            ASSERT_MSG(buffer.capacity() >= at + source.size(), "ccb copy buffer out of reserved space");
        }
        if (source.empty()) {
            return source;
        }
        // The size never shrinks: at size 500, 100 dwords copied to offset 0 leave it at 500,
        // while 100 copied to offset 450 raise it to 550.
        buffer.resize(std::max(buffer.size(), at + source.size()));
        std::copy(source.begin(), source.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        offset.store(static_cast<u32>(at + source.size()));
        return {buffer.data() + at, source.size()};
    };
    // SubmitGfx takes this mutex itself after the copy; it is not recursive, so do not call this
    // with it held.
    std::scoped_lock lock{queue.m_access};
    return {copy(queue.dcb_buffer, queue.dcb_buffer_offset, dcb, true),
            copy(queue.ccb_buffer, queue.ccb_buffer_offset, ccb, false)};
}

} // namespace AmdGpu
