// The host side of the video-out library: the one port with the display
// buffers the game registers on it, their attributes and labels, and the
// port's flip and vblank status.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/videoout/video_out_records.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

class PresenterLink;
class FrameStatistics;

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
    std::vector<u64> flip_events;   // under port_mutex
    std::vector<u64> vblank_events; // under vo_mutex
    std::mutex vo_mutex;   // the label lock: label changes and the vblank status
    std::mutex port_mutex; // the flip status and attribute changes
    std::condition_variable vo_cv;     // with vo_mutex: a label was reset, a buffer registered
    std::condition_variable vblank_cv; // with vo_mutex: after every vblank
    // Single words written by game threads without a lock and read by the
    // present thread (Load/Store below).
    s32 flip_rate = 0; // requests are taken on vblanks that are multiples of rate + 1
    s32 prev_index = -1; // buffer of the last completed flip
    bool is_open = false;
    bool hdr_output = false;
    // Submit-and-flips armed on the flip interrupt that has not come yet,
    // under port_mutex. With flip_pending_num it bounds the flip queue, so
    // that an armed flip is never refused when its interrupt comes.
    s32 eop_armed = 0;
    // Per slot, under vo_mutex: the flips of the buffer armed or submitted
    // and not yet done. A buffer with one keeps its label when the flip
    // after it completes: it is about to be shown again.
    std::array<s32, kMaxDisplayBuffers> flips_in_flight{};

    bool IsSlotRegistered(s32 index) const {
        return index >= 0 && index < static_cast<s32>(kMaxDisplayBuffers) && buffer_slots[index].group_index != -1;
    }
};

template <typename T>
T Load(const T& word) {
    return std::atomic_ref<const T>{word}.load(std::memory_order_relaxed);
}
template <typename T>
void Store(T& word, T value) {
    std::atomic_ref<T>{word}.store(value, std::memory_order_relaxed);
}

// Under the label lock; the command processor reads labels as it waits on them.
inline void StoreLabel(u64& label, u64 value) {
    std::atomic_ref<u64>{label}.store(value, std::memory_order_release);
}

// A flip accepts at most this many pending flips before it is refused.
inline constexpr s32 kMaxPendingFlips = 16;

class VideoOutDriver {
public:
    static constexpr s32 kMainPortHandle = 1;

    // A flip prepared and waiting for the present thread.
    struct Request {
        Vulkan::Frame* frame = nullptr; // null without a presenter
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1; // -1: a blank flip
        bool eop = false; // armed on the GPU
    };

    // width and height: the resolution the port reports. Without a command
    // processor the labels are not handed to one and flips are prepared at
    // once; without a presenter no texture-cache image is made for a display
    // buffer and nothing is presented. Starts the present-job thread
    // (unless KW_PRESENT_THREAD begins with '0') and the present thread.
    VideoOutDriver(u32 width, u32 height, AmdGpu::Liverpool* liverpool = nullptr, PresenterLink* presenter = nullptr);
    // Stops the present thread, then the present-job thread once its queued
    // jobs ran; requests still queued are dropped.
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

    // Counts the flip as pending and hands it to the command processor
    // behind the graphics work queued before it (an armed flip, `eop`,
    // comes from the command processor and is prepared at once). False when
    // the queue is full: a flip of a buffer, not a blank flip (-1), with
    // more than kMaxPendingFlips pending or armed.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    // Counts a submit-and-flip of buffer `index` armed on the flip
    // interrupt; false when the queue has no room for it.
    bool ArmEopFlip(VideoOutPort* port, s32 index);
    // Prepares the frame and queues the request for the present thread.
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    // Completes one request: presents its frame, updates the flip status,
    // raises the flip events and frees the label of the buffer shown before.
    void Flip(const Request& request);
    // Present a cleared frame, or the last frame again, unless presentation
    // is busy.
    void DrawBlankFrame();
    void DrawLastFrame();

    // The vblank rate of the present thread, in Hz.
    s32 VblankHz() const { return vblank_hz; }
    PresenterLink* Presenter() const { return presenter; }

private:
    using Job = Common::UniqueFunction<void>;

    // On the present-job thread, or at once when there is none; a job with
    // `skip_if_busy` is dropped while another runs or waits.
    void RunPresenter(Job job, bool skip_if_busy);
    std::optional<Request> PopRequest();
    void SwapThread(std::stop_token stop);
    void PresentThread(std::stop_token stop);
    // One vblank: the vblank events and status.
    void Vblank(VideoOutPort& port);

    // The request lock: the request queue; held by Close for its whole run.
    std::mutex mutex;
    std::condition_variable_any request_cv;
    std::deque<Request> requests;
    std::mutex job_mutex;
    std::condition_variable_any job_cv;
    std::deque<Job> jobs;
    std::atomic<bool> busy{false}; // a job runs on the present-job thread
    bool job_thread_in_use = true;
    s32 vblank_hz = 60;
    VideoOutPort main_port;
    AmdGpu::Liverpool* liverpool;
    PresenterLink* presenter;
    // Made at the first flip under KW_FRAME_STATS; used by Flip only.
    std::unique_ptr<FrameStatistics> statistics;
    std::jthread swap_thread;
    std::jthread present_thread;
};

} // namespace Libraries::VideoOut
