// The pipeline cache's side of the persistent cache: the warm-up host over
// the cache's maps and constructors, the saving of shader and pipeline
// records as the cache compiles, and the owners of the blocking and the
// background warm-up and of the pipeline-binary conversion.
//
// The programs a warm-up loads are kept here, apart from the cache's own
// program map: the pipelines built from them borrow their infos and modules,
// and a draw's lookup finds those pipelines by key.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <tsl/hopscotch_map.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_program.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_background.h"

namespace Vulkan {

class PipelineCache;

// The permutation key as the meta record stores it.
ShaderRecord::StageSpecialization RecordSpecialization(const Shader::StageSpecialization& spec);
ShaderRecord::FetchShaderData RecordFetchShader(const Shader::Gcn::FetchShaderData& fetch);
Shader::Gcn::FetchShaderData GuestFetchShader(const ShaderRecord::FetchShaderData& fetch);
// The cache's key from a stored one, belonging to info.
Shader::StageSpecialization GuestSpecialization(const ShaderRecord::StageSpecialization& record,
                                                const Shader::Info& info, const Shader::Profile& profile);

class CachePersistence final : public WarmupHost {
public:
    explicit CachePersistence(PipelineCache& cache);
    // Stop must have run: no worker may still build.
    ~CachePersistence() override;
    CachePersistence(const CachePersistence&) = delete;
    CachePersistence& operator=(const CachePersistence&) = delete;

    PipelineWarmup& Warmup() { return warmup; }
    // Null once stopped.
    BackgroundLoader* Background() { return background.get(); }
    // Ends the background warm-up and joins its workers, then the binary
    // conversion. Before the cache destroys its pipelines.
    void Stop();
    void StartBinaryConversion();
    void StopBinaryConversion();

    // The words of the module just compiled (and validated), kept for its
    // record while the store is open, with their validation record.
    void KeepSpirv(std::span<const u32> words);
    // The shader's meta and SPIR-V records, after the permutation is stored.
    void SaveShader(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 hash, u64 permutation);

    // The warmed program of the hash, as the cache's program map takes it, or
    // null. Its modules pass to the new program; its info stays here for the
    // pipelines built from it.
    std::unique_ptr<Program> AdoptProgram(u64 hash, Shader::HwStage stage, Shader::SwStage l_stage,
                                          const Shader::ShaderParams& params);
    // A program read from the store in the program map's form: the saved
    // one's modules pass to it, its empty slots stay.
    std::unique_ptr<Program> ToProgram(DiskProgram& saved, Shader::HwStage stage, Shader::SwStage l_stage,
                                       const Shader::ShaderParams& params);

    Storage::DataBase& Store() override;
    bool CheckCacheProfile() override;
    DiskProgram* FindProgram(u64 hash) override;
    DiskProgram& InsertProgram(u64 hash, std::unique_ptr<DiskProgram> program) override;
    vk::ShaderModule CreateModule(std::span<const u32> words) override;
    bool ReserveGraphics(const GraphicsPipelineKey& key) override;
    bool ReserveCompute(const ComputePipelineKey& key) override;
    std::unique_ptr<BuiltPipeline> BuildGraphics(GraphicsBuild& build) override;
    std::unique_ptr<BuiltPipeline> BuildCompute(ComputeBuild& build) override;
    vk::SampleCountFlags FramebufferSampleCounts() override;
    void InstallGraphics(const GraphicsPipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) override;
    void InstallCompute(const ComputePipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) override;
    void RemoveEmptySlots() override;
    void DestroyModule(vk::ShaderModule module) override;
    void LockProgramMap() override;
    void UnlockProgramMap() override;
    bool CompileInFlight(const DiskProgram& program) override;
    bool HasGraphics(const GraphicsPipelineKey& key) override;
    bool HasCompute(const ComputePipelineKey& key) override;
    BuildTotals GraphicsBuildTotals() override;

private:
    PipelineCache& cache;
    tsl::hopscotch_map<u64, std::unique_ptr<DiskProgram>> programs;
    std::vector<u32> spirv;
    PipelineWarmup warmup;
    std::unique_ptr<BackgroundLoader> background;
    std::unique_ptr<BinaryConversion> binary_conversion;
};

} // namespace Vulkan
