// The one object that turns the register state of a draw or dispatch into a
// ready Vulkan pipeline: it reduces the registers to a key, finds each guest
// shader's program and permutation, compiles what is missing and builds
// pipelines from keys. Every call runs on the command-processor thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <tsl/hopscotch_map.h>

#include "common/types.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_program.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_pool.h"
#include "video_core/renderer_vulkan/transfer/vk_descriptor_heap.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

class CachePersistence;
class DiskShaders;
struct DiskProgram;
struct LastGraphicsLookup;
struct LastGraphicsState;
class Instance;
struct AsyncGraphicsCompilation;
struct AsyncShaderCompilation;
class Scheduler;

// A stage's user-data registers, as many as ShaderParams::user_data points at.
constexpr u32 kUserDataRegs = 16;

// Advanced with atomic adds; the video-out driver reads and resets them per
// flip.
extern std::atomic<u32> g_kw_compiles;
extern std::atomic<u64> g_kw_compile_ns;
extern std::atomic<u32> g_kw_pending_draws;
// IR pools a shader job took from the retained ones instead of new ones.
extern std::atomic<u32> g_kw_pool_reuses;

// The device record the recompiler adapts to. KW_INTERP_INT_FIX is the
// caller's reading of the environment (null when unset).
[[nodiscard]] Shader::Profile MakeShaderProfile(const Instance& instance, u32 page_bits,
                                                const char* interp_int_fix);
// The same for the device as if its driver were `driver` (what the driver
// workarounds are chosen by).
[[nodiscard]] Shader::Profile MakeShaderProfile(const Instance& instance, u32 page_bits, const char* interp_int_fix,
                                                vk::DriverId driver);

// The descriptor heap's sets as pipelines take them.
class HeapSetSource : public DescriptorSetSource {
public:
    explicit HeapSetSource(DescriptorHeap& heap_) : heap{heap_} {}
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout) override { return heap.Commit(layout); }

private:
    DescriptorHeap& heap;
};

class PipelineCache final : public ProgramResolver {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool, u32 page_bits);
    ~PipelineCache() override;
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // Null when the draw must be skipped: a shader or the pipeline is not
    // ready, or a shader of the draw failed to compile.
    GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared);
    // Null when the compute program is not ready.
    ComputePipeline* GetComputePipeline();

    // True when the compilers run and the "async_shaders" setting is on:
    // new shaders and graphics pipelines are then built on workers and the
    // draws that need them are skipped until they are published.
    bool AsyncCompilation() const;
    // Replaces every permutation's use of a module by one compiled from new
    // words; no value when no permutation uses it.
    std::optional<vk::ShaderModule> ReplaceShader(vk::ShaderModule module, std::span<const u32> spirv);
    // Installs finished shader and pipeline jobs; with `wait`, every queued
    // one.
    void PublishShaders(bool wait);
    void PublishGraphics(bool wait);
    std::size_t PendingPrograms() const { return pending_programs.size(); }
    std::size_t PendingGraphics() const { return pending_graphics.size(); }
    u64 QueuedCompiles() const { return compile_compiler ? compile_compiler->Queued() : 0; }
    u64 QueuedCaptures() const { return capture_compiler ? capture_compiler->Queued() : 0; }
    // The compile workers' compiler (tests occupy it); null without compilers.
    AsyncCompiler* CompileCompiler() { return compile_compiler.get(); }

    // On a draw-preparation worker's own selection (prepare_context set):
    // the key for the registers the selection refers to, from programs and
    // permutations that exist. False for tessellated draws, an unusable key
    // or a program the worker could not resolve. Never compiles or queues.
    bool PrepareGraphicsPipeline(PipelineSelection& selection);

    // Tells the overlay of new compiles and pending shader jobs.
    void ReportCompiles();

    StageProgram GetProgram(PipelineSelection& selection, Shader::HwStage stage, Shader::SwStage l_stage,
                            const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings) override;
    AmdGpu::Buffer GetVertexSharp(const Shader::Info& info, const Shader::Gcn::VertexAttribute& attribute) override;
    std::optional<AmdGpu::Buffer> TryGetVertexSharp(const Shader::Info& info,
                                                    const Shader::Gcn::VertexAttribute& attribute) override;

    // Translates and emits one permutation into a new module; fills info and
    // advances bindings. Exceptions of translation and emission propagate.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info, std::span<const u32> code,
                                   u64 perm, Shader::Backend::Bindings& bindings);

    // The on-demand disk shaders (vk_pipeline_disk_shaders.h): reads are
    // active once StartOnDemand indexed or rebuilt the store and while bit 60
    // is clear; then new permutations fill empty slots and pipeline records
    // already saved are not written again.
    bool DiskShadersActive() const;
    u64 NewPermutationIndex(const Program& program) const;
    bool NewPipelineKey(const std::string& name);
    void ReportDiskShaders();
    void StopDiskPrefetch();
    DiskShaders& Disk() { return *disk_shaders; }

    const Shader::Profile& GetProfile() const { return profile; }
    const PreparedDraw* CurrentPrepared() const { return current_prepared; }
    const Program* FindProgram(u64 hash) const;
    u64 ShaderCompiles() const { return shader_compiles; }
    // Drains both compilers, leaves them stopped (later jobs are refused)
    // and merges the workers' pipeline caches into the main one.
    void FinishCompilations();
    // The compilers' queues, queue waits and retained pools on standard
    // output.
    void ReportCompilerStats();
    CompilerWorkers Workers() const { return workers; }

    // Adds `count` distinct graphics keys without a pipeline (keys no draw
    // builds), so that measurements probe a map of a given size.
    void AddUnbuiltGraphicsKeys(u32 count);

    // The persistent cache. The blocking warm-up builds every saved pipeline
    // before the first draw, reporting (done, total); the background one
    // builds them on workers while lookups go on, each lookup pumping it.
    using WarmupPool = Vulkan::WarmupPool;
    void WarmUp(const std::function<void(u32 done, u32 total)>& progress);
    // False only when the store cannot be read from several threads at once.
    bool StartBackgroundWarmUp();
    // The on-demand start-up: the cache-profile check, the disk index or the
    // store's rebuild, the prefetch, then the binary conversion; false, with
    // a warning, when that leaves no disk-shader store in use
    // (DiskShadersActive): the caller then warms the cache up.
    bool StartOnDemand();
    void PumpWarmUp();
    void StopWarmUp();
    void StartBinaryConversion();
    void StopBinaryConversion();
    CachePersistence& Persistence() { return *persist; }
    // The shutdown flush, on the calling thread: stops the warm-up and the
    // binary conversion, finishes and publishes the queued compilations,
    // then closes the store once its queued writes are done. The system
    // itself never calls it; the destructor does not either.
    void Sync();

private:
    // Counts the CPUs, creates the workers' pipeline caches and starts both
    // compilers.
    void StartCompilers();
    // Copies the main pipeline cache into each worker's, once.
    void SeedWorkerCaches();

    // A program that failed, or whose key failed, refuses its draws.
    StageProgram CompileFirst(Program& program, Shader::RuntimeInfo& runtime_info, const Shader::ShaderParams& params,
                              Shader::Backend::Bindings& bindings);
    StageProgram CompileLater(Program& program, Shader::RuntimeInfo& runtime_info, const Shader::ShaderParams& params,
                              Shader::Backend::Bindings& bindings, Shader::StageSpecialization&& spec, u64 perm);
    StageProgram Resolved(Program& program, u64 index, u64 hash, Shader::Backend::Bindings& bindings);
    // Saves a newly compiled permutation's records and counts it while disk
    // shaders are active.
    void SavePermutation(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 hash, u64 perm);
    // The program map's insertion of a program read on demand.
    void InsertDiskProgram(u64 hash, std::unique_ptr<DiskProgram> program);
    // Asynchronous paths (vk_pipeline_cache_async*).
    bool QueueShader(Program& program, Shader::HwStage stage, Shader::SwStage l_stage,
                     const Shader::ShaderParams& params, Shader::RuntimeInfo runtime_info,
                     Shader::Backend::Bindings bindings, u64 perm, bool new_program,
                     std::optional<Shader::StageSpecialization> spec);
    bool CaptureShader(AsyncShaderCompilation& job);
    void CompileShaderJob(AsyncShaderCompilation& job);
    bool AsyncGraphicsMode() const;
    bool HullStageEnabled() const;
    GraphicsPipeline* GetGraphicsPipelineAsync();

    // The prepared draw's pipeline when every check against the live
    // registers holds; never builds or inserts.
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    // A recently found pipeline whose state, everything its key was built
    // from, is the current one (vk_pipeline_cache_last_graphics.cpp);
    // Remember takes the selection's state after a lookup found `pipeline`.
    GraphicsPipeline* TryLastGraphics(DrawIndirectParams params);
    void RememberGraphics(GraphicsPipeline* pipeline, DrawIndirectParams params);
    bool SameGraphicsState(LastGraphicsState& state, DrawIndirectParams params);
    // GetProgram on a draw-preparation worker: reads programs under the
    // shared lock and works on the worker's info copies.
    StageProgram GetWorkerProgram(PipelineSelection& selection, Shader::HwStage stage,
                                  Shader::RuntimeInfo& runtime_info, const Shader::ShaderParams& params,
                                  Shader::Backend::Bindings& bindings);
    Shader::StageSpecialization MakeSpec(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                         Shader::Backend::Bindings bindings) const;
    Shader::StageSpecialization MakeSpec(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                         Shader::Backend::Bindings bindings, const FetchInputs& inputs) const;

    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    HeapSetSource set_source;
    vk::UniquePipelineCache pipeline_cache;
    Shader::Profile profile;
    Shader::Pools pools;
    RuntimeInfoBuilder runtime_info_builder;
    PipelineKeyBuilder key_builder;
    tsl::hopscotch_map<u64, std::unique_ptr<Program>> programs;
    mutable std::shared_mutex programs_lock;
    const PreparedDraw* current_prepared = nullptr;
    tsl::hopscotch_map<u64, std::unique_ptr<ComputePipeline>> compute_pipelines;
    tsl::hopscotch_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsPipelineKeyHash>
        graphics_pipelines;
    PipelineSelection selection;
    std::unique_ptr<LastGraphicsLookup> last_graphics;
    ComputePipelineKey compute_key;
    tsl::hopscotch_map<GraphicsPipelineKey, std::shared_ptr<AsyncGraphicsCompilation>, GraphicsPipelineKeyHash>
        pending_graphics;
    std::vector<Program*> pending_programs;
    // Pipelines registered as built from a module, for ReplaceShader.
    using ModuleKey = std::variant<GraphicsPipelineKey, u64>;
    struct ModuleHash {
        std::size_t operator()(vk::ShaderModule module) const noexcept {
            return std::hash<u64>{}(reinterpret_cast<u64>(static_cast<VkShaderModule>(module)));
        }
    };
    tsl::hopscotch_map<vk::ShaderModule, std::vector<ModuleKey>, ModuleHash> module_keys;

    u32 pipelines_built = 0;
    u64 shader_compiles = 0;
    u64 reported_compiles = 0;
    u32 reported_programs = 0;
    // Local-stage shaders already logged as skipped for unreadable
    // tessellation constants.
    std::unordered_set<u64> tess_unread_logged;
    CompilerPool<Shader::Pools> compiler_pool;
    CompilerWorkers workers{};
    std::vector<vk::UniquePipelineCache> worker_pipeline_caches;
    bool workers_seeded = false;
    // Declared after everything their jobs use, so they stop first.
    std::unique_ptr<AsyncCompiler> capture_compiler;
    std::unique_ptr<AsyncCompiler> compile_compiler;
    // Last: its workers build from the members above.
    friend class CachePersistence;
    std::unique_ptr<CachePersistence> persist;
    // Its prefetch thread reads the store alone; stopped by the destructor.
    std::unique_ptr<DiskShaders> disk_shaders;
};

} // namespace Vulkan
