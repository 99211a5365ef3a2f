// Options read once from the environment, on first use; a later change of
// the environment is not seen. A switch is on when its variable is set and
// starts with '1', 'y' or 't' (an empty value is off, even where unset is on).
// The variables, how each is read and its default are rows of the
// environment table (kw_settings_environment.h).
#pragma once

#include "common/types.h"
#include "kw_settings_environment.h"

// The display's refresh rate in Hz, from video output.
int KwDisplayRefreshHz();

namespace EmulatorSettingsImpl {

inline bool IsVkGuestMarkersEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::VkMarkers);
    return value;
}
inline bool IsVkHostMarkersEnabled() { return IsVkGuestMarkersEnabled(); }
inline bool IsCopyGpuBuffers() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::CopyGpuBuffers);
    return value;
}
inline s32 GetReadbacksMode() {
    static const s32 value = KwSettings::EnvInteger(KwSettings::Env::Readbacks);
    return value;
}
inline bool IsDumpShaders() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::DumpShaders);
    return value;
}
inline bool IsPipelineCacheEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::PipelineCache);
    return value;
}
inline bool IsHdrAllowed() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::Hdr, KwSettings::Reading::Yes);
    return value;
}
inline bool IsVkValidationEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::VkValidation);
    return value;
}
inline bool IsVkValidationSyncEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::VkValidationSync);
    return value;
}
// -1: automatic choice.
inline s32 GetGpuId() {
    static const s32 value = KwSettings::EnvInteger(KwSettings::Env::GpuId);
    return value;
}
inline bool IsNullGPU() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::NullGpu);
    return value;
}
inline bool IsReadbackLinearImagesEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::ReadbackLinear);
    return value;
}
inline bool IsDirectMemoryAccessEnabled() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::DirectMemoryAccess);
    return value;
}
inline s32 GetInternalScreenWidth() {
    static const s32 value = KwSettings::EnvInteger(KwSettings::Env::InternalWidth);
    return value;
}
inline s32 GetInternalScreenHeight() {
    static const s32 value = KwSettings::EnvInteger(KwSettings::Env::InternalHeight);
    return value;
}
inline s32 GetVblankFrequency() {
    static const s32 value = [] {
        const s32 hz = KwSettings::EnvInteger(KwSettings::Env::VblankHz);
        return hz <= 0 ? 480 : hz;
    }();
    return value;
}
// 0: no limit.
inline s32 GetFrameLimit() {
    static const s32 value = [] {
        if (KwSettings::EnvText(KwSettings::Env::FpsLimit)) {
            const s32 limit = KwSettings::EnvInteger(KwSettings::Env::FpsLimit);
            if (limit >= 0) {
                return limit;
            }
        }
        if (KwSettings::EnvText(KwSettings::Env::VblankHz) && KwSettings::EnvInteger(KwSettings::Env::VblankHz) < 1) {
            const int refresh = KwDisplayRefreshHz();
            return refresh < 120 ? refresh : 120;
        }
        return 0;
    }();
    return value;
}

} // namespace EmulatorSettingsImpl
