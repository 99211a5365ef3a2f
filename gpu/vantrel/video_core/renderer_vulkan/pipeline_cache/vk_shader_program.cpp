/*
 * Holds a guest shader's compiled permutations in indexed slots, builds their names, and writes or
 * reads their words as files. DumpShader and GetShaderPatch share one naming scheme in the sibling
 * directories "dumps" and "patch", so a dumped file placed in the other directory is found for the
 * same permutation and extension. AdvanceBindings carries the binding counters on from one stage
 * to the next.
 */
#include <array>
#include <bit>
#include <cstdlib>
#include <filesystem>

#include "common/io_file.h"
#include "common/path_util.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_set_layout.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_program.h"

namespace Vulkan {

namespace {

bool DumpingOn() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::DumpShaders);
    return on;
}

std::filesystem::path ShaderSubdirectory(const char* name) {
    std::filesystem::path dir = Common::FS::GetUserPath(Common::FS::PathType::Shader) / name;
    std::error_code error;
    // The error_code overload does not throw. A directory that could not be made shows up later,
    // when the file in it is missing or fails to open.
    std::filesystem::create_directories(dir, error);
    return dir;
}

std::string FileName(u64 hash, Shader::HwStage stage, u64 perm, std::string_view ext) {
    return fmt::format("{}.{}", GetShaderName(stage, hash, perm), ext);
}

} // namespace

void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    u32 images = 0;
    for (const Shader::ImageResource& image : info.images) {
        images += ImageDescriptorCount(image, info);
    }
    bindings.binding += u32(info.buffers.size()) + images + u32(info.samplers.size());
    bindings.buffer += u32(info.buffers.size());
    // Counts set bits, not the highest one: a mask of 0b1011 advances the counter by 3.
    bindings.user_data += u32(std::popcount(info.ud_mask));
}

Program::Program(Shader::HwStage stage, Shader::SwStage l_stage, const Shader::ShaderParams& params)
    : info{stage, l_stage, params.hash, reinterpret_cast<u64>(params.code.data()),
           std::span<const u32>{params.user_data, params.user_data ? 16u : 0u}} {}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, u64 index) {
    // Indices may arrive out of order: storing at index 2 in an empty list makes three slots, with
    // 0 and 1 left null.
    if (modules.size() <= index) {
        modules.resize(index + 1);
    }
    modules[index].module = module;
    modules[index].spec.emplace(std::move(spec));
}

bool Program::HasPermutation() const {
    // The list's size is no answer, since InsertPermut can leave empty slots.
    for (const Module& slot : modules) {
        if (slot.module) {
            return true;
        }
    }
    return false;
}

std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm) {
    std::string name = GetShaderName(stage, hash);
    // Tests for presence, so permutation 0 still gets its "_0".
    if (perm) {
        name += fmt::format("_{}", *perm);
    }
    return name;
}

void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage, u64 perm, std::string_view ext) {
    if (!DumpingOn()) {
        return;
    }
    const std::filesystem::path path = ShaderSubdirectory("dumps") / FileName(hash, stage, perm, ext);
    const Common::FS::IOFile file(path, Common::FS::FileAccessMode::Create);
    if (file.IsOpen()) {
        file.WriteRaw<u32>(words.data(), words.size());
        file.Flush();
    }
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage, u64 perm, std::string_view ext) {
    const std::filesystem::path path = ShaderSubdirectory("patch") / FileName(hash, stage, perm, ext);
    std::error_code error;
    // An error while checking also yields false and counts as no patch.
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    const Common::FS::IOFile file(path, Common::FS::FileAccessMode::Read);
    // The division rounds down, so a 10-byte file gives 2 words and its last 2 bytes are ignored.
    std::vector<u32> words(file.GetSize() / sizeof(u32));
    file.ReadRaw<u32>(words.data(), words.size());
    return words;
}

} // namespace Vulkan

auto fmt::formatter<Shader::HwStage>::format(Shader::HwStage stage, format_context& ctx) const
    -> format_context::iterator {
    constexpr std::array<std::string_view, 7> kNames{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const u32 index = u32(stage);
    return fmt::formatter<std::string_view>::format(index < kNames.size() ? kNames[index] : "??", ctx);
}
