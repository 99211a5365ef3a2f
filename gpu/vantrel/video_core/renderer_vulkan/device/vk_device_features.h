// The feature and property records asked of the chosen device, and the chain
// the device is created with: every feature is copied from the answer, set
// to true, or left false, one by one, so the device never gets more than the
// renderer uses.
#pragma once

#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct ExtensionFlags;

// VK_VALVE_shader_mixed_float_dot_product's features, newer than the
// installed headers. Chained only when the device lists the extension.
struct MixedFloatDotProductFeatures {
    vk::StructureType sType = static_cast<vk::StructureType>(1000673000);
    void* pNext = nullptr;
    vk::Bool32 float16_acc_float32 = VK_FALSE;
    vk::Bool32 float16_acc_float16 = VK_FALSE;
    vk::Bool32 bfloat16_acc = VK_FALSE;
    vk::Bool32 float8_acc_float32 = VK_FALSE;
};
inline constexpr char kMixedFloatDotProductExtension[] = "VK_VALVE_shader_mixed_float_dot_product";

// What the device answers for every record the renderer looks at.
struct FeatureQuery {
    vk::PhysicalDeviceFeatures2 core{};
    vk::PhysicalDeviceVulkan11Features vk11{};
    vk::PhysicalDeviceVulkan12Features vk12{};
    vk::PhysicalDeviceVulkan13Features vk13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT vertex_attribute_divisor{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives{};
    MixedFloatDotProductFeatures mixed_float_dot_product{};
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary{};
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5{};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable_properties{};
    // The records of the extensions whose features the creation chain turns
    // on: an extension whose features the device lacks is not enabled.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color{};
    vk::PhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control{};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT depth_clip_enable{};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input_dynamic_state{};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR fragment_shader_barycentric{};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex{};
    vk::PhysicalDeviceMaintenance8FeaturesKHR maintenance8{};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_loop_layout{};
    vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_loop_dynamic_state{};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT image_view_min_lod{};

    // One query with every record chained whose extension the device lists
    // (core and Vulkan 1.1 to 1.3 always). Afterwards every pNext is null
    // again, so records can be copied out on their own.
    void Run(vk::PhysicalDevice device, const std::vector<std::string>& available_extensions);
};

struct PropertyQuery {
    vk::PhysicalDeviceVulkan11Properties vk11{};
    vk::PhysicalDeviceVulkan12Properties vk12{};
    vk::PhysicalDeviceVulkan13Properties vk13{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor{};

    void Run(vk::PhysicalDevice device);
};

// The records the device is created with; Build links those whose extension
// is enabled and returns the head of the chain. A member the renderer sets
// to true is still only as true as the query says: a feature the driver
// lacks would make device creation fail.
struct CreationChain {
    vk::PhysicalDeviceFeatures2 core{};
    vk::PhysicalDeviceVulkan11Features vk11{};
    vk::PhysicalDeviceVulkan12Features vk12{};
    vk::PhysicalDeviceVulkan13Features vk13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT vertex_attribute_divisor{};
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3{};
    vk::PhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control{};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT depth_clip_enable{};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input_dynamic_state{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart{};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR fragment_shader_barycentric{};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex{};
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5{};
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary{};
    vk::PhysicalDeviceMaintenance8FeaturesKHR maintenance8{};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_loop_layout{};
    vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_loop_dynamic_state{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d{};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT image_view_min_lod{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives{};
    MixedFloatDotProductFeatures mixed_float_dot_product{};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable_properties{};

    CreationChain() = default;
    CreationChain(const CreationChain&) = delete;
    CreationChain& operator=(const CreationChain&) = delete;

    const void* Build(const FeatureQuery& query, const ExtensionFlags& flags);
};

// The packed driver version as text: four fields for NVIDIA's proprietary
// driver, two for Intel's Windows driver, three for every other.
std::string DriverVersionName(vk::DriverId driver_id, u32 version);

// Guest multisampling off: KW_NO_MSAA when set and not empty ('1' first
// means off), otherwise off for the drivers that mishandle it.
bool NoMsaaFor(vk::DriverId driver_id, const char* no_msaa_env);

} // namespace Vulkan
