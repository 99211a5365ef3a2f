// The cores' views of the caller's images.
#include <algorithm>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core_views.h"

namespace Vulkan::Fsr3 {

// Finds or makes the image view a core binds for a caller's image, and picks the aspect it covers.
// Get first drops views whose image handle now comes with another description, then looks for a
// match in the requested format, and only then creates one. Formats with stencil give the depth
// aspect alone, since a view read by a shader may cover only one of the two.
VkImageAspectFlags AspectOf(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    default:
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

CoreError ViewCache::Get(const Backend& b, VkDevice device, const Resource& r, VkFormat format, VkImageView& view) {
    const auto same_image = [&r](const Entry& e) {
        return e.image == r.image && e.described == r.format && e.width == r.width && e.height == r.height &&
               e.mip_levels == r.mip_levels && e.array_layers == r.array_layers;
    };
    // Views of an image this handle named before.
    const auto stale = std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) {
        // One image may have several entries that differ only in view format, and those stay. An
        // entry of 1280x720 goes once the same handle arrives as 1920x1080.
        if (e.image != r.image || same_image(e)) {
            return false;
        }
        b.vkDestroyImageView(device, e.view, nullptr);
        return true;
    });
    entries.erase(stale, entries.end());
    for (const Entry& e : entries) {
        if (same_image(e) && e.format == format) {
            view = e.view;
            return CoreError::Ok;
        }
    }
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = r.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    // The aspect follows the view's format, not the one the image was described with.
    info.subresourceRange = {AspectOf(format), 0, 1, 0, 1};
    Entry entry{r.image, r.format, r.width, r.height, r.mip_levels, r.array_layers, format, VK_NULL_HANDLE};
    // A failed creation returns before the entry is stored, so no null view is ever cached.
    if (const CoreError e = Check(b.vkCreateImageView(device, &info, nullptr, &entry.view)); e != CoreError::Ok) {
        return e;
    }
    entries.push_back(entry);
    view = entry.view;
    return CoreError::Ok;
}

void ViewCache::Clear(const Backend& b, VkDevice device) {
    if (b.vkDestroyImageView) {
        for (const Entry& e : entries) {
            b.vkDestroyImageView(device, e.view, nullptr);
        }
    }
    entries.clear();
}

} // namespace Vulkan::Fsr3
