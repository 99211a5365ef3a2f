// The start-up of the persistent pipeline cache: the check that ties the
// blob store to the device's shader profile, the on-demand marker, the
// switches, and the choice of start-up mode that the presenter makes once.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/profile.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

class Instance;

// Control blob names.
inline constexpr const char* ProfileBlobName = "profile";
inline constexpr const char* DiskShadersBlobName = "disk_shaders";

// Bit 60 of runtime_disabled_optimizations: on-demand shader reads off.
inline constexpr u64 DiskShadersOffBit = u64{1} << 60;

// The first-character rule of the start-up switches: on when the value
// begins with '1', 'y' or 't' (case-sensitive); when_unset for no variable.
bool SwitchOn(const char* value, bool when_unset);
// Read at every call (not cached): they are consulted once per start.
bool DiskShadersWanted();  // KW_DISK_SHADERS, unset means on
bool ShaderPrefetchWanted(); // KW_SHADER_PREFETCH, unset means on

enum class StartupMode : u32 {
    OnDemand = 0,
    Background = 1,
    Blocking = 2,
};

// What the mode choice reads, so that it can be made as a table.
struct StartupSwitches {
    const char* pipeline_binaries = nullptr;         // KW_PIPELINE_BINARIES
    const char* pipeline_binary_isolated = nullptr;  // KW_PIPELINE_BINARY_ISOLATED
    const char* pipeline_capture_only = nullptr;     // KW_PIPELINE_CAPTURE_ONLY
    const char* background_warmup = nullptr;         // KW_BACKGROUND_WARMUP
    bool pipeline_cache = true;                      // KW_PIPELINE_CACHE
    u32 binary_key_size = 0;                         // the device's global pipeline-binary key
    // The switches of the environment now, with the device's key size.
    static StartupSwitches FromEnvironment(u32 binary_key_size);
};

// On demand when binaries are allowed, the cache is on, the device has a
// binary key and not both isolated and capture-only are on; otherwise the
// background warm-up unless KW_BACKGROUND_WARMUP begins with '0', else the
// blocking one. The presenter falls back to blocking when the background
// warm-up does not start.
StartupMode ChooseStartupMode(const StartupSwitches& switches);
// The presenter's choice at the end of its construction: the environment now
// and the device's global pipeline-binary key.
StartupMode ChooseStartupMode(const Instance& instance);

// The cache's shutdown flush: stops the warm-up, waits for and publishes the
// queued compilations, then closes the store (which performs its queued
// writes first).
void SyncPipelineStore(Storage::DataBase& store, const std::function<void()>& stop_warm_up,
                       const std::function<void()>& finish_compilations);

// The 64-byte image of a profile, as the "profile" blob holds it.
std::vector<u8> ProfileImage(const Shader::Profile& profile);

// Opens the store and answers whether its content was written against this
// profile. A missing profile is stamped; an incompatible store is cleared and
// re-stamped. False without touching anything when the cache is off.
bool CheckCacheProfile(Storage::DataBase& store, const Shader::Profile& profile, bool cache_enabled);

// The "disk_shaders" marker is set only as exactly the one byte 1.
bool DiskMarkerSet(std::span<const u8> blob);

} // namespace Vulkan
