/*
 * Decides how much device memory the renderer may fill, answers live questions about its use, sets
 * up the VMA allocator and obtains the driver's global pipeline key. The budget rules sit in
 * ComputeMemoryFigures, which touches no Vulkan object; CollectPhysicalMemoryInfo feeds it the
 * driver's heap figures and keeps the result in the Instance. The usage and budget getters then
 * walk the heap indices chosen there, so they give 0 until that collection has run. The allocator
 * needs the instance, the physical device and the logical device to exist already.
 */
#include "video_core/renderer_vulkan/device/vk_memory.h"

#include <algorithm>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {
namespace {

constexpr u64 kGiB = 1ull << 30;

} // namespace

// The position in `heaps` becomes the stored index, so callers must pass the heaps in Vulkan's own
// order with none left out. With the budget record, `total` sums the budgets the driver grants;
// without it, the full heap sizes stand in and `used` stays 0.
MemoryFigures ComputeMemoryFigures(std::span<const HeapFigure> heaps, bool integrated, bool memory_budget) {
    MemoryFigures figures;
    u64 local = 0;
    u64 total = 0;
    u64 used = 0;
    for (u32 index = 0; index < heaps.size(); ++index) {
        const HeapFigure& heap = heaps[index];
        if (heap.device_local) {
            // Takes the heap's size even when a budget is known, so the floor for an integrated
            // GPU does not shrink with the driver's budget.
            local += heap.size;
        } else if (!integrated) {
            continue;
        }
        figures.valid_heaps.push_back(index);
        if (memory_budget) {
            total += heap.budget;
            used += heap.usage;
        } else {
            total += heap.size;
        }
    }
    // With 16 GiB in total and 2 GiB used this gives 16 - 8 - 2 = 6 GiB, unless the local heaps
    // are larger. With 6 GiB in total and 1 GiB used the difference is -3 GiB, and the local size
    // wins.
    if (integrated) {
        // Compared as signed numbers, so a small device gives its local heaps.
        const s64 remaining = static_cast<s64>(total) - static_cast<s64>(8 * kGiB) - static_cast<s64>(used);
        figures.total_memory_budget = static_cast<u64>(std::max(remaining, static_cast<s64>(local)));
    } else if (total <= 8 * kGiB + 7) {
        // The two rules meet without a jump: at 8 GiB + 7 bytes the integer division still gives
        // exactly 1 GiB, the same reserve as the branch below. A total of 4 GiB leaves 3.5 GiB,
        // and 12 GiB leaves 11 GiB.
        figures.total_memory_budget = total - total / 8;
    } else {
        figures.total_memory_budget = total - kGiB;
    }
    return figures;
}

bool InitializePipelineBinaryCache(vk::Device device, bool enabled, vk::PipelineBinaryKeyKHR& key) {
    key = vk::PipelineBinaryKeyKHR{};
    if (!enabled) {
        LOG_INFO("Render.Vulkan", "Pipeline binary cache off or unsupported; using normal compilation");
        return false;
    }
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // All five entry points are required up front although only the key query is called here, so a
    // true result also tells the caller that binaries can be created, read, released and
    // destroyed.
    if (!d.vkCreatePipelineBinariesKHR || !d.vkDestroyPipelineBinaryKHR || !d.vkGetPipelineKeyKHR ||
        !d.vkGetPipelineBinaryDataKHR || !d.vkReleaseCapturedPipelineDataKHR) {
        LOG_WARNING("Render.Vulkan", "Pipeline binary cache functions unavailable; using normal compilation");
        return false;
    }
    // No pipeline description asks for the global key.
    const vk::Result result = static_cast<vk::Result>(
        d.vkGetPipelineKeyKHR(device, nullptr, reinterpret_cast<VkPipelineBinaryKeyKHR*>(&key)));
    const u32 size = key.keySize;
    // A success code alone is not enough: a size of 0 identifies nothing, and one above the
    // array's capacity would send readers of the key past its end.
    if (result == vk::Result::eSuccess && size >= 1 && size <= VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR) {
        LOG_INFO("Render.Vulkan", "Pipeline binary disk cache enabled");
        return true;
    }
    // The driver may have written part of the key, so it is cleared again and every false return
    // leaves it empty.
    key = vk::PipelineBinaryKeyKHR{};
    LOG_WARNING("Render.Vulkan", "Pipeline binary cache key unavailable (result {}, size {}); using normal compilation",
                vk::to_string(result), size);
    return false;
}

bool Instance::QueryMemoryBudget(vk::PhysicalDeviceMemoryBudgetPropertiesEXT& budget) const {
    // The record is valid only where the driver offers the extension.
    if (!extensions.memory_budget) {
        return false;
    }
    vk::PhysicalDeviceMemoryProperties2 props{};
    props.pNext = &budget;
    physical_device.getMemoryProperties2(&props);
    budget.pNext = nullptr;
    return true;
}

// Reads the device type and the memory-budget flag, so both must be settled before this runs.
// Without the extension the budget and usage arrays stay zero, and the flag passed on keeps them
// from being read.
void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 props{};
    if (extensions.memory_budget) {
        props.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&props);
    const vk::PhysicalDeviceMemoryProperties& memory = props.memoryProperties;
    std::vector<HeapFigure> heaps;
    for (u32 i = 0; i < std::min<u32>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS); ++i) {
        heaps.push_back({memory.memoryHeaps[i].size,
                         static_cast<bool>(memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal),
                         budget.heapBudget[i], budget.heapUsage[i]});
    }
    MemoryFigures figures = ComputeMemoryFigures(
        heaps, properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu, extensions.memory_budget);
    valid_heaps = std::move(figures.valid_heaps);
    total_memory_budget = figures.total_memory_budget;
}

// The member pointer picks which per-heap array is added up, so usage and budget share one loop
// and always cover the same heaps. With valid heaps 0 and 2, entry 1 is left out of both.
u64 Instance::SumOverValidHeaps(HeapField field) const {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    u64 sum = 0;
    if (QueryMemoryBudget(budget)) {
        for (const u32 heap : valid_heaps) {
            sum += (budget.*field)[heap];
        }
    }
    return sum;
}

u64 Instance::GetDeviceMemoryUsage() const {
    return SumOverValidHeaps(&vk::PhysicalDeviceMemoryBudgetPropertiesEXT::heapUsage);
}

u64 Instance::GetDeviceMemoryBudgetNow() const {
    return SumOverValidHeaps(&vk::PhysicalDeviceMemoryBudgetPropertiesEXT::heapBudget);
}

void Instance::CreateAllocator() {
    VmaVulkanFunctions functions{};
    functions.vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    functions.vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;

    VmaAllocatorCreateInfo info{};
    // Lets VMA memory back buffers whose device address is taken; the logical device must have
    // been created with the buffer-device-address feature.
    info.flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    info.physicalDevice = physical_device;
    info.device = *device;
    info.instance = *instance;
    // Zero selects VMA's default block size.
    info.preferredLargeHeapBlockSize = 0;
    info.pVulkanFunctions = &functions;
    // CreateInstance refuses a loader older than 1.3, so this version is within what the instance
    // offers.
    info.vulkanApiVersion = VK_API_VERSION_1_3;

    const vk::Result result = static_cast<vk::Result>(vmaCreateAllocator(&info, &allocator));
    if (result != vk::Result::eSuccess) {
        UNREACHABLE_MSG("Failed to initialize VMA with error {}", vk::to_string(result));
    }
}

} // namespace Vulkan
