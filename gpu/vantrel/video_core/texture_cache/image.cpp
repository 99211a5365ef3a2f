// Cached images: creation on the allocator with the usage the guest format
// allows, per-subresource layout tracking and the views made of them.
#include "video_core/texture_cache/image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/rate_limited_warning.h"
#include "kw_stats.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace VideoCore {
namespace {

using Usage = vk::ImageUsageFlagBits;

// Forwards to Image::SameState. A recorded state whose access mask holds a shader, transfer or
// memory write compares unequal even to itself, so repeating a write access queues another
// barrier.
bool IsSameState(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 mask) {
    return Image::SameState(state, layout, mask);
}

// The device limit the host image of the description passes, if any:
// named, with its value.
struct PassedLimit {
    // Null means that no limit was passed; the constructor tests this field, not `value`.
    const char* name = nullptr;
    u32 value = 0;
    // Index into limit_refusals, 0 to 3, so a new limit needs a new number and a larger array.
    u32 kind = 0;
};

// Layers are tested before the extent, so an image past both is reported for its layers. The
// comparisons are strict: with a maxImageDimension2D of 16384, a width of 16384 passes and 16385
// is refused.
PassedLimit PassedDeviceLimit(const ImageInfo& info, vk::ImageType type, const vk::PhysicalDeviceLimits& limits) {
    if (info.layers > limits.maxImageArrayLayers) {
        return {"maxImageArrayLayers", limits.maxImageArrayLayers, 0};
    }
    switch (type) {
    case vk::ImageType::e1D:
        if (info.width > limits.maxImageDimension1D) {
            return {"maxImageDimension1D", limits.maxImageDimension1D, 1};
        }
        break;
    case vk::ImageType::e3D:
        if (std::max({info.width, info.height, info.depth}) > limits.maxImageDimension3D) {
            return {"maxImageDimension3D", limits.maxImageDimension3D, 2};
        }
        break;
    default:
        if (std::max(info.width, info.height) > limits.maxImageDimension2D) {
            return {"maxImageDimension2D", limits.maxImageDimension2D, 3};
        }
        break;
    }
    return {};
}

// Per limit: the first refusal of each kind is reported.
std::array<std::atomic<u64>, 4> limit_refusals{};

} // namespace

// bit_width gives the length of the full chain: 256x64 with 12 levels has bit_width(256) = 9 and
// is cut to 9, while 4 levels stay 4. Depth counts for volumes alone, whose depth halves per level
// too. The trailing 1u keeps a zero extent from giving a chain of 0.
u32 HostLevels(const ImageInfo& info) {
    const bool volume = ConvertImageType(info.type) == vk::ImageType::e3D;
    const u32 largest = std::max({info.width, info.height, volume ? info.depth : 1u, 1u});
    return std::min<u32>(info.levels, static_cast<u32>(std::bit_width(largest)));
}

vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        // 2D, 2D arrays and multisampled 2D; descriptor types that are no
        // image type are given 2D, as their description normalises to none
        // of the others.
        return vk::ImageType::e2D;
    }
}

// Storage and feedback-loop usage add no feature here. The constructor tests storage by its own
// query instead, so taking storage away there leaves both these features and the format chosen
// from them unchanged.
vk::FormatFeatureFlags2 FormatFeaturesForUsage(vk::ImageUsageFlags usage) {
    using F = vk::FormatFeatureFlagBits2;
    vk::FormatFeatureFlags2 features{};
    if (usage & Usage::eTransferSrc) {
        features |= F::eTransferSrc;
    }
    if (usage & Usage::eTransferDst) {
        features |= F::eTransferDst;
    }
    if (usage & Usage::eSampled) {
        features |= F::eSampledImage;
    }
    if (usage & Usage::eColorAttachment) {
        features |= F::eColorAttachment;
    }
    if (usage & Usage::eDepthStencilAttachment) {
        features |= F::eDepthStencilAttachment;
    }
    return features;
}

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_) : device{device_}, allocator{allocator_} {}

// A moved-from object has a null image, so its memory is not freed a second time.
UniqueImage::~UniqueImage() {
    if (image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    }
}

// Ownership passes by nulling the source's handles. image_ci and allocated_size are merely copied,
// so the source keeps old values and its `image` alone tells whether it still owns anything.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator}, allocation{std::exchange(other.allocation, nullptr)},
      image{std::exchange(other.image, vk::Image{})}, image_ci{other.image_ci}, allocated_size{other.allocated_size} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    // Without this test a self-move would destroy the very image it is about to take.
    if (this != &other) {
        // Must come before `allocator` is replaced: the old image has to go back to the allocator
        // it came from.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, vk::Image{});
        image_ci = other.image_ci;
        allocated_size = other.allocated_size;
    }
    return *this;
}

// The create info is kept even when the allocation fails. Image::AddBacking later reads it from
// the first backing to make a sibling with another sample count.
bool UniqueImage::Create(const vk::ImageCreateInfo& create_info) {
    ASSERT(!image);
    image_ci = create_info;
    VmaAllocationCreateInfo alloc_ci{};
    alloc_ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // Makes the allocation fail rather than grow past the memory budget, which gives the caller
    // its chance to evict and try again.
    alloc_ci.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    const VkImageCreateInfo& native = create_info;
    VkImage handle = VK_NULL_HANDLE;
    VmaAllocationInfo alloc_info{};
    const VkResult result = vmaCreateImage(allocator, &native, &alloc_ci, &handle, &allocation, &alloc_info);
    if (result != VK_SUCCESS) {
        LOG_ERROR("Render.Vulkan", "Failed allocating image {}x{}x{} {} L:{} M:{} with error {}",
                  create_info.extent.width, create_info.extent.height, create_info.extent.depth,
                  vk::to_string(create_info.format), create_info.arrayLayers, create_info.mipLevels,
                  vk::to_string(static_cast<vk::Result>(result)));
        allocation = nullptr;
        return false;
    }
    image = vk::Image{handle};
    allocated_size = alloc_info.size;
    return true;
}

// Nulling the handles makes a second call, or the destructor after it, do nothing.
void UniqueImage::Destroy() {
    if (image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
        image = vk::Image{};
        allocation = nullptr;
    }
}

// Bounds the description, picks flags and usage by kind of format, asks the device about that
// combination and then creates the first backing. `backing` is set last, so each early return
// leaves HasBacking() false. An image without a format or past a limit also keeps uid 0; one that
// ran out of memory has its uid already.
Image::Image(const Vulkan::Instance& instance_, ImageRuntime* runtime_, Common::SlotVector<ImageView>& view_slots_,
             const ImageInfo& info_, VmaAllocator allocator_)
    : guest_begin{info_.guest_address}, guest_end{info_.guest_address + info_.guest_size}, info{info_},
      instance{&instance_}, runtime{runtime_}, view_slots{&view_slots_},
      allocator{allocator_ ? allocator_ : instance_.GetAllocator()} {
    KwStats::Timer timer{KwStats::t_image_create};
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    // The guest's description, bounded to what the device can create: a
    // level chain no longer than the extent allows, else refused.
    const vk::ImageType image_type = ConvertImageType(info.type);
    // Changes this image's own copy, so info.levels may be lower than the caller's. Barrier ranges
    // and the subresource index are measured against the cut value.
    info.levels = HostLevels(info);
    if (const PassedLimit limit = PassedDeviceLimit(info, image_type, instance->GetProperties().limits); limit.name) {
        exceeds_device_limits = true;
        if (Common::RateLimitedWarning(limit_refusals[limit.kind])) {
            LOG_WARNING("Render.Vulkan", "Image {:#x} ({}x{}x{}, {} layers) refused: past the device's {} of {}",
                        info.guest_address, info.width, info.height, info.depth, info.layers, limit.name,
                        limit.value);
        }
        return;
    }
    // fetch_add returns the old value, so the first image gets 1 and 0 stays free to mean no
    // image, as in the defaults of depth_owner_uid and forward_uid.
    uid = global_image_uid.fetch_add(1) + 1;
    // mip_hashes has a fixed capacity of kMaxLevels; the bound keeps the assignment within it.
    mip_hashes.assign(std::min(info.levels, ImageInfo::kMaxLevels), 0);

    // Mutable format allows views in other formats of the image; extended usage allows usage bits
    // that the image's own format lacks but a view's format supports.
    vk::ImageCreateFlags flags_ci = vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.props.is_volume) {
        // Lets slices of the volume be viewed as 2D or 2D array images, for instance as render
        // targets.
        flags_ci |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        const auto& view_of_3d = instance->GetImage2DViewOf3DFeatures();
        // The flag needs the extension and is set when both features are there: image2DViewOf3D
        // covers storage descriptors, sampler2DViewOf3D sampled ones.
        if (instance->IsImage2DViewOf3DSupported() && view_of_3d.image2DViewOf3D && view_of_3d.sampler2DViewOf3D) {
            flags_ci |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    if (info.props.is_block) {
        // Block-compressed formats cannot be rendered to, so there is no attachment usage.
        usage_flags = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage;
        if (instance->IsBlockTexelViewSupported()) {
            // Allows an uncompressed view in which one texel stands for one block, such as a
            // 64-bit BC1 block seen as R32G32.
            flags_ci |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
        }
    } else if (info.props.is_depth) {
        // Without storage in the set, the retry further down does not apply to depth images.
        usage_flags = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eDepthStencilAttachment;
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (info.props.has_stencil) {
            // QueueBarriers puts this mask into its barriers, so depth and stencil change layout
            // together.
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    } else {
        usage_flags = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage |
                      Usage::eColorAttachment;
        if (instance->IsAttachmentFeedbackLoopSupported()) {
            usage_flags |= Usage::eAttachmentFeedbackLoopEXT;
        }
    }
    format_features = FormatFeaturesForUsage(usage_flags);

    const vk::Format format = instance->GetSupportedFormat(info.pixel_format, format_features);
    // Flags, tiling, type and format must match the create info below, or the answer would
    // describe a different image.
    const auto query = [&](vk::ImageUsageFlags usage, vk::ImageFormatProperties2& props) {
        vk::PhysicalDeviceImageFormatInfo2 format_info{};
        format_info.format = format;
        format_info.type = image_type;
        format_info.tiling = vk::ImageTiling::eOptimal;
        format_info.usage = usage;
        format_info.flags = flags_ci;
        return instance->GetPhysicalDevice().getImageFormatProperties2(&format_info, &props);
    };
    vk::ImageFormatProperties2 props{};
    vk::Result result = query(usage_flags, props);
    // Storage is the one usage given up. Other errors, such as lack of memory, say nothing about
    // the format and are not retried.
    if (result == vk::Result::eErrorFormatNotSupported && (usage_flags & Usage::eStorage)) {
        const vk::ImageUsageFlags without_storage = usage_flags & ~vk::ImageUsageFlags{Usage::eStorage};
        // A separate result keeps `props` untouched unless the second query succeeds.
        vk::ImageFormatProperties2 retry{};
        const vk::Result second = query(without_storage, retry);
        if (second == vk::Result::eSuccess) {
            usage_flags = without_storage;
            format_features = FormatFeaturesForUsage(usage_flags);
            props = retry;
            result = second;
        } else if (second != vk::Result::eErrorFormatNotSupported) {
            // The newer error replaces the first, so the log below does not call the format
            // unsupported when the second query failed for another reason.
            result = second;
        }
    }
    if (result == vk::Result::eSuccess) {
        supported_samples = props.imageFormatProperties.sampleCounts;
    } else {
        if (result == vk::Result::eErrorFormatNotSupported) {
            LOG_ERROR("Render.Vulkan", "image format {} type {} is not supported (flags {}, usage {})",
                      vk::to_string(format), vk::to_string(image_type), vk::to_string(flags_ci),
                      vk::to_string(usage_flags));
        }
        // Keeps the set non-empty, so one sample remains to choose from.
        supported_samples = vk::SampleCountFlagBits::e1;
    }

    vk::ImageCreateInfo image_ci{};
    image_ci.flags = flags_ci;
    image_ci.imageType = image_type;
    image_ci.format = format;
    image_ci.extent = vk::Extent3D{info.width, info.height, info.depth};
    image_ci.mipLevels = info.levels;
    image_ci.arrayLayers = info.layers;
    image_ci.samples = Vulkan::LiverpoolToVK::NumSamples(info.num_samples, supported_samples);
    image_ci.tiling = vk::ImageTiling::eOptimal;
    image_ci.usage = usage_flags;
    image_ci.sharingMode = vk::SharingMode::eExclusive;
    // Agrees with the default State of a new backing, so the first barrier starts from eUndefined
    // and the image has no contents to preserve.
    image_ci.initialLayout = vk::ImageLayout::eUndefined;

    // The deque matters: appending more backings, or moving the Image, leaves existing elements at
    // their addresses, and `backing` is a plain pointer to one of them. num_samples records the
    // guest's count, which FindView compares, not the host count in image_ci.samples.
    BackingImage& first = backing_images.emplace_back(
        BackingImage{UniqueImage{instance->GetDevice(), allocator}, {}, {}, {}, {}, 0, info.num_samples});
    if (!first.image.Create(image_ci)) {
        // No memory for it: the image stays without backing; the texture
        // cache evicts and tries once more before it gives up on it.
        backing_images.clear();
        return;
    }
    backing = &first;
    Vulkan::SetObjectName(instance->GetDevice(), first.image.image, "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}",
                          info.width, info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size, info.layers,
                          info.levels, info.num_samples);
}

// The backings free their Vulkan images through UniqueImage. Their views are held by slot id, and
// nothing here erases them from view_slots.
Image::~Image() = default;

// Format, usage, levels and layers come from the first backing. The new one starts with undefined
// contents and no views, and `backing` is not switched to it. On failure the list is as before and
// the result is null.
Image::BackingImage* Image::AddBacking(vk::SampleCountFlagBits samples, u32 num_samples) {
    ASSERT(!backing_images.empty());
    vk::ImageCreateInfo image_ci = backing_images.front().image.image_ci;
    image_ci.samples = samples;
    BackingImage& added = backing_images.emplace_back(BackingImage{
        UniqueImage{instance->GetDevice(), allocator}, {}, {}, {}, {}, 0, num_samples});
    if (!added.image.Create(image_ci)) {
        backing_images.pop_back();
        return nullptr;
    }
    Vulkan::SetObjectName(instance->GetDevice(), added.image.image,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.width, info.height,
                          info.depth, AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                          info.guest_address, info.guest_size, info.layers, info.levels, num_samples);
    return &added;
}

// Appends to `barriers` and updates the tracked state at once, before anything is recorded. The
// caller therefore has to record what was queued, in the same order, or the tracking runs ahead of
// the GPU.
void Image::GetBarriers(ImageBarriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                        vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range) {
    if (!backing) {
        return;
    }
    // A repeated read of the whole image, as most bindings are, queues
    // nothing and is answered before anything else is set up.
    if (Unchanged(dst_layout, dst_mask, range ? &*range : nullptr)) {
        return;
    }
    QueueBarriers(barriers, dst_layout, dst_mask, dst_stage, range);
}

// Works in one of three ways: a partial range splits the tracking per subresource, a whole range
// over uniform tracking takes one barrier, and a whole range over split tracking takes one per
// differing subresource and merges it again. Needs a backing, which GetBarriers checks beforehand.
void Image::QueueBarriers(ImageBarriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                          vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range) {
    const auto make = [&](const State& from, u32 level, u32 level_count, u32 layer, u32 layer_count) {
        vk::ImageMemoryBarrier2 barrier{};
        barrier.srcStageMask = from.pl_stage;
        barrier.srcAccessMask = from.access_mask;
        barrier.dstStageMask = dst_stage;
        barrier.dstAccessMask = dst_mask;
        barrier.oldLayout = from.layout;
        barrier.newLayout = dst_layout;
        // No queue family ownership is transferred.
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = backing->image.image;
        barrier.subresourceRange = vk::ImageSubresourceRange{aspect_mask, level, level_count, layer, layer_count};
        barriers.push_back(barrier);
    };
    const State dst_state{dst_stage, dst_mask, dst_layout};
    auto& states = backing->subresource_states;
    const auto each = [&](u32 base_level, u32 level_count, u32 base_layer, u32 layer_count) {
        for (u32 level = base_level; level < base_level + level_count; ++level) {
            for (u32 layer = base_layer; layer < base_layer + layer_count; ++layer) {
                // Row-major by level: with 6 layers, level 2 layer 3 is entry 2 * 6 + 3 = 15.
                // Widening to 64 bits keeps the product from wrapping.
                const u64 index = u64{level} * info.layers + layer;
                ASSERT(layer < info.layers && index < states.size());
                State& state = states[index];
                if (!IsSameState(state, dst_layout, dst_mask)) {
                    make(state, level, 1, layer, 1);
                    // After make, which still reads the old state as the barrier's source.
                    state = dst_state;
                }
            }
        }
    };

    // A range that spells out the full image counts as whole, so it can merge the tracking instead
    // of splitting it.
    const bool partial = range && (range->base_level != 0 || range->base_layer != 0 ||
                                   range->level_count != info.levels || range->layer_count != info.layers);
    if (partial) {
        if (states.empty()) {
            // Until now all subresources shared one state, so each entry starts as a copy of it.
            states.assign(u64{info.levels} * info.layers, backing->state);
        }
        each(range->base_level, range->level_count, range->base_layer, range->layer_count);
    } else if (states.empty()) {
        // Repeats the test of GetBarriers because this method can also be called directly.
        if (IsSameState(backing->state, dst_layout, dst_mask)) {
            return;
        }
        make(backing->state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    } else {
        each(0, info.levels, 0, info.layers);
        // With all subresources brought to one layout and access, an empty list says so and makes
        // the quick test in Unchanged possible again.
        states.clear();
    }
    // After a partial range this does not describe the whole image. That holds as long as readers
    // look at subresource_states first, as Unchanged does.
    backing->state = dst_state;
}

ImageView& Image::FindView(const ImageViewInfo& view_info, bool match_guest_samples) {
    ASSERT(backing);
    // Compares single against multisampled, not exact counts: 0 and 1 are alike, and so are 4 and
    // 8. A backing of 4 for a guest count of 1 is switched, with its contents copied.
    if (match_guest_samples && runtime && (backing->num_samples < 2) != (info.num_samples < 2)) {
        runtime->SetBackingSamples(*this, info.num_samples, true);
    }
    // Taken after the switch above, since the runtime may have made another backing current; views
    // belong to one backing.
    BackingImage& current = *backing;
    auto& infos = current.image_view_infos;
    // Tries the view found last before the search. The size test covers a backing without views,
    // where last_view is 0.
    if (current.last_view < infos.size() && infos[current.last_view] == view_info) {
        return (*view_slots)[current.image_view_ids[current.last_view]];
    }
    for (u32 i = 0; i < infos.size(); ++i) {
        if (infos[i] == view_info) {
            current.last_view = i;
            return (*view_slots)[current.image_view_ids[i]];
        }
    }
    const Common::SlotId id = view_slots->insert(*instance, view_info, *this);
    // The two lists run in parallel, so the description and the id must be appended together.
    infos.push_back(view_info);
    current.image_view_ids.push_back(id);
    return (*view_slots)[id];
}

} // namespace VideoCore
