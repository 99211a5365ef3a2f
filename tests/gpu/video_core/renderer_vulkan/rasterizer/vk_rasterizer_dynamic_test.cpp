// Dynamic state from hand-filled register files: what the commit records
// (through stand-in command entry points), the stencil, rasterization and
// restart rules, viewports and scissors at the pass scales, and the clamps
// that keep hostile guest values valid.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dynamic_state_calls.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"

namespace {

using AmdGpu::Reg;
using namespace Vulkan::DynamicRegs;
using Calls = std::vector<std::string>;
using dynamic_calls::Commit;

constexpr u32 kDbZInfo = 0xA010;

// Float registers hold the raw bits of the value, so a test has to store the bit pattern and not a
// converted integer.
u32 F(f32 value) { return std::bit_cast<u32>(value); }

// A register file with the device caps and the dynamic state built from them. Tests change
// registers or caps, then call Update to inspect the state or Draw to see what gets recorded. The
// state lives as long as the rig, so a second Draw records only what differs from the first.
struct Rig {
    Rig() : regs(std::make_unique<AmdGpu::Regs>()) {
        caps.depth_bounds = true;
        caps.color_write_mask = true;
        caps.feedback_loop = true;
        caps.wide_lines = true;
        caps.line_width_range = {1.0f, 8.0f};
        caps.max_viewport = {16384, 16384};
        // A full-screen viewport 0 and scissor.
        Reg(RegNumber(Reg::PA_CL_VTE_CNTL)) = 0x3F;
        // Offset minus and plus scale give the edges: x runs from 0 to 1920, y from 1080 to 0. The
        // negative y scale therefore yields a viewport at y 1080 with height -1080.
        Viewport(0, 960.0f, 960.0f, -540.0f, 540.0f);
        // Depth scale and offset of 0.5 give the range 0 to 1.
        Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 4) = F(0.5f);
        Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 5) = F(0.5f);
        // The right edge sits in the low half of the register and the bottom edge in the high
        // half.
        Reg(KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, bottom_right)) = 1920 | (1080u << 16);
        Reg(KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, bottom_right)) = 0x7FFF | (0x7FFFu << 16);
        Reg(KW_AMDGPU_REG_FIELD(PA_SC_GENERIC_SCISSOR, bottom_right)) = 1920 | (1080u << 16);
    }
    // Shares its name with the AmdGpu::Reg type. Reg:: still finds the type, because name lookup
    // before :: ignores functions.
    u32& Reg(u32 index) { return regs->reg_array[index]; }
    // A viewport takes six registers; the last two, depth scale and offset, are left as they are.
    // An x scale of 0 switches a viewport off.
    void Viewport(u32 i, f32 xscale, f32 xoffset, f32 yscale, f32 yoffset) {
        Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 6 * i) = F(xscale);
        Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 6 * i + 1) = F(xoffset);
        Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 6 * i + 2) = F(yscale);
        Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 6 * i + 3) = F(yoffset);
    }
    // One draw's update, as the rasterizer runs it.
    void Update(bool indexed = false) {
        Vulkan::UpdateViewportScissor(*regs, caps, in, state);
        Vulkan::UpdateDepthStencil(*regs, caps, false, state);
        Vulkan::UpdatePrimitive(*regs, caps, indexed, state);
        Vulkan::UpdateRasterization(*regs, caps, state);
        Vulkan::UpdateColorBlending(*regs, write_masks, false, state);
    }
    // Commit returns the names of the calls it recorded, in order, some with their arguments. An
    // empty list means that the draw changed no dynamic state.
    Calls Draw(bool indexed = false) {
        Update(indexed);
        return Commit(state);
    }

    std::unique_ptr<AmdGpu::Regs> regs;
    Vulkan::DynamicCaps caps{};
    Vulkan::ViewportInputs in{};
    std::array<u32, 8> write_masks{0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
    Vulkan::DynamicState state{};
};

TEST(RasterizerDynamic, UnchangedRegistersRecordNothing) {
    Rig rig;
    rig.state.MarkAllDirty();
    EXPECT_FALSE(rig.Draw().empty());
    EXPECT_EQ(rig.Draw(), Calls{});

    rig.Reg(RegNumber(Reg::CB_BLEND_RGBA)) = F(std::numeric_limits<f32>::quiet_NaN());
    // NaN never compares equal to itself, so the comparison with the last recorded constant finds
    // a change each time.
    EXPECT_EQ(rig.Draw(), Calls{"blend"});
    EXPECT_EQ(rig.Draw(), Calls{"blend"}) << "a NaN constant is recorded at every draw";
    rig.Reg(RegNumber(Reg::CB_BLEND_RGBA)) = 0;
    // Records the return to 0 here, so that the next expectations do not see a blend call.
    rig.Draw();

    // A new ZFUNC with the test off waits for the draw that enables it.
    rig.Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = 3u << 4;
    EXPECT_EQ(rig.Draw(), Calls{});
    // Bit 1 of DB_DEPTH_CONTROL is the test enable and bits 4 to 6 hold ZFUNC. The function is the
    // same as in the draw before, yet it is recorded now, so the held-back change must not be
    // lost.
    rig.Reg(kDbZInfo) = 1;
    rig.Reg(0xA012) = 0x800;
    rig.Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = (3u << 4) | 0b10;
    EXPECT_EQ(rig.Draw(), (Calls{"depth_test", "depth_compare"}));
}

TEST(RasterizerDynamic, StencilFacesReferencesAndMasks) {
    struct Case {
        const char* what;
        u32 depth_control; // besides the stencil enable
        u32 stencil_control;
        u32 refmask;
        u32 refmask_bf;
        u32 render_control;
        // The first number of a stencil call is the face mask: 1 front, 2 back, 3 both. For
        // stencil_ref the second is the reference.
        Calls recorded;
        u32 front_reference;
        u32 front_write_mask;
        u32 back_write_mask;
    };
    const u32 kEqual = 2u << 8;  // STENCILFUNC EQUAL
    const u32 kAlways = 7u << 8; // STENCILFUNC ALWAYS
    // Puts 4 into the field for the pass operation, which starts at bit 4. With it the reference
    // comes from the top byte of the refmask, 5, and not from the low byte, 3.
    const u32 kZpassReplace = 4u << 4;
    // From the low byte up: reference 3, compare mask 0xFF, write mask 0x0F and replace value 5.
    const u32 kRefmask = 3 | (0xFFu << 8) | (0x0Fu << 16) | (5u << 24);
    const Case cases[] = {
        {"back face follows the front", kEqual, 0, kRefmask, 0, 0,
         Calls{"stencil_test", "stencil_ops 3", "stencil_ref 3 3", "stencil_write 3", "stencil_compare 3"}, 3, 0x0F,
         0x0F},
        {"replace op with EQUAL", kEqual, kZpassReplace, kRefmask, 0, 0,
         Calls{"stencil_test", "stencil_ops 3", "stencil_ref 3 5", "stencil_write 3", "stencil_compare 3"}, 5, 0x0F,
         0x0F},
        {"replace op with ALWAYS", kAlways, kZpassReplace, kRefmask, 0, 0,
         Calls{"stencil_test", "stencil_ops 3", "stencil_ref 3 5", "stencil_write 3", "stencil_compare 3"}, 5, 0x0F,
         0x0F},
        {"stencil clear zeroes both write masks", kEqual, 0, kRefmask, 0, 2,
         Calls{"stencil_test", "stencil_ops 3", "stencil_ref 3 3", "stencil_compare 3"}, 3, 0, 0},
        {"back face of its own", kEqual | (1u << 7) | (1u << 20), 0, kRefmask, 9 | (0x44u << 8) | (0x33u << 16), 0,
         Calls{"stencil_test", "stencil_ops 1", "stencil_ops 2", "stencil_ref 1 3", "stencil_ref 2 9",
               "stencil_write 1", "stencil_write 2", "stencil_compare 1", "stencil_compare 2"},
         3, 0x0F, 0x33},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Records the starting state first, so that the list below holds only what the stencil
        // registers change. This is also why the clear case has no stencil_write call: its masks
        // stay at zero.
        rig.Draw();
        rig.Reg(0xA011) = 1;          // DB_STENCIL_INFO format
        rig.Reg(0xA013) = 0x900;      // DB_STENCIL_READ_BASE
        // Bit 0 enables the stencil test. Bit 7, set only in the last case, gives the back face
        // its own function and refmask; without it both faces share one call.
        rig.Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = c.depth_control | 1;
        rig.Reg(RegNumber(Reg::DB_STENCIL_CONTROL)) = c.stencil_control;
        rig.Reg(RegNumber(Reg::DB_STENCILREFMASK)) = c.refmask;
        rig.Reg(RegNumber(Reg::DB_STENCILREFMASK_BF)) = c.refmask_bf;
        rig.Reg(RegNumber(Reg::DB_RENDER_CONTROL)) = c.render_control;
        EXPECT_EQ(rig.Draw(), c.recorded) << c.what;
        EXPECT_EQ(rig.state.front_stencil.reference, c.front_reference) << c.what;
        EXPECT_EQ(rig.state.front_stencil.write_mask, c.front_write_mask) << c.what;
        EXPECT_EQ(rig.state.back_stencil.write_mask, c.back_write_mask) << c.what;
    }
}

TEST(RasterizerDynamic, BiasLineWidthRestartAndCulling) {
    Rig rig;
    rig.Reg(RegNumber(Reg::PA_SU_SC_MODE_CNTL)) = (1u << 12) | 2; // back offset, cull back
    rig.Reg(RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP)) = F(0.5f);
    // The front scale and offset are 100 so that reading the wrong face would show: only the back
    // offset is enabled, and its pair is 8 and 3.
    rig.Reg(RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 1) = F(100.0f);
    rig.Reg(RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 2) = F(100.0f);
    rig.Reg(RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 3) = F(8.0f);
    rig.Reg(RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP) + 4) = F(3.0f);
    rig.Reg(RegNumber(Reg::PA_SU_LINE_CNTL)) = 8;
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4; // triangle list
    rig.Reg(RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_EN)) = 1;
    rig.Reg(RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_INDX)) = 0xFFFF;
    rig.Update(true);
    EXPECT_TRUE(rig.state.depth_bias_enable);
    // The slope register counts in sixteenths, so 8 becomes 0.5. The constant is taken as it is.
    EXPECT_EQ(rig.state.depth_bias_slope, 8.0f * 0.0625f);
    EXPECT_EQ(rig.state.depth_bias_constant, 3.0f);
    EXPECT_EQ(rig.state.depth_bias_clamp, 0.0f) << "no clamp without the device feature";
    EXPECT_EQ(rig.state.line_width, 1.0f);
    EXPECT_FALSE(rig.state.primitive_restart_enable) << "list restart is off";
    EXPECT_EQ(rig.state.cull_mode, vk::CullModeFlagBits::eBack);
    // Restart in list topologies is an optional device feature in Vulkan, so the same registers
    // give restart only once the cap is set.
    rig.caps.list_restart = true;
    rig.Update(true);
    EXPECT_TRUE(rig.state.primitive_restart_enable);

    // Another restart index: the draw goes without restart.
    rig.Reg(RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_INDX)) = 0x1234;
    // Vulkan has no free choice of restart index: it is all ones for the index type. 0x1234 cannot
    // be expressed, so restart must go off even though the guest enables it.
    rig.Update(true);
    EXPECT_FALSE(rig.state.primitive_restart_enable);
    rig.Reg(RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_INDX)) = 0xFFFFFFFF;

    // A rect list is never culled and keeps restart with patch-list restart.
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = kRectList;
    rig.Update(true);
    // The mode register still asks for back culling here; the primitive type overrides it.
    EXPECT_EQ(rig.state.cull_mode, vk::CullModeFlags{});
    // list_restart is still on at this point and does not help: rect lists depend on the
    // patch-list cap alone.
    EXPECT_FALSE(rig.state.primitive_restart_enable);
    rig.caps.patch_list_restart = true;
    rig.Update(true);
    EXPECT_TRUE(rig.state.primitive_restart_enable);

    // Stray upper bits are no width; the width stays in the device's range.
    struct Line {
        u32 reg;
        bool wide;
        f32 width;
    };
    // The width is the low 16 bits divided by 8: 40 gives 5.0. 0xFFFF gives about 8192 and is cut
    // to the device's 8.0, 0 is raised to 1.0, and without wide lines the result is 1.0.
    for (const Line& l : {Line{0xFFFF0008, true, 1.0f}, Line{40, true, 5.0f}, Line{0xFFFF, true, 8.0f},
                          Line{40, false, 1.0f}, Line{0, true, 1.0f}}) {
        rig.caps.wide_lines = l.wide;
        rig.Reg(RegNumber(Reg::PA_SU_LINE_CNTL)) = l.reg;
        rig.Update();
        EXPECT_EQ(rig.state.line_width, l.width) << std::hex << l.reg;
    }
}

TEST(RasterizerDynamic, ViewportsAndScissorsAtThePassScale) {
    struct Case {
        const char* what;
        std::array<f32, 2> scale;
        bool keep;
        bool clamp;
        vk::Viewport viewport; // width < 0: not compared
        vk::Rect2D scissor;
    };
    // The base viewport is 1920x1080. At a scale of 1.5 by 1.0 it either stretches to 2880, or
    // keeps its width and is centred in the scene: (2880 - 1920) / 2 = 480. The 16:9 clamp leaves
    // the viewport stretched and narrows only the scissor, to 1080 * 16 / 9 = 1920 at x 480.
    const Case cases[] = {
        {"native", {1.0f, 1.0f}, false, false, {0, 1080, 1920, -1080, 0, 1}, {{0, 0}, {1920, 1080}}},
        {"double", {2.0f, 2.0f}, false, false, {0, 2160, 3840, -2160, 0, 1}, {{0, 0}, {3840, 2160}}},
        {"keep aspect", {1.5f, 1.0f}, true, false, {480, 1080, 1920, -1080, 0, 1}, {{480, 0}, {1920, 1080}}},
        {"wide uniform", {1.5f, 1.0f}, false, false, {0, 1080, 2880, -1080, 0, 1}, {{0, 0}, {2880, 1080}}},
        {"16:9 clamp", {1.5f, 1.0f}, false, true, {0, 1080, 2880, -1080, 0, 1}, {{480, 0}, {1920, 1080}}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.in.pass_scale = c.scale;
        rig.in.keep_buffer = c.keep;
        rig.in.clamp_scissor = c.clamp;
        rig.in.scene_width = 2880;
        rig.in.scene_height = 1080;
        rig.Update();
        ASSERT_EQ(rig.state.viewport_count, 1u) << c.what;
        EXPECT_EQ(rig.state.viewports[0], c.viewport) << c.what;
        EXPECT_EQ(rig.state.scissors[0], c.scissor) << c.what;
    }
}

TEST(RasterizerDynamic, DepthRangesRectListsAndPacking) {
    Rig rig;
    // With scale 1 and offset 0 the DX clip space runs from the offset to offset plus scale, 0 to
    // 1. Without that bit the near end is offset minus scale, -1, which needs unrestricted depth
    // ranges.
    rig.Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 4) = F(1.0f);
    rig.Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 5) = F(0.0f);
    rig.Reg(RegNumber(Reg::PA_CL_CLIP_CNTL)) = 1u << 19; // DX_CLIP_SPACE_DEF
    rig.Update();
    EXPECT_EQ(rig.state.viewports[0].minDepth, 0.0f);
    EXPECT_EQ(rig.state.viewports[0].maxDepth, 1.0f);
    rig.Reg(RegNumber(Reg::PA_CL_CLIP_CNTL)) = 0;
    rig.caps.depth_range_unrestricted = true;
    rig.Update();
    EXPECT_EQ(rig.state.viewports[0].minDepth, -1.0f);
    rig.caps.depth_range_unrestricted = false;
    rig.Update();
    EXPECT_EQ(rig.state.viewports[0].minDepth, 0.0f) << "clamped without unrestricted ranges";

    // A rect list gets the maximum viewport at (0, 0), at most 16384.
    rig.caps.max_viewport = {32768, 8192};
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = kRectList;
    rig.Update();
    // The device limit of 32768 is cut to 16384 in x, while the smaller 8192 is kept in y.
    EXPECT_EQ(rig.state.viewports[0], (vk::Viewport{0, 0, 16384, 8192, 0, 1}));
    // Back to a triangle list, since a rect list would ignore the viewport registers set below.
    rig.Reg(RegNumber(Reg::VGT_PRIMITIVE_TYPE)) = 4;

    // A scissor whose right edge lies left of its left edge is empty.
    for (const f32 scale : {1.0f, 1.5f}) {
        rig.in.pass_scale = {scale, scale};
        rig.Reg(KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, top_left)) = 800;
        rig.Reg(KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, bottom_right)) = 400 | (1080u << 16);
        rig.Update();
        // 400 - 800 is negative, and as an unsigned extent it would wrap to a huge width. The
        // second scale checks the scaled edges, 1200 and 600, in the same way.
        EXPECT_EQ(rig.state.scissors[0].extent.width, 0u) << scale;
    }
    rig.in.pass_scale = {1.0f, 1.0f};

    // Viewport 3 alone: one viewport, one scissor.
    rig.Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE)) = 0;
    // The enabled viewport is packed to index 0 of the state, whatever its guest index. Its width
    // is twice the scale, 200.
    rig.Viewport(3, 100.0f, 100.0f, 50.0f, 50.0f);
    rig.Update();
    EXPECT_EQ(rig.state.viewport_count, 1u);
    EXPECT_EQ(rig.state.scissor_count, 1u);
    EXPECT_EQ(rig.state.viewports[0].width, 200.0f);

    // No viewport: the degenerate one and the 1x1 scissor.
    rig.Reg(RegNumber(Reg::PA_CL_VPORT_XSCALE) + 18) = 0;
    // Register 18 is the x scale of viewport 3, at six registers each, so now none is enabled. The
    // state still holds one viewport and one scissor.
    rig.Update();
    EXPECT_EQ(rig.state.viewport_count, 1u);
    EXPECT_EQ(rig.state.viewports[0], (vk::Viewport{-1, -1, 1, 1, 0, 1}));
    EXPECT_EQ(rig.state.scissors[0], (vk::Rect2D{{0, 0}, {1, 1}}));
}

TEST(RasterizerDynamic, HostileValuesAreClampedToValidOnes) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    Vulkan::DynamicCaps caps{};
    caps.max_viewport = {16384, 16384};
    struct Case {
        vk::Viewport in;
        vk::Viewport out;
    };
    // A NaN offset becomes 0, but a width that is NaN or negative, or a NaN height, replaces the
    // whole viewport by the degenerate one. A negative height is valid and is limited by
    // magnitude. Offsets stay within twice the maximum size: -infinity becomes -32768, and 40000
    // becomes 32767 - 100 = 32667 so that the right edge fits too.
    const Case cases[] = {
        {{0, 0, 100, 100, 0, 1}, {0, 0, 100, 100, 0, 1}},
        {{nan, nan, 100, 100, 0, 1}, {0, 0, 100, 100, 0, 1}},
        {{0, 0, nan, 100, 0, 1}, {-1, -1, 1, 1, 0, 1}},
        {{0, 0, -5, 100, 0, 1}, {-1, -1, 1, 1, 0, 1}},
        {{0, 0, 100, nan, 0, 1}, {-1, -1, 1, 1, 0, 1}},
        {{0, 0, inf, 1e9f, 0, 1}, {0, 0, 16384, 16384, 0, 1}},
        {{-inf, 0, 100, -1e9f, 0, 1}, {-32768, 0, 100, -16384, 0, 1}},
        {{40000, 0, 100, 100, nan, nan}, {32667, 0, 100, 100, 0, 1}},
        {{0, 0, 100, 100, -3, 7}, {0, 0, 100, 100, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::SanitizeViewport(c.in, caps), c.out) << c.in.x << " " << c.in.width << " " << c.in.height;
    }
    // The arguments are x, y, width and height. The part left of or above 0 is cut from the size:
    // -10 + 100 leaves 90, and -20 + 100 leaves 80.
    EXPECT_EQ(Vulkan::SanitizeScissor(-10, -20, 100, 100), (vk::Rect2D{{0, 0}, {90, 80}}));
    EXPECT_EQ(Vulkan::SanitizeScissor(-200, 5, 100, -3), (vk::Rect2D{{0, 5}, {0, 0}}));
    // Offset plus extent must not pass the largest signed 32-bit value, so 0x7FFFFFFF - 0x7FFFFFF0
    // = 15 is all that remains of the 100.
    EXPECT_EQ(Vulkan::SanitizeScissor(0x7FFFFFF0, 0, 100, 1), (vk::Rect2D{{0x7FFFFFF0, 0}, {15, 1}}));

    // Depth bounds of 2.0 without unrestricted ranges.
    Rig rig;
    rig.Reg(kDbZInfo) = 1;
    rig.Reg(0xA012) = 0x800;
    rig.Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = 0b10 | (1u << 3); // test and bounds on
    rig.Reg(RegNumber(Reg::DB_DEPTH_BOUNDS_MIN)) = F(-1.0f);
    rig.Reg(RegNumber(Reg::DB_DEPTH_BOUNDS_MAX)) = F(2.0f);
    // Both ends are clamped, -1.0 to 0.0 and 2.0 to 1.0, while the bounds test itself stays on.
    rig.Update();
    EXPECT_TRUE(rig.state.depth_bounds_test_enable);
    EXPECT_EQ(rig.state.depth_bounds_min, 0.0f);
    EXPECT_EQ(rig.state.depth_bounds_max, 1.0f);
}

} // namespace
