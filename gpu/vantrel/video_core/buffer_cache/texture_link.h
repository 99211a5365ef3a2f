// What the buffer cache asks of the texture cache: pending readbacks that
// must land before guest bytes are read, the image generation that dates the
// texel-buffer miss memo, surface metadata kinds, and the one image that
// begins at a texel buffer's address, with the layout the re-tiling needs.
// The rasterizer answers these over its texture cache.
#pragma once

#include <span>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/readback_source.h"

namespace VideoCore {

class Buffer;

// Surface metadata kinds of the texture cache's metadata map.
enum class MetaType : u32 {
    CMask = 0,
    FMask = 1,
    HTile = 2,
};
// "CMask", "FMask", "HTile"; empty for any other value.
std::string_view MetaTypeName(u32 type);

// One mip level of an image in the guest's layout.
struct TexelImageLevel {
    u32 offset = 0;
    u32 pitch = 0;
    u32 height = 0;
    u32 size = 0;
};

// What re-tiling an image into a buffer reads of the image.
struct TexelImage {
    u64 guest_address = 0;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 layers = 1;
    vk::ImageAspectFlags aspect{};
    boost::container::small_vector<TexelImageLevel, 16> levels;
};

class TextureLink {
public:
    static constexpr u32 kNoImage = 0xFFFFFFFF;

    virtual ~TextureLink() = default;
    // Completes pending image readbacks overlapping the range.
    virtual void ResolveReadbacks(u64 address, u64 size, bool gpu_thread, ReadbackSource source) = 0;
    // Changes whenever an image is registered or unregistered.
    virtual u64 ImageGeneration() const = 0;
    // The metadata kind registered at exactly this address, or -1.
    virtual s64 MetadataAt(u64 address) const = 0;
    // The slot of the image that begins at address (of guest size `size` when
    // several do), or kNoImage; with gpu_modified_only only images last
    // written by the GPU count.
    virtual u32 FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) = 0;
    virtual TexelImage DescribeImage(u32 slot) = 0;
    // Marks the image used for eviction.
    virtual void TouchImage(u32 slot) = 0;
    // Records the re-tiling of the image's levels into the buffer at offset,
    // in the guest's tiled layout.
    virtual void TileImage(u32 slot, std::span<vk::BufferImageCopy> copies, const Buffer& buffer, u64 offset) = 0;
};

} // namespace VideoCore
