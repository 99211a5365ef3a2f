/*
 * Opens and closes rendering passes, submits the command buffer and waits for ticks. Flush, Finish
 * and Wait reach the queue through SubmitExecution, which takes a tick, drains the recorder,
 * submits, and begins the next command buffer before it returns. Passes go through Record, so
 * is_rendering and render_state describe the point that recording has reached, not what the
 * recorder has executed. The submit mutex is static and therefore shared by all schedulers.
 */
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

namespace Vulkan {

namespace {

// KW_VK_RECORD_THREAD is on unless it begins with 0; read once per process.
bool RecordThreadAllowed() {
    static const bool allowed = KwSettings::EnvOn(KwSettings::Env::VkRecordThread);
    return allowed;
}

} // namespace

std::mutex Scheduler::submit_mutex;
std::atomic<u64> Scheduler::direct_recordings{0};

vk::PipelineStageFlags2 SubmitInfo::WaitStage(u32 index) const {
    if (wait_stages[index]) {
        return wait_stages[index];
    }
    return index == 1 ? vk::PipelineStageFlagBits2::eColorAttachmentOutput : vk::PipelineStageFlagBits2::eAllCommands;
}

Scheduler::Scheduler(const Instance& instance_, bool use_recorder_)
    : instance(instance_), master_semaphore(instance_), command_pool(instance_, &master_semaphore) {
    if (use_recorder_ && RecordThreadAllowed()) {
        current_chunk = AcquireChunk();
        // The thread may start before current_cmdbuf is set below; it reads the handle only once a
        // chunk has been queued.
        recorder_thread = std::jthread([this](std::stop_token stop) { RecorderThread(stop); });
        use_recorder = true;
    }
    AllocateWorkerCommandBuffers();
    priority_thread = std::jthread([this](std::stop_token stop) { PriorityPendingOpsThread(stop); });
}

Scheduler::~Scheduler() {
    // Operations still queued are destroyed without running.
    StopPriorityThread();
    if (use_recorder) {
        // Runs whatever was recorded and leaves the queue empty, so the stop request then ends the
        // recorder's loop.
        SyncRecording();
        recorder_thread.request_stop();
        {
            std::scoped_lock lock(queue_mutex);
            work_cv.notify_all();
        }
        // Joined in the body, while the queue, the mutex and the condition variables that the loop
        // uses still exist.
        recorder_thread.join();
    }
}

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

namespace {

u64 DiagnosticNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

void Scheduler::Finish(std::source_location location) {
    // Read before the flush, which advances it: if this is 7, the flush signals 7 and the current
    // tick becomes 8, so Wait(7) does not submit a second time.
    const u64 tick = CurrentTick();
    const u64 start = WaitDiagnostics::Enabled() ? DiagnosticNowNs() : 0;
    Flush();
    Wait(tick, location, WaitDiagnostics::Enabled() ? DiagnosticNowNs() - start : 0);
}

void Scheduler::Wait(u64 tick, std::source_location location, u64 extra_submit_ns) {
    const bool diagnostics = WaitDiagnostics::Enabled();
    const u64 start = diagnostics ? DiagnosticNowNs() : 0;
    // With the current tick at 5, Wait(5) submits first and Wait(4) only waits. One flush signals
    // one tick, so a tick above the current one would not be reached by it.
    if (tick >= CurrentTick()) {
        Flush();
    }
    const u64 wait_start = diagnostics ? DiagnosticNowNs() : 0;
    {
        KwStats::WaitTimer timer(KwStats::tick_wait_ns);
        master_semaphore.Wait(tick);
    }
    if (diagnostics) {
        // Submission and waiting are charged separately; a flush already timed by Finish arrives
        // as extra_submit_ns and joins the submission share.
        WaitDiagnostics::Get().Charge(location.file_name(), location.line(), extra_submit_ns + (wait_start - start),
                                      DiagnosticNowNs() - wait_start);
    }
}

void Scheduler::WaitSubmitted(std::source_location location) {
    const u64 tick = CurrentTick();
    if (tick > 1) {
        // The tick before the current one has already been taken by a submission, so this wait
        // does not flush.
        Wait(tick - 1, location, 0);
    }
}

void Scheduler::AllocateWorkerCommandBuffers() {
    current_cmdbuf = command_pool.Commit();
    vk::CommandBufferBeginInfo begin{};
    begin.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit;
    Check(current_cmdbuf.begin(&begin));
    // A new command buffer inherits no dynamic state from the previous one, so all of it has to be
    // set again.
    dynamic_state.MarkAllDirty();
}

void Scheduler::BeginRendering(const RenderState& state) {
    // Clear flags are part of the comparison but do not force a new pass: asking again for the
    // same state while it is open clears nothing a second time.
    if (is_rendering && std::memcmp(&state, &render_state, sizeof(RenderState)) == 0) {
        return;
    }
    EndRendering();
    is_rendering = true;
    std::memcpy(&render_state, &state, sizeof(RenderState));

    // Its pointers stay null until the command runs. The struct is copied into the command, and
    // addresses taken now would point into this stack frame.
    struct Description {
        vk::RenderingInfo info{};
        std::array<vk::RenderingAttachmentInfo, RenderState::kMaxColorAttachments> colors{};
        vk::RenderingAttachmentInfo depth{};
        vk::RenderingAttachmentInfo stencil{};
    };
    Description d{};
    d.info.renderArea.extent = vk::Extent2D{state.width, state.height};
    d.info.layerCount = state.layers;
    // Clamped to the size of the colour array: a count of 10 would describe 8 attachments.
    d.info.colorAttachmentCount = std::min<u32>(state.color_count, RenderState::kMaxColorAttachments);
    for (u32 i = 0; i < d.info.colorAttachmentCount; ++i) {
        const RenderState::Color& c = state.color_attachments[i];
        d.colors[i].imageView = c.view;
        d.colors[i].imageLayout = c.layout;
        d.colors[i].loadOp = c.clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad;
        d.colors[i].storeOp = vk::AttachmentStoreOp::eStore;
        d.colors[i].clearValue = c.clear_value;
    }
    const auto load = [](u8 op) { return op ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad; };
    const bool has_depth = state.has_depth != 0;
    const bool has_stencil = state.has_stencil != 0;
    if (has_depth) {
        d.depth.imageView = state.depth_view;
        d.depth.imageLayout = state.depth_layout;
        d.depth.loadOp = load(state.clear_depth);
        d.depth.storeOp = vk::AttachmentStoreOp::eStore;
        d.depth.clearValue.depthStencil = vk::ClearDepthStencilValue{state.depth_clear_value, 0};
    }
    if (has_stencil) {
        // Depth and stencil share one view and layout, so a stencil-only pass also passes its view
        // in depth_view. Load operations and clear values stay separate.
        d.stencil.imageView = state.depth_view;
        d.stencil.imageLayout = state.depth_layout;
        d.stencil.loadOp = load(state.clear_stencil);
        d.stencil.storeOp = vk::AttachmentStoreOp::eStore;
        d.stencil.clearValue.depthStencil = vk::ClearDepthStencilValue{0.0f, state.stencil_clear_value};
    }
    // The recorded copy points the description at its own attachment records.
    Record([d, has_depth, has_stencil](vk::CommandBuffer cmdbuf) mutable {
        d.info.pColorAttachments = d.colors.data();
        d.info.pDepthAttachment = has_depth ? &d.depth : nullptr;
        d.info.pStencilAttachment = has_stencil ? &d.stencil : nullptr;
        // The barrier goes before the pass opens, and in EndRendering after it closes, because
        // Vulkan restricts barriers inside dynamic rendering.
        if (FullBarriers()) {
            RecordFullBarrier(cmdbuf);
        }
        cmdbuf.beginRendering(d.info);
    });
}

void Scheduler::EndRendering() {
    if (!is_rendering) {
        return;
    }
    is_rendering = false;
    Record([](vk::CommandBuffer cmdbuf) {
        cmdbuf.endRendering();
        if (FullBarriers()) {
            RecordFullBarrier(cmdbuf);
        }
    });
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    std::scoped_lock lock(submit_mutex);
    // fetch_add returns the old value: at 7 this submission signals 7 and CurrentTick() is 8 from
    // here on, also inside submit_hook, although what the hook records still goes out with 7.
    const u64 signal_tick = master_semaphore.current_tick.fetch_add(1, std::memory_order_acq_rel);
    if (submit_hook) {
        submit_hook(info);
    }
    // The last stamp of the command buffer: the gap until the next one's
    // first stamp is the GPU waiting for work.
    if (TimestampProfiler* profiler = TimestampProfiler::instance_ptr;
        profiler && profiler->RecordingScheduler() == this) {
        if (!profiler->HasLabel(kGpuIdleLabel)) {
            profiler->AddLabel(kGpuIdleLabel, "(between submissions: GPU idle)");
        }
        profiler->WriteTimestamp(kGpuIdleLabel);
    }
    // Closing the pass records a command itself, so it comes before the sync; the sync in turn
    // comes before end(), after which nothing more may be written to the buffer.
    EndRendering();
    SyncRecording();
    // Guest bytes the recorded copies read are filled by host copies and
    // copy-pool jobs: every one of them lands before the GPU can read it.
    WaitHostCopies();
    Check(current_cmdbuf.end());

    // Checked after submit_hook, which may have added entries of its own.
    ASSERT_MSG(info.num_wait_semas <= SubmitInfo::kMaxWaits && info.num_signal_semas <= SubmitInfo::kMaxSignals,
               "Submission with {} waits and {} signals", info.num_wait_semas, info.num_signal_semas);
    // The master semaphore takes the slot behind the caller's signals: three of them fill 0 to 2
    // and it goes to 3, the last one. The count is raised in the caller's own record, so a
    // SubmitInfo should be built anew for each submission.
    info.signal_semas[info.num_signal_semas] = master_semaphore.Handle();
    info.signal_ticks[info.num_signal_semas] = signal_tick;
    ++info.num_signal_semas;

    std::array<vk::SemaphoreSubmitInfo, SubmitInfo::kMaxWaits> waits{};
    for (u32 i = 0; i < info.num_wait_semas; ++i) {
        waits[i].semaphore = info.wait_semas[i];
        waits[i].value = info.wait_ticks[i];
        waits[i].stageMask = info.WaitStage(i);
    }
    std::array<vk::SemaphoreSubmitInfo, SubmitInfo::kMaxSignals + 1> signals{};
    for (u32 i = 0; i < info.num_signal_semas; ++i) {
        signals[i].semaphore = info.signal_semas[i];
        signals[i].value = info.signal_ticks[i];
        signals[i].stageMask = vk::PipelineStageFlagBits2::eAllCommands;
    }
    vk::CommandBufferSubmitInfo command_buffer{};
    command_buffer.commandBuffer = current_cmdbuf;
    vk::SubmitInfo2 submit{};
    submit.waitSemaphoreInfoCount = info.num_wait_semas;
    submit.pWaitSemaphoreInfos = waits.data();
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &command_buffer;
    submit.signalSemaphoreInfoCount = info.num_signal_semas;
    submit.pSignalSemaphoreInfos = signals.data();
    const vk::Result result = instance.GetGraphicsQueue().submit2(1, &submit, info.fence);
    if (result == vk::Result::eErrorDeviceLost) {
        KW_ASSERT_FAIL("Assertion Failed!\nDevice lost during submit");
    }
    // Any other failure leaves the tick unreached, and every later wait for
    // it would hang.
    Check<"submit">(result);
    if (submitted_hook) {
        submitted_hook(u64{signal_tick});
    }

    // Refreshed first, so that the pool can reuse buffers that have just finished and due
    // operations are recognised.
    master_semaphore.Refresh();
    // The tick has already advanced, so the new buffer's slot is stamped with the tick that its
    // own submission will signal.
    AllocateWorkerCommandBuffers();
    // Comes after the new buffer was begun, so operations that record have one to write to.
    // submit_mutex is still held, so an operation run from here must not submit.
    PopPendingOperations();
}

bool Scheduler::FullBarriers() {
    // The initialiser of the static runs once, so the notice is printed a single time however many
    // schedulers ask.
    static const bool on = [] {
        const bool set = KwSettings::EnvOn(KwSettings::Env::FullBarriers);
        if (set) {
            std::puts("GPU: full barriers on (KW_FULL_BARRIERS=1)");
            std::fflush(stdout);
        }
        return set;
    }();
    return on;
}

void Scheduler::RecordFullBarrier(vk::CommandBuffer cmdbuf) {
    // All stages and all memory accesses on both sides: everything recorded earlier finishes, and
    // its writes are visible, before anything later starts.
    vk::MemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    vk::DependencyInfo dependency{};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    cmdbuf.pipelineBarrier2(&dependency);
}

} // namespace Vulkan
