// Scene passes at pass begin: the scene-pass flag, the eligibility scan that
// decides whether a pass is drawn reduced into scene-size proxies, the
// upscaler's all-or-nothing redirection, and their diagnostic text.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using namespace TargetRegs;

// Bit of runtime_disabled_optimizations that scans all eight colour slots.
constexpr u64 kScanAllSlotsBit = u64{1} << 47;
// Undone redirections past this many are still undone, but print nothing.
constexpr u32 kMaxUndoMessages = 8;

// File-wide and atomic, so the cap holds for the whole process rather than for one rasterizer.
std::atomic<u32> undo_messages{0};

const char* YesNo(bool value) { return value ? "yes" : "no"; }
const char* TrueFalse(bool value) { return value ? "true" : "false"; }

} // namespace

// Gives "-" for a null id and for an id the cache has no info for, so the diagnostic messages can
// pass in any slot's id without checking it first.
std::string Rasterizer::DescribeImage(Common::SlotId id) {
    if (!id) {
        return "-";
    }
    texture_cache->TouchImage(id);
    const VideoCore::ImageInfo* info = texture_cache->Info(id);
    if (!info) {
        return "-";
    }
    return fmt::format("{:#x} {}x{} {}", info->guest_address, info->width, info->height,
                       vk::to_string(info->pixel_format));
}

// A slot left by an earlier draw may name an image removed since.
bool Rasterizer::LiveSlot(u32 slot) const {
    const Common::SlotId id = targets.slots[slot].id;
    return id && texture_cache->IsLive(id);
}

// Raises scene_pass but does not clear it, so a flag already set on entry also leads to the full
// scan. road.reduced starts as the upscaler's raster scaling state and is then only taken away,
// one failed condition at a time. The road has to arrive with has_proxy false, or the first target
// would be compared with an old size.
void Rasterizer::ScanScenePass(const PipelineTargets& info, SceneRoad& road) {
    const Common::SlotId depth = targets.slots[RenderTargets::kDepthSlot].id;
    // Five or more of colour bits 0 to 6 together with a depth target make a scene candidate: mask
    // 0x1F counts five and goes on to the depth check, 0x0F counts four and does not.
    if (std::popcount(info.color_mask & 0x7F) >= 5 && depth) {
        texture_cache->TouchImage(depth);
        const VideoCore::Image* depth_image = texture_cache->GetImage(depth);
        if (depth_image && scene_targets->EligibleScene(*depth_image)) {
            scene_pass = true;
        }
    }
    if (scale_locked) {
        scene_pass = true;
    }
    if (!scene_pass) {
        road.reduced = false;
        return;
    }
    road.reduced = temporal_upscaler->RasterScaling();
    // A multisampled pass stays reduced only while the scale is locked; otherwise it is drawn at
    // full size.
    if (road.reduced && info.samples != 1) {
        road.reduced = scale_locked;
    }
    road.tracing = scene_debug;
    if (road.tracing) {
        road.trace = fmt::format("pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:", info.vs_hash,
                                 info.color_mask != 0 ? info.ps_hash : 0, info.color_mask, info.samples,
                                 TrueFalse(temporal_upscaler->RasterScaling()));
    }
    // The first size offered becomes the proxy size and each later one must equal it. On a
    // mismatch the first size is kept and only the reduction is dropped, so has_proxy alone does
    // not mean that the pass is reduced.
    const auto agree = [&](SceneTargets::Size size) {
        if (!road.has_proxy) {
            road.proxy = size;
            road.has_proxy = true;
        } else if (!(road.proxy == size)) {
            road.reduced = false;
        }
    };
    // The debug bit widens the scan to slots the pipeline's colour mask does not reach. The loop's
    // own limit of 8 keeps the index inside the colour slots whatever length comes back.
    const u32 scanned = (runtime_disabled_optimizations & kScanAllSlotsBit) ? 8 : MaskLength(info.color_mask);
    for (u32 n = 0; n < scanned && n < 8; ++n) {
        // A dead slot is passed over without dropping the reduction, because it says nothing about
        // the targets of this pass.
        if (!LiveSlot(n)) {
            continue;
        }
        const TargetSlot& slot = targets.slots[n];
        texture_cache->TouchImage(slot.id);
        const VideoCore::ImageInfo* image = texture_cache->Info(slot.id);
        const VideoCore::Image* found = texture_cache->GetImage(slot.id);
        const u32 marks = texture_cache->BindingMarks(slot.id);
        const VideoCore::SubresourceRange& range = slot.desc.view_info.range;
        const bool eligible = found && scene_targets->Eligible(*found);
        // The pass begin moves the target to a backing of the pipeline's
        // sample count; a proxy made from another backing would not match.
        const bool samples_kept = found && found->backing && found->backing->num_samples == info.target_samples[n];
        // One failed condition is enough to refuse the whole pass, as its attachments have to be
        // reduced together. The loop still goes on afterwards, so that the trace lists the
        // remaining targets too.
        if (!eligible || !samples_kept || (marks & (RenderTargets::kMarkSampled | RenderTargets::kMarkRebind)) != 0 ||
            range.base_layer != 0) {
            road.reduced = false;
        } else {
            agree(scene_targets->ProxySize(*found, range.base_level));
        }
        if (road.tracing && image) {
            road.trace += fmt::format(" [{} {}x{} eligible {} bound {} rebind {} level {} layer {}]",
                                      vk::to_string(image->pixel_format), image->width, image->height,
                                      TrueFalse(eligible), (marks & RenderTargets::kMarkSampled) ? 1 : 0,
                                      (marks & RenderTargets::kMarkRebind) ? 1 : 0, range.base_level,
                                      range.base_layer);
        }
    }
    // Depth is judged by eligibility and size alone, at level 0, without the sample count and mark
    // tests of the colour slots. Its size goes through the same agreement, so a depth proxy of
    // another size than the colour proxies also ends the reduction.
    if (depth) {
        texture_cache->TouchImage(depth);
        const VideoCore::ImageInfo* image = texture_cache->Info(depth);
        const VideoCore::Image* found = texture_cache->GetImage(depth);
        const bool eligible = found && scene_targets->Eligible(*found);
        if (eligible) {
            agree(scene_targets->ProxySize(*found, 0));
        } else {
            road.reduced = false;
        }
        if (road.tracing && image) {
            road.trace += fmt::format(" depth [{} {}x{} eligible {}]", vk::to_string(image->pixel_format),
                                      image->width, image->height, TrueFalse(eligible));
        }
    }
    if (road.tracing) {
        std::printf("Scene pass: reduced %d %s\n", road.reduced ? 1 : 0, road.trace.c_str());
        std::fflush(stdout);
    }
}

// `record` has to be the state's colour attachment 0, since SettleRedirection writes the saved
// view and layout back there. Nothing is changed when the upscaler declines.
void Rasterizer::RedirectColor0(SceneRoad& road, RenderState::Color& record) {
    const TargetSlot& slot = targets.slots[0];
    if (!temporal_upscaler->fsr3_enabled || !slot.id) {
        return;
    }
    TemporalUpscaler::Target target{};
    if (!temporal_upscaler->RedirectColor(slot.id, slot.desc.view_info, target)) {
        return;
    }
    if (const VideoCore::ImageInfo* info = texture_cache->Info(slot.id)) {
        road.replaced_width = info->width;
        road.replaced_height = info->height;
    }
    // Saved before the overwrite below; this is the only copy from which the undo can restore the
    // record.
    road.color_view = record.view;
    road.color_layout = record.layout;
    record.view = target.view;
    record.layout = target.layout;
    road.color_target = target;
    road.color_redirected = true;
}

// Works like RedirectColor0 but saves no old view, because SettleRedirection can look the depth
// target up again from its slot. When both redirections succeed, the replaced size is that of
// whichever ran last.
void Rasterizer::RedirectDepth(SceneRoad& road, RenderState& state) {
    const Common::SlotId id = targets.slots[RenderTargets::kDepthSlot].id;
    if (!temporal_upscaler->fsr3_enabled || !id) {
        return;
    }
    TemporalUpscaler::Target target{};
    if (!temporal_upscaler->RedirectDepth(id, target)) {
        return;
    }
    if (const VideoCore::ImageInfo* info = texture_cache->Info(id)) {
        road.replaced_width = info->width;
        road.replaced_height = info->height;
    }
    state.depth_view = target.view;
    state.depth_layout = target.layout;
    road.depth_target = target;
    road.depth_redirected = true;
}

// Runs after both redirections and keeps them only if they cover every attachment of the pass; a
// mix of replaced and original images is put back as it was. Only a kept redirection changes the
// render size and pass_scale.
void Rasterizer::SettleRedirection(SceneRoad& road, RenderState& state) {
    if (!road.color_redirected && !road.depth_redirected) {
        return;
    }
    u32 views = 0;
    for (u32 n = 0; n < state.color_count && n < RenderState::kMaxColorAttachments; ++n) {
        views += state.color_attachments[n].view ? 1 : 0;
    }
    // Colour passes when no view is bound, or when the single bound view is the redirected one.
    // With target 0 redirected and a second view bound, views is 2 and the depth redirection is
    // undone as well.
    const bool colour_ok = views == 0 || (views == 1 && road.color_redirected);
    const bool depth_ok = !targets.slots[RenderTargets::kDepthSlot].id || road.depth_redirected;
    if (!colour_ok || !depth_ok) {
        if (undo_messages.fetch_add(1) < kMaxUndoMessages) {
            std::printf("Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u targets)\n",
                        YesNo(road.color_redirected), DescribeImage(targets.slots[0].id).c_str(),
                        YesNo(road.depth_redirected),
                        DescribeImage(targets.slots[RenderTargets::kDepthSlot].id).c_str(),
                        static_cast<u32>(state.color_count));
            std::fflush(stdout);
        }
        if (road.color_redirected) {
            state.color_attachments[0].view = road.color_view;
            state.color_attachments[0].layout = road.color_layout;
        }
        if (road.depth_redirected) {
            TargetSlot& depth = targets.slots[RenderTargets::kDepthSlot];
            // Fetched anew from the slot's id and description, as the redirection kept no copy of
            // the old depth view.
            state.depth_view = texture_cache->FindDepthTarget(depth.id, depth.desc);
            state.depth_layout = texture_cache->Layout(depth.id);
        }
        road.color_redirected = false;
        road.depth_redirected = false;
        return;
    }
    // When both were redirected, the depth target supplies the size and the output flag for the
    // whole pass.
    const TemporalUpscaler::Target& target = road.depth_redirected ? road.depth_target : road.color_target;
    // Clamped before the narrowing cast, which would otherwise turn a width of 65536 into 0.
    state.width = static_cast<u16>(std::min<u32>(target.width, 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(target.height, 0xFFFF));
    const AmdGpu::Regs& regs = RecordingRegs();
    const auto reg_float = [&](u32 index) { return std::bit_cast<f32>(regs.reg_array[index]); };
    // The viewport scale is half the extent, and its sign only gives the direction: an x scale of
    // 960 and a y scale of -540 yield 1920 and 1080. Differences under half a pixel are accepted.
    const bool spans_screen =
        std::abs(2.0f * std::abs(reg_float(RegNumber(Reg::PA_CL_VPORT_XSCALE))) - kNativeWidth) < 0.5f &&
        std::abs(2.0f * std::abs(reg_float(KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, yscale))) - kNativeHeight) < 0.5f;
    const u32 vte = regs.reg_array[RegNumber(Reg::PA_CL_VTE_CNTL)];
    // Covers passes for which the viewport scale registers do not count: bits 0 and 2 must both be
    // clear, and one of the two tests after them must hold as well.
    const bool unscaled_full_view = (vte & 0b101) == 0 &&
                                    (((regs.reg_array[RegNumber(Reg::PA_CL_CLIP_CNTL)] >> 16) & 1) != 0 ||
                                     regs.reg_array[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] == 0x11);
    // A full-screen pass into the output is scaled from the native screen, so a 3840x2160 target
    // gives 2.0 on both axes. Other passes are scaled from the image that was replaced: 1280x720
    // in place of 1920x1080 gives about 0.67. If that size is unknown, pass_scale keeps its value
    // and no division by zero occurs.
    if (target.output && (spans_screen || unscaled_full_view)) {
        pass_scale = {static_cast<f32>(target.width) / kNativeWidth, static_cast<f32>(target.height) / kNativeHeight};
    } else if (road.replaced_width != 0 && road.replaced_height != 0) {
        pass_scale = {static_cast<f32>(target.width) / static_cast<f32>(road.replaced_width),
                      static_cast<f32>(target.height) / static_cast<f32>(road.replaced_height)};
    }
}

} // namespace Vulkan
