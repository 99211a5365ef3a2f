// The pipeline state that is set dynamically, one dirty bit per group. A new
// command buffer holds none of it, so every bit is set when one is begun.
// Setters mark a bit only when the value changes; a commit records the
// command of every dirty bit whose enabling state allows it.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;

// Compared as a whole, because one command sets all four values; the equality also decides whether
// both faces can share that command.
struct StencilOps {
    vk::StencilOp fail = vk::StencilOp::eKeep;
    vk::StencilOp pass = vk::StencilOp::eKeep;
    vk::StencilOp depth_fail = vk::StencilOp::eKeep;
    vk::CompareOp compare = vk::CompareOp::eAlways;
    bool operator==(const StencilOps&) const = default;
};

// One face's stencil values. There is no equality for the whole struct, since each of the four
// parts has its own dirty bit and is compared and sent separately.
struct StencilState {
    StencilOps ops{};
    u32 reference = 0;
    u32 write_mask = 0;
    u32 compare_mask = 0;
};

struct DynamicState {
    // Bits 0 to 25 are in use.
    static constexpr u32 kAllDirty = 0x3ffffff;
    // The values are bit positions, not masks: DepthBias is 8, so its mask is 0x100.
    // FeedbackLoopEnable is 25, which makes kAllDirty the low 26 bits; a new entry needs that
    // constant widened, or MarkAllDirty would miss it.
    enum Bit : u32 {
        Viewports = 0,
        Scissors,
        DepthTestEnable,
        DepthWriteEnable,
        DepthCompareOp,
        DepthBoundsTestEnable,
        DepthBounds,
        DepthBiasEnable,
        DepthBias,
        StencilTestEnable,
        FrontStencilOps,
        FrontStencilReference,
        FrontStencilWriteMask,
        FrontStencilCompareMask,
        BackStencilOps,
        BackStencilReference,
        BackStencilWriteMask,
        BackStencilCompareMask,
        PrimitiveRestartEnable,
        RasterizerDiscardEnable,
        CullMode,
        FrontFace,
        BlendConstants,
        ColorWriteMasks,
        LineWidth,
        FeedbackLoopEnable,
    };
    static constexpr u32 kMaxViewports = 16;

    // Needed for each new command buffer: the setters compare with the stored values, so setting
    // an unchanged value again would not get it recorded there.
    void MarkAllDirty() { dirty = kAllDirty; }
    bool IsDirty(Bit bit) const { return (dirty >> bit) & 1; }

    void SetViewports(std::span<const vk::Viewport> list);
    void SetScissors(std::span<const vk::Rect2D> list);
    void SetDepthTestEnable(bool on) { Store(depth_test_enable, on, DepthTestEnable); }
    void SetDepthWriteEnable(bool on) { Store(depth_write_enable, on, DepthWriteEnable); }
    void SetDepthCompareOp(vk::CompareOp op) { Store(depth_compare_op, op, DepthCompareOp); }
    void SetDepthBoundsTestEnable(bool on) { Store(depth_bounds_test_enable, on, DepthBoundsTestEnable); }
    void SetDepthBounds(f32 min, f32 max);
    void SetDepthBiasEnable(bool on) { Store(depth_bias_enable, on, DepthBiasEnable); }
    void SetDepthBias(f32 constant, f32 clamp, f32 slope);
    void SetStencilTestEnable(bool on) { Store(stencil_test_enable, on, StencilTestEnable); }
    // `back` selects both the field and the dirty bit, here and in the three setters below; the
    // two choices must name the same face, or the commit would send the wrong one.
    void SetStencilOps(bool back, const StencilOps& ops) {
        Store(back ? back_stencil.ops : front_stencil.ops, ops, back ? BackStencilOps : FrontStencilOps);
    }
    void SetStencilReference(bool back, u32 value) {
        Store(back ? back_stencil.reference : front_stencil.reference, value,
              back ? BackStencilReference : FrontStencilReference);
    }
    void SetStencilWriteMask(bool back, u32 value) {
        Store(back ? back_stencil.write_mask : front_stencil.write_mask, value,
              back ? BackStencilWriteMask : FrontStencilWriteMask);
    }
    void SetStencilCompareMask(bool back, u32 value) {
        Store(back ? back_stencil.compare_mask : front_stencil.compare_mask, value,
              back ? BackStencilCompareMask : FrontStencilCompareMask);
    }
    void SetPrimitiveRestartEnable(bool on) { Store(primitive_restart_enable, on, PrimitiveRestartEnable); }
    void SetRasterizerDiscardEnable(bool on) { Store(rasterizer_discard_enable, on, RasterizerDiscardEnable); }
    void SetCullMode(vk::CullModeFlags mode) { Store(cull_mode, mode, CullMode); }
    void SetFrontFace(vk::FrontFace face) { Store(front_face, face, FrontFace); }
    void SetBlendConstants(const std::array<f32, 4>& value);
    // The eight attachments share one dirty bit, so changing one mask sends them all again.
    // `attachment` must be below 8, as the index is not checked.
    void SetColorWriteMask(u32 attachment, vk::ColorComponentFlags mask) {
        Store(color_write_masks[attachment], mask, ColorWriteMasks);
    }
    void SetLineWidth(f32 width);
    // Takes image aspect bits rather than a bool; 0 turns the feedback loop off.
    void SetFeedbackLoopEnable(u8 aspect_mask) { Store(feedback_loop_enable, aspect_mask, FeedbackLoopEnable); }

    // Passes, for each dirty bit in bit order, the command that records it
    // to emit(function of vk::CommandBuffer) and clears the bits the
    // features and enabling values allow.
    template <typename F>
    void CommitWith(bool depth_bounds, bool color_write_mask, bool feedback_loop, F&& emit);
    // With the device's features, recording at once on cmdbuf; with a null
    // buffer nothing is recorded and the bits are cleared as if it had been.
    void Commit(const Instance& instance, const vk::CommandBuffer& cmdbuf);

    // Starts empty, so the defaults below are not sent on their own: a setter given a default
    // value marks nothing, and MarkAllDirty has to come first.
    u32 dirty = 0;
    std::array<vk::Viewport, kMaxViewports> viewports{};
    // Only this many leading entries of the array are meaningful; the same holds for
    // scissor_count.
    u64 viewport_count = 0;
    std::array<vk::Rect2D, kMaxViewports> scissors{};
    u64 scissor_count = 0;
    bool depth_test_enable = false;
    bool depth_write_enable = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eNever;
    bool depth_bounds_test_enable = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 0.0f;
    bool depth_bias_enable = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;
    bool stencil_test_enable = false;
    StencilState front_stencil{};
    StencilState back_stencil{};
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<f32, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> color_write_masks{};
    f32 line_width = 1.0f;
    u8 feedback_loop_enable = 0;

private:
    // Written as a negated equality, so a stored type needs to provide only operator==.
    template <typename T>
    void Store(T& field, const T& value, Bit bit) {
        if (!(field == value)) {
            field = value;
            dirty |= 1u << bit;
        }
    }
    // Floats differ also when either is NaN.
    void StoreFloat(f32& field, f32 value, Bit bit) {
        // A NaN on either side marks the bit again on every call. 0.0 and -0.0 compare equal, so a
        // change of sign on zero is not stored.
        if (field != value || std::isnan(field) || std::isnan(value)) {
            field = value;
            dirty |= 1u << bit;
        }
    }
    // Clears one bit and leaves the others, so that groups held back by a commit stay pending.
    void Clear(Bit bit) { dirty &= ~(1u << bit); }

    // One command for both faces when both are dirty and equal, else front
    // then back.
    template <typename Set>
    void CommitStencilPair(Bit front, Bit back, bool equal, Set&& set);
};

// `equal` speaks only of the part that `set` sends, not of the whole face state. `set` receives
// the face state and picks that part out itself.
template <typename Set>
void DynamicState::CommitStencilPair(Bit front, Bit back, bool equal, Set&& set) {
    const bool front_dirty = IsDirty(front);
    const bool back_dirty = IsDirty(back);
    // Both bits must be set for the shared command. If only the front changed and now equals the
    // back, the front alone is sent, as the command buffer already holds the back value. With
    // equal values, the front state stands for both faces.
    if (front_dirty && back_dirty && equal) {
        set(vk::StencilFaceFlagBits::eFrontAndBack, front_stencil);
    } else {
        if (front_dirty) {
            set(vk::StencilFaceFlagBits::eFront, front_stencil);
        }
        if (back_dirty) {
            set(vk::StencilFaceFlagBits::eBack, back_stencil);
        }
    }
    // Clearing a bit that was not set changes nothing, so both are cleared whichever branch ran.
    Clear(front);
    Clear(back);
}

// Two kinds of condition apply. A value whose enabling state is off stays dirty and goes out in a
// later commit once that state is on, while a missing depth bounds or colour write mask feature
// drops the command and clears the bit. The enables are therefore tested by their current value,
// not by their dirty bit.
template <typename F>
void DynamicState::CommitWith(bool depth_bounds, bool color_write_mask, bool feedback_loop, F&& emit) {
    if (IsDirty(Viewports)) {
        // The commands capture copies, here and below, rather than `this`, so `emit` may keep one
        // and run it after the state has changed again.
        emit([list = viewports, count = viewport_count](vk::CommandBuffer cmdbuf) {
            cmdbuf.setViewportWithCount(static_cast<u32>(count), list.data());
        });
        Clear(Viewports);
    }
    if (IsDirty(Scissors)) {
        emit([list = scissors, count = scissor_count](vk::CommandBuffer cmdbuf) {
            cmdbuf.setScissorWithCount(static_cast<u32>(count), list.data());
        });
        Clear(Scissors);
    }
    if (IsDirty(DepthTestEnable)) {
        emit([on = depth_test_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthTestEnable(on); });
        Clear(DepthTestEnable);
    }
    if (IsDirty(DepthWriteEnable)) {
        emit([on = depth_write_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthWriteEnable(on); });
        Clear(DepthWriteEnable);
    }
    // With the depth test off, a new compare operation stays pending: set to eLess now, it is
    // recorded by the first commit that finds the test on.
    if (IsDirty(DepthCompareOp) && depth_test_enable) {
        emit([op = depth_compare_op](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthCompareOp(op); });
        Clear(DepthCompareOp);
    }
    if (IsDirty(DepthBoundsTestEnable)) {
        if (depth_bounds) {
            emit([on = depth_bounds_test_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBoundsTestEnable(on); });
        }
        Clear(DepthBoundsTestEnable);
    }
    // The enable is tested first and leaves the bit set when it is off; the feature is tested
    // inside and only decides whether a command goes out before the bit is cleared.
    if (IsDirty(DepthBounds) && depth_bounds_test_enable) {
        if (depth_bounds) {
            emit([min = depth_bounds_min, max = depth_bounds_max](vk::CommandBuffer cmdbuf) {
                cmdbuf.setDepthBounds(min, max);
            });
        }
        Clear(DepthBounds);
    }
    if (IsDirty(DepthBiasEnable)) {
        emit([on = depth_bias_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBiasEnable(on); });
        Clear(DepthBiasEnable);
    }
    // The three bias values go out together even if only one changed, because they share one
    // command and one bit.
    if (IsDirty(DepthBias) && depth_bias_enable) {
        emit([c = depth_bias_constant, clamp = depth_bias_clamp, s = depth_bias_slope](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBias(c, clamp, s);
        });
        Clear(DepthBias);
    }
    if (IsDirty(StencilTestEnable)) {
        emit([on = stencil_test_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setStencilTestEnable(on); });
        Clear(StencilTestEnable);
    }
    // While the stencil test is off, none of the eight face bits is touched, so changes made
    // meanwhile pile up and only the latest values are sent when it comes on.
    if (stencil_test_enable) {
        // Each of the four calls sends one part of the face state with its own pair of bits, so a
        // changed reference does not send the operations or masks again.
        CommitStencilPair(FrontStencilOps, BackStencilOps, front_stencil.ops == back_stencil.ops,
                          [&](vk::StencilFaceFlags face, const StencilState& s) {
                              emit([face, o = s.ops](vk::CommandBuffer cmdbuf) {
                                  cmdbuf.setStencilOp(face, o.fail, o.pass, o.depth_fail, o.compare);
                              });
                          });
        CommitStencilPair(FrontStencilReference, BackStencilReference,
                          front_stencil.reference == back_stencil.reference,
                          [&](vk::StencilFaceFlags face, const StencilState& s) {
                              emit([face, v = s.reference](vk::CommandBuffer cmdbuf) {
                                  cmdbuf.setStencilReference(face, v);
                              });
                          });
        CommitStencilPair(FrontStencilWriteMask, BackStencilWriteMask,
                          front_stencil.write_mask == back_stencil.write_mask,
                          [&](vk::StencilFaceFlags face, const StencilState& s) {
                              emit([face, v = s.write_mask](vk::CommandBuffer cmdbuf) {
                                  cmdbuf.setStencilWriteMask(face, v);
                              });
                          });
        CommitStencilPair(FrontStencilCompareMask, BackStencilCompareMask,
                          front_stencil.compare_mask == back_stencil.compare_mask,
                          [&](vk::StencilFaceFlags face, const StencilState& s) {
                              emit([face, v = s.compare_mask](vk::CommandBuffer cmdbuf) {
                                  cmdbuf.setStencilCompareMask(face, v);
                              });
                          });
    }
    if (IsDirty(PrimitiveRestartEnable)) {
        emit([on = primitive_restart_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setPrimitiveRestartEnable(on); });
        Clear(PrimitiveRestartEnable);
    }
    if (IsDirty(RasterizerDiscardEnable)) {
        emit([on = rasterizer_discard_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setRasterizerDiscardEnable(on); });
        Clear(RasterizerDiscardEnable);
    }
    if (IsDirty(CullMode)) {
        emit([mode = cull_mode](vk::CommandBuffer cmdbuf) { cmdbuf.setCullMode(mode); });
        Clear(CullMode);
    }
    if (IsDirty(FrontFace)) {
        emit([face = front_face](vk::CommandBuffer cmdbuf) { cmdbuf.setFrontFace(face); });
        Clear(FrontFace);
    }
    if (IsDirty(BlendConstants)) {
        // The pointer passed on refers to the array copied into the command, so it is valid
        // whenever the command runs.
        emit([value = blend_constants](vk::CommandBuffer cmdbuf) { cmdbuf.setBlendConstants(value.data()); });
        Clear(BlendConstants);
    }
    // The masks are sent as one range from attachment 0 to 7. Without the feature the bit is still
    // cleared, so the group is not looked at again until a mask changes.
    if (IsDirty(ColorWriteMasks)) {
        if (color_write_mask) {
            emit([masks = color_write_masks](vk::CommandBuffer cmdbuf) {
                cmdbuf.setColorWriteMaskEXT(0, static_cast<u32>(masks.size()), masks.data());
            });
        }
        Clear(ColorWriteMasks);
    }
    if (IsDirty(LineWidth)) {
        emit([width = line_width](vk::CommandBuffer cmdbuf) { cmdbuf.setLineWidth(width); });
        Clear(LineWidth);
    }
    // Unlike the colour write masks, this bit stays set when the feature is missing, so `dirty`
    // need not be 0 after a commit.
    if (IsDirty(FeedbackLoopEnable) && feedback_loop) {
        emit([aspect = feedback_loop_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setAttachmentFeedbackLoopEnableEXT(static_cast<vk::ImageAspectFlags>(aspect));
        });
        Clear(FeedbackLoopEnable);
    }
}

} // namespace Vulkan
