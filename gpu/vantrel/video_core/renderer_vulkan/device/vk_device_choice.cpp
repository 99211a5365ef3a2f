/*
 * Ranks the physical devices and finds the queue families a device will use. RankRecords stores
 * each device's place in the list, and ChooseAutomatically sorts by the shared preference rule and
 * returns the winner's place. Missing graphics or sparse binding support is fatal, so a returned
 * pair of families is complete.
 */
#include "video_core/renderer_vulkan/device/vk_device_choice.h"

#include <algorithm>
#include <optional>

#include "common/assert.h"

// The probe tool and the library choose by one rule.
#include "device_preference.h"

namespace Vulkan {
namespace {

// Returns 0 when no heap is device-local. The sizes are compared, not added up: heaps of 8 and 2
// GiB give 8.
u64 LargestLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    const u32 heaps = std::min<u32>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (u32 i = 0; i < heaps; ++i) {
        const vk::MemoryHeap& heap = memory.memoryHeaps[i];
        if (heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, heap.size);
        }
    }
    return largest;
}

device_rank RankOf(const DeviceRankRecord& record) {
    const vk::PhysicalDeviceProperties& p = record.properties.properties;
    return {p.apiVersion, static_cast<u32>(p.deviceType), LargestLocalHeap(record.memory)};
}

} // namespace

bool RanksBefore(const DeviceRankRecord& a, const DeviceRankRecord& b) {
    return device_preferred(RankOf(a), RankOf(b));
}

u64 ChooseAutomatically(std::vector<DeviceRankRecord> records) {
    // Being stable, the sort leaves equally ranked devices in their listed order. The list must
    // not be empty, as front() would be undefined.
    std::stable_sort(records.begin(), records.end(), RanksBefore);
    return records.front().index;
}

QueueFamilies FindQueueFamilies(std::span<const vk::QueueFamilyProperties> families) {
    if (families.empty()) {
        LOG_CRITICAL("Render.Vulkan", "Physical device reported no queues.");
        UNREACHABLE();
    }
    std::optional<u32> graphics;
    // The loop does not stop at a match, so the last graphics family wins.
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            graphics = i;
        }
    }
    if (!graphics) {
        LOG_CRITICAL("Render.Vulkan", "Unable to find graphics and/or present queues.");
        UNREACHABLE();
    }
    std::optional<u32> sparse;
    // Sharing the graphics family is preferred, as one queue then does both jobs. Otherwise the
    // first family with queues and sparse binding is taken.
    if (families[*graphics].queueFlags & vk::QueueFlagBits::eSparseBinding) {
        sparse = graphics;
    } else {
        for (u32 i = 0; i < families.size() && !sparse; ++i) {
            if (families[i].queueCount > 0 && (families[i].queueFlags & vk::QueueFlagBits::eSparseBinding)) {
                sparse = i;
            }
        }
    }
    // The buffer cache binds its arenas through this queue; there is no
    // path without it.
    if (!sparse) {
        LOG_CRITICAL("Render.Vulkan", "Unable to find a queue family with sparse binding.");
        UNREACHABLE();
    }
    return {*graphics, *sparse};
}

std::vector<DeviceRankRecord> RankRecords(std::span<const vk::PhysicalDevice> devices) {
    std::vector<DeviceRankRecord> records(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        records[i].memory = devices[i].getMemoryProperties();
        devices[i].getProperties2(&records[i].properties);
        records[i].index = i;
    }
    return records;
}

} // namespace Vulkan
