/*
 * Builds a Vulkan compute pipeline from one shader module, entirely within the constructor. The
 * shader's bindings become a descriptor set layout, that layout and the push-constant range become
 * a pipeline layout, and the pipeline is created against it, so the steps cannot be reordered. A
 * failed creation stops the process, except that a driver refusal while restoring is noted in
 * failure and leaves the pipeline handle empty.
 */
#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_set_layout.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorSetSource& desc_heap_,
                                 const Shader::Profile& profile_, vk::PipelineCache pipeline_cache,
                                 ComputePipelineKey key_, const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport&, bool restoring, std::optional<u32> push_descriptor_limit)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true}, key{key_} {
    // Only the address is kept, so the info has to outlive every use of stages.
    stages[u32(Shader::SwStage::Compute)] = &info;
    const std::string debug = GetDebugString();
    const vk::Device device = instance.GetDevice();

    // A guest wave of 64 lanes, where the device can size compute subgroups
    // so (the shader profile's compute wave64 says the same).
    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{64};
    required_subgroup_size = instance.CanRequireSubgroupSize(vk::ShaderStageFlagBits::eCompute, 64);

    // The order in which the back end numbered the shader's bindings.
    constexpr auto kStage = vk::ShaderStageFlagBits::eCompute;
    SetLayoutBindings bindings;
    const u32 binding = AppendStageBindings(info, kStage, 0, bindings);

    const u32 limit = push_descriptor_limit.value_or(instance.GetMaxPushDescriptors());
    // Numbering starts at 0, so the next free binding number is also the count. The comparison is
    // strict: with a limit of 32, 31 bindings are pushed and 32 are not.
    uses_push_descriptors = binding < limit;
    desc_layout = CreateSetLayout(device, bindings, uses_push_descriptors, "compute");

    const vk::PushConstantRange push_range{kStage, 0, kPushConstantSize};
    const vk::DescriptorSetLayout set_layout_handle = *desc_layout;
    auto [layout_result, layout] =
        device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo{{}, set_layout_handle, push_range});
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create compute pipeline layout: {}",
               vk::to_string(layout_result));
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, "Compute PipelineLayout {}", debug);

    vk::PipelineShaderStageCreateInfo stage{{}, kStage, module, "main"};
    // Vulkan reads subgroup_size through this pointer, so the local must live until the create
    // call returns. Where the device cannot require 64 lanes the chain stays empty, because an
    // unsupported size would make the request invalid.
    stage.pNext = required_subgroup_size ? &subgroup_size : nullptr;
    const vk::ComputePipelineCreateInfo create_info{{}, stage, *pipeline_layout};
    auto [pipeline_result, created] = device.createComputePipelineUnique(pipeline_cache, create_info);
    // Leaves before the handle is stored and the wave sizes are recorded; the layouts made above
    // stay owned by their unique handles.
    if (restoring && pipeline_result != vk::Result::eSuccess) {
        failure = vk::to_string(pipeline_result);
        return;
    }
    ASSERT_MSG(pipeline_result == vk::Result::eSuccess, "Failed to create compute pipeline: {}",
               vk::to_string(pipeline_result));
    pipeline = std::move(created);
    SetObjectName(device, *pipeline, "Compute Pipeline {}", debug);
    RecordWaveSizes();
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
