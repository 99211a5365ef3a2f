// Options read once from the environment, on first use; a later change of
// the environment is not seen. A switch is on when its variable is set and
// starts with '1', 'y' or 't' (an empty value is off, even where unset is on).
#pragma once

#include <cstdlib>

#include "common/types.h"

// The display's refresh rate in Hz, from video output.
int KwDisplayRefreshHz();

namespace EmulatorSettingsImpl {
namespace Detail {

inline bool Switch(const char* name, bool when_unset) {
    const char* value = std::getenv(name);
    if (!value) {
        return when_unset;
    }
    return value[0] == '1' || value[0] == 'y' || value[0] == 't';
}

inline s32 Integer(const char* name, s32 when_unset) {
    const char* value = std::getenv(name);
    return value ? static_cast<s32>(std::strtol(value, nullptr, 10)) : when_unset;
}

} // namespace Detail

inline bool IsVkGuestMarkersEnabled() {
    static const bool value = Detail::Switch("KW_VK_MARKERS", false);
    return value;
}
inline bool IsVkHostMarkersEnabled() { return IsVkGuestMarkersEnabled(); }
inline bool IsCopyGpuBuffers() {
    static const bool value = Detail::Switch("KW_COPY_GPU_BUFFERS", false);
    return value;
}
inline s32 GetReadbacksMode() {
    static const s32 value = Detail::Integer("KW_READBACKS", 1);
    return value;
}
inline bool IsDumpShaders() {
    static const bool value = Detail::Switch("KW_DUMP_SHADERS", false);
    return value;
}
inline bool IsPipelineCacheEnabled() {
    static const bool value = Detail::Switch("KW_PIPELINE_CACHE", true);
    return value;
}
inline bool IsHdrAllowed() {
    static const bool value = Detail::Switch("KW_HDR", false);
    return value;
}
inline bool IsVkValidationEnabled() {
    static const bool value = Detail::Switch("KW_VK_VALIDATION", false);
    return value;
}
inline bool IsVkValidationSyncEnabled() {
    static const bool value = Detail::Switch("KW_VK_VALIDATION_SYNC", false);
    return value;
}
// -1: automatic choice.
inline s32 GetGpuId() {
    static const s32 value = Detail::Integer("KW_GPU_ID", -1);
    return value;
}
inline bool IsNullGPU() {
    static const bool value = Detail::Switch("KW_NULL_GPU", false);
    return value;
}
inline bool IsReadbackLinearImagesEnabled() {
    static const bool value = Detail::Switch("KW_READBACK_LINEAR", false);
    return value;
}
inline bool IsDirectMemoryAccessEnabled() {
    static const bool value = Detail::Switch("KW_DIRECT_MEMORY_ACCESS", false);
    return value;
}
inline s32 GetInternalScreenWidth() {
    static const s32 value = Detail::Integer("KW_INTERNAL_WIDTH", 1920);
    return value;
}
inline s32 GetInternalScreenHeight() {
    static const s32 value = Detail::Integer("KW_INTERNAL_HEIGHT", 1080);
    return value;
}
inline s32 GetVblankFrequency() {
    static const s32 value = [] {
        const s32 hz = Detail::Integer("KW_VBLANK_HZ", 60);
        return hz <= 0 ? 480 : hz;
    }();
    return value;
}
// 0: no limit.
inline s32 GetFrameLimit() {
    static const s32 value = [] {
        if (std::getenv("KW_FPS_LIMIT")) {
            const s32 limit = Detail::Integer("KW_FPS_LIMIT", 0);
            if (limit >= 0) {
                return limit;
            }
        }
        if (std::getenv("KW_VBLANK_HZ") && Detail::Integer("KW_VBLANK_HZ", 60) < 1) {
            const int refresh = KwDisplayRefreshHz();
            return refresh < 120 ? refresh : 120;
        }
        return 0;
    }();
    return value;
}

} // namespace EmulatorSettingsImpl
