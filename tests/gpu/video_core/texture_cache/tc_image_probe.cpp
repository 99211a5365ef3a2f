// Cached images and their views on the device, in a fresh process per
// scenario so that image uids start from the beginning. Prints one
// "name value" line per fact.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "tc_descriptors.h"
#include "tc_probe_main.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::ImageViewInfo;

using tctest::Fact;

AmdGpu::Image Texture(u32 width, u32 height, DataFormat data, NumberFormat number, ImageType type) {
    return tctest::Texture(width, height, TileMode::Thin1DThin, type, data, number);
}

using tctest::Describe;

struct Cache {
    explicit Cache(const Vulkan::Instance& instance_) : instance{instance_} {}
    // A deque doesn't move its elements when it grows at the end, so the returned reference stays
    // valid while further images are made. The scenarios hold several at once and rely on this.
    Image& Make(const ImageInfo& info) { return images.emplace_back(instance, nullptr, views, info); }

    const Vulkan::Instance& instance;
    // Declared first so that the views go before their images.
    std::deque<Image> images;
    Common::SlotVector<VideoCore::ImageView> views;
};

int Creation(const Vulkan::Instance& instance) {
    Cache cache{instance};
    // An undefined format describes an image with nothing to allocate; the three facts show what
    // such a placeholder still has.
    ImageInfo undefined;
    undefined.pixel_format = vk::Format::eUndefined;
    Image& placeholder = cache.Make(undefined);
    Fact("placeholder_uid", placeholder.uid);
    Fact("placeholder_backing", placeholder.HasBacking());
    Fact("placeholder_flags", placeholder.flags);

    Image& first = cache.Make(Describe(Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2D)));
    // A second placeholder between two real images: the distance between first_uid and second_uid
    // shows whether placeholders use up uids.
    cache.Make(undefined);
    Image& second = cache.Make(Describe(Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2D)));
    Fact("first_uid", first.uid);
    Fact("second_uid", second.uid);
    Fact("colour_storage", !!(first.usage_flags & vk::ImageUsageFlagBits::eStorage));
    Fact("colour_depth_attachment", !!(first.usage_flags & vk::ImageUsageFlagBits::eDepthStencilAttachment));

    Image& bc = cache.Make(Describe(Texture(64, 64, DataFormat::FormatBc1, NumberFormat::Unorm, ImageType::Color2D)));
    Fact("bc_backing", bc.HasBacking());
    Fact("bc_sampled", !!(bc.usage_flags & vk::ImageUsageFlagBits::eSampled));
    Fact("bc_colour_attachment", !!(bc.usage_flags & vk::ImageUsageFlagBits::eColorAttachment));
    // Storage stays exactly when the device accepts the format with it.
    vk::PhysicalDeviceImageFormatInfo2 query{};
    query.format = vk::Format::eBc1RgbaUnormBlock;
    query.type = vk::ImageType::e2D;
    query.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                  vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    // Support depends on the creation flags too, so the query takes them from the image itself.
    // With other flags the device could give a different answer for the same format and usage.
    query.flags = bc.backing->image.image_ci.flags;
    vk::ImageFormatProperties2 props{};
    const bool storage_ok = instance.GetPhysicalDevice().getImageFormatProperties2(&query, &props) == vk::Result::eSuccess;
    Fact("bc_storage_matches_device", !!(bc.usage_flags & vk::ImageUsageFlagBits::eStorage) == storage_ok);
    Fact("bc_features_keep_sampled", !!(bc.format_features & vk::FormatFeatureFlagBits2::eSampledImage));

    AmdGpu::Image depth_t = Texture(64, 64, DataFormat::Format32, NumberFormat::Float, ImageType::Color2D);
    Image& depth = cache.Make(Describe(depth_t, true));
    Fact("depth_colour_attachment", !!(depth.usage_flags & vk::ImageUsageFlagBits::eColorAttachment));
    Fact("depth_aspect", static_cast<u32>(depth.aspect_mask));

    AmdGpu::Image volume_t = Texture(32, 32, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color3D);
    volume_t.depth = 3;
    Image& volume = cache.Make(Describe(volume_t));
    Fact("volume_2d_array_compatible",
         !!(volume.backing->image.image_ci.flags & vk::ImageCreateFlagBits::e2DArrayCompatible));
    Fact("volume_image_type", static_cast<u32>(volume.backing->image.image_ci.imageType));

    Image& big = cache.Make(Describe(Texture(1920, 1080, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2D)));
    // 1920 x 1080 x 4 = 8294400 bytes is the tightly packed size. Alignment can make the
    // allocation larger, so the test is for at least that much.
    Fact("big_size_enough", big.backing->image.allocated_size >= 8294400);
    return 0;
}

// Level 1 alone with two layers from layer 0, going from undefined to transfer destination, prints
// as "L1+1,A0+2,0>7". Each pair is base+count, and layouts are their Vulkan numbers.
std::string Barrier(const vk::ImageMemoryBarrier2& b) {
    return "L" + std::to_string(b.subresourceRange.baseMipLevel) + "+" +
           std::to_string(b.subresourceRange.levelCount) + ",A" + std::to_string(b.subresourceRange.baseArrayLayer) +
           "+" + std::to_string(b.subresourceRange.layerCount) + "," + std::to_string(static_cast<u32>(b.oldLayout)) +
           ">" + std::to_string(static_cast<u32>(b.newLayout));
}

// The image remembers its last layout and access, so each request depends on those before it, and
// the order of the steps is part of the test.
int Barriers(const Vulkan::Instance& instance) {
    Cache cache{instance};
    Image& image = cache.Make(Describe(Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2D)));
    using L = vk::ImageLayout;
    using A = vk::AccessFlagBits2;
    using S = vk::PipelineStageFlagBits2;
    VideoCore::ImageBarriers list;
    image.GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderRead, S::eFragmentShader);
    Fact("read_first", list.size());
    // The size is tested first, so list[0] is not read from an empty list. The remaining-levels
    // and remaining-layers constants mean one barrier for the whole image.
    Fact("read_first_whole", list.size() == 1 && list[0].subresourceRange.levelCount == VK_REMAINING_MIP_LEVELS &&
                                 list[0].subresourceRange.layerCount == VK_REMAINING_ARRAY_LAYERS);
    // The list is emptied before each request, so that its size counts the barriers of that
    // request alone.
    list.clear();
    image.GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderRead, S::eFragmentShader);
    Fact("read_repeat", list.size());
    // The second round asks for the state the image is already in, as read_repeat does, but with a
    // write. Two writes in a row need ordering even when the layout stays the same, while two
    // reads don't.
    for (int i = 0; i < 2; ++i) {
        list.clear();
        image.GetBarriers(list, L::eGeneral, A::eShaderWrite, S::eComputeShader);
        Fact("write_" + std::to_string(i), list.size());
    }

    AmdGpu::Image layered = Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2DArray);
    // last_level is inclusive, so levels 0 to 2 make three.
    layered.last_level = 2;
    layered.depth = 1;
    Image& mips = cache.Make(Describe(layered));
    list.clear();
    // The range covers only part of the image, so one state for the whole no longer describes it.
    // The facts below show the per-subresource states next to the common one.
    mips.GetBarriers(list, L::eTransferDstOptimal, A::eTransferWrite, S::eTransfer, VideoCore::SubresourceRange{1, 0, 1, 2});
    Fact("partial_barriers", list.size());
    for (const auto& b : list) {
        std::printf("partial %s\n", Barrier(b).c_str());
    }
    Fact("partial_states", mips.backing->subresource_states.size());
    Fact("state_layout", static_cast<u32>(mips.backing->state.layout));
    list.clear();
    // After the partial transition the parts are in different layouts, so a request for the whole
    // image has to bring them together. states_after_whole shows whether the separate states are
    // still kept.
    mips.GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderRead, S::eFragmentShader);
    Fact("whole_after_partial", list.size());
    Fact("states_after_whole", mips.backing->subresource_states.size());
    return 0;
}

// The image is borrowed from the scenario's Cache, which must outlive the case. The name becomes
// the prefix of the printed facts.
struct ViewCase {
    const char* name;
    Image* image;
    ImageViewInfo info;
};

int Views(const Vulkan::Instance& instance) {
    // Turned on before the first view is created, because a name can be seen only at the moment it
    // is set.
    tctest::WatchNames(VK_OBJECT_TYPE_IMAGE_VIEW);
    Cache cache{instance};

    AmdGpu::ColorBuffer cb{};
    cb.base_address = 0x100000 >> 8;
    // Both sizes are stored minus one: 64 / 8 - 1 = 7 for a pitch of 64 texels, and 64 x 64 / 64 -
    // 1 = 63 for the slice.
    cb.pitch.tile_max = 64 / 8 - 1;
    cb.slice.tile_max = 64 * 64 / 64 - 1;
    // Start and maximum are both 3 and the maximum is inclusive, so the buffer selects one slice
    // that is not the first.
    cb.view.slice_start = 3;
    cb.view.slice_max = 3;
    cb.info.format = static_cast<u32>(DataFormat::Format8_8_8_8);
    cb.attrib.tile_mode_index = static_cast<u32>(TileMode::Thin1DThin);
    Image& target = cache.Make(ImageInfo{cb, AmdGpu::CbDbExtent{}});
    const ImageViewInfo view_3{cb};
    Fact("view3_base", view_3.range.base_layer);
    Fact("view3_count", view_3.range.layer_count);
    Fact("view3_type", static_cast<u32>(view_3.type));
    AmdGpu::ColorBuffer linear = cb;
    // Copies the colour buffer and changes a single bit, so any difference from the view3 facts
    // comes from the linear setting.
    linear.info.linear_general = 1;
    const ImageViewInfo linear_view{linear};
    Fact("linear_base", linear_view.range.base_layer);
    Fact("linear_count", linear_view.range.layer_count);
    Fact("linear_type", static_cast<u32>(linear_view.type));
    AmdGpu::ColorBuffer wrapped = cb;
    // The start of 5 is now past the maximum of 3. Computing 3 - 5 + 1 would give -1, which wraps
    // to a huge count if unsigned, so the facts show how the range is formed in that case.
    wrapped.view.slice_start = 5;
    const ImageViewInfo wrapped_view{wrapped};
    Fact("wrapped_base", wrapped_view.range.base_layer);
    Fact("wrapped_count", wrapped_view.range.layer_count);

    Shader::ImageResource plain{};
    AmdGpu::Image t4444 = Texture(64, 64, DataFormat::Format4_4_4_4, NumberFormat::Unorm, ImageType::Color2D);
    const ImageViewInfo v4444{t4444, plain};
    Fact("f4444_r", static_cast<u32>(v4444.mapping.r));
    Fact("f4444_a", static_cast<u32>(v4444.mapping.a));
    AmdGpu::Image t8 = Texture(64, 64, DataFormat::Format8, NumberFormat::Unorm, ImageType::Color2D);
    // Y and z now select the first channel like x, while w keeps 7. f8_all_r is therefore 1 only
    // if that fourth select also ends up as red for this one-channel format.
    t8.dst_sel_y = 4;
    t8.dst_sel_z = 4;
    const ImageViewInfo v8{t8, plain};
    Fact("f8_all_r", v8.mapping.r == vk::ComponentSwizzle::eR && v8.mapping.g == vk::ComponentSwizzle::eR &&
                         v8.mapping.b == vk::ComponentSwizzle::eR && v8.mapping.a == vk::ComponentSwizzle::eR);

    AmdGpu::Image srgb_t = Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Srgb, ImageType::Color2D);
    // Makes the selects differ from the identity, so an identity mapping below can't simply be the
    // descriptor's own. Vulkan requires the identity swizzle for storage image views.
    srgb_t.dst_sel_x = 7;
    Shader::ImageResource storage{};
    storage.is_written = true;
    const ImageViewInfo srgb_storage{srgb_t, storage};
    Fact("srgb_storage_format", static_cast<u32>(srgb_storage.format));
    Fact("srgb_storage_identity", srgb_storage.mapping == vk::ComponentMapping{});
    Image& srgb = cache.Make(Describe(srgb_t));

    AmdGpu::Image cube_t = Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Cube);
    // The last layer is inclusive, so 0 to 5 gives the six faces of one cube.
    cube_t.last_array = 5;
    Shader::ImageResource array{};
    array.is_array = true;
    const ImageViewInfo cube_view{cube_t, array};
    Fact("cube_type", static_cast<u32>(cube_view.type));
    Fact("cube_layers", cube_view.range.layer_count);
    Image& cube = cache.Make(Describe(cube_t));

    AmdGpu::Image base_t = Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2D);
    // The base level lies past the last level, 2, so both the base and the count have to be
    // brought back into a valid range.
    base_t.base_level = 7;
    base_t.last_level = 2;
    const ImageViewInfo base_view{base_t, plain};
    Fact("clamped_base_level", base_view.range.base_level);
    Fact("clamped_level_count", base_view.range.level_count);

    AmdGpu::Image depth_t = Texture(64, 64, DataFormat::Format32, NumberFormat::Float, ImageType::Color2D);
    Shader::ImageResource depth_res{};
    depth_res.is_depth = true;
    Image& depth = cache.Make(Describe(depth_t, true));
    ImageViewInfo depth_view{depth_t, depth_res};
    // Replaces the view's format with a colour format while the image stays a depth image, so
    // FindView gets a format that doesn't fit the image's aspect.
    depth_view.format = vk::Format::eR32Sfloat;

    ImageViewInfo volume_view{};
    // A 3D view can't be made of a 2D image, so incompatible_created shows how FindView answers a
    // request it can't meet.
    volume_view.type = ImageType::Color3D;
    Image& flat = cache.Make(Describe(Texture(64, 64, DataFormat::Format8_8_8_8, NumberFormat::Unorm, ImageType::Color2D)));

    // Some images are made while the list is being built. The addresses taken earlier stay valid
    // because the deque doesn't move its elements.
    const std::vector<ViewCase> cases = {
        {"view3", &target, view_3},
        {"linear", &target, linear_view},
        {"f4444", &cache.Make(Describe(t4444)), v4444},
        {"f8", &cache.Make(Describe(t8)), v8},
        {"srgb_storage", &srgb, srgb_storage},
        {"cube", &cube, cube_view},
        {"depth", &depth, depth_view},
        {"incompatible", &flat, volume_view},
    };
    for (const ViewCase& c : cases) {
        // The number of names is compared before and after, so a case that names no new view
        // prints no name line instead of repeating the previous one.
        const std::size_t names_before = tctest::Watch().names.size();
        VideoCore::ImageView& view = c.image->FindView(c.info, false);
        Fact(std::string{c.name} + "_created", static_cast<bool>(view.image_view));
        if (tctest::Watch().names.size() > names_before) {
            std::printf("%s_name %s\n", c.name, tctest::Watch().names.back().c_str());
        }
    }
    // This description was already used in the loop, so both lookups should return the same
    // object, which is compared by address.
    VideoCore::ImageView& again = target.FindView(view_3, false);
    VideoCore::ImageView& once_more = target.FindView(view_3, false);
    Fact("same_view", &again == &once_more);
    // view_3 has been requested three times and linear_view once on this image, so the count shows
    // whether equal descriptions share one view.
    Fact("target_views", target.backing->image_view_ids.size());
    Fact("target_last_view", target.backing->last_view);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv, {{"creation", Creation}, {"barriers", Barriers}, {"views", Views}});
}
