// Stand-in command entry points for the dynamic-state commands: a commit's
// commands run against them and each leaves one line in `calls`.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

namespace dynamic_calls {

inline std::vector<std::string> calls;

// The lambda captures nothing, so it converts to the plain function pointer the dispatcher holds.
// The arguments are dropped and only the name is kept.
#define KW_NOTE(name, ...)                                                                                        \
    [](VkCommandBuffer, __VA_ARGS__) { calls.emplace_back(name); }

inline void InstallStandIns() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkCmdSetViewportWithCount = KW_NOTE("viewports", uint32_t, const VkViewport*);
    d.vkCmdSetScissorWithCount = KW_NOTE("scissors", uint32_t, const VkRect2D*);
    d.vkCmdSetDepthTestEnable = KW_NOTE("depth_test", VkBool32);
    d.vkCmdSetDepthWriteEnable = KW_NOTE("depth_write", VkBool32);
    d.vkCmdSetDepthCompareOp = KW_NOTE("depth_compare", VkCompareOp);
    d.vkCmdSetDepthBoundsTestEnable = KW_NOTE("bounds_test", VkBool32);
    d.vkCmdSetDepthBounds = KW_NOTE("bounds", float, float);
    d.vkCmdSetDepthBiasEnable = KW_NOTE("bias_enable", VkBool32);
    d.vkCmdSetDepthBias = KW_NOTE("bias", float, float, float);
    d.vkCmdSetStencilTestEnable = KW_NOTE("stencil_test", VkBool32);
    // The stencil commands keep the face mask, as front (1) and back (2) can be set apart or
    // together (3). The reference keeps its value as well: front with 128 gives "stencil_ref 1
    // 128".
    d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags face, VkStencilOp, VkStencilOp, VkStencilOp,
                             VkCompareOp) { calls.push_back("stencil_ops " + std::to_string(face)); };
    d.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t v) {
        calls.push_back("stencil_ref " + std::to_string(face) + " " + std::to_string(v));
    };
    d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t) {
        calls.push_back("stencil_write " + std::to_string(face));
    };
    d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t) {
        calls.push_back("stencil_compare " + std::to_string(face));
    };
    d.vkCmdSetPrimitiveRestartEnable = KW_NOTE("restart", VkBool32);
    d.vkCmdSetRasterizerDiscardEnable = KW_NOTE("discard", VkBool32);
    d.vkCmdSetCullMode = KW_NOTE("cull", VkCullModeFlags);
    d.vkCmdSetFrontFace = KW_NOTE("front_face", VkFrontFace);
    d.vkCmdSetBlendConstants = KW_NOTE("blend", const float*);
    d.vkCmdSetColorWriteMaskEXT = KW_NOTE("write_masks", uint32_t, uint32_t, const VkColorComponentFlags*);
    d.vkCmdSetLineWidth = KW_NOTE("line_width", float);
    d.vkCmdSetAttachmentFeedbackLoopEnableEXT = KW_NOTE("feedback", VkImageAspectFlags);
}

struct Features {
    bool depth_bounds = true;
    bool color_write_mask = true;
    bool feedback_loop = true;
};

inline std::vector<std::string> Commit(Vulkan::DynamicState& state, Features f = {}) {
    InstallStandIns();
    calls.clear();
    u32 emitted = 0;
    state.CommitWith(f.depth_bounds, f.color_write_mask, f.feedback_loop, [&](auto&& command) {
        ++emitted;
        command(vk::CommandBuffer{});
    });
    // Each command must leave exactly one line; one that makes no call, or two, shows up here.
    EXPECT_EQ(emitted, calls.size());
    return calls;
}

} // namespace dynamic_calls

#undef KW_NOTE
