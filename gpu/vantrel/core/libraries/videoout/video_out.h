// The video-out library as the game calls it ("libSceVideoOut"): the
// registration that makes the process's driver and enters the 30 entry
// points into the symbol table, and the entry points themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/types.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/video_out_records.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::VideoOut {

class PresenterLink;
class VideoOutDriver;

// The game's colour settings record; only the gamma is read.
struct SceVideoOutColorSettings {
    f32 gamma;
    u32 reserved[3];
};

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability; // kCapabilityHdr when HDR output is possible
};
inline constexpr u64 kCapabilityHdr = 0x80;

// The head of an output-mode record, which the game sizes: its own size in
// bytes, then fields of which only the colorimetry is read.
struct Mode {
    u32 size;
    u8 encoding[2];
    u8 colorimetry;
};
static_assert(offsetof(Mode, colorimetry) == 6);
// The size of the output-mode record in bytes: what sceVideoOutModeSetAny_
// fills at most, whatever size the game gives.
inline constexpr u32 kModeRecordBytes = 64;
inline constexpr u8 kColorimetryBt2020Pq = 12;
inline constexpr u8 kColorimetryAny = 255;

// The gamma range the post-processing pass takes: it divides by the gamma
// and raises to 1 / (3.4 - gamma).
inline constexpr f32 kMinGamma = 0.1f;
inline constexpr f32 kMaxGamma = 2.0f;

// Makes the process's driver (replacing and destroying an earlier one) over
// the command processor and the presenter, either of which may be null, and
// enters the 30 entry points.
void RegisterLib(Core::Loader::SymbolsResolver* resolver, AmdGpu::Liverpool* liverpool, PresenterLink* presenter);
// The process's driver; null before the registration.
VideoOutDriver* CurrentDriver();

struct EntryPoint {
    const char* nid;
    const char* name;
    u64 address;
};
// The 30 entries in registration order.
std::span<const EntryPoint> EntryPoints();

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode, u32 aspect_ratio,
                                  u32 width, u32 height, u32 pitch_in_pixel);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index, const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
// 16, the number of labels, and their address in `label_address`.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, std::uintptr_t* label_address);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, u32 flip_mode, s64 flip_arg);
// The graphics driver's submit-and-flip: arms the flip of the buffer on the
// next flip interrupt. Not in the symbol table.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg, void* extra);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutWaitVblank(s32 handle);

s32 sceVideoOutAddFlipEvent(Kernel::SceKernelEqueue queue, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(Kernel::SceKernelEqueue queue, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(Kernel::SceKernelEqueue queue, s32 handle);
s32 sceVideoOutDeleteVblankEvent(Kernel::SceKernelEqueue queue, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* event);
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* event, s64* data);
s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* event);

s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void* options,
                                    u32 mode_size, u32 options_size);
s32 sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

} // namespace Libraries::VideoOut
