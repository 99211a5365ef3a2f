// The GPU library's Vulkan world: the instance, the chosen physical device,
// the logical device with its queues, the recorded features and properties,
// and one flag per optional device extension. Built once by the presenter
// before any other renderer object and read-only afterwards, so every other
// object takes it by constant reference and reads it from any thread.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "window/sdl_window.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_device_extensions.h"

struct SDL_Window;

namespace Vulkan {

class Instance {
public:
    // The window's handles, then as the main constructor.
    explicit Instance(SDL_Window* window, s32 physical_device_index, bool enable_validation,
                      bool enable_crash_diagnostic);
    // Creates the instance, chooses the device (an index in range takes that
    // device; anything else chooses automatically) and creates it. Every
    // failure stops the process.
    explicit Instance(const Frontend::WindowSystemInfo& info, s32 physical_device_index, bool enable_validation,
                      bool enable_crash_diagnostic);
    // Without a window.
    explicit Instance(s32 physical_device_index, bool enable_validation);
    // Only the instance and the device list: no device is chosen or created.
    explicit Instance(bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const { return *instance; }
    vk::PhysicalDevice GetPhysicalDevice() const { return physical_device; }
    vk::Device GetDevice() const { return *device; }
    // Every submission goes to the graphics queue.
    vk::Queue GetGraphicsQueue() const { return graphics_queue; }
    // The graphics family's queue 0, the same queue as the graphics queue.
    vk::Queue GetPresentQueue() const { return present_queue; }
    // Queue 0 of the sparse-binding family, for buffer arena binds.
    vk::Queue GetBindQueue() const { return bind_queue; }
    u32 GetQueueFamilyIndex() const { return queue_family_index; }
    u32 GetApiVersion() const { return properties.apiVersion; }
    vk::PhysicalDeviceType GetDeviceType() const { return properties.deviceType; }
    const vk::PhysicalDeviceProperties& GetProperties() const { return properties; }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const { return memory_properties; }
    const vk::PhysicalDeviceFeatures& GetFeatures() const { return features; }
    const vk::PhysicalDeviceVulkan12Features& GetVk12Features() const { return vk12_features; }
    const vk::PhysicalDeviceVulkan13Features& GetVk13Features() const { return vk13_features; }
    const vk::PhysicalDeviceVulkan11Properties& GetVk11Properties() const { return vk11_props; }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const { return vk12_props; }
    const vk::PhysicalDeviceVulkan13Properties& GetVk13Properties() const { return vk13_props; }
    // Whether a pipeline may require subgroups of `size` lanes in `stage`.
    bool CanRequireSubgroupSize(vk::ShaderStageFlagBits stage, u32 size) const {
        return vk13_features.subgroupSizeControl && vk13_props.minSubgroupSize <= size &&
               size <= vk13_props.maxSubgroupSize && (vk13_props.requiredSubgroupSizeStages & stage);
    }
    u32 GetMaxPushDescriptors() const { return push_descriptor_props.maxPushDescriptors; }
    vk::DriverId GetDriverID() const { return driver_id; }
    const std::string& GetVendorName() const { return vendor_name; }
    std::string GetDriverVersionName() const;
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const { return physical_devices; }
    const std::vector<std::string>& GetAvailableExtensions() const { return available_extensions; }
    const vk::PipelineBinaryKeyKHR& GetPipelineBinaryKey() const { return pipeline_binary_key; }
    VmaAllocator GetAllocator() const { return allocator; }

    // Format capabilities, answered from the cache filled at construction;
    // a format outside the cache is fatal. The features are the
    // optimal-tiling ones together with the buffer ones.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    // True for the undefined format; otherwise whether every flag is there.
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // The format itself when supported, else the first supported fallback of
    // its chain, else the format unchanged (supported or not).
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // Views of block-compressed images with a compatible uncompressed format.
    bool IsBlockTexelViewSupported() const { return block_texel_view; }

    // Bytes used and the current budget over the heaps that count; both ask
    // the driver at every call and give 0 without the memory-budget record.
    u64 GetDeviceMemoryUsage() const;
    u64 GetDeviceMemoryBudgetNow() const;
    // The memory heaps whose use and budget count for the renderer.
    const std::vector<u32>& ValidHeaps() const { return valid_heaps; }
    // How much device memory the renderer may fill, fixed at construction.
    u64 GetTotalMemoryBudget() const { return total_memory_budget; }

    // Feature records of optional extensions, filled only when enabled.
    const vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state_3_features;
    }
    const vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetShaderAtomicFloat2Features() const {
        return shader_atomic_float2_features;
    }
    const vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR& GetWorkgroupMemoryExplicitLayoutFeatures()
        const {
        return workgroup_memory_explicit_layout_features;
    }
    const vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT& GetImage2DViewOf3DFeatures() const {
        return image_2d_view_of_3d_features;
    }
    const vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT& GetListRestartFeatures() const {
        return list_restart_features;
    }
    const vk::PhysicalDeviceShaderClockFeaturesKHR& GetShaderClockFeatures() const { return shader_clock_features; }
    // Whether an instanced vertex binding may have a divisor of 0.
    bool IsVertexZeroDivisorSupported() const { return vertex_zero_divisor; }
    const vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR& GetComputeShaderDerivativesFeatures() const {
        return compute_shader_derivatives_features;
    }
    const vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR& GetPipelineExecutableFeatures() const {
        return pipeline_executable_features;
    }

    const ExtensionFlags& GetExtensionFlags() const { return extensions; }
#define KW_FLAG_ACCESSOR(name, accessor, extension) \
    bool Is##accessor##Supported() const { return extensions.name; }
    KW_DEVICE_EXTENSION_FLAGS(KW_FLAG_ACCESSOR)
#undef KW_FLAG_ACCESSOR

private:
    void EnumeratePhysicalDevices();
    void ChoosePhysicalDevice(s32 physical_device_index);
    void CollectDeviceParameters();
    bool CreateDevice();
    void CacheFormatProperties();
    void CollectImageFormatInfo();
    void CollectPhysicalMemoryInfo();
    void CreateAllocator();
    void CollectToolingInfo() const;
    // The current budget and usage per heap; false without the record.
    bool QueryMemoryBudget(vk::PhysicalDeviceMemoryBudgetPropertiesEXT& budget) const;
    using HeapField = vk::ArrayWrapper1D<vk::DeviceSize, VK_MAX_MEMORY_HEAPS>
        vk::PhysicalDeviceMemoryBudgetPropertiesEXT::*;
    u64 SumOverValidHeaps(HeapField field) const;

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
    vk::PhysicalDeviceVulkan11Properties vk11_props{};
    vk::PhysicalDeviceVulkan12Properties vk12_props{};
    vk::PhysicalDeviceVulkan13Properties vk13_props{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props{};
    vk::PhysicalDeviceFeatures features{};
    vk::PhysicalDeviceVulkan12Features vk12_features{};
    vk::PhysicalDeviceVulkan13Features vk13_features{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout_features{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives_features{};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable_features{};
    vk::DriverId driver_id{};
    bool vertex_zero_divisor = false;
    // Declared after the device so that it goes before it, and the device
    // before the instance.
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string vendor_name;
    VmaAllocator allocator = nullptr;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue bind_queue;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    u32 queue_family_index = 0;
    ExtensionFlags extensions;
    vk::PipelineBinaryKeyKHR pipeline_binary_key{};
    u64 total_memory_budget = 0;
    std::vector<u32> valid_heaps;
    bool block_texel_view = false;
};

} // namespace Vulkan
