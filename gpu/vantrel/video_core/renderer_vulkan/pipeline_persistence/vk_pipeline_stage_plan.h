// The stage list a graphics pipeline is built from: which stages come from
// the guest's modules and which are generated. A fresh build and the check of
// a saved pipeline record plan alike.
#pragma once

#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_keys.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

// Where one entry of a pipeline's stage list comes from: a guest module slot
// or a generated shader.
struct PlannedStage {
    enum class Source : u8 { Guest, RectListTCS, QuadListTCS, PassthroughTES, DiscardFS };
    vk::ShaderStageFlagBits stage;
    Source source;
    u32 slot; // the guest module slot, for Source::Guest
    bool operator==(const PlannedStage&) const = default;
};
using StagePlan = boost::container::static_vector<PlannedStage, kNumStageSlots>;

// The stage list in creation order: vertex, geometry, the tessellation pair
// (generated for rect and quad lists where the guest has none), fragment or
// the clip-plane discard shader.
[[nodiscard]] StagePlan PlanGraphicsStages(std::span<const Shader::Info* const, kNumStageSlots> infos, u32 primitive,
                                           bool clip_distance_emulation);

} // namespace Vulkan
