// The last step of frame preparation: one full-screen triangle draws the
// game's image (or the sharpening pass's result) into the frame with the
// display curve and the game's gamma, optional sRGB decoding, black outside
// the picture rectangle, and the colour untouched for HDR output.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    // Pushed as it is: the fragment shader's block "settings".
    struct Settings {
        // 1.0 gives the standard sRGB curve.
        f32 gamma = 1.0f;
        // Non-zero: HDR output, the colour passes through.
        u32 hdr = 0;
        // Non-zero: the input holds sRGB-encoded values.
        u32 srgb_input = 0;
        // Render fills it: the frame's width | height << 16.
        u32 frame_size = 0;
        // x0, y0, x1, y1 in texture coordinates; outside it is black.
        std::array<f32, 4> picture{0.0f, 0.0f, 1.0f, 1.0f};
    };
    static_assert(sizeof(Settings) == 32);
    static_assert(offsetof(Settings, picture) == 16);

    PostProcessingPass() = default;
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    // Builds the layouts, the sampler and the pipeline for colour targets of
    // `format`. Once.
    void Create(vk::Device device, vk::Format format);
    // Records the draw of `input` (shader-read-only) into the frame's image
    // (colour-attachment layout), leaving the image in the general layout.
    // A frame of another format than Create's gets its own pipeline, made
    // here on its first use.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, Frame& frame, Settings settings);

    // How many colour formats have a pipeline.
    std::size_t PipelineCount() const { return pipelines.size(); }

private:
    vk::Pipeline PipelineFor(vk::Format format);
    vk::UniquePipeline MakePipeline(vk::Format format) const;

    vk::Device device{};
    // The first is Create's format.
    struct FormatPipeline {
        vk::Format format;
        vk::UniquePipeline pipeline;
    };
    std::vector<FormatPipeline> pipelines;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
