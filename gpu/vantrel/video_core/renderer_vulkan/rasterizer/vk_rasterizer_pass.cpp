// Render-state preparation and pass begin: the draw's targets, the pass memo
// and its statistics, and the native road of building a pass record (every
// pass is drawn at the guest's own size here).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using namespace TargetRegs;

// Bit of runtime_disabled_optimizations that keeps the pass memo off.
constexpr u64 kDisablePassMemoBit = u64{1} << 44;
// Bit that makes every colour target refresh at pass begin.
constexpr u64 kAlwaysRefreshBit = u64{1} << 30;
// Number of memo look-ups, 262144, on which the statistics interval is based.
constexpr u64 kStatsPeriod = u64{1} << 18;
// Width in the low 16 bits and height in the high 16, the same packing scene_size uses.
constexpr u32 kNativeSceneSize = 1920 | (1080u << 16);

constexpr vk::PipelineStageFlags2 kColorStage = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
constexpr vk::AccessFlags2 kColorAccess =
    vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
// Depth may be tested before or after the fragment shader, so a barrier has to cover both stages.
constexpr vk::PipelineStageFlags2 kDepthStage =
    vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests;
constexpr vk::AccessFlags2 kDepthAccess =
    vk::AccessFlagBits2::eDepthStencilAttachmentRead | vk::AccessFlagBits2::eDepthStencilAttachmentWrite;

// These flags limit their messages to one per process; the exchange lets a single caller see
// false, even if several arrive together.
std::atomic<bool> host_fetch_noted{false};
std::atomic<bool> storage_target_noted{false};

void NoteStorageTarget() {
    if (!storage_target_noted.exchange(true)) {
        LOG_WARNING("Render.Vulkan",
                    "An image is both a storage image and a render target of one draw; it is used in the general layout");
    }
}

// Consumes the fast-clear mark of the layer; true when it was set.
bool TakeClearMark(u32* mask, u32 layer) {
    // A null mask means no tracked metadata, and a layer from 32 up has no bit in the mask and
    // could not be shifted to. With mask 0b0110 and layer 2 the answer is true and 0b0010 remains,
    // so the same clear is not applied twice.
    if (!mask || layer >= 32) {
        return false;
    }
    const bool set = (*mask >> layer) & 1;
    *mask &= ~(1u << layer);
    return set;
}

} // namespace

// Picks the layout from what the draw writes. Without a stencil aspect the depth-only layouts are
// used. With stencil enabled and depth writes off, the mixed layout keeps depth read-only while
// stencil can still be written.
vk::ImageLayout DepthLayout(bool has_stencil, bool stencil_enabled, bool writable) {
    if (!has_stencil) {
        return writable ? vk::ImageLayout::eDepthAttachmentOptimal : vk::ImageLayout::eDepthReadOnlyOptimal;
    }
    if (!stencil_enabled) {
        return writable ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                        : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
    }
    return writable ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                    : vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
}

const AmdGpu::Regs& Rasterizer::RecordingRegs() const { return stage_regs ? *stage_regs : liverpool->regs; }

// Tests stage_regs just as RecordingRegs does, so registers and extents come from the same source
// and never from two different draws.
const AmdGpu::RenderTargetExtents& Rasterizer::RecordingExtents() const {
    return stage_regs ? pipe_extents : liverpool->extents;
}

// Fills the target slots from the registers. It has to run before BeginRendering, which builds its
// signature and attachments from those slots.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const PipelineTargets info = pipeline_cache->TargetsOf(pipeline);
    targets.Prepare(RecordingRegs(), RecordingExtents(), info, *texture_cache, scheduler.CurrentTick());
    const Common::SlotId depth = targets.slots[RenderTargets::kDepthSlot].id;
    // More than four colour targets together with a depth target count as a G-buffer draw: mask
    // 0b11111 qualifies, 0b1111 does not.
    gbuffer_draw = camera_motion->Enabled() && std::popcount(info.color_mask) > 4 && depth;
    if (gbuffer_draw) {
        camera_motion->OnGBufferPass(depth);
    }
    if (temporal_upscaler->fsr3_enabled) {
        ObserveSceneTargets(info);
    }
}

// Narrows the draw down in steps, from any colour target to a draw on the scene colour, and
// reports each step reached to the upscaler. fsr3_enabled is read again after a report because the
// call may have changed it.
void Rasterizer::ObserveSceneTargets(const PipelineTargets& info) {
    const Common::SlotId color = targets.slots[0].id;
    const Common::SlotId depth = targets.slots[RenderTargets::kDepthSlot].id;
    if (color) {
        temporal_upscaler->OnColorTarget(color);
        if (!temporal_upscaler->fsr3_enabled) {
            return;
        }
    }
    // Scene colour is looked for only among draws that use the G-buffer's depth image and have at
    // most two colour targets.
    if (!depth || depth != camera_motion->gbuffer_depth || !color || std::popcount(info.color_mask) > 2) {
        return;
    }
    const VideoCore::ImageInfo* color_info = texture_cache->Info(color);
    const VideoCore::ImageInfo* depth_info = texture_cache->Info(depth);
    // Beyond that, the target must be half-float RGBA and exactly as large as the depth image.
    if (!color_info || !depth_info || color_info->pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        color_info->width != depth_info->width || color_info->height != depth_info->height) {
        return;
    }
    temporal_upscaler->OnSceneColor(color);
    if (!temporal_upscaler->fsr3_enabled) {
        return;
    }
    const AmdGpu::Regs& regs = RecordingRegs();
    // One instance of at most six indices, enough for a single triangle or a quad of two, is taken
    // as a full-screen composite.
    const bool small =
        regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)] <= 6 && regs.reg_array[RegNumber(Reg::VGT_NUM_INSTANCES)] <= 1;
    // Target 0 blends: its blend enabled and not bypassed.
    const bool blend = ((regs.reg_array[RegNumber(Reg::CB_BLEND_CONTROL)] >> 30) & 1) != 0 &&
                       ((regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorInfoOffset] >> 16) & 1) == 0;
    // Bit 2 is the depth write enable, so this means blending without depth writes. A small draw
    // is reported as a composite even when it blends, because that case is tested first.
    const bool blended = blend && ((regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)] >> 2) & 1) == 0;
    if (small) {
        // The composite draws the whole scene colour; unblended, with every
        // channel written, it needs no fill of a stale proxy first (after a
        // native upscale the proxy is stale every frame).
        if (!blend && (regs.reg_array[RegNumber(Reg::CB_TARGET_MASK)] & 0xF) == 0xF) {
            scene_targets->OverwriteNext(color);
        }
        temporal_upscaler->OnSceneComposite();
    } else if (blended) {
        temporal_upscaler->OnBlendedSceneDraw();
    }
}

// Gathers the inputs the pass record is built from, so that equal signatures allow the memoized
// record to be returned. An input newly read by BeginRenderingFull or its helpers has to be added
// here, or a hit would return a stale pass.
BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipeline* pipeline) const {
    const PipelineTargets info = pipeline_cache->TargetsOf(pipeline);
    const AmdGpu::Regs& regs = RecordingRegs();
    BeginSignature sig{};
    // Entries 0 to 7 are colour targets and entry 8 is depth, so the loop must stop at 8 whatever
    // the mask says.
    for (u32 n = 0; n < MaskLength(info.color_mask) && n < 8; ++n) {
        sig.ids[n] = targets.slots[n].id;
        // The view is taken only for a bound slot; a leftover description in an empty one would
        // otherwise cause needless misses.
        if (sig.ids[n]) {
            sig.views[n] = targets.slots[n].desc.view_info;
        }
        sig.target_samples[n] = info.target_samples[n];
    }
    sig.ids[8] = targets.slots[RenderTargets::kDepthSlot].id;
    if (sig.ids[8]) {
        sig.views[8] = targets.slots[RenderTargets::kDepthSlot].desc.view_info;
    }
    sig.color_mask = info.color_mask;
    sig.samples = info.samples;
    sig.motion = info.motion;
    sig.scene_pass = scene_pass;
    sig.raster_scaling = temporal_upscaler->RasterScaling();
    sig.generation = texture_cache->ImageGeneration();
    // The whole register is compared because the depth layout and the register clear both depend
    // on its bits.
    sig.depth_control = regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)];
    // Same tests as BeginDepthTarget uses for has_depth and has_stencil: a read address and a
    // valid format. The two places must change together.
    sig.depth_present = regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] != 0 &&
                        (regs.reg_array[RegNumber(Reg::DB_Z_INFO)] & 3) != 0;
    sig.stencil_present = regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)] != 0 &&
                          (regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_info)] & 1) != 0;
    return sig;
}

// Adjusts scene_size for a draw with host_fetch set. That flag is not part of the signature, so
// BeginRendering calls this after the memo is stored or restored, and the memo keeps the
// unadjusted size.
void Rasterizer::ApplyHostFetch() {
    if (!host_fetch) {
        return;
    }
    if (scene_size != 0) {
        scene_size = kNativeSceneSize;
    } else if (!host_fetch_noted.exchange(true)) {
        std::printf("Render scale: a native-size pass reads a multisampled scene target\n");
        std::fflush(stdout);
    }
}

// Returns the memoized record when the pass still open is the one that record describes and
// nothing relevant has changed; otherwise it builds a new one. Either way scene_size and
// pass_scale are set to match the returned state.
RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    // While a capture is armed or running each pass is built in full, so that its census is taken.
    const bool may_memo = (runtime_disabled_optimizations & kDisablePassMemoBit) == 0 && FrameCapture::state == 0;
    PassCounters& c = pass_counters;
    // Printing at the end of a period also resets the counters, so the figures describe one
    // interval and not the whole run.
    if (KwStats::enabled && (c.memo_hits + c.memo_misses) % kStatsPeriod == kStatsPeriod - 1) {
        std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu misses\n",
                    static_cast<unsigned long long>(c.memo_hits), static_cast<unsigned long long>(c.memo_misses),
                    static_cast<unsigned long long>(c.set_hits), static_cast<unsigned long long>(c.set_misses));
        std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, other %llu\n",
                    static_cast<unsigned long long>(c.set_miss_key),
                    static_cast<unsigned long long>(c.set_miss_generation),
                    static_cast<unsigned long long>(c.set_miss_image),
                    static_cast<unsigned long long>(c.set_miss_other));
        std::printf("  scene proxies sampled directly: %llu bindings\n",
                    static_cast<unsigned long long>(c.proxies_sampled));
        std::fflush(stdout);
        c = {};
    }
    if (!may_memo) {
        // The full begin below can change layouts and bindings, so an older memo must not survive
        // it.
        begin_memo.valid = false;
        RenderState state = BeginRenderingFull(pipeline);
        ApplyHostFetch();
        return state;
    }
    const BeginSignature sig = MakeBeginSignature(pipeline);
    const AmdGpu::Regs& regs = RecordingRegs();
    // The open pass must match the memoized state byte for byte, because the caller goes on
    // drawing in it. Bits 0 and 1 of DB_RENDER_CONTROL request a depth or stencil clear, which
    // needs a full begin.
    bool hit = begin_memo.valid && scheduler.IsRendering() &&
               std::memcmp(&scheduler.OpenRenderState(), &begin_memo.state, sizeof(RenderState)) == 0 &&
               (regs.reg_array[RegNumber(Reg::DB_RENDER_CONTROL)] & 3) == 0 && sig == begin_memo.signature;
    for (u32 i = 0; hit && i < sig.ids.size(); ++i) {
        if (!sig.ids[i]) {
            continue;
        }
        // A hit skips the full begin, so the images are marked as used here.
        texture_cache->TouchImage(sig.ids[i]);
        const u32 marks = texture_cache->BindingMarks(sig.ids[i]);
        // A sampled target needs the feedback layout and a rebind mark needs a new look-up; only
        // the full begin does either.
        hit = (marks & (RenderTargets::kMarkSampled | RenderTargets::kMarkRebind)) == 0;
    }
    if (hit) {
        ++c.memo_hits;
        pass_not_memoizable = false;
        scene_size = begin_memo.scene_size;
        pass_scale = begin_memo.pass_scale;
        ApplyHostFetch();
        return begin_memo.state;
    }
    // Dropped before the rebuild, so that a pass that turns out not to be memoizable leaves no old
    // entry behind.
    begin_memo.valid = false;
    ++c.memo_misses;
    RenderState state = BeginRenderingFull(pipeline);
    // A record that clears must not be kept: its clear mark is already consumed, and returning the
    // record again would ask for the same clear a second time.
    bool clears = state.clear_depth != 0 || state.clear_stencil != 0;
    for (u32 n = 0; n < state.color_count && n < RenderState::kMaxColorAttachments; ++n) {
        clears |= state.color_attachments[n].clear != 0;
    }
    if (!pass_not_memoizable && !clears) {
        begin_memo.valid = true;
        // The signature is made anew because the full begin may have rebound a target or changed
        // the image generation; the one from before could then never match.
        begin_memo.signature = MakeBeginSignature(pipeline);
        begin_memo.state = state;
        begin_memo.scene_size = scene_size;
        begin_memo.pass_scale = pass_scale;
    }
    ApplyHostFetch();
    return state;
}

// Looks a slot's image up again from its description. The cached record is invalidated first so
// the old id is not reused, and the target mark is added to the new image's marks without losing
// the others.
void Rasterizer::Rebind(u32 slot) {
    TargetSlot& target = targets.slots[slot];
    targets.records[slot].generation = kInvalidGeneration;
    target.id = texture_cache->FindImage(target.desc, false);
    targets.Bind(target.id);
    texture_cache->TouchImage(target.id);
    texture_cache->SetBindingMarks(target.id, texture_cache->BindingMarks(target.id) | RenderTargets::kMarkTarget);
}

// For each bound target this brings the image up to date, consumes its clear mark, moves it to the
// layout its other uses allow and fills the attachment record. The render area shrinks to the
// smallest target on the way.
void Rasterizer::BeginColorTargets(const PipelineTargets& pipeline, RenderState& state, SceneRoad& road) {
    const AmdGpu::Regs& regs = RecordingRegs();
    for (u32 n = 0; n < state.color_count; ++n) {
        RenderState::Color& record = state.color_attachments[n];
        TargetSlot& target = targets.slots[n];
        // An unbound slot keeps an empty record instead of being skipped, so that target n remains
        // attachment n.
        if (!target.id) {
            record = {};
            continue;
        }
        texture_cache->TouchImage(target.id);
        if (texture_cache->BindingMarks(target.id) & RenderTargets::kMarkRebind) {
            // Comes before the other uses of target.id, since the id may be replaced.
            Rebind(n);
        }
        if ((runtime_disabled_optimizations & kAlwaysRefreshBit) != 0 || !texture_cache->IsCurrent(target.id)) {
            texture_cache->Refresh(target.id);
        }
        // Set before the view is requested, so the view is made for the sample count this pipeline
        // renders with.
        texture_cache->SetBackingSamples(target.id, pipeline.target_samples[n]);
        const vk::ImageView view = texture_cache->FindRenderTarget(target.id, target.desc);
        const VideoCore::SubresourceRange& range = target.desc.view_info.range;
        // The register holds the address divided by 256: 0x12345 stands for 0x1234500. Widening
        // first keeps the bits shifted past 32.
        const u64 cmask =
            u64{regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n + kColorCmaskOffset]} << 8;
        const bool clear = TakeClearMark(texture_cache->MetaClearMask(cmask), range.base_layer);

        // Read after a possible rebind, so the marks belong to the image that is really attached.
        const u32 marks = texture_cache->BindingMarks(target.id);
        if (road.reduced) {
            // The proxy is rendered instead; the guest image keeps its layout.
        } else if (marks & RenderTargets::kMarkSampled) {
            // The draw samples the target it renders to: a feedback loop.
            vk::ImageLayout layout = instance.IsAttachmentFeedbackLoopSupported()
                                         ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                         : vk::ImageLayout::eGeneral;
            if (marks & RenderTargets::kMarkStorage) {
                // Written as a storage image too: only GENERAL serves both.
                layout = vk::ImageLayout::eGeneral;
                NoteStorageTarget();
            }
            // Barriers gathered so far go out before the target moves to the feedback layout.
            runtime.FlushBarriers();
            barrier_flush_needed |= texture_cache->Transit(target.id, layout, kColorStage, kColorAccess, std::nullopt);
            // The layout follows from this draw's own bindings, so a later draw with the same
            // targets may need a different one.
            pass_not_memoizable = true;
        } else if (marks & RenderTargets::kMarkStorage) {
            // Bound as a storage image but not sampled: GENERAL is the layout that permits both
            // storage access and rendering.
            barrier_flush_needed |= texture_cache->Transit(target.id, vk::ImageLayout::eGeneral, kColorStage,
                                                           kColorAccess, std::nullopt);
            pass_not_memoizable = true;
            NoteStorageTarget();
        } else {
            barrier_flush_needed |= texture_cache->Transit(target.id, vk::ImageLayout::eColorAttachmentOptimal,
                                                           kColorStage, kColorAccess, range);
        }
        if (const VideoCore::ImageInfo* info = texture_cache->Info(target.id)) {
            // The size of the mip level drawn to, never below 1: a width of 1920 gives 480 at
            // level 2, and at level 11 the shift gives 0, which becomes 1.
            state.width = std::min<u32>(state.width, std::max<u32>(1, info->width >> range.base_level));
            state.height = std::min<u32>(state.height, std::max<u32>(1, info->height >> range.base_level));
        }
        state.layers = std::min<u32>(state.layers, range.layer_count);
        record.view = view;
        // Asked for after the transition, so it is the layout the pass will find the image in.
        record.layout = texture_cache->Layout(target.id);
        record.clear_value =
            clear ? LiverpoolToVK::ColorBufferClearValue(regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(n)) : vk::ClearValue{};
        record.clear = clear ? 1 : 0;
        // On the reduced road the proxy's view and layout replace the guest image's, while the
        // clear flag and value set above stay.
        if (road.reduced) {
            const SceneTargets::Proxy proxy = scene_targets->Attachment(target.id, target.desc.view_info);
            record.view = proxy.view;
            record.layout = proxy.layout;
        }
        texture_cache->NoteTargetUse(target.id);
        if (n == 0) {
            RedirectColor0(road, record);
        }
    }
    // Records past the count are kept at their default, as BeginRendering compares the whole state
    // by its bytes.
    for (u32 n = state.color_count; n < RenderState::kMaxColorAttachments; ++n) {
        state.color_attachments[n] = {};
    }
}

// The depth counterpart of BeginColorTargets. Clears can come from the registers or from a
// metadata mark, and each aspect is attached only if its own registers describe a surface.
void Rasterizer::BeginDepthTarget(RenderState& state, SceneRoad& road) {
    const AmdGpu::Regs& regs = RecordingRegs();
    TargetSlot& target = targets.slots[RenderTargets::kDepthSlot];
    // Reset before the early return, so that a pass without depth does not inherit the scale of
    // the previous one.
    pass_scale = {1.0f, 1.0f};
    if (!target.id) {
        return;
    }
    // A replaced depth image is looked up again, as colour targets are.
    if (texture_cache->BindingMarks(target.id) & RenderTargets::kMarkRebind) {
        Rebind(RenderTargets::kDepthSlot);
    }
    const u64 htile = u64{regs.reg_array[RegNumber(Reg::DB_HTILE_DATA_BASE)]} << 8;
    const vk::ImageView view = texture_cache->FindDepthTarget(target.id, target.desc);
    texture_cache->TouchImage(target.id);
    const VideoCore::SubresourceRange& range = target.desc.view_info.range;
    const u32 render_control = regs.reg_array[RegNumber(Reg::DB_RENDER_CONTROL)];
    const u32 depth_control = regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)];
    // Bit 0 of the render control requests the clear, and it counts only with depth test and depth
    // write both on: 0b110 in the depth control qualifies, 0b010 does not.
    const bool register_clear = (render_control & 1) != 0 && (depth_control & 0b110) == 0b110;
    // Evaluated on its own and not behind a short-circuit, so the mark is consumed even when the
    // registers already ask for a clear. Left set, it would clear the surface again in a later
    // pass.
    const bool mark_clear = TakeClearMark(texture_cache->MetaClearMask(htile), range.base_layer);
    const bool clear = register_clear || mark_clear;
    const bool stencil_clear = (render_control & 2) != 0;
    // A single level is required for an attachment.
    ASSERT(range.level_count == 1);

    const VideoCore::ImageInfo* info = texture_cache->Info(target.id);
    const bool writable = (depth_control & 0b100) != 0;
    // Bit 0 of the depth control enables stencil and bit 2 depth writes. An image without info is
    // treated as having no stencil.
    const vk::ImageLayout layout = DepthLayout(info && info->HasStencil(), (depth_control & 1) != 0, writable);
    if (pass_census) {
        CensusDepth(info, layout, register_clear, mark_clear);
    }
    // On the reduced road the proxy is the attachment, so the guest image is not transitioned.
    if (!road.reduced) {
        barrier_flush_needed |= texture_cache->Transit(target.id, layout, kDepthStage, kDepthAccess, range);
    }
    if (info) {
        state.width = std::min<u32>(state.width, info->width);
        state.height = std::min<u32>(state.height, info->height);
    }
    state.layers = std::min<u32>(state.layers, range.layer_count);
    state.depth_view = view;
    state.depth_layout = texture_cache->Layout(target.id);
    if (regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] != 0 &&
        (regs.reg_array[RegNumber(Reg::DB_Z_INFO)] & 3) != 0) {
        state.has_depth = 1;
        state.clear_depth = clear ? 1 : 0;
        if (clear) {
            // Copies the register's bits unchanged, as they already form a float: 0x3F800000 is
            // 1.0.
            std::memcpy(&state.depth_clear_value, &regs.reg_array[RegNumber(Reg::DB_DEPTH_CLEAR)], 4);
        }
    }
    if (regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)] != 0 &&
        (regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_info)] & 1) != 0) {
        state.has_stencil = 1;
        // Stencil is cleared by its register bit alone; the metadata mark affects depth only.
        state.clear_stencil = stencil_clear ? 1 : 0;
        state.stencil_clear_value = stencil_clear ? regs.reg_array[RegNumber(Reg::DB_STENCIL_CLEAR)] : 0;
    }
    if (road.reduced) {
        const SceneTargets::Proxy proxy = scene_targets->Attachment(target.id, target.desc.view_info);
        state.depth_view = proxy.view;
        state.depth_layout = proxy.layout;
    }
    texture_cache->NoteTargetUse(target.id);
    // Comes last because it works on the finished depth attachment, after any proxy has been put
    // in.
    RedirectDepth(road, state);
}

// Builds a pass record from scratch: it scans for a scene pass, attaches colour and then depth,
// settles the redirection and fixes the final size. It consumes clear marks and moves image
// layouts, so calling it twice for one draw would not give the same record.
RenderState Rasterizer::BeginRenderingFull(const GraphicsPipeline* pipeline) {
    ++full_begins;
    // Starts out false for each build; the colour targets set it when a layout depends on the
    // draw's own bindings.
    pass_not_memoizable = false;
    const PipelineTargets info = pipeline_cache->TargetsOf(pipeline);
    // The census is taken while a capture is armed or running at entry.
    PassCensus::State census{};
    pass_census = FrameCapture::state != 0 ? &census : nullptr;
    SceneRoad road{};
    // Has to run first, because the road it fills decides below between guest images and proxies.
    ScanScenePass(info, road);
    // Packs the size as width plus height shifted by 16, so 1280x720 is 1280 | (720 << 16). Zero
    // stands for a pass at the guest's size.
    scene_size = road.reduced ? (scene_targets->width | (scene_targets->height << 16)) : 0;
    if (KwStats::enabled) {
        KwStats::Add(KwStats::reduced_draws, road.reduced ? 1 : 0);
        KwStats::Add(KwStats::scene_draws, scene_pass ? 1 : 0);
    }

    RenderState state{};
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    // A device may report 65536, which does not fit the 16-bit area.
    state.width = static_cast<u16>(std::min<u32>(limits.maxFramebufferWidth, 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    // Starts at the maximum so that each target can only lower it. If it is still 0xFFFF after
    // both target steps, nothing lowered it and one layer is used.
    state.layers = 0xFFFF;
    state.color_count = static_cast<u16>(std::min<u32>(MaskLength(info.color_mask), RenderState::kMaxColorAttachments));
    BeginColorTargets(info, state, road);
    BeginDepthTarget(state, road);
    SettleRedirection(road, state);
    if (state.layers == 0xFFFF) {
        state.layers = 1;
    }
    // The target steps limited the area by the guest images' sizes, which do not fit the smaller
    // proxies, so it is replaced here. The scale is also set this late because BeginDepthTarget
    // resets it to 1.
    if (road.reduced) {
        const SceneTargets::Size size =
            road.has_proxy ? road.proxy : SceneTargets::Size{scene_targets->width, scene_targets->height};
        state.width = static_cast<u16>(std::min<u32>(size.width, 0xFFFF));
        state.height = static_cast<u16>(std::min<u32>(size.height, 0xFFFF));
        pass_scale = {static_cast<f32>(scene_targets->width) / kNativeWidth,
                      static_cast<f32>(scene_targets->height) / kNativeHeight};
    }
    if (pass_census) {
        // The census is a local of this call, so it is handed over here and the pointer cleared
        // before it goes out of scope.
        FeedCapture(info, state);
        pass_census = nullptr;
    }
    // Done after the size is final, since the motion attachment is given the width and height the
    // pass ends up with.
    if (info.motion) {
        object_motion->Attach(state, state.width, state.height);
    }
    return state;
}

} // namespace Vulkan
