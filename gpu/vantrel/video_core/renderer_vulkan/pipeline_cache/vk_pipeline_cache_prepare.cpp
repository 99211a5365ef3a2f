// The pipeline cache's side of draw preparation: keys built on a worker's
// own selection from programs that already exist, and the check that lets a
// draw take the pipeline of its prepared record without building its key.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/guarded_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

constexpr u32 kHullStageEnabled = 1u << 2;
// Fetch attributes whose descriptor lies in the user data, not in a table.
constexpr u8 kSharpInUserData = 104;

// Whether every V# table the fetch attributes read through the info's user
// data is readable. The attribute reader stops the process on an unreadable
// table; a worker's user data may be stale, so it asks first.
bool AttributeTablesReadable(const Shader::Info& info, const Shader::Gcn::FetchShaderData& fetch) {
    for (const Shader::Gcn::VertexAttribute& attribute : fetch.attributes) {
        if (attribute.sgpr_base == kSharpInUserData) {
            continue;
        }
        if (u32{attribute.sgpr_base} + 1 >= info.user_data.size()) {
            return false;
        }
        const u64 table = (info.user_data[attribute.sgpr_base] | (u64{info.user_data[attribute.sgpr_base + 1]} << 32)) &
                          ((u64{1} << 48) - 1);
        std::array<u32, 4> words;
        const auto* source = reinterpret_cast<const u32*>(static_cast<std::uintptr_t>(table)) + attribute.dword_offset;
        if (table == 0 || !Core::GuardedRead(words.data(), source, sizeof(words))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& selection) {
    if ((selection.regs->reg_array[RegNumber(Reg::VGT_SHADER_STAGES_EN)] & kHullStageEnabled) != 0) {
        // Tessellated draws are built at once on the command-processor thread.
        return false;
    }
    selection.pending = false;
    const bool built = key_builder.RefreshGraphicsKey(selection);
    return built && (selection.prepare_context == nullptr || !selection.prepare_context->program_missing);
}

StageProgram PipelineCache::GetWorkerProgram(PipelineSelection& selection, Shader::HwStage stage,
                                             Shader::RuntimeInfo& runtime_info, const Shader::ShaderParams& params,
                                             Shader::Backend::Bindings& bindings) {
    PrepareContext& context = *selection.prepare_context;
    const auto missing = [&context]() -> StageProgram {
        context.program_missing = true;
        return {};
    };
    // The standard library's reader lock already retries while the lock
    // reports EAGAIN (too many readers at once).
    std::shared_lock lock{programs_lock};
    const auto found = programs.find(params.hash);
    if (found == programs.end() || !found->second->info_copy) {
        return missing();
    }
    const Program& program = *found->second;
    PrepareContext::InfoCopy& slot = context.info_copies[&program.info];
    if (!slot.info || slot.shader_hash != params.hash) {
        // A program destroyed and another created at its address: start over.
        slot.info = std::make_unique<Shader::Info>(*program.info_copy);
        slot.shader_hash = params.hash;
    }
    Shader::Info& copy = *slot.info;
    copy.user_data = std::span<const u32>{params.user_data, kUserDataRegs};
    copy.pgm_base = reinterpret_cast<u64>(params.code.data());
    // The flat buffer is sized before the guard is armed and the key is built
    // after it is disarmed: a fault never jumps over a destructor.
    if (!copy.RefreshFlatBufGuarded()) {
        return missing();
    }
    if (copy.has_fetch_shader && (stage == Shader::HwStage::Vertex || stage == Shader::HwStage::Export ||
                                  stage == Shader::HwStage::Local)) {
        // Stale registers may point at anything: a parse that fails refuses
        // the stage instead of stopping.
        const std::optional<Shader::Gcn::FetchShaderData> fetch = Shader::Gcn::TryParseFetchShader(copy);
        if (!fetch || !AttributeTablesReadable(copy, *fetch)) {
            return missing();
        }
    }
    const Shader::StageSpecialization spec = MakeSpec(copy, runtime_info, bindings);
    // last_perm belongs to the command-processor thread.
    for (u64 i = 0; i < program.modules.size(); ++i) {
        const Program::Module& module = program.modules[i];
        if (!module.module || !module.spec || !(*module.spec == spec)) {
            continue;
        }
        if (context.stage_count >= context.stages.size()) {
            return missing();
        }
        AdvanceBindings(copy, bindings);
        context.stages[context.stage_count++] = PrepareStageEntry{
            .info = &program.info,
            .shader_hash = params.hash,
            .hw_stage = u32(stage),
            .code_address = copy.pgm_base,
            .flat_user_data = &copy.flattened_ud_buf,
        };
        return {&copy, module.module, module.spec->fetch_shader_data, PermutationHash(params.hash, i)};
    }
    return missing();
}

GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    if (prepared.state.load(std::memory_order_acquire) != PreparedDraw::kReady || liverpool == nullptr ||
        prepared.hash != liverpool->reg_hash || prepared.stage_count > PreparedDraw::kMaxStages) {
        return nullptr;
    }
    const AmdGpu::Regs& regs = liverpool->regs;
    for (u32 j = 0; j < prepared.stage_count; ++j) {
        const PreparedStage& stage = prepared.stages[j];
        if (stage.hw_stage > u32(Shader::HwStage::Local) || stage.info == nullptr) {
            return nullptr;
        }
        const auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(stage.hw_stage);
        const u64 address = program.Address();
        if (address == 0) {
            return nullptr;
        }
        const std::optional<ShaderBinaryInfo> binary = TrySearchBinaryInfo(reinterpret_cast<const u32*>(address));
        if (!binary || binary->Hash() != stage.binary_hash) {
            return nullptr;
        }
        // The program's own info: only this thread writes it.
        Shader::Info& info = const_cast<Shader::Info&>(*stage.info);
        info.user_data = std::span<const u32>{program.user_data.data(), kUserDataRegs};
        info.pgm_base = address;
        info.RefreshFlatBuf();
        if (address != stage.shader_address || info.flattened_ud_buf.size() != stage.flat_user_data_count ||
            (stage.flat_user_data_count != 0 &&
             std::memcmp(info.flattened_ud_buf.data(), stage.flat_user_data, stage.flat_user_data_count * 4) != 0)) {
            return nullptr;
        }
    }
    const auto found = graphics_pipelines.find(prepared.key);
    return found != graphics_pipelines.end() ? found->second.get() : nullptr;
}

} // namespace Vulkan
