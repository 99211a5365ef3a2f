/*
 * Creates a graphics pipeline in one device call against the caller's pipeline cache and returns
 * the result code with the owning handle, so the result has to be checked first.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cached_create.h"

namespace Vulkan {

std::pair<vk::Result, vk::UniquePipeline>
CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache pipeline_cache,
                             const vk::GraphicsPipelineCreateInfo& create_info, const GraphicsPipelineKey&,
                             const vk::PipelineBinaryKeyKHR&, const std::filesystem::path&) {
    auto [result, pipeline] = device.createGraphicsPipelineUnique(pipeline_cache, create_info);
    return {result, std::move(pipeline)};
}

} // namespace Vulkan
