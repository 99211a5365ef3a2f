// Which device extensions are enabled: four required ones, then the optional
// ones in a fixed order, some steered by environment switches and by the
// driver. The outcome is one flag per optional extension, which the rest of
// the renderer tests instead of reading extension lists itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"

namespace Vulkan {

struct FeatureQuery;

// The names are static strings; no real run enables more than about 35.
using EnabledExtensions = boost::container::static_vector<const char*, 64>;

// flag member, accessor name, the extension that decides it (the feedback
// loop flag also needs VK_EXT_attachment_feedback_loop_dynamic_state).
#define KW_DEVICE_EXTENSION_FLAGS(X)                                                                                                  \
    X(maintenance5, Maintenance5, VK_KHR_MAINTENANCE_5_EXTENSION_NAME)                                                                \
    X(pipeline_binary, PipelineBinary, VK_KHR_PIPELINE_BINARY_EXTENSION_NAME)                                                         \
    X(maintenance8, Maintenance8, VK_KHR_MAINTENANCE_8_EXTENSION_NAME)                                                                \
    X(attachment_feedback_loop, AttachmentFeedbackLoop, VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)                        \
    X(depth_range_unrestricted, DepthRangeUnrestricted, VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME)                               \
    X(dynamic_state_3, DynamicState3, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME)                                                 \
    X(custom_border_color, CustomBorderColor, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME)                                              \
    X(depth_clip_control, DepthClipControl, VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME)                                                 \
    X(depth_clip_enable, DepthClipEnable, VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME)                                                    \
    X(vertex_input_dynamic_state, VertexInputDynamicState, VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME)                          \
    X(list_restart, ListRestart, VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME)                                               \
    X(fragment_shader_barycentric, FragmentShaderBarycentric, VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME)                      \
    X(amd_shader_explicit_vertex_parameter, AmdShaderExplicitVertexParameter, VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME) \
    X(provoking_vertex, ProvokingVertex, VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME)                                                      \
    X(shader_stencil_export, ShaderStencilExport, VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME)                                        \
    X(image_load_store_lod, ImageLoadStoreLod, VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME)                                     \
    X(amd_gcn_shader, AmdGcnShader, VK_AMD_GCN_SHADER_EXTENSION_NAME)                                                                 \
    X(amd_trinary_minmax, AmdTrinaryMinmax, VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME)                                              \
    X(nv_framebuffer_mixed_samples, NvFramebufferMixedSamples, VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME)                        \
    X(amd_mixed_attachment_samples, AmdMixedAttachmentSamples, VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME)                        \
    X(shader_atomic_float, ShaderAtomicFloat, VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME)                                              \
    X(shader_atomic_float2, ShaderAtomicFloat2, VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME)                                          \
    X(workgroup_memory_explicit_layout, WorkgroupMemoryExplicitLayout, VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME)        \
    X(image_2d_view_of_3d, Image2DViewOf3D, VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME)                                                \
    X(image_view_min_lod, ImageViewMinLod, VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME)                                                  \
    X(memory_budget, MemoryBudget, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)                                                               \
    X(compute_shader_derivatives, ComputeShaderDerivatives, VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME)                         \
    X(mixed_float_dot_product, MixedFloatDotProduct, "VK_VALVE_shader_mixed_float_dot_product")                                       \
    X(shader_clock, ShaderClock, VK_KHR_SHADER_CLOCK_EXTENSION_NAME)                                                                  \
    X(external_memory_host, ExternalMemoryHost, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)                                           \
    X(pipeline_executable_properties, PipelineExecutableProperties, VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME)             \
    X(amd_shader_info, AmdShaderInfo, VK_AMD_SHADER_INFO_EXTENSION_NAME)

// One flag per optional extension, in the order they are decided.
struct ExtensionFlags {
#define KW_FLAG_MEMBER(name, accessor, extension) bool name = false;
    KW_DEVICE_EXTENSION_FLAGS(KW_FLAG_MEMBER)
#undef KW_FLAG_MEMBER
};

// What steers the choice besides the device's list.
struct ExtensionSwitches {
    vk::DriverId driver_id{};
    const char* pipeline_binaries = nullptr; // KW_PIPELINE_BINARIES, null when unset
    const char* wave_stats = nullptr;        // KW_WAVE_STATS, null when unset
    AmdPathsOff amd_paths_off{};
};

// The extensions to enable and their flags. Null (after a critical line) when
// the device lists no extension at all; a missing required extension or
// robustness feature stops the process.
std::optional<ExtensionFlags> ChooseDeviceExtensions(const std::vector<std::string>& available,
                                                     const FeatureQuery& query, const ExtensionSwitches& switches,
                                                     EnabledExtensions& enabled);

} // namespace Vulkan
