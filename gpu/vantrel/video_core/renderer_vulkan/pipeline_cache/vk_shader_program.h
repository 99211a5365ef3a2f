// One guest shader in the pipeline cache: what the recompiler learned about
// it and its compiled permutations, each with the permutation key it was
// compiled for; the names, dump files and patch files of permutations.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Vulkan {

struct AsyncShaderCompilation;

// Besides the program's info, what a stage's permutation key is built from:
// the parsed fetch subroutine with each attribute's descriptor.
struct FetchInputs {
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    boost::container::small_vector<AmdGpu::Buffer, 16> sharps;
    bool operator==(const FetchInputs& other) const;
};
// The fetch inputs of a stage's current user data.
[[nodiscard]] FetchInputs ReadFetchInputs(const Shader::Info& info);

// The inputs of the lookup that last matched a permutation: a later lookup
// of the program with byte-equal inputs (the stage's runtime information,
// its starting bindings, code address and flattened user data, the fetch
// inputs and the multisampling switch) builds the same key, so it matches the same permutation
// without building the key. Tessellation stages, whose keys also read guest
// constants, keep none.
struct MatchedInputs {
    bool valid = false;
    u64 perm = 0;
    Shader::RuntimeInfo runtime_info{};
    Shader::Backend::Bindings bindings{};
    u64 code_address = 0;
    // The process-wide switch image keys read (AmdGpu::no_msaa).
    bool no_msaa = false;
    std::vector<u32> flat;
    FetchInputs fetch;
};

struct Program {
    struct Module {
        // Null for an empty slot.
        vk::ShaderModule module{};
        std::optional<Shader::StageSpecialization> spec;
    };

    Program(Shader::HwStage stage, Shader::SwStage l_stage, const Shader::ShaderParams& params);

    // Stores a permutation at `index`, growing the list with empty slots.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, u64 index);
    [[nodiscard]] bool HasPermutation() const;

    Shader::Info info;
    boost::container::small_vector<Module, 8> modules;
    u64 last_perm = 0;
    // Command-processor thread only, like last_perm.
    MatchedInputs matched;
    // What draw-preparation workers copy from; they never read info.
    std::unique_ptr<Shader::Info> info_copy;
    // The one shader job in flight for this program.
    std::shared_ptr<AsyncShaderCompilation> pending;
    // The first permutation failed; the program is never used again.
    bool failed = false;
    // Keys whose compilation failed; never retried.
    std::vector<Shader::StageSpecialization> failed_specs;
};

// Names a compiled variant in keys, module names and the disk store.
[[nodiscard]] constexpr u64 PermutationHash(u64 hash, u64 perm) noexcept {
    return hash ^ ((hash << 12) + (hash >> 4) + 0x9e3779b9 + perm);
}

// Advances the counters past a resolved stage's resources as the back end
// numbered them: its buffers, its images (a per-mip image by its level
// count), its samplers and the user-data registers it reads.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings);

// "{stage}_{hash:#018x}_{perm}", without the last part when no index is given.
[[nodiscard]] std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm);

// With KW_DUMP_SHADERS on, writes the words into "dumps" under the shader
// directory as the permutation's name with the extension.
void DumpShader(std::span<const u32> words, u64 hash, Shader::HwStage stage, u64 perm, std::string_view ext);
// The words of the permutation's file in "patch" under the shader
// directory (created when missing), or nothing without one.
[[nodiscard]] std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage, u64 perm,
                                                            std::string_view ext);

} // namespace Vulkan

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    auto format(Shader::HwStage stage, format_context& ctx) const -> format_context::iterator;
};
