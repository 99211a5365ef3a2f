// The host side of the video-out library: the one port with the display
// buffers the game registers on it, their attributes and labels, and the
// port's flip and vblank status.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/video_out_records.h"

namespace AmdGpu {
class Liverpool;
}

namespace Libraries::VideoOut {

class PresenterLink;

// Display buffer i of the port; in use while its group index is not -1.
struct BufferSlot {
    s32 group_index = -1;
    u64 address_left = 0;
    u64 address_right = 0; // always 0
};

// The members in this order: the command processor finds the labels by
// their offset in the port.
struct VideoOutPort {
    SceVideoOutResolutionStatus resolution{};
    std::array<BufferSlot, kMaxDisplayBuffers> buffer_slots{};
    // One per slot. The game reads and waits on them in place; the GPU
    // writes 1 at the end of a submit-and-flip, the driver 0.
    std::array<u64, kMaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, kMaxDisplayBufferGroups> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    // Event-queue handles, looked up again at every use: the game may have
    // deleted a queue since.
    std::vector<u64> flip_events;
    std::vector<u64> vblank_events;
    std::mutex vo_mutex;   // the label lock: label changes and the vblank status
    std::mutex port_mutex; // the flip status and attribute changes
    std::condition_variable vo_cv;     // with vo_mutex: a label was reset, a buffer registered
    std::condition_variable vblank_cv; // with vo_mutex: after every vblank
    s32 flip_rate = 0;
    s32 prev_index = -1; // buffer of the last completed flip
    bool is_open = false;
    bool hdr_output = false;

    bool IsSlotRegistered(s32 index) const {
        return index >= 0 && index < static_cast<s32>(kMaxDisplayBuffers) && buffer_slots[index].group_index != -1;
    }
};

class VideoOutDriver {
public:
    static constexpr s32 kMainPortHandle = 1;

    // width and height: the resolution the port reports. Without a command
    // processor the labels are not handed to one; without a presenter no
    // texture-cache image is made for a display buffer.
    VideoOutDriver(u32 width, u32 height, AmdGpu::Liverpool* liverpool = nullptr, PresenterLink* presenter = nullptr);
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    // The handle 1, or ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY while open.
    s32 Open(const ServiceThreadParams* params);
    // Closes the main port, whatever the handle.
    void Close(s32 handle);
    VideoOutPort* GetPort(s32 handle);

    // The attribute-group index (0 to 3) or an error code; a failed call
    // changes nothing.
    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses, s32 buffer_num,
                        const BufferAttribute* attribute);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index, const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);

private:
    // Held by Close for its whole run, and by the flip path.
    std::mutex mutex;
    VideoOutPort main_port;
    AmdGpu::Liverpool* liverpool;
    PresenterLink* presenter;
};

} // namespace Libraries::VideoOut
