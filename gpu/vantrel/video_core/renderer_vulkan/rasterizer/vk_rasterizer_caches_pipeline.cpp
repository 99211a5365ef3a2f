// The pipeline cache behind the rasterizer's seam, and the inert forms of every cache member.
#include "video_core/renderer_vulkan/pipeline_cache/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"

namespace Vulkan {

namespace {

// Puts a real pipeline cache, held by value, behind the rasterizer's pipeline interface. Lookups
// go straight to the cache; a pipeline they return can be handed back to be reduced to plain
// structs of target formats, stages and handles, so callers need not read keys or stage arrays
// themselves. Those descriptive calls accept a null pipeline and answer with defaults, while
// binding resources needs a real one. The free functions below build the seam, recover the cache
// from it, and fill the members of a parts set that are still null with inert forms.
class PipelineCacheSeam final : public RasterizerPipelines {
public:
    PipelineCacheSeam(const CacheDeps& deps, u32 block_shift)
        : cache(deps.instance, deps.scheduler, deps.liverpool, block_shift) {}

    const GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared) override {
        return cache.GetGraphicsPipeline(params, prepared);
    }
    const PreparedDraw* CurrentPreparedDraw() const override { return cache.CurrentPrepared(); }
    const ComputePipeline* GetComputePipeline() override { return cache.GetComputePipeline(); }
    PipelineTargets TargetsOf(const GraphicsPipeline* pipeline) const override {
        PipelineTargets targets;
        if (!pipeline) {
            return targets;
        }
        const GraphicsPipelineKey& key = pipeline->GetKey();
        targets.color_mask = key.mrt_mask;
        // A zero sample count in the key is reported as one, so max_samples 0 with color_samples
        // 4, 0 gives samples 1 and target_samples 4, 1.
        targets.samples = key.max_samples ? key.max_samples : u8{1};
        for (u32 n = 0; n < targets.target_samples.size(); ++n) {
            targets.target_samples[n] = key.color_samples[n] ? key.color_samples[n] : u8{1};
            targets.write_masks[n] = key.write_masks[n];
        }
        targets.motion = key.object_motion != 0;
        // The key holds permutation hashes; the programs' own are in the stages.
        const auto& stages = pipeline->Stages();
        // Either stage may be absent, in which case its hash stays 0.
        const Shader::Info* vs = stages[static_cast<u32>(Shader::SwStage::Vertex)];
        const Shader::Info* ps = stages[static_cast<u32>(Shader::SwStage::Fragment)];
        targets.vs_hash = vs ? vs->pgm_hash : 0;
        targets.ps_hash = ps ? ps->pgm_hash : 0;
        return targets;
    }
    const Shader::Info* ComputeInfoOf(const ComputePipeline* pipeline) const override {
        return pipeline ? pipeline->Stages()[static_cast<u32>(Shader::SwStage::Compute)] : nullptr;
    }
    RecordView RecordViewOf(const GraphicsPipeline* pipeline) const override {
        RecordView view;
        if (pipeline) {
            view.handle = pipeline->Handle();
            view.square = pipeline->GetSquarePipeline();
            view.stages = pipeline->Stages();
            const auto& fetch = pipeline->GetFetchShader();
            // An absent fetch shader must become null here, since dereferencing an empty one is
            // not allowed.
            view.fetch = fetch ? &*fetch : nullptr;
        }
        return view;
    }
    // Leaves square and fetch at their defaults and sets the compute flag, by which a reader can
    // tell this view from a graphics one.
    RecordView RecordViewOf(const ComputePipeline* pipeline) const override {
        RecordView view;
        if (pipeline) {
            view.handle = pipeline->Handle();
            view.stages = pipeline->Stages();
            view.compute = true;
        }
        return view;
    }
    // Dereferences the pipeline without a check, unlike RecordViewOf, so the caller must have
    // dealt with a failed lookup first.
    void BindPipelineResources(const GraphicsPipeline* pipeline, std::vector<vk::WriteDescriptorSet>& set_writes,
                               const Shader::PushData& push) override {
        pipeline->BindResources(set_writes, push);
    }
    void BindPipelineResources(const ComputePipeline* pipeline, std::vector<vk::WriteDescriptorSet>& set_writes,
                               const Shader::PushData& push) override {
        pipeline->BindResources(set_writes, push);
    }
    const GraphicsPipeline* VertexInputsOf(const GraphicsPipeline* pipeline) const override { return pipeline; }

    PipelineCache cache;
};

} // namespace

std::unique_ptr<RasterizerPipelines> MakePipelineCacheSeam(const CacheDeps& deps, u32 block_shift) {
    return std::make_unique<PipelineCacheSeam>(deps, block_shift);
}

// Any other implementation, the inert base included, fails the cast and gives null. The result
// points into the seam and dies with it.
PipelineCache* RealPipelineCache(RasterizerPipelines& seam) {
    auto* real = dynamic_cast<PipelineCacheSeam*>(&seam);
    return real ? &real->cache : nullptr;
}

// Replaces null members alone, so parts already supplied are kept and a second call changes
// nothing. The same object is returned for chaining.
RasterizerParts& WithInertCaches(RasterizerParts& parts, const Instance& instance) {
    if (!parts.buffer_cache) {
        parts.buffer_cache = MakeInertBufferCache(instance);
    }
    if (!parts.texture_cache) {
        parts.texture_cache = std::make_unique<RasterizerTextureCache>();
    }
    if (!parts.pipeline_cache) {
        parts.pipeline_cache = std::make_unique<RasterizerPipelines>();
    }
    if (!parts.draw_preparation) {
        parts.draw_preparation = std::make_unique<RasterizerDrawPreparation>();
    }
    return parts;
}

} // namespace Vulkan
