// Draw preparation through the pipeline cache: on a worker thread, the key
// and the stages of one direct draw from the worker's own registers, and the
// T#, S# and V# of every stage read through the worker's info copies.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/draw_preparation.h"

namespace Vulkan {

class PipelineCache;

// A sampler's S# as the shader sees it now: each dword from the flattened
// buffer or the resource's inline value by its mask (all zero when a dword is
// unknown or out of the buffer), then the resource's fix-up of dword 0.
[[nodiscard]] AmdGpu::Sampler ReadSamplerSharp(const Shader::Info& info, const Shader::SamplerResource& sampler);

// The V# a binder takes for a buffer resource: a guest buffer's descriptor,
// the null V# (first half 1, second half 0) for every other kind.
[[nodiscard]] AmdGpu::Buffer ReadBufferSharp(const Shader::Info& info, const Shader::BufferResource& buffer);

class PipelineCacheDrawPreparer final : public DrawPreparer {
public:
    // Worker indices at or above this prepare nothing.
    static constexpr u32 kMaxWorkers = 16;

    explicit PipelineCacheDrawPreparer(PipelineCache& cache_) : cache{cache_} {}
    ~PipelineCacheDrawPreparer() override;

    bool PrepareDraw(u32 worker, const AmdGpu::Regs& regs, PreparedDraw& record, AmdGpu::PreparedArena& arena,
                     std::vector<FetchInput>& fetch) override;

private:
    // One worker's state, touched only by that worker's thread.
    struct Worker {
        PipelineSelection selection;
        PrepareContext context;
        std::vector<AmdGpu::Image> images;
        std::vector<u64> image_hashes;
        std::vector<AmdGpu::Sampler> samplers;
        std::vector<AmdGpu::Buffer> buffers;
    };
    void FillStage(Worker& state, const PrepareStageEntry& entry, PreparedStage& out, AmdGpu::PreparedArena& arena);

    PipelineCache& cache;
    std::array<std::unique_ptr<Worker>, kMaxWorkers> workers;
};

} // namespace Vulkan
