// One Vulkan compute pipeline for one guest compute shader permutation.
#pragma once

#include <optional>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"

namespace Vulkan {

class ComputePipeline : public Pipeline {
public:
    // Saved compute-pipeline records carry nothing after the key.
    using SerializationSupport = ComputePipelineSupport;

    // push_descriptor_limit stands in for the device's maxPushDescriptors
    // when given. Every Vulkan creation failure stops the process, except
    // that a restored pipeline the driver refuses is left Failed.
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorSetSource& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache, ComputePipelineKey key,
                    const Shader::Info& info, vk::ShaderModule module, SerializationSupport& support,
                    bool restoring, std::optional<u32> push_descriptor_limit = std::nullopt);
    ~ComputePipeline() override;

    ComputePipelineKey GetKey() const { return key; }
    // Whether the stage was created with a required subgroup size of 64.
    bool RequiresSubgroupSize() const { return required_subgroup_size; }

private:
    ComputePipelineKey key;
    bool required_subgroup_size = false;
};

} // namespace Vulkan
