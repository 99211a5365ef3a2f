// The cores' cache of views of the caller's images, over device functions
// that only count: a view lives while its image keeps its description, and
// goes when the handle comes back describing another image or the cache is
// cleared.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core_views.h"

namespace {

using namespace Vulkan::Fsr3;

std::set<VkImageView> live;
uint64_t next_view = 1;
VkImageViewCreateInfo last_info{};

VKAPI_ATTR VkResult VKAPI_CALL CreateView(VkDevice, const VkImageViewCreateInfo* info, const VkAllocationCallbacks*,
                                          VkImageView* view) {
    last_info = *info;
    *view = reinterpret_cast<VkImageView>(next_view++);
    live.insert(*view);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyView(VkDevice, VkImageView view, const VkAllocationCallbacks*) {
    EXPECT_EQ(live.erase(view), 1u) << "destroyed twice or never made";
}

VKAPI_ATTR VkResult VKAPI_CALL FailView(VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*,
                                        VkImageView*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

Resource Image(uint64_t handle, VkFormat format, uint32_t width) {
    Resource r;
    r.image = reinterpret_cast<VkImage>(handle);
    r.format = format;
    r.width = width;
    r.height = 16;
    r.mip_levels = 1;
    r.array_layers = 1;
    return r;
}

TEST(Fsr3CoreViews, KeptPerImageAndFormatUntilRedescribedOrCleared) {
    live.clear();
    Backend b;
    b.vkCreateImageView = CreateView;
    b.vkDestroyImageView = DestroyView;
    const VkDevice device = reinterpret_cast<VkDevice>(uint64_t{7});
    ViewCache cache;
    const Resource colour = Image(100, VK_FORMAT_R8G8B8A8_SRGB, 32);
    VkImageView first = VK_NULL_HANDLE, again = VK_NULL_HANDLE, unorm = VK_NULL_HANDLE;
    ASSERT_EQ(cache.Get(b, device, colour, colour.format, first), CoreError::Ok);
    // Any number of later dispatches reuse it: nothing is destroyed while
    // a recorded one may still be pending.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(cache.Get(b, device, colour, colour.format, again), CoreError::Ok);
        EXPECT_EQ(again, first);
    }
    ASSERT_EQ(cache.Get(b, device, colour, VK_FORMAT_R8G8B8A8_UNORM, unorm), CoreError::Ok);
    EXPECT_NE(unorm, first);
    EXPECT_EQ(last_info.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(live.size(), 2u);

    const Resource depth = Image(200, VK_FORMAT_D32_SFLOAT, 32);
    VkImageView depth_view = VK_NULL_HANDLE;
    ASSERT_EQ(cache.Get(b, device, depth, depth.format, depth_view), CoreError::Ok);
    EXPECT_EQ(last_info.subresourceRange.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});

    // The handle now names another image: both old views of it go, the
    // other image's stays.
    const Resource remade = Image(100, VK_FORMAT_R8G8B8A8_SRGB, 64);
    VkImageView fresh = VK_NULL_HANDLE;
    ASSERT_EQ(cache.Get(b, device, remade, remade.format, fresh), CoreError::Ok);
    EXPECT_EQ(live, (std::set<VkImageView>{depth_view, fresh}));
    EXPECT_EQ(cache.Size(), 2u);

    // A failed creation keeps nothing.
    b.vkCreateImageView = FailView;
    VkImageView none = VK_NULL_HANDLE;
    EXPECT_EQ(cache.Get(b, device, Image(300, VK_FORMAT_R8_UNORM, 8), VK_FORMAT_R8_UNORM, none),
              CoreError::OutOfMemory);
    EXPECT_EQ(cache.Size(), 2u);

    cache.Clear(b, device);
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(cache.Size(), 0u);
}

} // namespace
