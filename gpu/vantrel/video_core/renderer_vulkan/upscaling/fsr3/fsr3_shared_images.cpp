// The images the upscaler keeps between frames, made by the layer from the
// core's descriptions.
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_context.h"

namespace Vulkan::Fsr3 {
namespace {

// Makes and frees the images that carry data from one frame to the next, using device functions
// looked up at each call through the caller's own loader. CreateSharedImage goes from format to
// image, memory type, allocation and binding, and undoes its partial work through
// DestroySharedImage when a later step fails. ChooseMemoryType decides where the image lives.
// Vulkan errors are folded into the layer's result codes, with unlisted ones becoming the general
// Vulkan error.
int32_t ResultOfVulkan(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_VK_PORTABLE_OK;
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

template <typename F>
F Load(const ffxVkPortableDevice& device, const char* name) {
    return reinterpret_cast<F>(device.get_device_proc_addr(device.device, name));
}

} // namespace

int32_t ChooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t allowed, bool protected_allowed) {
    int32_t first = -1;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // Bit i of `allowed` stands for memory type i. With `allowed` 6, types 1 and 2 are
        // candidates: if only type 2 is device-local the answer is 2, and if neither is, it is 1.
        if ((allowed & (1u << i)) == 0 || ((flags & VK_MEMORY_PROPERTY_PROTECTED_BIT) && !protected_allowed)) {
            continue;
        }
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return static_cast<int32_t>(i);
        }
        if (first < 0) {
            first = static_cast<int32_t>(i);
        }
    }
    return first;
}

// `out` is written only on success; until then the handles sit in a local, so a failure leaves the
// caller's image as it was.
int32_t CreateSharedImage(const ffxVkPortableDevice& device, const SharedResourceDescription& description,
                          const wchar_t* name, SharedImage& out) {
    const VkFormat format = SurfaceFormat(description.surface_format);
    if (format == VK_FORMAT_UNDEFINED) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    const auto create_image = Load<PFN_vkCreateImage>(device, "vkCreateImage");
    const auto requirements = Load<PFN_vkGetImageMemoryRequirements>(device, "vkGetImageMemoryRequirements");
    const auto allocate = Load<PFN_vkAllocateMemory>(device, "vkAllocateMemory");
    const auto bind = Load<PFN_vkBindImageMemory>(device, "vkBindImageMemory");
    // All four functions are tested before anything is made, so this return has nothing to clean
    // up.
    if (!create_image || !requirements || !allocate || !bind) {
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (description.render_target) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {description.width, description.height, 1};
    info.mipLevels = description.mip_count;
    // The description's depth becomes the layer count of a 2D image, not the third dimension of
    // its extent.
    info.arrayLayers = description.depth;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    SharedImage image;
    VkResult result = create_image(device.device, &info, device.allocation_callbacks, &image.image);
    if (result != VK_SUCCESS) {
        return ResultOfVulkan(result);
    }
    VkMemoryRequirements needs{};
    requirements(device.device, image.image, &needs);
    VkPhysicalDeviceMemoryProperties memory{};
    // This is a function of the physical device, which a device-level loader does not return, so
    // it comes from the global dispatcher instead.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceMemoryProperties(device.physical_device, &memory);
    // Protected memory types are considered only when the first switch is exactly 1.
    const int32_t type = ChooseMemoryType(memory, needs.memoryTypeBits, device.switches[0] == 1);
    if (type < 0) {
        DestroySharedImage(device, image);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = needs.size;
    allocation.memoryTypeIndex = static_cast<uint32_t>(type);
    result = allocate(device.device, &allocation, device.allocation_callbacks, &image.memory);
    // Binding runs only after a successful allocation, and both share the failure path below,
    // where a null memory handle tells the cleanup to skip the free.
    if (result == VK_SUCCESS) {
        result = bind(device.device, image.image, image.memory, 0);
    }
    if (result != VK_SUCCESS) {
        DestroySharedImage(device, image);
        return ResultOfVulkan(result);
    }
    // The record describes the image as it was really created, so a core can make views and
    // barriers without asking Vulkan. `name` is kept as a pointer, so its text must outlive the
    // image.
    Resource& r = image.resource;
    r.image = image.image;
    r.format = format;
    r.width = description.width;
    r.height = description.height;
    r.mip_levels = description.mip_count;
    r.array_layers = description.depth;
    r.usage = usage;
    r.sample_count = 1;
    r.state = State::UnorderedAccess;
    r.name = name;
    out = image;
    return FFX_VK_PORTABLE_OK;
}

// Takes an image at any stage of its making, as each handle is tested by itself. The allocation
// callbacks must be compatible with those used at creation. Clearing the record at the end lets it
// be destroyed again or reused.
void DestroySharedImage(const ffxVkPortableDevice& device, SharedImage& image) {
    if (image.image != VK_NULL_HANDLE) {
        Load<PFN_vkDestroyImage>(device, "vkDestroyImage")(device.device, image.image, device.allocation_callbacks);
    }
    if (image.memory != VK_NULL_HANDLE) {
        Load<PFN_vkFreeMemory>(device, "vkFreeMemory")(device.device, image.memory, device.allocation_callbacks);
    }
    image = SharedImage{};
}

} // namespace Vulkan::Fsr3
