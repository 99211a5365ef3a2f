/*
 * Keeps the state of the single video-out port and starts and ends the two threads that show its
 * flips. Opening hands the port with its label lock to the command processor. Registering then
 * ties a run of buffer slots to one attribute group, and the group index it returns is the key by
 * which attributes are later changed or the buffers released. Flips read the slots and groups from
 * other threads, so addresses are stored atomically, labels change under vo_mutex, and flip status
 * and attribute changes go under port_mutex. Closing takes these two locks one after the other,
 * not nested.
 */
#include "core/libraries/videoout/driver.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "common/logging/log.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/entry_support.h"
#include "core/libraries/videoout/frame_statistics.h"
#include "emulator_settings.h"
#include "kw_settings_environment.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/presenter/presenter_link.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Libraries::VideoOut {

// offsetof is guaranteed only for standard-layout types, so the two checks after this one depend
// on it.
static_assert(std::is_standard_layout_v<VideoOutPort>);
static_assert(offsetof(VideoOutPort, buffer_labels) == AmdGpu::Liverpool::kVoLabelsOffset);
// The end constant has to lie 15 labels of 8 bytes, that is 120 bytes, past the first label.
static_assert(offsetof(VideoOutPort, buffer_labels) + 15 * sizeof(u64) == AmdGpu::Liverpool::kVoLabelsEnd);

namespace {

using Entry::kLog;

// Flip reads the address without a lock on another thread. The atomic store keeps it from seeing
// half an address; being relaxed, it orders no other write.
void StoreAddress(BufferSlot& slot, u64 address) {
    std::atomic_ref<u64>{slot.address_left}.store(address, std::memory_order_relaxed);
}

// The checks registering and changing share, in their order. The formats
// the texture cache cannot make an image of are refused here: a buffer in
// one would pass and then stop the process at its first flip.
s32 CheckAttribute(const BufferAttribute& attribute) {
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(kLog, "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR(kLog, "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    // A pitch equal to the width passes: width 1920 with pitch 1920 is accepted, with pitch 1900
    // it is refused.
    if (attribute.pitch_in_pixel < attribute.width) {
        LOG_ERROR(kLog, "Buffer width {} is larger than pitch {}", attribute.width, attribute.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    if (attribute.tiling_mode > 1) {
        LOG_ERROR(kLog, "Invalid tilingMode = {}", attribute.tiling_mode);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    if (VideoCore::ConvertPixelFormat(attribute.pixel_format) == vk::Format::eUndefined) {
        LOG_ERROR(kLog, "Unsupported pixel format {} for a display buffer", PixelFormatName(attribute.pixel_format));
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    return 0;
}

// The cast lets one comparison refuse both ends of the range: -1 becomes 4294967295. The group is
// read only after that test has passed.
bool IsOccupiedGroup(const VideoOutPort& port, s32 index) {
    return static_cast<u32>(index) < kMaxDisplayBufferGroups && port.groups[index].is_occupied;
}

} // namespace

VideoOutDriver::VideoOutDriver(u32 width, u32 height, AmdGpu::Liverpool* liverpool_, PresenterLink* presenter_)
    : liverpool{liverpool_}, presenter{presenter_} {
    SceVideoOutResolutionStatus& resolution = main_port.resolution;
    resolution.full_width = static_cast<s32>(width);
    resolution.full_height = static_cast<s32>(height);
    resolution.pane_width = static_cast<s32>(width);
    resolution.pane_height = static_cast<s32>(height);
    resolution.refresh_rate = 3;
    resolution.screen_size = 50.0f;

    // Both settings are written before a thread starts, because RunPresenter and Flip read them
    // without a lock.
    job_thread_in_use = KwSettings::EnvOn(KwSettings::Env::PresentThread);
    vblank_hz = EmulatorSettingsImpl::GetVblankFrequency();
    if (job_thread_in_use) {
        swap_thread = std::jthread([this](std::stop_token stop) { SwapThread(stop); });
    }
    // Started last, since it queues jobs for the thread above and uses the port filled in before.
    present_thread = std::jthread([this](std::stop_token stop) { PresentThread(stop); });
}

VideoOutDriver::~VideoOutDriver() {
    // The present thread queues presentation jobs: it stops first.
    present_thread.request_stop();
    if (present_thread.joinable()) {
        present_thread.join();
    }
    // When no job thread was started, this is an empty jthread: the stop request does nothing and
    // the joinable test skips the join.
    swap_thread.request_stop();
    if (swap_thread.joinable()) {
        swap_thread.join();
    }
}

s32 VideoOutDriver::Open(const ServiceThreadParams*) {
    std::scoped_lock lock{mutex};
    // There is one port, so a second Open is refused until Close has cleared the flag.
    if (Load(main_port.is_open)) {
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    Store(main_port.is_open, true);
    // The pointers lead into this driver, so they hold only as long as it lives. The mutex and
    // condition variable go along because label changes are made and announced through them.
    if (liverpool) {
        liverpool->SetVoPort(&main_port, &main_port.vo_mutex, &main_port.vo_cv);
    }
    return kMainPortHandle;
}

void VideoOutDriver::Close(s32) {
    // SubmitFlipInternal and PopRequest take the same mutex, so no request is queued or taken
    // while the port is being reset.
    std::scoped_lock lock{mutex};
    VideoOutPort& port = main_port;
    Store(port.is_open, false);
    Store(port.flip_rate, 0);
    // With -1 the next flip finds no previous buffer and so frees no label.
    Store(port.prev_index, -1);
    std::vector<u64> vblank_queues;
    {
        std::scoped_lock labels{port.vo_mutex};
        for (u64& label : port.buffer_labels) {
            StoreLabel(label, 0);
        }
        port.vblank_status = {};
        // Copies the handles out and empties the list in one step under the lock, leaving a
        // private list to work through once it is released.
        vblank_queues = std::exchange(port.vblank_events, {});
    }
    // Every label is 0 now, so whoever waits on one has to look again.
    port.vo_cv.notify_all();
    for (BufferAttributeGroup& group : port.groups) {
        group = {};
    }
    for (BufferSlot& slot : port.buffer_slots) {
        // -1 is what RegisterBuffers looks for in a free slot.
        slot.group_index = -1;
        StoreAddress(slot, 0);
        slot.address_right = 0;
    }
    std::vector<u64> flip_queues;
    {
        std::scoped_lock status{port.port_mutex};
        port.flip_status = {};
        // eop_armed stays: the armed flips' interrupts still come.
        flip_queues = std::exchange(port.flip_events, {});
    }
    // The present thread reads the lists under their locks: the events are
    // removed outside them, as the queues take their own locks.
    const auto remove_events = [](const std::vector<u64>& queues, u64 ident) {
        for (const u64 handle : queues) {
            if (const auto queue = Kernel::GetEqueue(handle)) {
                queue->RemoveEvent(ident, Kernel::OrbisKernelEvent::VideoOut);
            }
        }
    };
    // Flip and vblank events are removed under the same filter, so the ident is what tells them
    // apart in a queue that holds both.
    remove_events(flip_queues, kFlipEventIdent);
    remove_events(vblank_queues, kVblankEventIdent);
}

// Handle 1 gives the port whether it is open or not; is_open is not looked at here.
VideoOutPort* VideoOutDriver::GetPort(s32 handle) { return handle == kMainPortHandle ? &main_port : nullptr; }

s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses, s32 buffer_num,
                                    const BufferAttribute* attribute) {
    // Takes the lowest free group. This and the checks that follow come before the first write to
    // the port, which is how a refused call leaves it untouched.
    s32 group_index = -1;
    for (u32 i = 0; i < kMaxDisplayBufferGroups; ++i) {
        if (!port->groups[i].is_occupied) {
            group_index = static_cast<s32>(i);
            break;
        }
    }
    if (group_index == -1) {
        return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
    }
    const u32 start = static_cast<u32>(start_index);
    const u32 count = static_cast<u32>(buffer_num);
    // Each value is bounded before the sum is relied on, because the sum alone could wrap: a start
    // of -1 becomes 4294967295, and adding a count of 1 would give 0.
    if (start > kMaxDisplayBuffers || count > kMaxDisplayBuffers || start + count > kMaxDisplayBuffers) {
        LOG_ERROR(kLog, "Attempted to register too many buffers startIndex = {}, bufferNum = {}", start_index,
                  buffer_num);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // The whole range is looked at before any slot is claimed, so one occupied slot refuses the
    // call: start 2 with count 3 tests slots 2, 3 and 4.
    for (u32 i = start; i < start + count; ++i) {
        if (port->buffer_slots[i].group_index != -1) {
            return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
        }
    }
    if (const s32 refused = CheckAttribute(*attribute); refused != 0) {
        return refused;
    }
    LOG_INFO(kLog,
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, "
             "height = {}, pitchInPixel = {}, option = {:#x}",
             start_index, buffer_num, PixelFormatName(attribute->pixel_format), attribute->aspect_ratio,
             attribute->tiling_mode, attribute->width, attribute->height, attribute->pitch_in_pixel,
             attribute->option);

    BufferAttributeGroup& group = port->groups[group_index];
    group.attrib = *attribute;
    group.is_occupied = true;
    const VideoCore::DisplayBufferAttributes image_attributes{attribute->pixel_format, attribute->tiling_mode,
                                                              attribute->width, attribute->height};
    for (u32 i = 0; i < count; ++i) {
        const u32 slot_index = start + i;
        const u64 address = reinterpret_cast<u64>(addresses[i]);
        BufferSlot& slot = port->buffer_slots[slot_index];
        slot.group_index = group_index;
        StoreAddress(slot, address);
        slot.address_right = 0;
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        {
            // Unregistering leaves labels as they were, so a slot used again may still hold the 1
            // of an earlier flip. It is reset under the label lock, and a waiter is woken to see
            // it.
            std::scoped_lock labels{port->vo_mutex};
            StoreLabel(port->buffer_labels[slot_index], 0);
            port->vo_cv.notify_one();
        }
        if (presenter) {
            presenter->AddVideoOutAddress(address);
        }
        // Without a presenter, or with one that has no cache, the buffer is still registered but
        // gets no image here.
        if (VideoCore::TextureCache* cache_of_presenter = presenter ? presenter->GetTextureCache() : nullptr) {
            // The draws' bindings read the cache's images without its lock
            // on the command processor's side: an image is made there,
            // between packets with the draw pipe drained, not here on the
            // game's thread. It is made before any flip submitted later.
            auto make_image = [cache = cache_of_presenter, image_attributes, address] {
                // This may run after RegisterBuffers has returned, so the attributes and address
                // were captured by value and the caller's attribute pointer is not used.
                VideoCore::TextureCache& texture_cache = *cache;
                VideoCore::TextureCache::ImageDesc desc{};
                desc.info = VideoCore::ImageInfo(image_attributes, address);
                desc.view_info.format = desc.info.pixel_format;
                desc.type = VideoCore::TextureCache::BindingType::VideoOut;
                const Common::SlotId id = texture_cache.FindImage(desc, false);
                if (id) {
                    // The cache's mutex is taken after FindImage has returned and covers the
                    // lookup by id and the marking.
                    std::scoped_lock lock{texture_cache.Mutex()};
                    VideoCore::Image& image = texture_cache.GetImage(id);
                    texture_cache.TouchImage(image);
                    // Adds the bit for display use and keeps the bits of other bindings the image
                    // already has.
                    image.bound_as |=
                        static_cast<u8>(1u << static_cast<u32>(VideoCore::TextureCache::BindingType::VideoOut));
                }
            };
            if (liverpool) {
                liverpool->SendCommand(std::move(make_image));
            } else {
                // With no command processor to defer to, the image is made before the call
                // returns.
                make_image();
            }
        }
        LOG_INFO(kLog, "buffers[{}] = {:#x}", slot_index, address);
    }
    return group_index;
}

s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index, const BufferAttribute* attribute) {
    if (!IsOccupiedGroup(*port, attribute_index)) {
        LOG_ERROR(kLog, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (const s32 refused = CheckAttribute(*attribute); refused != 0) {
        return refused;
    }
    LOG_INFO(kLog,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, height = {}, "
             "pitchInPixel = {}, option = {:#x}",
             attribute_index, PixelFormatName(attribute->pixel_format), attribute->aspect_ratio,
             attribute->tiling_mode, attribute->width, attribute->height, attribute->pitch_in_pixel,
             attribute->option);
    // SubmitFlipInternal copies the group under this lock, so a flip gets either the old
    // attributes or the new ones, not a mixture. Frames already prepared keep the copy they were
    // made from.
    std::scoped_lock lock{port->port_mutex};
    port->groups[attribute_index].attrib = *attribute;
    return 0;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    if (!IsOccupiedGroup(*port, attribute_index)) {
        LOG_ERROR(kLog, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // The group can be taken again at once: with groups 0 and 1 in use, releasing 0 makes the next
    // registration return 0.
    port->groups[attribute_index].is_occupied = false;
    // The slots keep their addresses and the labels their values.
    for (BufferSlot& slot : port->buffer_slots) {
        // Only the slots of this group are freed. A flip of one that is not yet prepared then
        // finds -1 and becomes a blank frame.
        if (slot.group_index == attribute_index) {
            slot.group_index = -1;
        }
    }
    return 0;
}

} // namespace Libraries::VideoOut
