// Where every guest graphics pipeline is handed to the driver. With pipeline
// binaries on the device and the cache switched on, the pipeline is restored
// from saved binaries without compiling, or compiled with capture on and its
// binaries stored for the next run; otherwise it is simply created. Every
// creation is timed. Called from any thread that builds pipelines.
#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct GraphicsPipelineKey;

using PipelineDispatch = vk::detail::DispatchLoaderDynamic;

// Nanoseconds spent in the driver's pipeline creation on every path.
extern std::atomic<u64> g_kw_pipeline_driver_ns;

// VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR.
inline constexpr u64 CaptureDataFlag = 0x80000000ull;

// Never reports a failure of the binary path: the result is the driver's
// answer to the last creation made, with its pipeline. `directory` is the
// binary directory (PipelineBinaryDirectory()); a key with object motion is
// always compiled, never stored.
vk::ResultValue<vk::UniquePipeline> CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache cache,
                                                                 const vk::GraphicsPipelineCreateInfo& info,
                                                                 const GraphicsPipelineKey& key,
                                                                 const vk::PipelineBinaryKeyKHR& global_key,
                                                                 const std::filesystem::path& directory);
// The same through the given entry points (the device's own by default).
vk::ResultValue<vk::UniquePipeline> CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache cache,
                                                                 const vk::GraphicsPipelineCreateInfo& info,
                                                                 const GraphicsPipelineKey& key,
                                                                 const vk::PipelineBinaryKeyKHR& global_key,
                                                                 const std::filesystem::path& directory,
                                                                 const PipelineDispatch& dispatch);

// One vkCreateGraphicsPipelines of one create-info without allocator, timed
// into g_kw_pipeline_driver_ns and, on the binary path, into the restore or
// compile figures.
VkResult CreatePipelineTimed(VkPipeline& pipeline, const PipelineDispatch& dispatch, vk::Device device,
                             bool binary_path, vk::PipelineCache cache, const VkGraphicsPipelineCreateInfo& info,
                             bool restore);

// Destroys every non-null binary handle and empties the vector.
void DestroyBinaries(std::vector<VkPipelineBinaryKHR>& binaries, const PipelineDispatch& dispatch,
                     vk::Device device);

} // namespace Vulkan
