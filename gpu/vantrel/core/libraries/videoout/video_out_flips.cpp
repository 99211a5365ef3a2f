// The flip and status entry points, and the submit-and-flip the graphics
// driver arms on the flip interrupt.
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/entry_support.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/irq_controller.h"

namespace Libraries::VideoOut {

namespace {

using Entry::kLog;

// A flip of a buffer names a registered slot; -1 (a blank flip) only where
// `blank_allowed`.
s32 CheckFlipIndex(const VideoOutPort& port, s32 index, bool blank_allowed) {
    if (index == -1 && blank_allowed) {
        return 0;
    }
    if (index < 0 || index >= static_cast<s32>(kMaxDisplayBuffers)) {
        LOG_ERROR(kLog, "Invalid bufferIndex = {}", index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    if (!port.IsSlotRegistered(index)) {
        LOG_ERROR(kLog, "Slot in bufferIndex = {} is not registered", index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    return 0;
}

// The armed flip, on the thread that raises the flip interrupt.
void EopFlip(Platform::InterruptId irq, s32 handle, s32 index, s64 flip_arg) {
    ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
    VideoOutDriver* driver = CurrentDriver();
    VideoOutPort* port = driver ? driver->GetPort(handle) : nullptr;
    if (!port) {
        LOG_ERROR(kLog, "EOP flip submission failed: the video output is gone");
        return;
    }
    // The GPU writes 1 to the label just before it raises the flip. The
    // label is the game's to read and write, and the flip request's packets
    // may have been skipped: another value is no reason to stop. The buffer
    // is in use from here on, as the write would have said.
    {
        std::scoped_lock lock{port->vo_mutex};
        const u64 label = std::atomic_ref<const u64>{port->buffer_labels[index]}.load(std::memory_order_acquire);
        if (label != 1) {
            static std::atomic<u32> lines{0};
            if (lines.fetch_add(1, std::memory_order_relaxed) < 16) {
                LOG_WARNING(kLog, "The flip of buffer {} came with its label at {}, not 1", index, label);
            }
            StoreLabel(port->buffer_labels[index], 1);
        }
    }
    if (!driver->SubmitFlip(port, index, flip_arg, true)) {
        LOG_ERROR(kLog, "EOP flip submission failed");
    }
}

} // namespace

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, u32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (flip_mode != 1) {
        LOG_WARNING(kLog, "flipmode = {}", flip_mode);
    }
    if (const s32 refused = CheckFlipIndex(*port, buffer_index, true); refused != 0) {
        return refused;
    }
    LOG_DEBUG(kLog, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index, flip_mode, flip_arg);
    if (!CurrentDriver()->SubmitFlip(port, buffer_index, flip_arg, false)) {
        LOG_ERROR(kLog, "Flip queue is full");
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    return 0;
}

s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32, s64 flip_arg, void*) {
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The GPU writes the buffer's label: only a registered buffer has one.
    const s32 index = static_cast<s32>(buffer_index);
    if (const s32 refused = CheckFlipIndex(*port, index, false); refused != 0) {
        return refused;
    }
    if (!CurrentDriver()->ArmEopFlip(port, index)) {
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip,
        [handle, index, flip_arg](Platform::InterruptId irq) { EopFlip(irq, handle, index, flip_arg); });
    return 0;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(kLog, "called");
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The present thread takes requests on vblanks that are multiples of rate + 1.
    if (rate < 0) {
        LOG_ERROR(kLog, "Invalid flip rate = {}", rate);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    Store(port->flip_rate, rate);
    return 0;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(kLog, "called");
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->port_mutex};
    return port->flip_status.flip_pending_num;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (!status) {
        LOG_ERROR(kLog, "Flip status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    {
        std::scoped_lock lock{port->port_mutex};
        *status = port->flip_status;
    }
    LOG_TRACE(kLog,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = {}, "
              "flipPendingNum = {}, currentBuffer = {}",
              status->count, status->process_time, status->tsc, status->submit_tsc, status->flip_arg,
              status->gc_queue_num, status->flip_pending_num, status->current_buffer);
    return 0;
}

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (!status) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->vo_mutex};
    *status = port->vblank_status;
    return 0;
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->vo_mutex};
    const u64 count = port->vblank_status.count;
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return 0;
}

} // namespace Libraries::VideoOut
