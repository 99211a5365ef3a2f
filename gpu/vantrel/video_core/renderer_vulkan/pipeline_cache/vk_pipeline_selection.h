// The records through which a draw or dispatch state is reduced to a
// pipeline besides its key (which the persistent cache's records carry, so
// it is defined below the cache): the indirect parameters, the effective
// depth-stencil state, the per-thread selection and a draw-preparation
// worker's context.
#pragma once

#include <array>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_keys.h"

namespace Vulkan {

// The two register locations an indirect draw packet delivers its base
// vertex and start instance to (16 bits each); zero for direct draws.
struct DrawIndirectParams {
    u32 first = 0;
    u32 second = 0;
    [[nodiscard]] bool operator==(const DrawIndirectParams&) const noexcept = default;
};
static_assert(sizeof(DrawIndirectParams) == 8);

// Whether the depth-stencil attachment matters, and the four tests, each
// already ANDed with used.
struct DepthStencilState {
    u8 used = 0;
    u8 depth_test = 0;
    u8 depth_write = 0;
    u8 depth_bounds = 0;
    u8 stencil_test = 0;
    [[nodiscard]] bool operator==(const DepthStencilState&) const noexcept = default;
};
static_assert(sizeof(DepthStencilState) == 5);

// One stage a draw-preparation worker resolved: the program's own info (not
// the worker's copy), its identities and the worker copy's flattened user
// data.
struct PrepareStageEntry {
    const Shader::Info* info = nullptr;
    u64 shader_hash = 0;
    u32 hw_stage = 0;
    u64 code_address = 0;
    const std::vector<u32>* flat_user_data = nullptr;
};
static_assert(sizeof(PrepareStageEntry) == 40);

// A draw-preparation worker's context: its copies of the programs' infos
// (whose user data and flat buffers follow the worker's registers), the
// stages resolved for the current draw, and the mark the cache sets when a
// program, permutation or guest read is missing.
struct PrepareContext {
    struct InfoCopy {
        u64 shader_hash = 0;
        std::unique_ptr<Shader::Info> info;
    };
    std::unordered_map<const Shader::Info*, InfoCopy> info_copies;
    std::array<PrepareStageEntry, kNumStageSlots> stages{};
    u32 stage_count = 0;
    bool program_missing = false;

    void BeginDraw() noexcept {
        stage_count = 0;
        program_missing = false;
    }
    // The worker's copy of a program's info; null when it has none.
    [[nodiscard]] const Shader::Info* CopyOf(const Shader::Info* program_info) const {
        const auto found = info_copies.find(program_info);
        return found != info_copies.end() ? found->second.info.get() : nullptr;
    }
};

// The working record of one thread that builds keys.
struct PipelineSelection {
    AmdGpu::Regs* regs = nullptr;
    std::array<Shader::RuntimeInfo, kNumStageSlots> runtime_infos{};
    std::array<const Shader::Info*, kNumStageSlots> infos{};
    std::array<vk::ShaderModule, kNumStageSlots> modules{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey key{};
    bool object_motion = false;
    bool pending = false;
    DrawIndirectParams indirect{};
    // The last built runtime info lacks the hull stage's tessellation
    // constants: the local stage cannot be compiled for this draw.
    bool tess_constants_unread = false;
    // Null in the cache's own selection.
    PrepareContext* prepare_context = nullptr;
    // While the key builder resolves the pixel shader: runtime_infos[0] was
    // just built for these registers, and the lookup takes it as it is.
    bool fragment_info_built = false;
    // The records of the programs this selection's lookups named.
    ProgramRecordCache program_records;
};

} // namespace Vulkan
