// Pipelines that are nothing but their stages' shader descriptions, for the
// rasterizer's draw-pipe probes and benchmarks: draw packets carry each
// stage's user data, and stage B hands the pipeline back to recording.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"

namespace stagepipe {

class NullHeap final : public Vulkan::DescriptorSetSource {
public:
    vk::DescriptorSet Commit(vk::DescriptorSetLayout) override { return {}; }
};

// A pipeline object that only has stages.
class StagePipeline final : public Vulkan::Pipeline {
public:
    StagePipeline(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::DescriptorSetSource& heap,
                  const Shader::Profile& profile, bool compute, std::initializer_list<const Shader::Info*> infos)
        : Pipeline(instance, scheduler, heap, profile, {}, compute) {
        u32 slot = 0;
        for (const Shader::Info* info : infos) {
            stages[slot++] = info;
        }
    }
};

class StagePipelines final : public Vulkan::RasterizerPipelines {
public:
    const Vulkan::GraphicsPipeline* GetGraphicsPipeline(Vulkan::DrawIndirectParams, const Vulkan::PreparedDraw*) override {
        return reinterpret_cast<const Vulkan::GraphicsPipeline*>(graphics);
    }
    const Vulkan::ComputePipeline* GetComputePipeline() override {
        return reinterpret_cast<const Vulkan::ComputePipeline*>(compute);
    }
    // Called where a recorded draw or dispatch binds its descriptors.
    void BindPipelineResources(const Vulkan::GraphicsPipeline*, std::vector<vk::WriteDescriptorSet>&,
                               const Shader::PushData&) override {
        if (on_bind) {
            on_bind(false);
        }
    }
    void BindPipelineResources(const Vulkan::ComputePipeline*, std::vector<vk::WriteDescriptorSet>&,
                               const Shader::PushData&) override {
        if (on_bind) {
            on_bind(true);
        }
    }
    const Vulkan::Pipeline* graphics = nullptr;
    const Vulkan::Pipeline* compute = nullptr;
    std::function<void(bool compute)> on_bind;
};

} // namespace stagepipe
