// Creation of a graphics pipeline through the pipeline cache it is given.
#pragma once

#include <filesystem>
#include <utility>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"

namespace Vulkan {

// Creates the pipeline on `pipeline_cache`; the key, the device's global
// pipeline-binary key and the binary directory name the pipeline's stored
// binaries. Failure is reported only through the result.
[[nodiscard]] std::pair<vk::Result, vk::UniquePipeline>
CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache pipeline_cache,
                             const vk::GraphicsPipelineCreateInfo& create_info, const GraphicsPipelineKey& key,
                             const vk::PipelineBinaryKeyKHR& global_key, const std::filesystem::path& directory);

} // namespace Vulkan
