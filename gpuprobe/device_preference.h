// Which of two Vulkan devices the probe prefers, decided from plain numbers so
// that the rule can be checked without the devices themselves.
#pragma once

#include <cstdint>

struct device_rank {
    std::uint32_t api_version;        // VkPhysicalDeviceProperties::apiVersion
    std::uint32_t device_type;        // VkPhysicalDeviceType
    std::uint64_t largest_local_heap; // bytes; 0 without a device-local heap
};

// Whether candidate is preferred to current. The first test on which the two
// differ decides: Vulkan 1.3 or newer, then a discrete GPU, then not being a
// CPU device, then a strictly larger device-local heap. Ties keep current, so
// a scan in enumeration order keeps the lowest index among equals.
constexpr bool device_preferred(const device_rank& candidate, const device_rank& current) {
    constexpr std::uint32_t vulkan_1_3 = 0x403000; // VK_API_VERSION_1_3
    constexpr std::uint32_t discrete_gpu = 2;      // VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
    constexpr std::uint32_t cpu = 4;               // VK_PHYSICAL_DEVICE_TYPE_CPU

    const bool candidate_modern = candidate.api_version >= vulkan_1_3;
    const bool current_modern = current.api_version >= vulkan_1_3;
    if (candidate_modern != current_modern) {
        return candidate_modern;
    }
    const bool candidate_discrete = candidate.device_type == discrete_gpu;
    const bool current_discrete = current.device_type == discrete_gpu;
    if (candidate_discrete != current_discrete) {
        return candidate_discrete;
    }
    const bool candidate_cpu = candidate.device_type == cpu;
    const bool current_cpu = current.device_type == cpu;
    if (candidate_cpu != current_cpu) {
        return !candidate_cpu;
    }
    return candidate.largest_local_heap > current.largest_local_heap;
}
