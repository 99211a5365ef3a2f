// The road of a flip after the game submitted it: counted as pending,
// prepared into a frame on the command-processor thread behind the graphics
// work queued before it, taken by the present thread and presented on the
// present-job thread.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/entry_support.h"
#include "core/libraries/videoout/frame_statistics.h"
#include "kw_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/presenter/presenter_link.h"

namespace Libraries::VideoOut {

namespace {

using Entry::kLog;

} // namespace

namespace {

// Under the label lock, so that a flip completing meanwhile sees the count
// and the label together.
void CountFlipOf(VideoOutPort& port, s32 index, s32 change) {
    if (static_cast<u32>(index) >= kMaxDisplayBuffers) {
        return;
    }
    std::scoped_lock lock{port.vo_mutex};
    s32& count = port.flips_in_flight[index];
    count = std::max(count + change, 0);
}

} // namespace

bool VideoOutDriver::ArmEopFlip(VideoOutPort* port, s32 index) {
    {
        std::scoped_lock lock{port->port_mutex};
        if (port->flip_status.flip_pending_num + port->eop_armed > kMaxPendingFlips) {
            LOG_ERROR(kLog, "Flip queue is full");
            return false;
        }
        ++port->eop_armed;
    }
    CountFlipOf(*port, index, 1);
    return true;
}

bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    bool refused = false;
    {
        std::scoped_lock lock{port->port_mutex};
        FlipStatus& status = port->flip_status;
        // A direct flip leaves room for the armed ones; an armed one's room
        // was kept when it was armed.
        const s32 queued = status.flip_pending_num + (eop ? 0 : port->eop_armed);
        if (eop && port->eop_armed > 0) {
            --port->eop_armed;
        }
        refused = index != -1 && queued > kMaxPendingFlips;
        if (!refused) {
            if (eop) {
                ++status.gc_queue_num;
            }
            ++status.flip_pending_num;
            status.submit_tsc = Kernel::sceKernelReadTsc();
        }
    }
    if (refused) {
        LOG_ERROR(kLog, "Flip queue is full");
        // An armed flip was counted when it was armed.
        if (eop) {
            CountFlipOf(*port, index, -1);
        }
        return false;
    }
    if (!eop) {
        CountFlipOf(*port, index, 1);
    }
    if (eop || !liverpool) {
        // An armed flip's handler runs on the command-processor thread.
        SubmitFlipInternal(port, index, flip_arg, eop);
    } else {
        liverpool->SendCommandAfterGfx(
            [this, port, index, flip_arg] { SubmitFlipInternal(port, index, flip_arg, false); });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    Vulkan::Frame* frame = nullptr;
    bool blank = index == -1;
    BufferAttributeGroup group{};
    u64 address = 0;
    if (!blank) {
        std::scoped_lock lock{port->port_mutex};
        const s32 group_index =
            static_cast<u32>(index) < kMaxDisplayBuffers ? Load(port->buffer_slots[index].group_index) : -1;
        if (group_index < 0) {
            // The entry points refuse a free slot; the game unregistered the
            // buffer since. The flip completes with a blank frame.
            LOG_ERROR(kLog, "Trying to flip an unregistered buffer! (bufferIndex = {})", index);
            blank = true;
        } else {
            group = port->groups[group_index];
            address = Load(port->buffer_slots[index].address_left);
        }
    }
    if (presenter) {
        frame = blank ? presenter->PrepareBlankFrame(false) : presenter->PrepareFrame(group, address);
    }
    {
        std::scoped_lock lock{mutex};
        requests.push_back({frame, port, flip_arg, index, eop});
    }
    request_cv.notify_one();
}

std::optional<VideoOutDriver::Request> VideoOutDriver::PopRequest() {
    std::scoped_lock lock{mutex};
    if (requests.empty()) {
        return std::nullopt;
    }
    // As the console's flip waits for the end of the work queued before it,
    // a flip completes only once the GPU has finished its frame: the game
    // must not see its picture shown (the flip event and status, the
    // previous buffer freed) while it is still being drawn, or on a slow
    // GPU its last frames never reach the window before it moves on.
    const Request& head = requests.front();
    if (head.frame && presenter && !presenter->FrameReady(*head.frame)) {
        return std::nullopt;
    }
    Request request = requests.front();
    requests.pop_front();
    return request;
}

void VideoOutDriver::Flip(const Request& request) {
    if (KwPresentTrace::Enabled()) {
        const u64 sequence = request.frame && presenter ? presenter->FrameTraceId(*request.frame) : 0;
        std::printf("PresentTrace: flip %llu %.3f\n", static_cast<unsigned long long>(sequence),
                    KwPresentTrace::NowMs());
    }
    VideoOutPort& port = *request.port;
    // Flips are never dropped, however busy presentation is.
    RunPresenter(
        [this, frame = request.frame, hdr = Load(port.hdr_output)] {
            if (!presenter || !frame) {
                return;
            }
            if (presenter->IsHdrAvailable()) {
                presenter->SetHdr(hdr);
            }
            presenter->Present(frame, false);
        },
        false);
    const bool on_buffer = static_cast<u32>(request.index) < kMaxDisplayBuffers;
    Vulkan::FrameCapture::OnFlip(on_buffer ? Load(port.buffer_slots[request.index].address_left) : 0);
    // The counters the statistics report are kept only under the same
    // switch.
    if (KwStats::enabled) {
        if (!statistics) {
            statistics = std::make_unique<FrameStatistics>(FrameStatistics::StallThresholdFromEnvironment(), stdout,
                                                           [this] {
                                                               if (presenter) {
                                                                   presenter->ReportCompilerStats();
                                                               }
                                                           });
        }
        statistics->Step(FrameStatistics::Clock::now(), vblank_hz);
    }

    // The buffer shown before this one is free for the game again (the one
    // now on screen keeps its label) before the flip is reported done, so
    // that a game that sees the flip finds that buffer free. Not while a
    // flip of it is still on its way: the GPU may have written its label
    // for that flip already.
    const s32 previous = Load(port.prev_index);
    {
        std::scoped_lock lock{port.vo_mutex};
        if (static_cast<u32>(request.index) < kMaxDisplayBuffers) {
            s32& count = port.flips_in_flight[request.index];
            count = std::max(count - 1, 0);
        }
        if (static_cast<u32>(previous) < kMaxDisplayBuffers && previous != request.index &&
            port.flips_in_flight[previous] == 0) {
            StoreLabel(port.buffer_labels[previous], 0);
            port.vo_cv.notify_all();
        }
    }
    Store(port.prev_index, request.index);

    std::vector<u64> queues;
    {
        std::scoped_lock lock{port.port_mutex};
        FlipStatus& status = port.flip_status;
        ++status.count;
        status.process_time = Kernel::sceKernelGetProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        if (request.eop) {
            --status.gc_queue_num;
        }
        --status.flip_pending_num;
        queues = port.flip_events;
    }
    const u64 trigger = (static_cast<u64>(request.flip_arg) << 16) | kFlipEventIdent;
    for (const u64 handle : queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(kFlipEventIdent, Kernel::OrbisKernelEvent::VideoOut, reinterpret_cast<void*>(trigger));
        }
    }
}

void VideoOutDriver::RunPresenter(Job job, bool skip_if_busy) {
    if (!job_thread_in_use) {
        job();
        return;
    }
    {
        std::scoped_lock lock{job_mutex};
        if (skip_if_busy && (busy.load(std::memory_order_acquire) || !jobs.empty())) {
            return;
        }
        jobs.push_back(std::move(job));
    }
    job_cv.notify_one();
}

void VideoOutDriver::DrawBlankFrame() {
    RunPresenter(
        [this] {
            if (presenter) {
                presenter->Present(presenter->PrepareBlankFrame(true), false);
            }
        },
        true);
}

void VideoOutDriver::DrawLastFrame() {
    RunPresenter(
        [this] {
            if (!presenter) {
                return;
            }
            if (Vulkan::Frame* frame = presenter->PrepareLastFrame()) {
                presenter->Present(frame, true);
            }
        },
        true);
}

void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:Present");
    while (true) {
        Job job;
        {
            std::unique_lock lock{job_mutex};
            busy.store(false, std::memory_order_release);
            // After a stop the jobs queued before it still run.
            if (!job_cv.wait(lock, stop, [this] { return !jobs.empty(); })) {
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
            busy.store(true, std::memory_order_release);
        }
        job();
    }
}

} // namespace Libraries::VideoOut
