// The output-mode and colour entry points: HDR output, the device's
// capabilities, the post-processing gamma and the window margins.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/guarded_access.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/entry_support.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/renderer_vulkan/presenter/presenter_link.h"

namespace Libraries::VideoOut {

namespace {

using Entry::kLog;

// Bit 29 of the game's param.sfo attributes allows HDR output; false while
// they are not known yet.
bool GameAllowsHdr() {
    constexpr u32 kHdrAttribute = 0x20000000;
    const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    return info.initialized && (info.psf_attributes & kHdrAttribute) != 0;
}

bool GammaInRange(f32 gamma) { return gamma >= kMinGamma && gamma <= kMaxGamma; }

} // namespace

s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32, u32) {
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (reserved != 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (!mode) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    switch (mode->colorimetry) {
    case kColorimetryBt2020Pq:
        if (GameAllowsHdr()) {
            Store(port->hdr_output, true);
        }
        return 0;
    case kColorimetryAny:
        Store(port->hdr_output, false);
        return 0;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
}

s32 sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    if (!mode) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (size < sizeof(u32)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Every field asks for any value. The size is the game's: the fill stops
    // at the record's end, and a record in memory the game cannot write is
    // refused instead of faulting here.
    const u32 bytes = std::min(size, kModeRecordBytes);
    if (bytes < size) {
        static std::atomic<u32> lines{0};
        if (lines.fetch_add(1, std::memory_order_relaxed) < 16) {
            LOG_WARNING(kLog, "Mode record of {} bytes: {} bytes filled", size, bytes);
        }
    }
    const bool written = Core::RunGuarded([&] {
        std::memset(mode, 0xFF, bytes);
        mode->size = size;
    });
    if (!written) {
        LOG_ERROR(kLog, "Mode record at {:#x} is not writable", reinterpret_cast<std::uintptr_t>(mode));
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return 0;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (!info) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    info->capability = 0;
    const VideoOutDriver* driver = CurrentDriver();
    const PresenterLink* presenter = driver ? driver->Presenter() : nullptr;
    if (presenter && presenter->IsHdrAvailable() && GameAllowsHdr()) {
        info->capability |= kCapabilityHdr;
    }
    return 0;
}

s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma) {
    if (!settings) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!GammaInRange(gamma)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    settings->gamma = gamma;
    return 0;
}

s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (!settings) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The record is the game's to fill: a gamma the pass cannot take would
    // put infinities on screen.
    if (!GammaInRange(settings->gamma)) {
        LOG_ERROR(kLog, "Invalid gamma = {}", settings->gamma);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (PresenterLink* presenter = CurrentDriver()->Presenter()) {
        presenter->SetGamma(settings->gamma);
    }
    return 0;
}

s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(kLog, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

} // namespace Libraries::VideoOut
