// The one checked road of a saved shader stage into a module: every reader
// of saved stages (the blocking and the background warm-up, the on-demand
// disk shaders) takes its decision here. The meta record must pass its
// trailer and key checks, the SPIR-V words must have the count and hash the
// record names and a module header, and only then is the module created. A
// stage that fails is compiled from guest code again, and its publish
// overwrites both blobs.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

struct SavedStage {
    Shader::Info info;
    std::optional<ShaderRecord::FetchShaderData> fetch;
    ShaderRecord::StageSpecialization spec;
    u64 permutation = 0;
    vk::ShaderModule module{};
    // The module is an existing program's (nothing was created).
    bool shared = false;
};

using SavedModuleFactory = std::function<vk::ShaderModule(std::span<const u32> words)>;
// The program of a hash already loaded, or null.
using SavedProgramLookup = std::function<DiskProgram*(u64 hash)>;

// The stage a pipeline record names by its meta key. With `loaded`, a
// permutation whose specialisation a loaded program holds takes that
// program's module when the numbers agree, and is refused with the conflict
// line when they do not. False (no module made) for a stage that is missing
// or refused.
[[nodiscard]] bool LoadSavedStage(Storage::DataBase& store, u64 meta_key, const SavedModuleFactory& create,
                                  SavedStage& out, const SavedProgramLookup& loaded = {});
// Permutation `permutation` of the shader `hash` from its blobs, read before
// (the on-demand reads); the blobs are consumed.
[[nodiscard]] bool LoadSavedStage(u64 hash, u64 permutation, DiskBlob& blob, const SavedModuleFactory& create,
                                  SavedStage& out);

} // namespace Vulkan
