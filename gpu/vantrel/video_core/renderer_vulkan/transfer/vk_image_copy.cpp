// Copies between cached images: every shared level, one level into another
// image's level, alias extents, and colour-depth copies by direct copy,
// through a buffer or by a draw into multisampled depth.
#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"

namespace Vulkan {

namespace {

using namespace Transfer;

vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    // Depth-stencil images are thus copied by their depth alone, while a colour mask passes
    // unchanged. Buffer copies need this, as Vulkan accepts only one aspect per buffer region.
    return aspect & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
}

// The destination now holds the source's texels: no longer dirty, and
// GPU-modified exactly when the source was.
void CarryFlags(const VideoCore::Image* src, VideoCore::Image* dst) {
    dst->flags = (dst->flags | (src->flags & VideoCore::GpuModified)) & ~kDirtyBits;
}

u32 Mip(u32 size, u32 level) {
    // A side never shrinks below one texel: level 3 of a 20 x 6 image is 2 x 1.
    return std::max(1u, size >> level);
}

// Level 0 of the image, tightly packed at the offset.
vk::BufferImageCopy BufferRegion(const VideoCore::Image* image, const VideoCore::Image* extent_of, u64 offset,
                                 u32 layers) {
    // Row length and image height stay 0, which Vulkan reads as rows packed to the extent. Aspect
    // and extent may therefore come from different images, and the extent alone fixes the layout
    // in the buffer.
    vk::BufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = vk::ImageSubresourceLayers{WithoutStencil(image->aspect_mask), 0, 0, layers};
    region.imageExtent = vk::Extent3D{extent_of->info.width, extent_of->info.height, extent_of->info.depth};
    return region;
}

} // namespace

void Runtime::CopyImage(VideoCore::Image* src, VideoCore::Image* dst) {
    const u32 levels = std::min(src->info.levels, dst->info.levels);
    if (src->info.pixel_format != dst->info.pixel_format) {
        LOG_DEBUG("Render.Vulkan", "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src->info.pixel_format), vk::to_string(dst->info.pixel_format));
    }
    const bool dst_3d = dst->info.type == AmdGpu::ImageType::Color3D;
    const u32 depth = dst_3d ? dst->info.depth : src->info.depth;
    SetBackingSamples(*dst, dst->info.num_samples, false);
    SetBackingSamples(*src, src->info.num_samples, true);
    const vk::ImageType s_type = VideoCore::ConvertImageType(src->info.type);
    const vk::ImageType d_type = VideoCore::ConvertImageType(dst->info.type);
    constexpr vk::ImageType k3D = vk::ImageType::e3D;
    constexpr vk::ImageType k2D = vk::ImageType::e2D;

    boost::container::small_vector<vk::ImageCopy, 8> regions;
    for (u32 level = 0; level < levels; ++level) {
        // Clamped to both images: a copy never reaches past either level.
        const u32 w = std::min(Mip(src->info.width, level), Mip(dst->info.width, level));
        const u32 h = std::min(Mip(src->info.height, level), Mip(dst->info.height, level));
        const u32 d = Mip(depth, level);
        const auto [s, t] = SanitizeCopyLayers(src->info, dst->info, d);
        u32 a, b, e;
        // Layers of a 2D image correspond to depth slices of a 3D one. Vulkan wants layer count 1
        // on the 3D side and an extent depth equal to the 2D side's layer count. With 6 source
        // layers, s = 6 and a destination depth of 8, level 0 copies 6 slices, level 1 copies 4
        // and level 3 copies 1.
        if (s_type == k2D && d_type == k3D) {
            a = std::min({s, src->info.layers, Mip(dst->info.depth, level)});
            b = 1;
            e = a;
        } else if (s_type == k3D && d_type == k2D) {
            // The mirrored case: the source's slices at this level limit how many destination
            // layers are filled.
            a = 1;
            b = std::min({t, dst->info.layers, Mip(src->info.depth, level)});
            e = b;
        } else if (s_type == k3D && (d_type == k3D || d_type == vk::ImageType::e1D)) {
            // Between volumes the depth is clamped to both images, as d already comes from a 3D
            // destination. A 1D destination has no depth, so it gets a single slice.
            a = b = 1;
            e = std::min(d, Mip(src->info.depth, level));
            if (d_type != k3D) {
                e = 1;
            }
        } else {
            // Here layers map one to one, so both sides need the same count.
            a = b = std::min(s, t);
            e = 1;
        }
        vk::ImageCopy region{};
        region.srcSubresource = vk::ImageSubresourceLayers{WithoutStencil(src->aspect_mask), level, 0, a};
        region.dstSubresource = vk::ImageSubresourceLayers{WithoutStencil(dst->aspect_mask), level, 0, b};
        region.extent = vk::Extent3D{w, h, e};
        regions.push_back(region);
    }
    // Copies and image barriers of this kind are not allowed inside a rendering scope, so it is
    // closed before either is recorded.
    scheduler.EndRendering();
    // Both results are stored before they are tested: calling Transit inside the || would skip the
    // destination's transition whenever the source's returned true. The flush has to precede the
    // copy, or the copy would run on images still in their old layouts.
    const bool src_barrier = Transit(src, kSrcLayout, kCopy, kRead);
    const bool dst_barrier = Transit(dst, kDstLayout, kCopy, kWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    RecordImageCopy(ActiveImage(src), ActiveImage(dst), regions);
    CarryFlags(src, dst);
}

void Runtime::CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 level, u32 layer) {
    // A block format counts 4 x 4 texels as one unit, so its sizes are shifted by 2 before being
    // compared. An uncompressed 64-wide source matches level 2 of a 1024-wide block destination:
    // 1024 >> (2 + 2) = 64.
    const u32 bs = src->info.props.is_block ? 2 : 0;
    const u32 bd = dst->info.props.is_block ? 2 : 0;
    ASSERT(src->info.width >> bs == Mip(dst->info.width, bd + level));
    ASSERT(src->info.height >> bs == Mip(dst->info.height, bd + level));
    // The pitch in mips_layout already belongs to the level, so only the block shift applies to
    // it. The level must be a valid index there.
    ASSERT(src->info.pitch >> bs == std::max(1u, dst->info.mips_layout[level].pitch >> bd));
    const auto [s, t] = SanitizeCopyLayers(src->info, dst->info, src->info.depth);
    SetBackingSamples(*dst, dst->info.num_samples, true);
    SetBackingSamples(*src, src->info.num_samples, true);
    scheduler.EndRendering();
    const bool src_barrier = Transit(src, kSrcLayout, kCopy, kRead);
    const bool dst_barrier = Transit(dst, kDstLayout, kCopy, kWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    vk::ImageCopy region{};
    region.srcSubresource = vk::ImageSubresourceLayers{src->aspect_mask, 0, 0, s};
    region.dstSubresource = vk::ImageSubresourceLayers{src->aspect_mask, level, layer, t};
    // Vulkan takes the extent in texels of the source. If only the destination is block
    // compressed, a 64 x 64 extent fills 64 x 64 blocks, which is 256 x 256 of its texels.
    region.extent = vk::Extent3D{src->info.width, src->info.height, src->info.depth};
    RecordImageCopy(ActiveImage(src), ActiveImage(dst), std::span(&region, 1));
    CarryFlags(src, dst);
}

void Runtime::CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst, const vk::Extent3D& extent) {
    SetBackingSamples(*src, src->info.num_samples, true);
    SetBackingSamples(*dst, dst->info.num_samples, true);
    scheduler.EndRendering();
    // The mark is a named local, so it lives until the method returns and spans both the barriers
    // and the copy.
    const TransferMark mark{*this, "image alias copy", *dst};
    const u32 layers = std::min(src->info.layers, dst->info.layers);
    const bool src_barrier = Transit(src, kSrcLayout, kCopy, kRead);
    const bool dst_barrier = Transit(dst, kDstLayout, kCopy, kWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    vk::ImageCopy region{};
    // Both sides use the colour aspect at level 0, so the two images must be colour images. The
    // caller's extent must fit within both.
    region.srcSubresource = vk::ImageSubresourceLayers{vk::ImageAspectFlagBits::eColor, 0, 0, layers};
    region.dstSubresource = region.srcSubresource;
    region.extent = extent;
    RecordImageCopy(ActiveImage(src), ActiveImage(dst), std::span(&region, 1));
}

void Runtime::CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst) {
    // Own sample counts of both images and the destination's guest count.
    const u32 s = src->info.num_samples;
    const u32 t = dst->info.num_samples;
    const u32 g = dst->info.num_fragments;
    enum class Path { Same, Draw, Unsupported } path = Path::Unsupported;
    // A single-sampled source goes to a depth destination by a draw if either destination count
    // exceeds 1, otherwise by a plain copy. With s = 1, t = 1 and g = 4 it is still drawn. A
    // colour destination works only from one sample to one sample, and a multisampled source ends
    // in the warning with nothing copied.
    if (dst->info.props.is_depth) {
        if (s == 1) {
            path = (g > 1 || t > 1) ? Path::Draw : Path::Same;
        }
    } else if (s == 1 && t == 1) {
        path = Path::Same;
    }
    switch (path) {
    case Path::Unsupported:
        LOG_WARNING("Render.Vulkan", "Unimplemented depth overlap copy");
        return;
    case Path::Draw: {
        // The draw samples the source in the fragment shader and writes depth as an attachment, so
        // the layouts and stages differ from those of the copy paths.
        const bool src_barrier = Transit(src, vk::ImageLayout::eShaderReadOnlyOptimal,
                                         vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
        const bool dst_barrier =
            Transit(dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                    vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests,
                    vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        if (src_barrier || dst_barrier) {
            FlushBarriers();
        }
        if (!blit_helper) {
            LOG_ERROR("Render.Vulkan", "No blit helper: colour {} not drawn into depth {}",
                      vk::to_string(src->info.pixel_format), vk::to_string(dst->info.pixel_format));
            return;
        }
        blit_helper->ReinterpretColorAsMsDepth(dst->info.width, dst->info.height, t, src->info.pixel_format,
                                               dst->info.pixel_format, ActiveImage(src), ActiveImage(dst));
        return;
    }
    case Path::Same:
        break;
    }
    // True when exactly one of the two is a depth image. Vulkan allows a direct copy between
    // colour and depth aspects only with maintenance8; without it the texels go through a buffer,
    // where aspects do not have to match.
    const bool one_depth = src->info.props.is_depth != dst->info.props.is_depth;
    if (instance.IsMaintenance8Supported() || !one_depth) {
        CopyImage(src, dst);
        return;
    }
    // The staging room is what level 0 of the source spans in the buffer.
    const u32 layers = std::min(src->info.layers, dst->info.layers);
    const u32 span = GetCopyRegionByteSize(BufferRegion(src, src, 0, layers), src->info.pixel_format);
    const StagingBufferRef staging = staging_pool.Request(span, VideoCore::MemoryType::DeviceLocal, 0, false);
    CopyImageWithBuffer(src, dst, staging.buffer, staging.offset);
}

void Runtime::CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst, const VideoCore::Buffer* buffer,
                                  u64 offset) {
    // Only level 0 travels through the buffer, so a pair sharing more levels, or differing in
    // layers, is refused.
    ASSERT(std::min(src->info.levels, dst->info.levels) == 1 && src->info.layers == dst->info.layers);
    const u32 layers = std::min(src->info.layers, dst->info.layers);
    SetBackingSamples(*dst, dst->info.num_samples, false);
    SetBackingSamples(*src, src->info.num_samples, true);
    const vk::BufferImageCopy src_region = BufferRegion(src, src, offset, layers);
    // The source's extent is used for the destination too: the second copy must read the buffer
    // with the same row packing that the first one wrote. The destination therefore has to be at
    // least as large as the source.
    const vk::BufferImageCopy dst_region = BufferRegion(dst, src, offset, layers);
    const u32 span = GetCopyRegionByteSize(src_region, src->info.pixel_format);
    scheduler.EndRendering();
    const bool src_barrier = Transit(src, kSrcLayout, kCopy, kRead);
    const bool dst_barrier = Transit(dst, kDstLayout, kCopy, kWrite);
    // Unflushed writes to the same bytes of the buffer also call for a barrier, even if neither
    // image needed one.
    const bool pending = IsBufferAccessed(buffer, offset, span, false);
    if (src_barrier || dst_barrier || pending) {
        FlushBarriers();
    }
    // Everything is captured by value, so the command does not depend on this method's locals if
    // the scheduler runs it later. ActiveImage is evaluated now and fixes the images chosen at
    // this point.
    scheduler.Record([s = ActiveImage(src), d = ActiveImage(dst), handle = buffer->Handle(), src_region,
                      dst_region](vk::CommandBuffer cmdbuf) {
        RecordCopyThroughBuffer(cmdbuf, s, d, handle, src_region, dst_region);
    });
    CarryFlags(src, dst);
}

} // namespace Vulkan
