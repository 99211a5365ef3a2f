// Viewports and scissors from the guest's sixteen viewport transforms and
// its scissor registers, at the pass's render scale, with the draw's jitter
// and the widescreen adjustments.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;
using namespace DynamicRegs;

// Covers only x -1..0 and y -1..0, just outside the framebuffer's origin, so nothing drawn through
// it is visible, while its width and height stay positive as Vulkan requires.
constexpr vk::Viewport kDegenerateViewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
// Caps the full-view viewport even where the device allows larger sides.
constexpr f32 kMaxViewportSide = 16384.0f;

struct Point {
    s32 x;
    s32 y;
};

// Signed 16-bit x in bits 0-15 and y in bits 16-31.
Point Signed16(u32 value) {
    // The casts to s16 extend the sign, so a half of 0xFFFF reads as -1.
    return {static_cast<s16>(value & 0xFFFF), static_cast<s16>(value >> 16)};
}

// 15-bit x in bits 0-14 and y in bits 16-30.
Point Unsigned15(u32 value) {
    // The masks drop bits 15 and 31; bit 31 of the window scissor's top_left is a flag that
    // BaseScissor tests separately.
    return {static_cast<s32>(value & 0x7FFF), static_cast<s32>((value >> 16) & 0x7FFF)};
}

// Rounds halves away from zero, saturating far outside any scissor.
s64 Nearest(f64 value) {
    // std::clamp lets a NaN through, and converting a NaN to an integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    // The limit of 4e9 lies beyond the s32 range yet fits s64, so the cast is defined and
    // SanitizeScissor makes the final cut. 2.5 becomes 3 and -2.5 becomes -3.
    return static_cast<s64>(std::round(std::clamp(value, -4e9, 4e9)));
}

// Edges in pixels, right and bottom exclusive. A rectangle with right below left, or bottom below
// top, is possible and means empty.
struct Rect {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

// Intersects the window, screen and generic scissors: the largest of the left and top edges, the
// smallest of the right and bottom ones. The result is not checked for being empty;
// UpdateViewportScissor handles that.
Rect BaseScissor(const AmdGpu::Regs& regs) {
    const u32* r = regs.reg_array.data();
    Point offset{0, 0};
    // A set bit 31 turns the window offset off, leaving it at zero.
    if (((r[KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, top_left)] >> 31) & 1) == 0) {
        offset = Signed16(r[RegNumber(Reg::PA_SC_WINDOW_OFFSET)]);
    }
    const Point window_tl = Unsigned15(r[KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, top_left)]);
    const Point window_br = Unsigned15(r[KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, bottom_right)]);
    const Point screen_tl = Signed16(r[KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, top_left)]);
    const Point screen_br = Signed16(r[KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, bottom_right)]);
    const Point generic_tl = Unsigned15(r[KW_AMDGPU_REG_FIELD(PA_SC_GENERIC_SCISSOR, top_left)]);
    const Point generic_br = Unsigned15(r[KW_AMDGPU_REG_FIELD(PA_SC_GENERIC_SCISSOR, bottom_right)]);
    Rect rect{};
    // The offset moves the window and generic scissors but not the screen scissor. With window
    // left 10, offset 5 and the other two at 0, the left edge is max(15, 0, 5) = 15.
    rect.left = std::max({window_tl.x + offset.x, screen_tl.x, generic_tl.x + offset.x});
    rect.top = std::max({window_tl.y + offset.y, screen_tl.y, generic_tl.y + offset.y});
    rect.right = std::min({window_br.x + offset.x, screen_br.x, generic_br.x + offset.x});
    rect.bottom = std::min({window_br.y + offset.y, screen_br.y, generic_br.y + offset.y});
    if (((r[RegNumber(Reg::PA_SU_SC_MODE_CNTL)] >> 16) & 1) != 0 && r[RegNumber(Reg::PA_SC_WINDOW_OFFSET)] != 0) {
        LOG_ERROR("Render.Vulkan", "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    return rect;
}

} // namespace

// The size is settled before the position, because the limits for x and y depend on the final
// width and height.
vk::Viewport SanitizeViewport(vk::Viewport v, const DynamicCaps& caps) {
    const f32 max_width = static_cast<f32>(caps.max_viewport[0]);
    const f32 max_height = static_cast<f32>(caps.max_viewport[1]);
    const f32 low = caps.viewport_bounds[0];
    const f32 high = caps.viewport_bounds[1];
    // The negated comparison also catches a NaN width. The whole viewport is replaced here, its
    // depth range included.
    if (!(v.width > 0.0f) || std::isnan(v.height) || v.height == 0.0f) {
        v = kDegenerateViewport;
    }
    v.width = std::min(v.width, max_width);
    // A negative height is valid and flips the image vertically, so only its magnitude is limited.
    v.height = std::clamp(v.height, -max_height, max_height);
    // Keeps the right edge inside too: with a width of 16384 and a high bound of 32767, an x of
    // 30000 moves to 16383. The lower bound is applied last, so it wins if both cannot hold.
    v.x = std::isnan(v.x) ? 0.0f : std::max(low, std::min(v.x, high - v.width));
    v.y = std::isnan(v.y) ? 0.0f : std::clamp(v.y, low, high);
    // The far edge y + height lies inside the bounds as well.
    if (v.y + v.height > high) {
        // With a high bound of 32767, y 32000 and height 1000 would end at 33000, so y moves to
        // 31767.
        v.y = high - v.height;
    } else if (v.y + v.height < low) {
        // Reached with a negative height: with a low bound of -32768, y -32000 and height -1000
        // would end at -33000, so y moves to -31768.
        v.y = low - v.height;
    }
    if (caps.depth_range_unrestricted) {
        // Even an unrestricted range must be finite, so infinities become the largest finite
        // values.
        constexpr f32 kMax = std::numeric_limits<f32>::max();
        v.minDepth = std::isnan(v.minDepth) ? 0.0f : std::clamp(v.minDepth, -kMax, kMax);
        v.maxDepth = std::isnan(v.maxDepth) ? 1.0f : std::clamp(v.maxDepth, -kMax, kMax);
    } else {
        v.minDepth = std::isnan(v.minDepth) ? 0.0f : std::clamp(v.minDepth, 0.0f, 1.0f);
        v.maxDepth = std::isnan(v.maxDepth) ? 1.0f : std::clamp(v.maxDepth, 0.0f, 1.0f);
    }
    return v;
}

vk::Rect2D SanitizeScissor(s64 x, s64 y, s64 width, s64 height) {
    constexpr s64 kMax = std::numeric_limits<s32>::max();
    if (x < 0) {
        // Adding the negative offset keeps the right edge in place: x -10 with width 100 becomes x
        // 0 with width 90.
        width += x;
        x = 0;
    }
    if (y < 0) {
        height += y;
        y = 0;
    }
    x = std::min(x, kMax);
    y = std::min(y, kMax);
    // Vulkan requires offset plus extent to fit a signed 32-bit value, so the room left depends on
    // the offset already clamped. A negative width becomes 0.
    width = std::clamp<s64>(width, 0, kMax - x);
    height = std::clamp<s64>(height, 0, kMax - y);
    return vk::Rect2D{{static_cast<s32>(x), static_cast<s32>(y)},
                      {static_cast<u32>(width), static_cast<u32>(height)}};
}

// Builds one viewport and one scissor for each guest slot in use, always at the same index, and
// hands both lists over with equal counts.
void UpdateViewportScissor(const AmdGpu::Regs& regs, const DynamicCaps& caps, const ViewportInputs& in,
                           DynamicState& state) {
    const u32* r = regs.reg_array.data();
    const Rect base = BaseScissor(regs);
    const u32 clip = r[RegNumber(Reg::PA_CL_CLIP_CNTL)];
    const u32 vte = r[RegNumber(Reg::PA_CL_VTE_CNTL)];
    const bool clip_disable = ((clip >> 16) & 1) != 0;
    const bool dx_clip_space = ((clip >> 19) & 1) != 0;
    const bool rect_list = r[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] == kRectList;
    const bool vport_scissor = ((r[RegNumber(Reg::PA_SC_MODE_CNTL_0)] >> 1) & 1) != 0;
    const f32 sx = in.pass_scale[0];
    const f32 sy = in.pass_scale[1];
    // With equal scales the plain transform is already uniform, so the special placement is needed
    // only when they differ.
    const bool keep = (in.keep_buffer || in.keep_texture) && sx != sy;
    const bool full_view = clip_disable || rect_list;

    std::array<vk::Viewport, DynamicState::kMaxViewports> viewports{};
    std::array<vk::Rect2D, DynamicState::kMaxViewports> scissors{};
    u32 count = 0;
    for (u32 i = 0; i < DynamicState::kMaxViewports; ++i) {
        // Each slot has six consecutive registers: x scale, x offset, y scale, y offset, z scale,
        // z offset.
        const u32 at = RegNumber(Reg::PA_CL_VPORT_XSCALE) + 6 * i;
        const f32 xscale_reg = RegFloat(regs, at);
        // A zero x scale marks the slot as unused. The raw register is tested, whether or not
        // PA_CL_VTE_CNTL enables the scale.
        if (xscale_reg == 0.0f) {
            continue;
        }
        // A component whose enable bit is clear falls back to the identity: offset 0, scale 1.
        const f32 zoffset = (vte >> 5) & 1 ? RegFloat(regs, at + 5) : 0.0f;
        const f32 zscale = (vte >> 4) & 1 ? RegFloat(regs, at + 4) : 1.0f;
        vk::Viewport v{};
        // Clip-space z starts at 0 in one convention and at -1 in the other. With scale and offset
        // both 0.5, the near depth is 0.5 in the first and 0 in the second; the far depth is 1 in
        // both.
        v.minDepth = dx_clip_space ? zoffset : zoffset - zscale;
        v.maxDepth = zoffset + zscale;
        if (!caps.depth_range_unrestricted) {
            if (!(v.minDepth >= 0.0f)) {
                v.minDepth = 0.0f;
            }
            if (v.maxDepth > 1.0f) {
                v.maxDepth = 1.0f;
            }
        }
        const f32 xscale = vte & 1 ? xscale_reg : 1.0f;
        if (full_view) {
            v.x = 0.0f;
            v.y = 0.0f;
            v.width = std::min(static_cast<f32>(caps.max_viewport[0]), kMaxViewportSide);
            v.height = std::min(static_cast<f32>(caps.max_viewport[1]), kMaxViewportSide);
        } else {
            const f32 xoffset = (vte >> 1) & 1 ? RegFloat(regs, at + 1) : 0.0f;
            const f32 yscale = (vte >> 2) & 1 ? RegFloat(regs, at + 2) : 1.0f;
            const f32 yoffset = (vte >> 3) & 1 ? RegFloat(regs, at + 3) : 0.0f;
            // The guest gives a centre and a half size, Vulkan a corner and a full size. Offset
            // 960 and scale 960 at sx 2 give x 0 and width 3840 before jitter. A negative y scale
            // gives a negative height, which keeps the guest's flip.
            v.x = (xoffset - xscale) * sx + in.jitter[0];
            v.width = 2.0f * xscale * sx;
            v.y = (yoffset - yscale) * sy + in.jitter[1];
            v.height = 2.0f * yscale * sy;
            if (keep) {
                // Uniform by the vertical scale, centred.
                v.width = 2.0f * xscale * sy;
                // The first term recentres the narrower view. With scale and offset 960, sx 2 and
                // sy 1, the width is 1920 and x is 960, so the centre is 1920, the middle of a
                // 3840-wide target.
                v.x = (sx - sy) * xscale + (xoffset - xscale) * sy;
            }
        }
        viewports[count] = SanitizeViewport(v, caps);

        Rect s = base;
        if (vport_scissor) {
            // Each slot has two scissor registers, top left then bottom right, and they can only
            // narrow the base rectangle.
            const Point tl = Unsigned15(r[KW_AMDGPU_REG_FIELD(PA_SC_VPORT_SCISSOR, top_left) + 2 * i]);
            const Point br = Unsigned15(r[KW_AMDGPU_REG_FIELD(PA_SC_VPORT_SCISSOR, top_left) + 2 * i + 1]);
            s.left = std::max(s.left, tl.x);
            s.top = std::max(s.top, tl.y);
            s.right = std::min(std::max(s.right, 0), br.x);
            s.bottom = std::min(std::max(s.bottom, 0), br.y);
        }
        const s64 w = s64{std::max(s.right, 0)} - std::max(s.left, 0);
        const s64 h = s64{std::max(s.bottom, 0)} - std::max(s.top, 0);
        if (sx == 1.0f && sy == 1.0f) {
            scissors[count] = SanitizeScissor(s.left, s.top, w, h);
        } else {
            s64 x0 = 0;
            s64 x1 = 0;
            bool clamp = false;
            if (!keep || full_view) {
                // Each edge is scaled and rounded by itself, so scissors that share an edge still
                // meet afterwards. At sx 0.5, left 3 and w 5 give the edges 2 and 4.
                x0 = Nearest(f64(s.left) * sx);
                x1 = Nearest(f64(s.left + w) * sx);
                clamp = sx != sy && in.clamp_scissor && !full_view;
            } else {
                // The same shift as in the viewport's x, so that the scissor moves along with the
                // recentred view.
                const f64 shift = f64(sx - sy) * xscale;
                x0 = Nearest(f64(s.left) * sy + shift);
                x1 = Nearest(f64(s.left + w) * sy + shift);
                clamp = in.clamp_scissor;
            }
            if (clamp) {
                const f64 width = in.scene_width;
                // Limits x to a centred 16:9 band of the scene. For 2560x1080 the band is 1920
                // wide, which leaves x from 320 to 2240.
                const f64 band = f64(static_cast<f32>(in.scene_height)) * 16.0 / 9.0;
                x0 = std::max(x0, Nearest((width - band) * 0.5));
                x1 = std::min(x1, Nearest((width + band) * 0.5));
            }
            const s64 y0 = Nearest(f64(s.top) * sy);
            const s64 y1 = Nearest(f64(s.top + h) * sy);
            // Edges that crossed, for example after the band clamp, give an empty scissor instead
            // of a negative extent.
            scissors[count] = SanitizeScissor(x0, y0, std::max<s64>(x1 - x0, 0), std::max<s64>(y1 - y0, 0));
        }
        ++count;
    }
    if (count == 0) {
        // Nothing is to be drawn visibly.
        viewports[0] = kDegenerateViewport;
        scissors[0] = vk::Rect2D{{0, 0}, {1, 1}};
        // Keeps the count at one or more, so the spans below are not empty.
        count = 1;
    }
    state.SetViewports(std::span(viewports.data(), count));
    state.SetScissors(std::span(scissors.data(), count));
}

} // namespace Vulkan
