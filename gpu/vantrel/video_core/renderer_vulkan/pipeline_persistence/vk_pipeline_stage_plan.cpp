/*
 * Turns the guest's shader infos, the primitive type and the clip-distance switch into the ordered
 * stage list of a graphics pipeline. A non-null info puts the guest's module in its place in the
 * order. A null one leaves a gap, which a generated shader fills only for the tessellation stages
 * of rect and quad lists and for the fragment stage under clip-distance emulation. No state is
 * kept, so equal inputs give equal plans.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_stage_plan.h"

#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/register_types.h"

namespace Vulkan {
namespace {

using Shader::SwStage;

constexpr u32 kRectList = u32(AmdGpu::PrimitiveType::RectList);
constexpr u32 kQuadList = u32(AmdGpu::PrimitiveType::QuadList);

} // namespace

StagePlan PlanGraphicsStages(std::span<const Shader::Info* const, kNumStageSlots> infos, u32 primitive,
                             bool clip_distance_emulation) {
    using Source = PlannedStage::Source;
    using Stage = vk::ShaderStageFlagBits;
    StagePlan plan;
    const auto guest = [&](Stage stage, SwStage slot) { plan.push_back({stage, Source::Guest, u32(slot)}); };
    const bool rect_or_quad = primitive == kRectList || primitive == kQuadList;
    const bool has_tes = infos[u32(SwStage::TessellationEval)] != nullptr;
    if (infos[u32(SwStage::Vertex)] != nullptr) {
        guest(Stage::eVertex, SwStage::Vertex);
    }
    if (infos[u32(SwStage::Geometry)] != nullptr) {
        guest(Stage::eGeometry, SwStage::Geometry);
    }
    // The two tessellation stages are decided separately, each by its own info. A rect list with
    // only vertex and fragment infos gives four entries: vertex, RectListTCS, PassthroughTES,
    // fragment.
    if (infos[u32(SwStage::TessellationControl)] != nullptr) {
        guest(Stage::eTessellationControl, SwStage::TessellationControl);
    } else if (rect_or_quad) {
        plan.push_back({Stage::eTessellationControl,
                        primitive == kRectList ? Source::RectListTCS : Source::QuadListTCS, 0});
    }
    if (has_tes) {
        guest(Stage::eTessellationEvaluation, SwStage::TessellationEval);
    } else if (rect_or_quad) {
        plan.push_back({Stage::eTessellationEvaluation, Source::PassthroughTES, 0});
    }
    if (infos[u32(SwStage::Fragment)] != nullptr) {
        guest(Stage::eFragment, SwStage::Fragment);
    } else if (clip_distance_emulation) {
        plan.push_back({Stage::eFragment, Source::DiscardFS, 0});
    }
    return plan;
}

} // namespace Vulkan
