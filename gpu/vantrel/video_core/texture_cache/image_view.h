// How one binding sees a cached image (view type, format, levels, layers,
// swizzle, minimum LOD, whether it is written), and the Vulkan view made for
// one such description.
#pragma once

#include <type_traits>

#include "common/types.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct ImageResource;
}

namespace Vulkan {
class Instance;
}

namespace VideoCore {

struct Image;

struct SubresourceRange {
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;
    bool operator==(const SubresourceRange&) const = default;
};

struct ImageViewInfo {
    ImageViewInfo() = default;
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& buffer);
    ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view, AmdGpu::DepthControl control);
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& resource);

    bool operator==(const ImageViewInfo&) const = default;

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; // unsigned 4.8 fixed point
    bool is_storage = false;
};
static_assert(std::is_trivially_copyable_v<ImageViewInfo>);

// Owns one Vulkan view; lives in the texture cache's view slots.
struct ImageView {
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();
    ImageView(ImageView&& other) noexcept;
    ImageView& operator=(ImageView&& other) noexcept;
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    ImageViewInfo info;
    vk::Device device;
    vk::ImageView image_view;
};

// Cube never reaches here as a view type; types without a Vulkan view type
// give 2D.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);
// "Color2D", "Cube" ...; "Invalid" for a value that is no image type.
const char* NameOf(AmdGpu::ImageType type);
// The descriptor's channel selects reordered by its data format.
AmdGpu::CompMapping RemapSwizzle(AmdGpu::DataFormat format, AmdGpu::CompMapping selects);

} // namespace VideoCore
