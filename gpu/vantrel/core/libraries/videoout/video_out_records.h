// The video-out library's result codes and the records the game allocates
// and reads by their offsets (little-endian); the display buffers' attribute
// and pixel formats are declared with the presenter, which reads them.
#pragma once

#include <cstddef>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/presenter/display_buffer_attribute.h"

namespace Libraries::VideoOut {

constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001u);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002u);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004u);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007u);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008u);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009u); // port already open
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000Au);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000Bu);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000Cu);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000Du);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000Fu); // no free attribute group
constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010u);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012u);

constexpr u32 kMaxDisplayBuffers = 16;
constexpr u32 kMaxDisplayBufferGroups = 4;
// Event identifiers of the port's flip and vblank events (filter VideoOut).
constexpr u64 kFlipEventIdent = 6;
constexpr u64 kVblankEventIdent = 7;

// The format's name for log lines; a value outside the table in hexadecimal.
std::string PixelFormatName(u32 format);

struct SceVideoOutResolutionStatus {
    s32 full_width;
    s32 full_height;
    s32 pane_width;
    s32 pane_height;
    u64 refresh_rate; // a rate code
    f32 screen_size;  // inches
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
// The u64 field aligns the record to 8 bytes; the game's record ends at 44.
constexpr std::size_t kResolutionStatusGuestBytes = 44;
static_assert(offsetof(SceVideoOutResolutionStatus, refresh_rate) == 16);
static_assert(offsetof(SceVideoOutResolutionStatus, screen_size) == 24);
static_assert(offsetof(SceVideoOutResolutionStatus, flags) == 28);
static_assert(offsetof(SceVideoOutResolutionStatus, reserved1) + sizeof(u32[3]) == kResolutionStatusGuestBytes);
static_assert(sizeof(SceVideoOutResolutionStatus) == 48);

struct FlipStatus {
    u64 count = 0;        // completed flips
    u64 process_time = 0; // of the last flip
    u64 tsc = 0;          // of the last flip
    s64 flip_arg = -1;    // of the last flip
    u64 submit_tsc = 0;   // of the last submission
    u64 reserved0 = 0;
    s32 gc_queue_num = 0;     // flips armed by the GPU and not yet done
    s32 flip_pending_num = 0; // flips submitted and not yet done
    s32 current_buffer = -1;  // buffer index of the last flip; -1 for a blank flip or none
    u32 reserved1 = 0;
};
static_assert(sizeof(FlipStatus) == 64);
static_assert(offsetof(FlipStatus, flip_arg) == 24);
static_assert(offsetof(FlipStatus, gc_queue_num) == 48);
static_assert(offsetof(FlipStatus, current_buffer) == 56);

struct SceVideoOutVblankStatus {
    u64 count = 0; // vblanks since start or the last close
    u64 process_time = 0;
    u64 tsc = 0;
    u64 reserved = 0;
    u8 flags = 0;
    u8 pad[7]{};
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);
static_assert(offsetof(SceVideoOutVblankStatus, flags) == 32);

// What sceVideoOutOpen passes on; not read.
struct ServiceThreadParams;

} // namespace Libraries::VideoOut
