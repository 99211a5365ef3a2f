// Loading saved pipelines and the blocking warm-up: every saved pipeline
// record, with the shader records of its stages, turned into programs,
// modules and pipelines of the pipeline cache before the game draws, built
// on the warm-up thread or, with KW_PARALLEL_WARMUP, on a worker pool.
//
// The pipeline cache is reached through WarmupHost: its blob store, program
// map, pipeline maps and the preloading pipeline constructors. The cache
// owns one PipelineWarmup and implements the host.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/serdes.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_pool.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

// A finished pipeline on its way from a constructor to its map, in the
// host's own type (the cache wraps its owned graphics or compute pipeline).
class BuiltPipeline {
public:
    virtual ~BuiltPipeline() = default;
};

// The stage arrays a pipeline is built from, by stage slot (the order of the
// stage keys in the graphics key).
struct WarmStages {
    std::array<const Shader::Info*, kNumStageSlots> infos{};
    std::array<vk::ShaderModule, kNumStageSlots> modules{};
    // That of the last present stage in slot order.
    std::optional<ShaderRecord::FetchShaderData> fetch_shader;

    void Clear() { *this = WarmStages{}; }
};

struct GraphicsBuild {
    GraphicsPipelineKey key{};
    WarmStages stages;
    // The restoring constructor adds the discard stage exactly when the
    // support's discard words are present.
    GraphicsPipelineSupport support;
    // Why the build made no pipeline.
    std::string failure;
};

struct ComputeBuild {
    ComputePipelineKey key{};
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    ComputePipelineSupport support{};
    std::string failure;
};

// What the warm-ups need of the pipeline cache.
class WarmupHost {
public:
    virtual ~WarmupHost() = default;

    virtual Storage::DataBase& Store() = 0;
    // The cache-profile check: false when there is nothing to warm up.
    virtual bool CheckCacheProfile() = 0;

    // The program map; a blocking warm-up writes it without the program-map
    // lock, as no draw runs yet.
    virtual DiskProgram* FindProgram(u64 hash) = 0;
    virtual DiskProgram& InsertProgram(u64 hash, std::unique_ptr<DiskProgram> program) = 0;
    // A module from saved SPIR-V words, null when they are refused.
    virtual vk::ShaderModule CreateModule(std::span<const u32> words) = 0;

    // Reserves an empty slot for the key; false when the key is there already.
    virtual bool ReserveGraphics(const GraphicsPipelineKey& key) = 0;
    virtual bool ReserveCompute(const ComputePipelineKey& key) = 0;
    // The constructors with the preloading flag set; called from pool
    // workers too. A pipeline the driver refuses gives null with the
    // build's failure set; another error leaves by exception.
    virtual std::unique_ptr<BuiltPipeline> BuildGraphics(GraphicsBuild& build) = 0;
    virtual std::unique_ptr<BuiltPipeline> BuildCompute(ComputeBuild& build) = 0;
    // The sample counts the device's framebuffers take (colour, depth and
    // stencil alike), which a pipeline record's values are checked against.
    virtual vk::SampleCountFlags FramebufferSampleCounts() = 0;
    // Makes the pipeline the key's value (an entry is created if absent; a
    // previous value is destroyed).
    virtual void InstallGraphics(const GraphicsPipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) = 0;
    virtual void InstallCompute(const ComputePipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) = 0;
    // Removes every map entry that still has no pipeline.
    virtual void RemoveEmptySlots() = 0;

    // What the background warm-up needs besides.
    virtual void DestroyModule(vk::ShaderModule module) = 0;
    // The program-map lock for writing: the compile workers read the map
    // while the game runs.
    virtual void LockProgramMap() = 0;
    virtual void UnlockProgramMap() = 0;
    // A shader compilation job for the program is queued or running.
    virtual bool CompileInFlight(const DiskProgram& program) = 0;
    // The key is in its map, with or without a pipeline yet.
    virtual bool HasGraphics(const GraphicsPipelineKey& key) = 0;
    virtual bool HasCompute(const ComputePipelineKey& key) = 0;
    // The graphics pipeline constructor's process-wide figures: pipelines
    // created and nanoseconds spent constructing them.
    struct BuildTotals {
        u32 built = 0;
        u64 total_ns = 0;
    };
    virtual BuildTotals GraphicsBuildTotals() = 0;
};

// KW_PARALLEL_WARMUP: off when unset, empty or beginning with '0'.
bool ParallelWarmupWanted(const char* value);

// The loaders' line for a saved pipeline whose creation failed: it counts as
// stale and nothing is installed.
void ReportRestoreFailure(const std::string& record, const std::string& failure);

class PipelineWarmup {
public:
    using Progress = std::function<void(u32 done, u32 total)>;

    explicit PipelineWarmup(WarmupHost& host);
    ~PipelineWarmup();
    PipelineWarmup(const PipelineWarmup&) = delete;
    PipelineWarmup& operator=(const PipelineWarmup&) = delete;

    // Loads every saved pipeline before the game runs. hardware_threads
    // sizes the parallel pool (std::thread::hardware_concurrency by default).
    void WarmUp(const Progress& progress);
    void WarmUp(const Progress& progress, u32 hardware_threads);

    // The record's pipeline from its stages.
    bool LoadComputePipeline(const PipelineRecord::Parsed& record);
    bool LoadGraphicsPipeline(PipelineRecord::Parsed& record);
    // The whole record of the file `name` (without extension): false for
    // another version or a record not loaded.
    bool LoadRecord(const std::string& name, std::vector<u8>&& bytes);

    // Set only while a parallel blocking warm-up runs.
    WarmupPool* parallel_pool = nullptr;
    std::mutex warmed_mutex;
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<BuiltPipeline>>> warmed_graphics;
    std::vector<std::pair<ComputePipelineKey, std::unique_ptr<BuiltPipeline>>> warmed_compute;

    // The stage scratch, empty between records.
    WarmStages scratch;

private:
    // The saved stage of the meta key into the program map and the stage
    // scratch at slot.
    bool LoadStageByKey(u64 meta_key, u32 slot);
    void InstallWarmed();

    WarmupHost& host;
    // Meta keys refused once in this warm-up: the pipelines that share them
    // are stale without a second read or line.
    std::unordered_set<u64> refused_stages;
};

} // namespace Vulkan
