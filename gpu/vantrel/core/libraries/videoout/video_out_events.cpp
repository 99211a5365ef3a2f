// The flip and vblank events on the game's event queues, and the event
// record's video-out fields.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logging/log.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/entry_support.h"
#include "core/libraries/videoout/video_out.h"

namespace Libraries::VideoOut {

namespace {

using Entry::kLog;
using Kernel::OrbisKernelEvent;

// The port's list of queues for the event, and the lock the present thread
// reads it under.
struct EventList {
    // The list and the lock are references into the port, so copying this record copies neither,
    // and it must not outlive the port.
    u64 ident;
    std::vector<u64>& queues;
    std::mutex& lock;
};

// Each event has its own lock: flips use port_mutex, vblanks vo_mutex. A list paired with the
// other lock would be changed while the present thread reads it.
EventList FlipEvents(VideoOutPort& port) { return {kFlipEventIdent, port.flip_events, port.port_mutex}; }
EventList VblankEvents(VideoOutPort& port) { return {kVblankEventIdent, port.vblank_events, port.vo_mutex}; }

// The port and the queue the handles name, or the error of the first that
// names none.
s32 Lookup(Kernel::SceKernelEqueue queue_handle, s32 handle, VideoOutPort*& port,
           std::shared_ptr<Kernel::EqueueInternal>& queue) {
    // The port is looked up first, so when both handles are bad the port's error is returned.
    port = Entry::PortOf(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The shared pointer keeps the queue object alive for the caller even if the game deletes the
    // queue in the meantime.
    queue = Kernel::GetEqueue(queue_handle);
    return queue ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
}

// `list_of` settles the identifier, the list and the lock together, so flips and vblanks share
// this code. The event goes into the queue first and the queue's handle into the port's list
// second, so a refused event leaves the list untouched.
s32 AddEvent(Kernel::SceKernelEqueue queue_handle, s32 handle, void* udata, EventList (*list_of)(VideoOutPort&)) {
    VideoOutPort* port = nullptr;
    std::shared_ptr<Kernel::EqueueInternal> queue;
    if (const s32 refused = Lookup(queue_handle, handle, port, queue); refused != 0) {
        return refused;
    }
    const EventList list = list_of(*port);
    Kernel::EqueueEvent event;
    event.event.ident = list.ident;
    event.event.filter = OrbisKernelEvent::VideoOut;
    event.event.flags = OrbisKernelEvent::Add;
    event.event.udata = udata;
    event.data = port;
    if (!queue->AddEvent(std::move(event))) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE; // deleted meanwhile
    }
    // Held for the append alone: push_back may move the vector's storage, which must not happen
    // under a reader. The handle is appended without a search for an earlier entry.
    std::scoped_lock lock{list.lock};
    list.queues.push_back(queue_handle);
    return 0;
}

s32 DeleteEvent(Kernel::SceKernelEqueue queue_handle, s32 handle, EventList (*list_of)(VideoOutPort&)) {
    VideoOutPort* port = nullptr;
    std::shared_ptr<Kernel::EqueueInternal> queue;
    if (const s32 refused = Lookup(queue_handle, handle, port, queue); refused != 0) {
        return refused;
    }
    const EventList list = list_of(*port);
    // The identifier and the filter together select the event, so deleting the flip event (6)
    // leaves a vblank event (7) on the same queue in place.
    queue->RemoveEvent(list.ident, OrbisKernelEvent::VideoOut);
    std::scoped_lock lock{list.lock};
    // One matching entry is removed per call. A handle that is not in the list is no error, and
    // the call still returns 0.
    const auto first = std::find(list.queues.begin(), list.queues.end(), queue_handle);
    if (first != list.queues.end()) {
        list.queues.erase(first);
    }
    return 0;
}

// 0 for a video-out event record, else its error.
s32 CheckEvent(const OrbisKernelEvent* event) {
    if (!event) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return event->filter == OrbisKernelEvent::VideoOut ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
}

} // namespace

s32 sceVideoOutAddFlipEvent(Kernel::SceKernelEqueue queue, s32 handle, void* udata) {
    LOG_INFO(kLog, "handle = {}", handle);
    return AddEvent(queue, handle, udata, &FlipEvents);
}

s32 sceVideoOutAddVblankEvent(Kernel::SceKernelEqueue queue, s32 handle, void* udata) {
    LOG_INFO(kLog, "handle = {}", handle);
    return AddEvent(queue, handle, udata, &VblankEvents);
}

s32 sceVideoOutDeleteFlipEvent(Kernel::SceKernelEqueue queue, s32 handle) {
    return DeleteEvent(queue, handle, &FlipEvents);
}

s32 sceVideoOutDeleteVblankEvent(Kernel::SceKernelEqueue queue, s32 handle) {
    return DeleteEvent(queue, handle, &VblankEvents);
}

s32 sceVideoOutGetEventId(const OrbisKernelEvent* event) {
    if (const s32 refused = CheckEvent(event); refused != 0) {
        return refused;
    }
    // The identifier's low 16 bits decide: 0x10006 counts as 6 and gives 0. The ids returned are 0
    // or above, so a negative result is an error.
    switch (event->ident & 0xFFFF) {
    case kFlipEventIdent:
        return 0;
    case kVblankEventIdent:
        return 1;
    case 0x51:
        return 8;
    case 0x58:
        return 12;
    case 0x59:
        return 2;
    case 0x63:
        return 1;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
}

// `data` is written only after both checks pass. The shift is done unsigned and fills with zeros,
// so the result is never negative: a field of 0x50000 gives 5, and one with all bits set gives
// 0xFFFFFFFFFFFF.
s32 sceVideoOutGetEventData(const OrbisKernelEvent* event, s64* data) {
    if (!data) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (const s32 refused = CheckEvent(event); refused != 0) {
        return refused;
    }
    // Above the time stamp and the trigger count: the flip argument's low
    // 48 bits, or the vblank count.
    *data = static_cast<s64>(static_cast<u64>(event->data) >> 16);
    return 0;
}

s32 sceVideoOutGetEventCount(const OrbisKernelEvent* event) { return CheckEvent(event); }

} // namespace Libraries::VideoOut
