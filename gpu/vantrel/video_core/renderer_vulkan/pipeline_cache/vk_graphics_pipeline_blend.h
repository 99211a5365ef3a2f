// The colour-blend state of a graphics key: each target's colour and alpha
// blend classified (plain, squared, rewritten or unsupported) because
// Vulkan ignores the factors of MIN and MAX while the guest scales the
// operands by them, the source-alpha correction for targets whose shader
// exports carry no alpha, the squaring-pass attachments and the logic op.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"

namespace Vulkan {

struct BlendDevice {
    // The colour write mask is dynamic state: every attachment writes 0xF.
    bool dynamic_color_write_mask = false;
    // The logicOp device feature.
    bool logic_op = false;
};

struct BlendState {
    std::array<vk::PipelineColorBlendAttachmentState, kNumColorTargets> attachments{};
    // The squaring pass: drawn over the same pixels, it turns each squared
    // channel d into d*d and leaves the others as they are.
    std::array<vk::PipelineColorBlendAttachmentState, kNumColorTargets> square_attachments{};
    bool needs_squaring = false;
    bool logic_op_enable = false;
    vk::LogicOp logic_op = vk::LogicOp::eCopy;
};

// A scaled MIN/MAX blend without equivalent on a written channel group logs
// one warning per target and is used unchanged.
[[nodiscard]] BlendState BuildBlendState(const GraphicsPipelineKey& key, const BlendDevice& device);

} // namespace Vulkan
