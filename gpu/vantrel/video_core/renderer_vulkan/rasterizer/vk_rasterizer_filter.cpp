// The draw filter and the fix-up passes that replace maintenance draws:
// eliminating a pending fast clear, resolving target 0 into target 1, and
// the depth-stencil override copy.
#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_filter.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using namespace TargetRegs;
using namespace FilterRegs;

// The registers of consecutive colour targets lie kColorGroupDwords apart, so `offset` is relative
// to the target's own base register.
u32 ColorReg(const AmdGpu::Regs& regs, u32 target, u32 offset) {
    return regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * target + offset];
}

// Both ends are inclusive, so start equal to max names one slice.
struct SliceRange {
    u32 start;
    u32 max;
};

// Takes start from bits 0-10 and max from bits 13-23: a view of 0x6002 gives slices 2 to 3.
SliceRange Slices(u32 view) { return {view & 0x7FF, (view >> 13) & 0x7FF}; }

// Bits start..max (each mod 32) of a slice mask; none when max < start.
u32 SliceBits(SliceRange r) {
    if (r.max < r.start) {
        return 0;
    }
    // A range of 32 or more slices touches every bit, so the loop below runs at most 31 times.
    if (r.max - r.start >= 31) {
        return ~0u;
    }
    u32 bits = 0;
    for (u32 s = r.start; s <= r.max; ++s) {
        // The bits wrap around: slices 30 to 33 set bits 30, 31, 0 and 1, giving 0xC0000003.
        bits |= 1u << (s % 32);
    }
    return bits;
}

} // namespace

// The base register holds the address shifted right by 8. When bit 7 of the info register is set,
// the low byte comes from the view register.
u64 ColorTargetAddress(const AmdGpu::Regs& regs, u32 target) {
    u64 address = u64{ColorReg(regs, target, 0)} << 8;
    if ((ColorReg(regs, target, kColorInfoOffset) >> 7) & 1) {
        address |= ColorReg(regs, target, kColorViewOffset) & 0xFF;
    }
    return address;
}

// Classifies a draw from the registers alone, without side effects, so FilterDrawPasses and
// FilterDraw reach the same decision for the same registers. The order sets the priority: the
// colour mode first, then a missing primitive type, then the override copy.
FilterDecision DecideFilter(const AmdGpu::Regs& regs) {
    const u32* r = regs.reg_array.data();
    const u32 mode = (r[RegNumber(Reg::CB_COLOR_CONTROL)] >> 4) & 7;
    if (mode == 2) {
        return {FilterAction::EliminateFastClear};
    }
    if (mode == 5) {
        return {FilterAction::FmaskDecompress};
    }
    if (mode == 3) {
        return {FilterAction::Resolve};
    }
    if (r[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] == 0) {
        return {FilterAction::PrimitiveNone};
    }
    const u32 override_bits = r[RegNumber(Reg::DB_RENDER_OVERRIDE)];
    // Two bits must be set together for each aspect: 27 and 29 for depth, 28 and 30 for stencil.
    const bool z_forced = ((override_bits >> 27) & 1) && ((override_bits >> 29) & 1);
    const bool stencil_forced = ((override_bits >> 28) & 1) && ((override_bits >> 30) & 1);
    // A copy needs a valid format and two non-zero addresses that differ; with equal addresses the
    // data is already in place. Stencil follows the same rule.
    const bool depth =
        z_forced && r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] != 0 && (r[RegNumber(Reg::DB_Z_INFO)] & 3) != 0 &&
        r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base)] != 0 &&
        r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] != r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base)];
    const bool stencil =
        stencil_forced && r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)] != 0 &&
        (r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_info)] & 1) != 0 &&
        r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base)] != 0 &&
        r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)] != r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base)];
    // Either aspect is enough, and the decision carries both flags so that only the aspects that
    // qualify are copied. With any other colour mode the draw stays an ordinary one.
    if ((depth || stencil) && mode == 0) {
        return {FilterAction::OverrideCopy, depth, stencil};
    }
    return {FilterAction::Draw};
}

// Answers for the current registers without running a pass, which lets the entries choose a path
// before they drain the pipe.
bool Rasterizer::FilterDrawPasses() const { return DecideFilter(RecordingRegs()).action == FilterAction::Draw; }

// Returns true when the caller should go on with the draw, and false when the draw was skipped or
// its replacement pass has been run here. Call it only where recording is allowed, since those
// passes record commands.
bool Rasterizer::FilterDraw() {
    const FilterDecision decision = DecideFilter(RecordingRegs());
    switch (decision.action) {
    case FilterAction::Draw:
        return true;
    case FilterAction::EliminateFastClear:
        EliminateFastClear();
        return false;
    case FilterAction::FmaskDecompress:
        LOG_TRACE("Render.Vulkan", "FMask decompression pass skipped");
        // Leaves a marker in the command stream, so that a capture still shows where the skipped
        // draw was.
        ScopedMarkerInsert("FmaskDecompress", false);
        return false;
    case FilterAction::Resolve:
        LOG_TRACE("Render.Vulkan", "Resolve pass");
        Resolve();
        return false;
    case FilterAction::PrimitiveNone:
        LOG_TRACE("Render.Vulkan", "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone", false);
        return false;
    case FilterAction::OverrideCopy:
        LOG_TRACE("Render.Vulkan", "Performing depth-stencil override copy");
        DepthStencilCopy(decision.depth, decision.stencil);
        return false;
    }
    return true;
}

// Turns a fast clear that exists only as bits in the metadata mask into a real clear of target 0's
// image. It returns early when no target is bound, fast clear is off or nothing is pending.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::Regs& regs = RecordingRegs();
    const u32 info = ColorReg(regs, 0, kColorInfoOffset);
    // No base address, a zero format field in bits 2-6 or a clear fast-clear bit each mean there
    // is nothing to eliminate.
    if (ColorReg(regs, 0, 0) == 0 || ((info >> 2) & 0x1F) == 0 || ((info >> kFastClearBit) & 1) == 0) {
        return;
    }
    VideoCore::TextureCache::ImageDesc desc = ColorTargetDesc(regs, 0, RecordingExtents().color[0]);
    const Common::SlotId id = texture_cache->FindImage(desc, false);
    texture_cache->FindRenderTarget(id, desc);
    const u64 cmask = u64{ColorReg(regs, 0, kColorCmaskOffset)} << 8;
    u32* mask = texture_cache->MetaClearMask(cmask);
    const SliceRange slices = Slices(ColorReg(regs, 0, kColorViewOffset));
    // A set bit marks a slice whose clear is still pending, and the view's first slice decides.
    // The bits of the view are then reset, so a second pass over the same slices returns here.
    if (!mask || ((*mask >> (slices.start % 32)) & 1) == 0) {
        return;
    }
    *mask &= ~SliceBits(slices);
    texture_cache->TouchImage(id);
    const vk::ClearValue clear = LiverpoolToVK::ColorBufferClearValue(regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(0));
    ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", ColorTargetAddress(regs, 0), cmask), false);
    if (VideoCore::Image* image = texture_cache->GetImage(id)) {
        runtime.ClearImage(image, desc.view_info.range, clear);
    }
    ScopeMarkerEnd(false);
}

// Reads target 0 as the source and target 1 as the destination, each with its own extent and view
// range.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = RecordingRegs();
    const AmdGpu::RenderTargetExtents& extents = RecordingExtents();
    VideoCore::TextureCache::ImageDesc source_desc = ColorTargetDesc(regs, 0, extents.color[0]);
    VideoCore::TextureCache::ImageDesc dest_desc = ColorTargetDesc(regs, 1, extents.color[1]);
    const Common::SlotId source = texture_cache->FindImage(source_desc, true);
    texture_cache->TouchImage(source);
    const Common::SlotId dest = texture_cache->FindImage(dest_desc, true);
    texture_cache->TouchImage(dest);
    ScopeMarkerBegin(
        fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", ColorTargetAddress(regs, 0), ColorTargetAddress(regs, 1)), false);
    VideoCore::Image* source_image = texture_cache->GetImage(source);
    VideoCore::Image* dest_image = texture_cache->GetImage(dest);
    // If either image is absent the resolve is skipped, but the marker is still closed so that
    // begin and end stay paired.
    if (source_image && dest_image) {
        runtime.ResolveImage(source_image, dest_image, source_desc.view_info.range, dest_desc.view_info.range);
    }
    ScopeMarkerEnd(false);
}

// Copies between the depth target's read and write surfaces. FilterDraw calls it only for an
// OverrideCopy decision, so at least one of the two flags is set.
void Rasterizer::DepthStencilCopy(bool depth, bool stencil) {
    const AmdGpu::Regs& regs = RecordingRegs();
    const AmdGpu::CbDbExtent extent = RecordingExtents().depth;
    // The two descriptions use the same registers and extent and differ only in the last flag:
    // false for the source, true for the destination.
    VideoCore::TextureCache::ImageDesc source_desc = DepthTargetDesc(regs, extent, false);
    VideoCore::TextureCache::ImageDesc dest_desc = DepthTargetDesc(regs, extent, true);
    const Common::SlotId source = texture_cache->FindImage(source_desc, false);
    texture_cache->TouchImage(source);
    const Common::SlotId dest = texture_cache->FindImage(dest_desc, false);
    texture_cache->TouchImage(dest);
    // DB_DEPTH_VIEW is decoded with the same bit positions as a colour view.
    const SliceRange slices = Slices(regs.reg_array[RegNumber(Reg::DB_DEPTH_VIEW)]);
    const u32* r = regs.reg_array.data();
    // The base registers hold addresses shifted right by 8. They are widened to 64 bits before
    // shifting back, or the top bits would be lost.
    ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                 u64{r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)]} << 8,
                                 u64{r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)]} << 8,
                                 u64{r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base)]} << 8,
                                 u64{r[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base)]} << 8),
                     false);
    VideoCore::Image* source_image = texture_cache->GetImage(source);
    VideoCore::Image* dest_image = texture_cache->GetImage(dest);
    // A guest SLICE_MAX below SLICE_START names no slice: nothing is copied.
    if (source_image && dest_image && slices.max >= slices.start) {
        // Max is inclusive, hence the + 1: start 2 and max 4 give three slices. The check above
        // keeps the unsigned subtraction from wrapping.
        const VideoCore::SubresourceRange range{0, slices.start, 1, slices.max - slices.start + 1};
        vk::ImageAspectFlags aspects{};
        // Only the requested aspects are named, so the other aspect of the destination is left out
        // of the copy.
        if (depth) {
            aspects |= vk::ImageAspectFlagBits::eDepth;
        }
        if (stencil) {
            aspects |= vk::ImageAspectFlagBits::eStencil;
        }
        runtime.CopyDepthStencil(source_image, dest_image, range, aspects);
    }
    ScopeMarkerEnd(false);
}

} // namespace Vulkan
