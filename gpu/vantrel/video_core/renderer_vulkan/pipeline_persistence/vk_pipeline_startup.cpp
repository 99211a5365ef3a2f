/*
 * Chooses how the persistent pipeline cache starts, ties its store to the current shader profile
 * and closes it in order. The switch texts are first gathered into a plain struct, so the mode
 * choice depends on that struct alone. The profile check compares the stored profile image with
 * the current one byte for byte and rebuilds the store when they differ.
 */
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "emulator_settings.h"
#include "kw_settings_environment.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"

namespace Vulkan {

bool SwitchOn(const char* value, bool when_unset) {
    if (!value) {
        return when_unset;
    }
    // A variable that is set but empty reads its terminating zero here and counts as off, even
    // when when_unset is true.
    return value[0] == '1' || value[0] == 'y' || value[0] == 't';
}

bool DiskShadersWanted() {
    return KwSettings::EnvOn(KwSettings::Env::DiskShaders);
}

bool ShaderPrefetchWanted() {
    return KwSettings::EnvOn(KwSettings::Env::ShaderPrefetch);
}

StartupSwitches StartupSwitches::FromEnvironment(u32 binary_key_size) {
    StartupSwitches switches;
    switches.pipeline_binaries = KwSettings::EnvText(KwSettings::Env::PipelineBinaries);
    switches.pipeline_binary_isolated = KwSettings::EnvText(KwSettings::Env::PipelineBinaryIsolated);
    switches.pipeline_capture_only = KwSettings::EnvText(KwSettings::Env::PipelineCaptureOnly);
    switches.background_warmup = KwSettings::EnvText(KwSettings::Env::BackgroundWarmup);
    switches.pipeline_cache = EmulatorSettingsImpl::IsPipelineCacheEnabled();
    switches.binary_key_size = binary_key_size;
    return switches;
}

StartupMode ChooseStartupMode(const StartupSwitches& switches) {
    const bool isolated_capture = SwitchOn(switches.pipeline_binary_isolated, false) &&
                                  SwitchOn(switches.pipeline_capture_only, false);
    // A key size of 0 rules out OnDemand whatever the switches say; the warm-up text alone then
    // picks between the other two modes.
    if (SwitchOn(switches.pipeline_binaries, true) && switches.pipeline_cache && switches.binary_key_size != 0 &&
        !isolated_capture) {
        return StartupMode::OnDemand;
    }
    const char* warmup = switches.background_warmup;
    // Only a leading '0' selects Blocking. A text such as "no" still gives Background, although
    // SwitchOn would read it as off.
    if (warmup && warmup[0] == '0') {
        return StartupMode::Blocking;
    }
    return StartupMode::Background;
}

StartupMode ChooseStartupMode(const Instance& instance) {
    return ChooseStartupMode(StartupSwitches::FromEnvironment(instance.GetPipelineBinaryKey().keySize));
}

void SyncPipelineStore(Storage::DataBase& store, const std::function<void()>& stop_warm_up,
                       const std::function<void()>& finish_compilations) {
    if (stop_warm_up) {
        stop_warm_up();
    }
    if (finish_compilations) {
        finish_compilations();
    }
    // Closing comes last, so that whatever the two callbacks save still finds the store open.
    store.Close();
}

std::vector<u8> ProfileImage(const Shader::Profile& profile) {
    std::vector<u8> image(sizeof(Shader::Profile));
    std::memcpy(image.data(), &profile, sizeof(Shader::Profile));
    return image;
}

bool CheckCacheProfile(Storage::DataBase& store, const Shader::Profile& profile, bool cache_enabled) {
    if (!cache_enabled) {
        return false;
    }
    store.Open();
    std::vector<u8> saved;
    store.Load(Storage::BlobType::Control, ProfileBlobName, saved);
    if (saved.empty()) {
        // There is nothing to read from an unstamped store, so the preload ends here, before the
        // stamp is saved.
        store.FinishPreload();
        store.Save(Storage::BlobType::Control, ProfileBlobName, ProfileImage(profile));
        return false;
    }
    const std::vector<u8> current = ProfileImage(profile);
    if (saved.size() != current.size()) {
        LOG_WARNING("Render", "Pipeline cache profile has unexpected size ({} != {})", saved.size(),
                    current.size());
    } else if (saved == current) {
        // The preload is left unfinished on a match, because the stored records are still to be
        // read.
        return true;
    }
    LOG_WARNING("Render", "Pipeline cache isn't compatible with current system: rebuilding it");
    // Clearing has to come before the save, or the new stamp would be erased with the old records.
    store.Clear();
    store.FinishPreload();
    store.Save(Storage::BlobType::Control, ProfileBlobName, ProfileImage(profile));
    return false;
}

bool DiskMarkerSet(std::span<const u8> blob) {
    // The size is tested first, so an empty blob is never indexed.
    return blob.size() == 1 && blob[0] == 1;
}

} // namespace Vulkan
