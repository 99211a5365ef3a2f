// View descriptions from colour targets, depth targets and texture
// descriptors, and the Vulkan views made for them.
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

// A base clamped into the image and a count of at least one that stays in
// it; guest registers may name a first slice past the last.
void ClampRange(u32 first, u32 end, u32 total, u32& base, u32& count) {
    // Raising the total to one keeps total - 1 from wrapping when it is zero.
    total = std::max(total, 1u);
    base = std::min(first, total - 1);
    const u32 remaining = total - base;
    // The wanted count is taken from the clamped base. First 1, end 4, total 4 gives base 1 and
    // count 3; first 5, end 3, total 3 gives base 2 and count 1.
    const u32 wanted = end > base ? end - base : 1;
    count = std::max(1u, std::min(wanted, remaining));
}

vk::Format LookupFormat(DataFormat data, NumberFormat number) {
    // This is the same pair of remaps as ChooseSurfaceFormat in image_info.cpp, without the log
    // line. If they diverged, a view could ask for another format than its image was created with.
    return Vulkan::LiverpoolToVK::TrySurfaceFormat(RemapDataFormat(data), AmdGpu::RemapNumberFormat(number, data));
}

// sRGB formats generally lack storage image support, so a storage view uses the UNORM format with
// the same bit layout. The shader then reads and writes the encoded values without conversion.
// Formats outside the list pass through unchanged.
vk::Format StorageTwin(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    default:
        return format;
    }
}

// Selects 2 and 3 name no component; a descriptor carrying them reads zero.
CompSwizzle Select(u32 value) {
    // The accepted values are cast directly, so CompSwizzle has to keep the descriptor's
    // numbering.
    return value == 2 || value == 3 || value > 7 ? CompSwizzle::Zero : static_cast<CompSwizzle>(value);
}

} // namespace

const char* NameOf(AmdGpu::ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    default:
        return "Invalid";
    }
}

// The selects were written for the guest's component order, while the host format may store the
// components in another. The switch takes the guest format before RemapDataFormat, so callers must
// not pass the remapped one.
AmdGpu::CompMapping RemapSwizzle(AmdGpu::DataFormat format, AmdGpu::CompMapping s) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32: {
        // A one-component host format holds its value in red, and a select of alpha would read the
        // constant one instead. It is redirected to red, and the other selects are kept.
        const auto w_as_x = [](CompSwizzle c) { return c == CompSwizzle::Alpha ? CompSwizzle::Red : c; };
        return {w_as_x(s.r), w_as_x(s.g), w_as_x(s.b), w_as_x(s.a)};
    }
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // Red and blue trade places: the identity selects R, G, B, A become B, G, R, A.
        return {s.b, s.g, s.r, s.a};
    case DataFormat::Format10_10_10_2:
        // The order is fully reversed, so identity selects become A, B, G, R. This pairs with the
        // remap of 10_10_10_2 to 2_10_10_10.
        return {s.a, s.b, s.g, s.r};
    case DataFormat::Format4_4_4_4:
        // Here the selects rotate by one place, and identity becomes G, B, A, R.
        return {s.g, s.b, s.a, s.r};
    default:
        return s;
    }
}

// Vulkan has no separate view types for multisampling, since the sample count belongs to the
// image, so multisampled types map to the plain 2D ones. A cube would fall to e2D, but the texture
// constructor has already turned it into a 2D array.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        return vk::ImageViewType::e2D;
    }
}

// The image type is the reduced one that ImageInfo stores, so array and multisampled types need to
// appear just on the view side.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type) {
    switch (view_type) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        // Vulkan lets a 2D view address a 3D image that was created 2D-array compatible, so this
        // pairing is accepted.
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        return false;
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& buffer) {
    // For linear general targets the low bits of the view register are part of the address, which
    // ImageInfo adds to guest_address. Reading them as a slice as well would apply the offset
    // twice.
    const u32 first = buffer.info.linear_general ? 0 : buffer.view.slice_start;
    const u32 end = buffer.view.slice_max + 1;
    // The end also serves as the total, because ImageInfo derives the target's layer count from
    // the same slice_max. A slice_start past it falls back to the last layer.
    ClampRange(first, end, end, range.base_layer, range.layer_count);
    type = range.layer_count < 2 ? ImageType::Color2D : ImageType::Color2DArray;
    const u32 number_type = buffer.info.number_type;
    const NumberFormat number = number_type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(number_type);
    format = LookupFormat(buffer.GetDataFormat(), number);
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl control) {
    format = Vulkan::LiverpoolToVK::DepthFormat(buffer.GetZFormat(), buffer.GetStencilFormat());
    // For a depth view this flag carries whether depth writes are on. ImageView then leaves the
    // storage usage bit as the image has it, and StorageTwin passes depth formats through
    // unchanged.
    is_storage = control.depth_write_enable;
    const u32 end = view.slice_max + 1;
    ClampRange(view.slice_start, end, end, range.base_layer, range.layer_count);
    type = range.layer_count < 2 ? ImageType::Color2D : ImageType::Color2DArray;
}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& resource) {
    is_storage = resource.is_written;
    const DataFormat data = image.GetDataFormat();
    NumberFormat number = image.GetNumberFormat();
    // A written sRGB texture is looked up as UNORM from the start, since storage views cannot rely
    // on sRGB support.
    if (number == NumberFormat::Srgb && is_storage) {
        number = NumberFormat::Unorm;
    }
    format = LookupFormat(data, number);
    // ImageInfo applies the same promotion, so a depth-sampled texture gets one format for both
    // its image and its view. Without a depth form, both keep the colour format.
    if (resource.is_depth) {
        const vk::Format promoted = PromoteFormatToDepth(format);
        if (promoted != vk::Format::eUndefined) {
            format = promoted;
        }
    }

    const ImageType raw_type = image.GetType();
    const bool is_msaa = raw_type == ImageType::Color2DMsaa || raw_type == ImageType::Color2DMsaaArray;
    const u32 d = static_cast<u32>(image.depth) + 1;
    // This repeats the layer count of ImageInfo, with six faces per cube and power-of-two padding,
    // so that the ranges below are clamped against the image's real layers. Two cubes give 12, or
    // 16 when padded.
    u32 image_layers = raw_type == ImageType::Color3D ? 1 : raw_type == ImageType::Cube ? 6 * d : d;
    if (image.pow2pad && raw_type != ImageType::Color3D) {
        image_layers = std::bit_ceil(image_layers);
    }
    // image_layers is at least one, because the depth field is stored less one, so the subtraction
    // cannot wrap.
    range.base_layer = std::min(static_cast<u32>(image.base_array), image_layers - 1);

    // In a multisampled descriptor last_level encodes the sample count, so reading it as a mip
    // range would name levels that do not exist.
    if (is_msaa) {
        range.base_level = 0;
        range.level_count = 1;
    } else {
        // The base level is kept inside the image, whose level count the
        // descriptor's last level gives.
        const u32 top = static_cast<u32>(image.last_level) + 1;
        ClampRange(static_cast<u32>(image.base_level), top, top, range.base_level, range.level_count);
    }

    // An array texture that the shader declares as non-array is narrowed to its base layer. Cubes
    // are absent from this list and keep their range of faces.
    const bool single_layer = raw_type == ImageType::Color1D || raw_type == ImageType::Color2D ||
                              raw_type == ImageType::Color3D || raw_type == ImageType::Color2DMsaa ||
                              (!resource.is_array && (raw_type == ImageType::Color1DArray ||
                                                      raw_type == ImageType::Color2DArray ||
                                                      raw_type == ImageType::Color2DMsaaArray));
    if (single_layer) {
        range.layer_count = 1;
    } else {
        const u32 base_array = static_cast<u32>(image.base_array);
        const u32 top = std::min(static_cast<u32>(image.last_array) + 1, image_layers);
        // With base 2, last 7 and 12 layers, the end is 8 and the count 6. A last_array below the
        // base gives one layer.
        range.layer_count = base_array < top ? top - base_array : 1;
        // The count above uses the raw base, so it is limited once more against the clamped one to
        // keep the range inside the image.
        range.layer_count = std::min(range.layer_count, image_layers - range.base_layer);
    }

    // The no_msaa cases must come first: the images are then single-sampled, and the later
    // branches would hand back a multisampled type.
    if (AmdGpu::no_msaa && raw_type == ImageType::Color2DMsaa) {
        type = ImageType::Color2D;
    } else if (AmdGpu::no_msaa && raw_type == ImageType::Color2DMsaaArray) {
        type = resource.is_array ? ImageType::Color2DArray : ImageType::Color2D;
    } else if (raw_type == ImageType::Cube) {
        // Cube faces are exposed as layers of a 2D array whether or not the shader declares an
        // array, which matches the layer range chosen above.
        type = ImageType::Color2DArray;
    } else if (!resource.is_array && raw_type == ImageType::Color1DArray) {
        type = ImageType::Color1D;
    } else if (!resource.is_array && raw_type == ImageType::Color2DArray) {
        type = ImageType::Color2D;
    } else if (!resource.is_array && raw_type == ImageType::Color2DMsaaArray) {
        type = ImageType::Color2DMsaa;
    } else {
        type = raw_type;
    }
    min_lod = static_cast<u32>(image.min_lod);
    // Vulkan requires identity components on storage image views, so the descriptor's selects are
    // not applied and mapping keeps its default.
    if (is_storage) {
        return;
    }
    const AmdGpu::CompMapping selects{Select(static_cast<u32>(image.dst_sel_x)), Select(static_cast<u32>(image.dst_sel_y)),
                                      Select(static_cast<u32>(image.dst_sel_z)), Select(static_cast<u32>(image.dst_sel_w))};
    // The selects are reordered by the guest data format, because the lookup above has already
    // switched to a host format with another component order.
    mapping = Vulkan::LiverpoolToVK::ComponentMapping(RemapSwizzle(data, selects));
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_, const Image& image)
    : info{info_}, device{instance.GetDevice()} {
    ASSERT(image.backing);
    vk::ImageViewUsageCreateInfo usage_ci{};
    usage_ci.usage = image.usage_flags;
    // The view would otherwise inherit the image's full usage, and Vulkan checks that usage
    // against the view's format. Removing storage lets a sampled view use a format without storage
    // support, such as sRGB.
    if (!info.is_storage) {
        usage_ci.usage &= ~vk::ImageUsageFlags{vk::ImageUsageFlagBits::eStorage};
    }

    vk::ImageAspectFlags aspect = image.aspect_mask;
    vk::Format format = info.format;
    // A depth image cannot be viewed through a colour format, so a request for a 16 or 32-bit
    // one-component format is taken as a request for the depth plane and uses the image's own
    // format. Limiting the aspect to depth matters for depth-stencil images, where a sampled view
    // may name one aspect.
    if (image.aspect_mask & vk::ImageAspectFlagBits::eDepth) {
        switch (format) {
        case vk::Format::eR16Unorm:
        case vk::Format::eR32Uint:
        case vk::Format::eR32Sfloat:
        case vk::Format::eD16Unorm:
        case vk::Format::eD32Sfloat:
            format = image.info.pixel_format;
            aspect = vk::ImageAspectFlagBits::eDepth;
            break;
        default:
            break;
        }
    }
    // An 8-bit one-component format asks for the stencil plane in the same way. Vulkan still wants
    // the combined format of the image here, and the aspect does the selecting.
    if (image.aspect_mask & vk::ImageAspectFlagBits::eStencil) {
        if (format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint || format == vk::Format::eS8Uint) {
            format = image.info.pixel_format;
            aspect = vk::ImageAspectFlagBits::eStencil;
        }
    }
    if (info.is_storage) {
        format = StorageTwin(format);
    }

    // The description may come from another descriptor than the image's:
    // keep the Vulkan range inside the image.
    u32 base_level = 0;
    u32 level_count = 1;
    u32 base_layer = 0;
    u32 layer_count = 1;
    ClampRange(info.range.base_level, info.range.base_level + info.range.level_count, image.info.levels,
               base_level, level_count);
    ClampRange(info.range.base_layer, info.range.base_layer + info.range.layer_count, image.info.layers,
               base_layer, layer_count);

    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    // The chained structure belongs to an extension, so it is attached just where the device
    // supports it. A clamp of zero needs no structure.
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        // min_lod has 8 fractional bits, so 384 means level 1.5. It is capped at the view's last
        // level: a view of levels 0 to 2 is limited to 2.0.
        min_lod_ci.minLod = std::min(static_cast<float>(base_level + level_count - 1), info.min_lod / 256.0f);
        usage_ci.pNext = &min_lod_ci;
    }

    vk::ImageViewCreateInfo view_ci{};
    // The chain runs from view_ci through usage_ci to min_lod_ci by pointer, so these locals have
    // to stay alive until createImageView returns.
    view_ci.pNext = &usage_ci;
    view_ci.image = image.backing->image.image;
    view_ci.viewType = ConvertImageViewType(info.type);
    view_ci.format = instance.GetSupportedFormat(format, image.format_features);
    view_ci.components = info.mapping;
    view_ci.subresourceRange = vk::ImageSubresourceRange{aspect, base_level, level_count, base_layer, layer_count};

    if (!IsViewTypeCompatible(info.type, image.info.type)) {
        LOG_ERROR("Render.Vulkan", "image view type {} is incompatible with image type {}", NameOf(info.type),
                  NameOf(image.info.type));
        // A view type the image cannot have is invalid Vulkan: take the
        // image's own type, arrayed when the view sees several layers.
        view_ci.viewType = ConvertImageViewType(image.info.type);
        if (layer_count > 1 && view_ci.viewType == vk::ImageViewType::e2D) {
            view_ci.viewType = vk::ImageViewType::e2DArray;
        } else if (layer_count > 1 && view_ci.viewType == vk::ImageViewType::e1D) {
            view_ci.viewType = vk::ImageViewType::e1DArray;
        }
    }
    image_view = Vulkan::Check<"create image view">(device.createImageView(view_ci));
    const char* aspect_name = (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                              : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                             : "Color";
    // The name prints inclusive ranges, so levels 0 to 3 appear as 0:3, and the guest address and
    // size tie the view to its memory in a capture.
    Vulkan::SetObjectName(device, image_view, "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})", image.info.width,
                          image.info.height, image.info.depth, image.info.guest_address, image.info.guest_size,
                          base_level, base_level + level_count - 1, base_layer, base_layer + layer_count - 1,
                          aspect_name);
}

ImageView::~ImageView() {
    // A moved-from view holds a null handle and has nothing to destroy.
    if (image_view) {
        device.destroyImageView(image_view);
    }
}

// The source handle is exchanged for null, so ownership passes over and the view is destroyed
// once.
ImageView::ImageView(ImageView&& other) noexcept
    : info{other.info}, device{other.device}, image_view{std::exchange(other.image_view, vk::ImageView{})} {}

ImageView& ImageView::operator=(ImageView&& other) noexcept {
    // Without this guard a self-assignment would destroy the view and then keep its dead handle.
    if (this != &other) {
        // The old view is released before device is overwritten, because it must be destroyed
        // through the device that created it.
        if (image_view) {
            device.destroyImageView(image_view);
        }
        info = other.info;
        device = other.device;
        image_view = std::exchange(other.image_view, vk::ImageView{});
    }
    return *this;
}

} // namespace VideoCore
