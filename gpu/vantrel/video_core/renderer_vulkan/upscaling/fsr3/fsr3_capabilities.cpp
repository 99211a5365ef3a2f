// What a device offers the upscaler, from its properties, queue families,
// formats and feature chains.
#include <atomic>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_layer.h"

namespace Vulkan::Fsr3 {
namespace {

// A format with the features it must offer in optimal tiling; linear tiling and buffer features
// are not looked at.
struct FormatNeed {
    VkFormat format;
    VkFormatFeatureFlags optimal;
};

// The masks are Vulkan's format feature bits. 0xC083 is transfer destination 0x8000, transfer
// source 0x4000, colour attachment 0x80, storage image 0x2 and sampled image 0x1; the 0xC007 of
// R32_UINT has 0x4, storage image atomics, in place of the attachment bit.
constexpr FormatNeed kFormats[] = {
    {VK_FORMAT_R8_UNORM, 0xC083},         {VK_FORMAT_R8G8_UNORM, 0xC003},
    {VK_FORMAT_R8G8B8A8_UNORM, 0xC003},   {VK_FORMAT_R16_SNORM, 0x8001},
    {VK_FORMAT_R16_SFLOAT, 0xC083},       {VK_FORMAT_R16G16_SFLOAT, 0xC083},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 0xC083}, {VK_FORMAT_R16G16_SINT, 0xC003},
    {VK_FORMAT_R32_SFLOAT, 0xC083},       {VK_FORMAT_R32G32_SFLOAT, 0x8001},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 0xC003}, {VK_FORMAT_R32_UINT, 0xC007},
};

constexpr VkSubgroupFeatureFlags kSubgroupOperations =
    VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
    VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;

// Null means that the real device is asked. Atomic, so one thread can replace it while another is
// querying.
std::atomic<CapabilityQuery> query_override{nullptr};

uint32_t Bit(bool value) {
    return value ? 1u : 0u;
}

} // namespace

int32_t QueryDeviceCapabilities(VkPhysicalDevice physical_device, ffxVkPortableCapabilities* caps) {
    if (physical_device == VK_NULL_HANDLE || caps == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    // Has to come before the reset below, which wipes the caller's size. The reset covers only the
    // record known here, so the tail of a larger one is not written.
    if (caps->size < sizeof(ffxVkPortableCapabilities)) {
        return FFX_VK_PORTABLE_ERROR_SIZE;
    }
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    *caps = {};
    caps->size = sizeof(ffxVkPortableCapabilities);

    VkPhysicalDeviceProperties properties{};
    d.vkGetPhysicalDeviceProperties(physical_device, &properties);
    caps->api_version = properties.apiVersion;
    caps->driver_version = properties.driverVersion;
    caps->vendor_id = properties.vendorID;
    caps->device_id = properties.deviceID;

    uint32_t family_count = 0;
    // The first call only returns the count, which sizes the vector for the second.
    d.vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    d.vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
    for (const VkQueueFamilyProperties& family : families) {
        if (family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) {
            caps->compute_queue = 1;
        }
    }

    bool formats = true;
    for (const FormatNeed& need : kFormats) {
        VkFormatProperties format{};
        d.vkGetPhysicalDeviceFormatProperties(physical_device, need.format, &format);
        // Comparing with the whole mask demands every bit: for a need of 0x8001, features of
        // 0x8000 leave 0x8000 and fail. Once false, the result stays false.
        formats = formats && (format.optimalTilingFeatures & need.optimal) == need.optimal;
    }
    caps->formats = Bit(formats);

    const uint32_t major = VK_API_VERSION_MAJOR(properties.apiVersion);
    const uint32_t minor = VK_API_VERSION_MINOR(properties.apiVersion);
    // VkPhysicalDeviceVulkan12Features below needs 1.2. An older device is a valid answer and not
    // an error, so the result is OK with the support fields still 0.
    if (major == 0 || (major == 1 && minor < 2)) {
        return FFX_VK_PORTABLE_OK;
    }

    // The chain is declared from its tail, as each structure points to the one before it:
    // properties2, subgroup, size_properties, dot_properties. Zeroed members make a structure the
    // driver does not fill read as unsupported.
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_properties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES};
    VkPhysicalDeviceSubgroupSizeControlProperties size_properties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES, &dot_properties};
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES,
                                                &size_properties};
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &subgroup};
    d.vkGetPhysicalDeviceProperties2(physical_device, &properties2);

    // Same pattern for the features, linked from features through vk12, sync2 and dot_features to
    // this tail.
    VkPhysicalDeviceSubgroupSizeControlFeatures size_features{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES};
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot_features{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES, &size_features};
    VkPhysicalDeviceSynchronization2Features sync2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
                                                   &dot_features};
    VkPhysicalDeviceVulkan12Features vk12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &sync2};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &vk12};
    d.vkGetPhysicalDeviceFeatures2(physical_device, &features);

    caps->subgroup_size = subgroup.subgroupSize;
    caps->min_subgroup_size = size_properties.minSubgroupSize;
    caps->max_subgroup_size = size_properties.maxSubgroupSize;
    // The operations alone do not say which shader stages may use them, so compute is checked as
    // well.
    caps->subgroup_operations = Bit((subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
                                    (subgroup.supportedOperations & kSubgroupOperations) == kSubgroupOperations);
    caps->subgroup_size_control = Bit(size_features.subgroupSizeControl);
    caps->compute_full_subgroups = Bit(size_features.computeFullSubgroups);
    caps->shader_float16 = Bit(vk12.shaderFloat16);
    caps->shader_int8 = Bit(vk12.shaderInt8);
    caps->storage_buffer_8bit_access = Bit(vk12.storageBuffer8BitAccess);
    caps->uniform_and_storage_buffer_8bit_access = Bit(vk12.uniformAndStorageBuffer8BitAccess);
    caps->shader_integer_dot_product = Bit(dot_features.shaderIntegerDotProduct);
    caps->integer_dot_product_8bit_signed_accelerated = Bit(dot_properties.integerDotProduct8BitSignedAccelerated);
    caps->timeline_semaphore = Bit(vk12.timelineSemaphore);
    caps->synchronization2 = Bit(sync2.synchronization2);
    // Comes last because it reads the fields set above; the write feature is an argument since the
    // record has no field for it.
    DeriveSupport(*caps, features.features.shaderStorageImageWriteWithoutFormat);
    return FFX_VK_PORTABLE_OK;
}

// Computes the three support answers from the record alone, without asking the device. The order
// matters: upscaling_with_timeline reads the upscaling value set just before it.
void DeriveSupport(ffxVkPortableCapabilities& caps, bool storage_write_without_format) {
    caps.upscaling =
        Bit(caps.subgroup_operations && caps.formats && storage_write_without_format && caps.compute_queue);
    caps.upscaling_with_timeline = Bit(caps.upscaling && caps.timeline_semaphore);
    caps.frame_generation = Bit(caps.compute_queue && caps.subgroup_operations && caps.shader_int8 &&
                                caps.storage_buffer_8bit_access && caps.uniform_and_storage_buffer_8bit_access &&
                                caps.shader_integer_dot_product && caps.integer_dot_product_8bit_signed_accelerated);
}

// Returns the query that was in place, so a caller can put it back afterwards; null brings back
// the device query.
CapabilityQuery SetCapabilityQuery(CapabilityQuery query) {
    return query_override.exchange(query);
}

int32_t QueryCapabilities(VkPhysicalDevice physical_device, ffxVkPortableCapabilities* capabilities) {
    // Loaded once, so the test and the call use the same pointer even if it is replaced in
    // between.
    const CapabilityQuery query = query_override.load();
    return query ? query(physical_device, capabilities) : QueryDeviceCapabilities(physical_device, capabilities);
}

} // namespace Vulkan::Fsr3

extern "C" int32_t ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physical_device,
                                                        ffxVkPortableCapabilities* capabilities) {
    // Calls the device query directly, so a replacement set through SetCapabilityQuery affects
    // QueryCapabilities but not this exported function.
    return Vulkan::Fsr3::QueryDeviceCapabilities(physical_device, capabilities);
}
