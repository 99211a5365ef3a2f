// The texture cache's description of one guest image: where it lies, how
// many bytes it covers, its extent, levels, layers and samples, the host
// format chosen for the guest format, and the guest byte layout of each level.
#pragma once

#include <array>
#include <optional>
#include <type_traits>

#include "common/types.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/display_buffer.h"

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

struct Extent3D {
    u32 width;
    u32 height;
    u32 depth;
    bool operator==(const Extent3D&) const = default;
};

union ImageProps {
    u8 raw;
    struct {
        u8 is_volume : 1;   // 3D image
        u8 is_tiled : 1;    // tile mode neither 8 nor 31
        u8 is_pow2 : 1;     // the descriptor's power-of-two padding
        u8 is_block : 1;    // BC1..BC7
        u8 is_depth : 1;    // depth or depth-stencil
        u8 has_stencil : 1; // depth image with a stencil aspect
        u8 _reserved0 : 2;
    };
};
static_assert(sizeof(ImageProps) == 1);

struct ImageInfo {
    // The largest level count a descriptor can give.
    static constexpr u32 kMaxLevels = 16;

    struct MipInfo {
        u32 size;   // bytes of the whole level (all layers and depth slices)
        u32 pitch;  // padded row pitch, in texels (blocks times 4 when block-compressed)
        u32 height; // padded height, likewise
        u32 offset; // bytes from guest_address
    };

    ImageInfo() = default;
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent);
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address, AmdGpu::CbDbExtent extent,
              bool write_buffer);
    ImageInfo(const DisplayBufferAttributes& attributes, u64 cpu_address);
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& resource);

    // Same compatibility class either way round, same samples, same bits.
    bool IsCompatible(const ImageInfo& other) const;
    // The level of `container` this single-level image is, or -1.
    int MipOf(const ImageInfo& container) const;
    // The layer of level `mip` of `container` this image is, or -1.
    int SliceOf(const ImageInfo& container, int mip) const;

    // Fills mips_layout and guest_size from the extent, pitch, format width,
    // fragments, tiling and props. A description whose layout the tables do
    // not cover or whose size does not fit 32 bits is refused (see IsValid).
    void UpdateSize();

    // The copy of `level` between the image and its guest layout: rows of
    // the layout's padded pitch and height, all layers.
    vk::BufferImageCopy LevelCopy(u32 level, vk::ImageAspectFlags aspect) const;

    // False for a refused description: its image is never created and the
    // binding takes a null view.
    bool IsValid() const { return !refused; }
    // Marks the description refused and clears its size.
    void Refuse();

    bool IsTiled() const { return props.is_tiled; }
    bool IsBlockCoded() const { return props.is_block; }
    bool IsDepthStencil() const { return props.is_depth; }
    bool HasStencil() const { return props.has_stencil; }

    u64 cmask_addr = 0;
    u64 fmask_addr = 0;
    u64 htile_addr = 0;
    u32 htile_clear_mask = ~0u;
    ImageProps props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
    u32 levels = 1;
    u32 layers = 1;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 num_fragments = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::Depth2DThin64;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, kMaxLevels> mips_layout{};
    u64 guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    u64 stencil_addr = 0;
    u32 stencil_size = 0;
    bool refused = false;
};
static_assert(std::is_trivially_copyable_v<ImageInfo>);

// The extent that may be copied from the image of lhs into the image of rhs
// when both start at one guest address; none when they do not alias.
std::optional<Extent3D> GetAliasCopyExtent(const ImageInfo& lhs, const ImageInfo& rhs);

// A video-out pixel format code as a host format; Undefined for a code the
// display path does not know.
vk::Format ConvertPixelFormat(u32 video_out_format);
// The depth format a depth-sampled colour format stands for; Undefined when
// there is none.
vk::Format PromoteFormatToDepth(vk::Format format);
// The remap of guest data formats that share a host layout.
AmdGpu::DataFormat RemapDataFormat(AmdGpu::DataFormat format);

} // namespace VideoCore
