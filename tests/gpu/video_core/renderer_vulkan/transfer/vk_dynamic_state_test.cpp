// The dynamic-state tracker: what a commit records, through a recording
// emitter whose commands run against stand-in command entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dynamic_state_calls.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

namespace {

using dynamic_calls::Commit;
using dynamic_calls::Features;

using Calls = std::vector<std::string>;
using Bit = Vulkan::DynamicState::Bit;

// Sets values or dirty bits on a tracker, commits it and compares the names of the recorded
// commands, in order, with an expected list. A dirty bit stands for a value that still has to
// reach the command buffer. Commit clears the bits it records and holds those whose controlling
// test is off, so the tests look at `dirty` as well as at the calls.
TEST(DynamicState, AllDirtyRecordsInBitOrderHoldingDisabledValues) {
    Vulkan::DynamicState state;
    state.MarkAllDirty();
    EXPECT_EQ(Commit(state), (Calls{"viewports", "scissors", "depth_test", "depth_write", "bounds_test", "bias_enable",
                                    "stencil_test", "restart", "discard", "cull", "front_face", "blend",
                                    "write_masks", "line_width", "feedback"}));
    // Depth compare, bounds, bias and the stencil values wait for their test.
    const u32 held = (1u << Bit::DepthCompareOp) | (1u << Bit::DepthBounds) | (1u << Bit::DepthBias) |
                     (0xffu << Bit::FrontStencilOps);
    // The mask 0xff covers eight bits from FrontStencilOps up, so it depends on the stencil values
    // standing next to each other in Bit. Exact equality also catches a bit that should have been
    // cleared.
    EXPECT_EQ(state.dirty, held);
    EXPECT_EQ(Commit(state), Calls{}) << "a second commit records nothing";
}

TEST(DynamicState, SettersMarkOnlyChanges) {
    Vulkan::DynamicState state;
    // Relies on a fresh state already holding false and 1.0.
    state.SetDepthWriteEnable(false);
    state.SetLineWidth(1.0f);
    EXPECT_EQ(state.dirty, 0u) << "same values";
    // NaN compares unequal to itself, so a plain comparison of old and new sees a change even when
    // the same NaN is set again.
    state.SetLineWidth(std::nanf(""));
    state.SetLineWidth(std::nanf(""));
    EXPECT_TRUE(state.IsDirty(Bit::LineWidth)) << "NaN counts as a change";
    // Clears by hand what a commit would, so that the next check sees only the setter under test.
    state.dirty = 0;
    const vk::Viewport one{0, 0, 16, 16, 0, 1};
    state.SetViewports(std::span(&one, 1));
    EXPECT_TRUE(state.IsDirty(Bit::Viewports));
    state.dirty = 0;
    state.SetViewports(std::span(&one, 1));
    EXPECT_EQ(state.dirty, 0u);
    state.SetViewports({});
    EXPECT_TRUE(state.IsDirty(Bit::Viewports)) << "the count is compared too";
}

TEST(DynamicState, DepthCompareWaitsForTheDepthTest) {
    Vulkan::DynamicState state;
    state.SetDepthCompareOp(vk::CompareOp::eLess);
    EXPECT_EQ(Commit(state), Calls{});
    EXPECT_TRUE(state.IsDirty(Bit::DepthCompareOp));
    // The held compare op goes out together with the test that needs it, without being set again.
    state.SetDepthTestEnable(true);
    EXPECT_EQ(Commit(state), (Calls{"depth_test", "depth_compare"}));
    EXPECT_EQ(state.dirty, 0u);
}

TEST(DynamicState, StencilPairsShareOneCommandWhenEqual) {
    Vulkan::DynamicState state;
    state.SetStencilTestEnable(true);
    state.SetStencilReference(false, 7);
    state.SetStencilReference(true, 7);
    // The first number is the face mask: 1 for front, 2 for back, 3 for both in one command. In
    // the setter false is the front face and true the back.
    EXPECT_EQ(Commit(state), (Calls{"stencil_test", "stencil_ref 3 7"}));
    state.SetStencilReference(false, 1);
    state.SetStencilReference(true, 2);
    EXPECT_EQ(Commit(state), (Calls{"stencil_ref 1 1", "stencil_ref 2 2"})) << "front first";
    // Only the back value changes, so one command for that face is enough.
    state.SetStencilWriteMask(true, 0xff);
    EXPECT_EQ(Commit(state), (Calls{"stencil_write 2"}));
}

TEST(DynamicState, MissingFeaturesClearOrHoldTheirBits) {
    constexpr u32 kBounds = (1u << Bit::DepthBoundsTestEnable) | (1u << Bit::DepthBounds);
    struct Case {
        const char* what;
        Features features;
        bool bounds_test_on;
        u32 dirty;
        Calls recorded;
        // The bits expected to be still dirty after the commit.
        u32 left;
    };
    // The three flags stand for depth bounds, colour write mask and feedback loop. A value without
    // its feature is either dropped with its bit cleared or kept dirty, and no command is recorded
    // in either case.
    const Case cases[] = {
        {"no colour write mask: cleared unrecorded", {true, false, true}, false, 1u << Bit::ColorWriteMasks, {}, 0},
        {"no feedback loop: stays set", {true, true, false}, false, 1u << Bit::FeedbackLoopEnable, {},
         1u << Bit::FeedbackLoopEnable},
        {"no depth bounds, test off: bounds held", {false, true, true}, false, kBounds, {}, 1u << Bit::DepthBounds},
        {"no depth bounds, test on: cleared unrecorded", {false, true, true}, true, kBounds, {}, 0},
        {"depth bounds, test on: both recorded", {true, true, true}, true, kBounds, {"bounds_test", "bounds"}, 0},
    };
    for (const Case& c : cases) {
        Vulkan::DynamicState state;
        // Written straight to the field: the setter would mark bits of its own, while the case
        // wants exactly those in `dirty`.
        state.depth_bounds_test_enable = c.bounds_test_on;
        state.dirty = c.dirty;
        EXPECT_EQ(Commit(state, c.features), c.recorded) << c.what;
        EXPECT_EQ(state.dirty, c.left) << c.what;
    }
}

} // namespace
