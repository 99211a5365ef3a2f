// Pass begin on the device over a texture cache of real images: clear marks,
// depth clears and layouts, feedback loops, host fetch, the statistics lines
// and the upscaler's observation hooks. One scenario per fresh process;
// prints "name value" facts, and the recorded passes are read back.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "emulator_settings.h"
#include "kw_stats.h"
#include "rasterizer_rig.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace rig;
namespace DynamicRegs = Vulkan::DynamicRegs;

// Packs the clear colour the way an 8-bit RGBA texel reads back as a word, the first channel in
// the lowest byte: {1, 0, 0, 1} gives 0xFF0000FF and 0.5 rounds to 128. Each channel must lie in
// 0..1, since a larger one would spill into its neighbour's byte.
u32 PackUnorm(const vk::ClearValue& value) {
    u32 packed = 0;
    for (u32 i = 0; i < 4; ++i) {
        packed |= static_cast<u32>(std::lround(value.color.float32[i] * 255.0f)) << (8 * i);
    }
    return packed;
}

// A CMASK mark for layer 0 clears once; the next pass loads.
int ColorClear(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.Color();
    // One bit per layer: layers 0 and 1 are both marked, and the pass covers layer 0 alone. Taking
    // its bit from 0b11 leaves 0b10, the 2 that mark_left expects; dropping the whole word would
    // lose the clear of layer 1.
    rig.textures->meta[0x20000] = 0b11;
    const Vulkan::RenderState first = rig.Begin();
    Fact("first_clear", first.color_attachments[0].clear);
    Fact("mark_left", rig.textures->meta[0x20000]);
    rig.Record(first);
    const Vulkan::RenderState second = rig.Begin();
    Fact("second_clear", second.color_attachments[0].clear);
    // A pass that loads must carry a zeroed clear value, with nothing left over from the first
    // pass.
    Fact("second_zero_value", second.color_attachments[0].clear_value.color.uint32[0] == 0 &&
                                  second.color_attachments[0].clear_value.color.uint32[3] == 0);
    rig.Record(second);
    // Read after both passes, so the clear colour must have been written by the first one and kept
    // by the load of the second.
    Fact("texel_is_clear_colour", rig.ReadTexel(Common::SlotId{kColorId}) == PackUnorm(first.color_attachments[0].clear_value));
    // Without this the comparison above would also hold for a zero clear colour on an image nobody
    // wrote.
    Fact("texel_nonzero", rig.ReadTexel(Common::SlotId{kColorId}) != 0);
    return 0;
}

// The register clear with Z_ENABLE and Z_WRITE_ENABLE, and the HTILE mark.
int DepthClear(const Vulkan::Instance& instance) {
    Rig rig(instance);
    // No colour target is written, which leaves the depth image as the only attachment.
    rig.pipelines->targets.color_mask = 0;
    const f32 quarter = 0.25f;
    // The register holds the bits of a float, so they are copied rather than converted: 0.25f is
    // stored as 0x3E800000, where an assignment would store 0.
    std::memcpy(&rig.Reg(RegNumber(Reg::DB_DEPTH_CLEAR)), &quarter, 4);
    rig.Depth(0b110 | (1u << 4));
    // The clear request stays set for the rest of the scenario, so the later pass with depth
    // writes off really has a request to ignore.
    rig.Reg(RegNumber(Reg::DB_RENDER_CONTROL)) = 1;
    const Vulkan::RenderState cleared = rig.Begin();
    Fact("register_clear", cleared.clear_depth);
    Fact("has_depth", cleared.has_depth);
    Fact("has_stencil", cleared.has_stencil);
    // 0.25 and 0.5 are exact in binary, so here and in the readbacks an exact comparison is
    // enough.
    Fact("clear_value_ok", cleared.depth_clear_value == 0.25f);
    rig.Record(cleared);
    f32 read = 0.0f;
    const u32 texel = rig.ReadTexel(Common::SlotId{kDepthId});
    std::memcpy(&read, &texel, 4);
    Fact("depth_read_ok", read == 0.25f);

    // Depth writes off: the register request alone clears nothing.
    rig.Depth(0b010 | (1u << 4));
    const Vulkan::RenderState unmarked = rig.Begin();
    Fact("no_write_clear", unmarked.clear_depth);
    Fact("read_only_layout", unmarked.depth_layout == vk::ImageLayout::eDepthReadOnlyOptimal);
    rig.Record(unmarked);
    // Depth writes are still off here: the mark on the metadata address has to bring about the
    // clear by itself.
    rig.textures->meta[0x30000] = 1;
    // A value other than the first 0.25 tells this clear apart from the content the first pass
    // left in the same image.
    const f32 half = 0.5f;
    std::memcpy(&rig.Reg(RegNumber(Reg::DB_DEPTH_CLEAR)), &half, 4);
    const Vulkan::RenderState marked = rig.Begin();
    Fact("htile_clear", marked.clear_depth);
    rig.Record(marked);
    const u32 texel2 = rig.ReadTexel(Common::SlotId{kDepthId});
    std::memcpy(&read, &texel2, 4);
    Fact("htile_read_ok", read == 0.5f);
    return 0;
}

// A sampled colour attachment: the feedback-loop layout where the device has
// it, GENERAL without; never memorised. Then a storage target and a rebound
// depth target.
int Feedback(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.Color();
    // Slot indices start at 1 and the marks array at 0, hence the id less one.
    rig.textures->marks[kColorId - 1] = Vulkan::RenderTargets::kMarkSampled;
    const Vulkan::RenderState loop = rig.Begin();
    const bool supported = instance.IsAttachmentFeedbackLoopSupported();
    Fact("feedback_layout_ok", loop.color_attachments[0].layout ==
                                   (supported ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                              : vk::ImageLayout::eGeneral));
    Fact("flush_needed", rig.r->barrier_flush_needed);
    // Two things are checked: the pass is flagged as not to be remembered, and no remembered pass
    // is held that a later begin could answer from.
    Fact("not_memoizable", rig.r->pass_not_memoizable && !rig.r->begin_memo.valid);
    rig.Record(loop);

    // The flag is switched off in the live instance, so that a device with the extension goes
    // through the fallback branch too. It is put back from the value read before the change.
    auto& flags = const_cast<Vulkan::ExtensionFlags&>(instance.GetExtensionFlags());
    flags.attachment_feedback_loop = false;
    // Set again for this pass, so that the check does not hang on whether the previous begin left
    // the mark in place.
    rig.textures->marks[kColorId - 1] = Vulkan::RenderTargets::kMarkSampled;
    const Vulkan::RenderState general = rig.Begin();
    Fact("forced_off_general", general.color_attachments[0].layout == vk::ImageLayout::eGeneral);
    rig.Record(general);
    flags.attachment_feedback_loop = supported;

    // With the extension flag restored, the storage mark has to win over the sampled one: the
    // layout must be GENERAL even where the feedback-loop layout is available.
    rig.textures->marks[kColorId - 1] = Vulkan::RenderTargets::kMarkSampled | Vulkan::RenderTargets::kMarkStorage;
    const Vulkan::RenderState storage = rig.Begin();
    Fact("storage_general", storage.color_attachments[0].layout == vk::ImageLayout::eGeneral);
    Fact("storage_not_memoized", !rig.r->begin_memo.valid);
    rig.Record(storage);

    rig.textures->marks[kColorId - 1] = 0;
    rig.Depth(0b110 | (1u << 4));
    // Prepare and begin are called one by one because the rebind mark must fall between them. The
    // first call has already looked the depth target up; the mark then makes the begin look it up
    // once more, and the difference in finds counts that.
    rig.r->PrepareRenderState(rig.Pipeline());
    const u32 finds = rig.textures->finds;
    rig.textures->marks[kDepthId - 1] |= Vulkan::RenderTargets::kMarkRebind;
    const Vulkan::RenderState rebound = rig.r->BeginRendering(rig.Pipeline());
    Fact("depth_looked_up_again", rig.textures->finds - finds);
    Fact("rebound_has_depth", rebound.has_depth);
    rig.Record(rebound);
    // Waits for the recorded work, so that the fact after it is printed only if the process got
    // through running all these layouts.
    rig.scheduler.Finish();
    Fact("alive", 1);
    return 0;
}

// The host-fetch flag in a native pass keeps scene_size 0 and prints once.
int HostFetch(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.Color();
    // Two passes begin with the flag set: the size must stay 0 both times, and the test counts the
    // message in the output, which a second print would double.
    rig.r->host_fetch = true;
    rig.Begin();
    Fact("scene_size", rig.r->scene_size);
    rig.Begin();
    Fact("scene_size_again", rig.r->scene_size);
    return 0;
}

// The statistics lines come from the call that finds 2^18 - 1 decisions.
int Stats(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.Color();
    auto& c = rig.r->pass_counters;
    // 262141 + 1 = 262142 decisions, one short of the 2^18 - 1 = 262143 that triggers the lines.
    // The begin finds 262142, prints nothing and counts itself, which gives 262143.
    c.memo_hits = 262141;
    c.memo_misses = 1;
    c.set_hits = 3;
    c.set_misses = 4;
    c.proxies_sampled = 9;
    rig.Begin();
    Fact("after_one_short", c.memo_hits + c.memo_misses);
    std::fflush(stdout);
    // Now the begin finds 262142 + 1 = 262143: it prints these totals, resets the counters and
    // then counts its own decision, so the sum afterwards is 1.
    c.memo_hits = 262142;
    c.memo_misses = 1;
    // Splits the output for the test: no statistics line may stand before it, and all of them must
    // follow.
    std::printf("-- printing\n");
    rig.Begin();
    Fact("after_print", c.memo_hits + c.memo_misses);
    Fact("set_hits_after", c.set_hits);
    return 0;
}

// The upscaler's hooks: scene colour, the composite, blended scene draws; the
// G-buffer pass reports its depth.
int Hooks(const Vulkan::Instance& instance) {
    Rig rig(instance, kSize, kSize, vk::Format::eR16G16B16A16Sfloat);
    rig.Color();
    rig.Depth(0b010 | (1u << 4));
    auto& upscaler = rig.r->GetTemporalUpscaler();
    auto& motion = rig.r->GetCameraMotion();
    // The switches are set directly, so the scenario does not depend on the environment. Motion is
    // on and the upscaler off at first, to show that the G-buffer report needs only the former.
    motion.enabled = true;
    upscaler.fsr3_enabled = false;

    // Five colour targets with depth make this a G-buffer pass. The depth reported to camera
    // motion is the slot index of the depth image, which the test expects to be 2.
    rig.pipelines->targets.color_mask = 0b11111;
    rig.r->PrepareRenderState(rig.Pipeline());
    Fact("gbuffer_draw", rig.r->gbuffer_draw);
    Fact("gbuffer_depth", motion.gbuffer_depth.index);
    Fact("inactive_sees_nothing", upscaler.color_targets_seen);

    upscaler.fsr3_enabled = true;
    rig.pipelines->targets.color_mask = 1;
    // Bit 30 turns blending on for target 0; writing 0 further down turns it off again.
    rig.Reg(RegNumber(Reg::CB_BLEND_CONTROL)) = 1u << 30;
    // Three indices and one instance are a full-screen triangle. Blended onto the single scene
    // target, it counts as a composite.
    rig.Reg(RegNumber(Reg::VGT_NUM_INDICES)) = 3;
    rig.Reg(RegNumber(Reg::VGT_NUM_INSTANCES)) = 1;
    rig.r->PrepareRenderState(rig.Pipeline());
    Fact("gbuffer_cleared", rig.r->gbuffer_draw);
    Fact("seen", upscaler.color_targets_seen);
    Fact("scene_color", upscaler.scene_color.index);
    Fact("composites", upscaler.scene_composites);
    // Still blended but with 300 indices, the draw is scene geometry: it goes to
    // blended_scene_draws and leaves the composite count at 1.
    rig.Reg(RegNumber(Reg::VGT_NUM_INDICES)) = 300;
    rig.r->PrepareRenderState(rig.Pipeline());
    Fact("blended", upscaler.blended_scene_draws);
    rig.Reg(RegNumber(Reg::CB_BLEND_CONTROL)) = 0;
    rig.r->PrepareRenderState(rig.Pipeline());
    // The sum stays at 1 + 1 = 2, because an opaque draw adds to neither counter.
    Fact("plain_big_draw", upscaler.blended_scene_draws + upscaler.scene_composites);
    // Three colour targets: not a scene-colour draw.
    rig.pipelines->targets.color_mask = 0b111;
    // Emptied first, since the value noted by the earlier draws would otherwise hide whether this
    // draw sets it.
    upscaler.scene_color = {};
    rig.Reg(RegNumber(Reg::VGT_NUM_INDICES)) = 3;
    rig.r->PrepareRenderState(rig.Pipeline());
    Fact("three_targets_scene_color", static_cast<bool>(upscaler.scene_color));
    return 0;
}

// With the upscaler set to "none" and no motion overlay, camera motion makes
// no pipeline and a G-buffer pass is not reported to it.
int MotionOff(const Vulkan::Instance& instance) {
    Rig rig(instance, kSize, kSize, vk::Format::eR16G16B16A16Sfloat);
    rig.Color();
    rig.Depth(0b010 | (1u << 4));
    const auto& motion = rig.r->GetCameraMotion();
    Fact("motion_enabled", motion.Enabled());
    // Any one of the three handles being made is enough to turn the fact to 1.
    Fact("motion_pipeline", static_cast<bool>(motion.pipeline) || static_cast<bool>(motion.pipeline_layout) ||
                                static_cast<bool>(motion.set_layout));
    // The same five-target pass that is a G-buffer draw in Hooks; with motion off it must not be
    // taken for one.
    rig.pipelines->targets.color_mask = 0b11111;
    rig.r->PrepareRenderState(rig.Pipeline());
    Fact("off_gbuffer_draw", rig.r->gbuffer_draw);
    Fact("off_gbuffer_depth", static_cast<bool>(motion.gbuffer_depth));
    return 0;
}

// Hostile guest values committed into a real command buffer: the clamps
// leave the validation layer nothing to report.
int Hostile(const Vulkan::Instance& instance) {
    Rig rig(instance);
    // Registers take raw bits, and a bit cast carries NaN and out-of-range floats through
    // unchanged, where a numeric conversion to u32 would be undefined.
    const auto f = [](f32 value) { return std::bit_cast<u32>(value); };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 huge = 1e30f;
    // One set of register values, written to all sixteen viewports. The single offset serves for x
    // and y and for the depth scale and offset as well.
    struct Case {
        f32 xscale;
        f32 yscale;
        f32 offset;
        u32 scissor_tl;
        u32 scissor_br;
        u32 line;
        f32 bounds_max;
    };
    // NaN extents with an empty scissor; huge and negative extents with the scissor's corners
    // swapped; a negative width with zero height; a tiny width beside a huge height.
    const Case cases[] = {
        {nan, nan, nan, 0, 0, 0xFFFF0008, 2.0f},
        {huge, -huge, huge, 0xFFF0FFF0, 0x00100010, 0xFFFFFFFF, nan},
        {-5.0f, 0.0f, -huge, 0x7FFF7FFF, 0, 0, -3.0f},
        {1e-30f, huge, 0.0f, 0xFFFFFFFF, 0xFFFFFFFF, 1, huge},
    };
    rig.Reg(RegNumber(Reg::PA_CL_VTE_CNTL)) = 0x3F;
    rig.Reg(RegNumber(Reg::DB_Z_INFO)) = 3;
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)) = 0x800;
    rig.Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = 0b1110 | (1u << 4);
    rig.Reg(0xA205) = 0b111u << 11;
    rig.Reg(0xA2A5) = 1;
    rig.Reg(0xA103) = 0x1234;
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4;
    u32 draws = 0;
    for (const Case& c : cases) {
        for (u32 i = 0; i < 16; ++i) {
            // Six consecutive registers per viewport, so viewport 2 starts 12 after the first.
            const u32 at = RegNumber(Reg::PA_CL_VPORT_XSCALE) + 6 * i;
            rig.Reg(at) = f(c.xscale);
            rig.Reg(at + 1) = f(c.offset);
            rig.Reg(at + 2) = f(c.yscale);
            rig.Reg(at + 3) = f(c.offset);
            rig.Reg(at + 4) = f(c.offset);
            rig.Reg(at + 5) = f(c.offset);
        }
        rig.Reg(KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, top_left)) = c.scissor_tl;
        rig.Reg(KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, bottom_right)) = c.scissor_br;
        // The other two scissors are opened wide, so that the screen scissor alone decides the
        // result.
        rig.Reg(KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, bottom_right)) = 0x7FFF7FFF;
        rig.Reg(KW_AMDGPU_REG_FIELD(PA_SC_GENERIC_SCISSOR, bottom_right)) = 0x7FFF7FFF;
        rig.Reg(RegNumber(Reg::PA_SU_LINE_CNTL)) = c.line;
        rig.Reg(RegNumber(Reg::DB_DEPTH_BOUNDS_MAX)) = f(c.bounds_max);
        // The minimum is the negated maximum: 2 gives the range -2..2, outside 0..1 on both sides,
        // and -3 gives a minimum of 3 above its maximum.
        rig.Reg(RegNumber(Reg::DB_DEPTH_BOUNDS_MIN)) = f(-c.bounds_max);
        rig.Reg(RegNumber(Reg::CB_BLEND_RGBA)) = f(nan);
        // Each case is committed at native width and with x scaled by 1.5, so four cases make
        // eight. Only the dynamic state is recorded; the counter counts these commits.
        for (const f32 scale : {1.0f, 1.5f}) {
            rig.r->pass_scale = {scale, 1.0f};
            rig.r->aspect_clamp_scissor = true;
            rig.r->UpdateDynamicState(rig.Pipeline(), true);
            ++draws;
        }
    }
    rig.scheduler.Finish();
    Fact("hostile_draws", draws);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 when the command is missing or unknown, so a misspelt scenario name does not pass
    // for a success.
    int status = 2;
    if (command == "color-clear") {
        status = ColorClear(instance);
    } else if (command == "depth-clear") {
        status = DepthClear(instance);
    } else if (command == "feedback") {
        status = Feedback(instance);
    } else if (command == "host-fetch") {
        status = HostFetch(instance);
    } else if (command == "stats") {
        status = Stats(instance);
    } else if (command == "hostile") {
        status = Hostile(instance);
    } else if (command == "hooks") {
        status = Hooks(instance);
    } else if (command == "motion-off") {
        status = MotionOff(instance);
    }
    // Flushed while the instance still exists, so the facts are out even if its destruction ends
    // the process.
    std::fflush(stdout);
    return status;
}
