// The automatic choice among the enumerated devices, over plain records so
// that the order can be checked without the devices themselves.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// What the ranking looks at for one device.
struct DeviceRankRecord {
    vk::PhysicalDeviceMemoryProperties memory{};
    vk::PhysicalDeviceProperties2 properties{}; // core properties only
    u64 index = 0;                              // in enumeration order
};

// Whether a goes before b: Vulkan 1.3 or newer, then a discrete GPU, then
// not a CPU device, then a strictly larger device-local heap.
bool RanksBefore(const DeviceRankRecord& a, const DeviceRankRecord& b);

// The index of the first record after a stable sort by RanksBefore, so ties
// keep enumeration order. The list must not be empty.
u64 ChooseAutomatically(std::vector<DeviceRankRecord> records);

// The queue families the device is created with.
struct QueueFamilies {
    u32 graphics = 0; // the last family with graphics
    u32 sparse = 0;   // the graphics family when it binds sparse memory, else the first family that does
};

// The families to use. Without families, without a graphics family or
// without a sparse-binding family nothing can run: a critical line names
// what is missing and the process stops.
QueueFamilies FindQueueFamilies(std::span<const vk::QueueFamilyProperties> families);

// The ranking records of the enumerated devices.
std::vector<DeviceRankRecord> RankRecords(std::span<const vk::PhysicalDevice> devices);

} // namespace Vulkan
