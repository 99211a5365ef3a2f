// Views of the caller's images, kept for the life of a core's context: a
// recorded dispatch may still be pending when the next is recorded, so a
// view is never destroyed while its image lives. A handle that comes back
// with another description names a new image; the old image was destroyed,
// and with it any pending use of its views, so those views go then.
#pragma once

#include <vector>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core_backend.h"

namespace Vulkan::Fsr3 {

class ViewCache {
public:
    // The 2D view of mip 0, layer 0 of `r` in `format`.
    CoreError Get(const Backend& b, VkDevice device, const Resource& r, VkFormat format, VkImageView& view);
    // Destroys every view; for the context's destruction.
    void Clear(const Backend& b, VkDevice device);
    std::size_t Size() const {
        return entries.size();
    }

private:
    struct Entry {
        VkImage image = VK_NULL_HANDLE;
        VkFormat described = VK_FORMAT_UNDEFINED;
        uint32_t width = 0, height = 0, mip_levels = 0, array_layers = 0;
        VkFormat format = VK_FORMAT_UNDEFINED;
        VkImageView view = VK_NULL_HANDLE;
    };
    std::vector<Entry> entries;
};

// The aspect a view or barrier of an image of `format` covers.
VkImageAspectFlags AspectOf(VkFormat format);

} // namespace Vulkan::Fsr3
