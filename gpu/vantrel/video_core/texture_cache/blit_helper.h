// Full-screen draws that move image contents where copy commands cannot:
// between sample counts, and from colour channels into the samples of a
// depth image. One pipeline per key, made on first use.
#pragma once

#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper final : public Vulkan::MsBlitter {
public:
    struct MsPipelineKey {
        u32 sample_count = 1;
        vk::Format attachment_format = vk::Format::eUndefined;
        bool source_msaa = false;
        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper() override;
    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // The caller has put the source in SHADER_READ_ONLY_OPTIMAL and the
    // destination in COLOR_ATTACHMENT_OPTIMAL; nothing here transitions.
    void CopyBetweenMsImages(u32 width, u32 height, u32 samples, vk::Format format, bool src_msaa, vk::Image src,
                             vk::Image dst) override;
    // Likewise, the destination in DEPTH_STENCIL_ATTACHMENT_OPTIMAL.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 samples, vk::Format src_format, vk::Format dst_format,
                                   vk::Image src, vk::Image dst) override;

    std::size_t NumCopyPipelines() const { return ms_copy_pipelines.size(); }
    std::size_t NumDepthPipelines() const { return color_to_ms_depth_pipelines.size(); }

private:
    void CreateShaders();
    void CreatePipelineLayouts();
    vk::Pipeline CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::Pipeline CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    vk::Pipeline CreatePipeline(const MsPipelineKey& key, bool depth);
    vk::ImageView CreateView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                             vk::ImageUsageFlags usage) const;
    void ReleaseLater(vk::ImageView src_view, vk::ImageView dst_view);
    // Binds the source, the pipeline and the render area and draws.
    void Draw(vk::Pipeline pipeline, vk::ImageView src_view, u32 width, u32 height);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::ShaderModule fullscreen_vertex_shader;
    vk::ShaderModule color_to_ms_depth_shader;
    vk::ShaderModule ms_source_copy_shader;
    vk::ShaderModule single_source_copy_shader;
    std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>> color_to_ms_depth_pipelines;
    std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>> ms_copy_pipelines;
};

// 1, 2, 4, 8 and 16 as their sample-count bits; any other count stops.
vk::SampleCountFlagBits ToSampleCount(u32 count);

} // namespace VideoCore
