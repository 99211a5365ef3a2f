/*
 * Makes one round trip through the GPU: it fills a small buffer by a recorded command, then maps
 * the memory and compares the words. vulkan_smoke runs the steps in strict order and gives up with
 * 1 at the first failure, after a line on standard error for failed Vulkan calls. Each handle goes
 * into smoke_objects as it is made, so an early return releases just what exists by then. The two
 * search helpers choose the queue family and the memory type.
 */
#include "vulkan_smoke.h"

#include <vulkan/vulkan.h>

#include <cstdio>
#include <memory>
#include <new>

#include "types.h"

namespace {

constexpr VkDeviceSize kBufferBytes = 4096;
// Used both for the fill and for the comparison, so the two cannot disagree.
constexpr u32 kFillWord = 0xB100DB0E;

// Owns every object the probe makes; destroys them in reverse order of making.
struct smoke_objects {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;

    smoke_objects() = default;
    // A copy would destroy the same handles a second time.
    smoke_objects(const smoke_objects&) = delete;
    smoke_objects& operator=(const smoke_objects&) = delete;
    ~smoke_objects() {
        // The buffer, memory and pool are made from the device, so without one there is nothing
        // but the instance to release.
        if (device != VK_NULL_HANDLE) {
            // After a failed step the queue may still be running, and objects in use must not be
            // destroyed.
            vkDeviceWaitIdle(device);
            // Vulkan ignores null handles in these calls, so a half-finished setup needs no
            // further tests. Destroying the pool also frees the command buffer allocated from it.
            vkDestroyCommandPool(device, pool, nullptr);
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, allocation, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

// False (after the error line) when the call failed; the text is the call as written.
bool ok(VkResult result, const char* call) {
    // Vulkan errors are negative. Positive codes such as VK_INCOMPLETE (5) count as success here.
    if (result < 0) {
        std::fprintf(stderr, "Vulkan: %s returned %d\n", call, static_cast<int>(result));
        return false;
    }
    return true;
}

// Asks for the count first, then fills an array of that size and takes the first family that has
// graphics support and at least one queue. On false, *family is left as it was.
bool first_graphics_family(VkPhysicalDevice physical, u32* family) {
    u32 count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::unique_ptr<VkQueueFamilyProperties[]> families(new (std::nothrow) VkQueueFamilyProperties[count]);
    if (count > 0 && !families) {
        return false;
    }
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.get());
    for (u32 i = 0; i < count; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && families[i].queueCount > 0) {
            *family = i;
            return true;
        }
    }
    return false;
}

// Index of the first memory type in type_bits that is host-visible and
// host-coherent, or -1.
int coherent_memory_type(VkPhysicalDevice physical, u32 type_bits) {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    constexpr VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        // Bit i of type_bits says whether type i may back the buffer: with type_bits 6 (binary
        // 110), type 0 is passed over whatever its properties. Both wanted flags must be set, not
        // just one.
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

int vulkan_smoke() {
    // Declared before any Vulkan call so that its destructor runs on every return below.
    smoke_objects o;

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "KilnWard native probe";
    // Version 1.0 is enough because only core 1.0 calls are used, with no layers or extensions
    // enabled.
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici = {};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    if (!ok(vkCreateInstance(&ici, nullptr, &o.instance), "vkCreateInstance(&ici, NULL, &instance)")) {
        return 1;
    }

    u32 count = 0;
    if (!ok(vkEnumeratePhysicalDevices(o.instance, &count, nullptr),
            "vkEnumeratePhysicalDevices(instance, &count, NULL)")) {
        return 1;
    }
    if (count == 0) {
        std::fputs("Vulkan: no physical devices\n", stderr);
        return 1;
    }
    std::unique_ptr<VkPhysicalDevice[]> devices(new (std::nothrow) VkPhysicalDevice[count]);
    if (!devices) {
        return 1;
    }
    // The count is now also an input, the room in the array, and comes back as the number written,
    // which is why it is tested for zero again.
    if (!ok(vkEnumeratePhysicalDevices(o.instance, &count, devices.get()),
            "vkEnumeratePhysicalDevices(instance, &count, devices)")) {
        return 1;
    }
    if (count == 0) {
        std::fputs("Vulkan: no physical devices\n", stderr);
        return 1;
    }
    // Later devices are not tried: if this one lacks a graphics queue or suitable memory, the
    // probe fails.
    const VkPhysicalDevice physical = devices[0];
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical, &properties);

    u32 family = 0;
    if (!first_graphics_family(physical, &family)) {
        std::fputs("Vulkan: no graphics queue\n", stderr);
        return 1;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci = {};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    // Holds a pointer to the local, which must stay alive until vkCreateDevice returns.
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci = {};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (!ok(vkCreateDevice(physical, &dci, nullptr, &o.device), "vkCreateDevice(physical, &dci, NULL, &device)")) {
        return 1;
    }
    VkQueue queue = VK_NULL_HANDLE;
    // The queue belongs to the device and has no destroy call of its own. Index 0 is valid because
    // one queue was requested from this family.
    vkGetDeviceQueue(o.device, family, 0, &queue);

    VkBufferCreateInfo bci = {};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = kBufferBytes;
    // vkCmdFillBuffer requires its target to have this usage.
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!ok(vkCreateBuffer(o.device, &bci, nullptr, &o.buffer), "vkCreateBuffer(device, &bci, NULL, &buffer)")) {
        return 1;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(o.device, o.buffer, &requirements);
    const int type = coherent_memory_type(physical, requirements.memoryTypeBits);
    if (type < 0) {
        std::fputs("Vulkan: no coherent host memory\n", stderr);
        return 1;
    }
    VkMemoryAllocateInfo mai = {};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The required size can exceed the 4096 bytes asked for, so the buffer's own size must not be
    // used here.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = static_cast<u32>(type);
    if (!ok(vkAllocateMemory(o.device, &mai, nullptr, &o.allocation),
            "vkAllocateMemory(device, &mai, NULL, &allocation)")) {
        return 1;
    }
    // The memory has to be bound before a command that uses the buffer is recorded. Offset 0
    // satisfies any alignment requirement.
    if (!ok(vkBindBufferMemory(o.device, o.buffer, o.allocation, 0),
            "vkBindBufferMemory(device, buffer, allocation, 0)")) {
        return 1;
    }

    VkCommandPoolCreateInfo pci = {};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers from this pool may be submitted only to queues of the same family, so it
    // must match the device's queue.
    pci.queueFamilyIndex = family;
    if (!ok(vkCreateCommandPool(o.device, &pci, nullptr, &o.pool), "vkCreateCommandPool(device, &pci, NULL, &pool)")) {
        return 1;
    }
    VkCommandBufferAllocateInfo cai = {};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = o.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    if (!ok(vkAllocateCommandBuffers(o.device, &cai, &command), "vkAllocateCommandBuffers(device, &cai, &command)")) {
        return 1;
    }
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!ok(vkBeginCommandBuffer(command, &begin), "vkBeginCommandBuffer(command, &begin)")) {
        return 1;
    }
    // The offset and size must be multiples of 4; the fill repeats the word 1024 times.
    vkCmdFillBuffer(command, o.buffer, 0, kBufferBytes, kFillWord);
    VkBufferMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    // Makes the transfer's write visible to host reads. Waiting for the queue does not do that by
    // itself, and coherent memory only spares the explicit invalidate after mapping.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    // Both families are ignored because the buffer does not change owner between queues.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = o.buffer;
    barrier.offset = 0;
    barrier.size = kBufferBytes;
    vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                         &barrier, 0, nullptr);
    if (!ok(vkEndCommandBuffer(command), "vkEndCommandBuffer(command)")) {
        return 1;
    }
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    if (!ok(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE)")) {
        return 1;
    }
    // Stands in for a fence, which is why the submit passes none: the fill has finished once this
    // returns.
    if (!ok(vkQueueWaitIdle(queue), "vkQueueWaitIdle(queue)")) {
        return 1;
    }

    void* mapped = nullptr;
    if (!ok(vkMapMemory(o.device, o.allocation, 0, kBufferBytes, 0, &mapped),
            "vkMapMemory(device, allocation, 0, 4096, 0, (void **)&pixels)")) {
        return 1;
    }
    const u32* pixels = static_cast<const u32*>(mapped);
    bool pass = true;
    // Compares 4096 / 4 = 1024 words. One mismatch turns pass false and it stays false.
    for (VkDeviceSize i = 0; i < kBufferBytes / sizeof(u32); ++i) {
        pass = pass && pixels[i] == kFillWord;
    }
    // The pixels pointer is invalid from here on; the outcome is already kept in pass.
    vkUnmapMemory(o.device, o.allocation);

    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n", properties.deviceName,
                pass ? "PASS" : "FAIL");
    // A mismatch gives the same status as a failed call, but only the mismatch prints the FAIL
    // line.
    return pass ? 0 : 1;
}
