/*
 * Joins the pipeline cache to its saved form on disk: shader specialisations and fetch shaders are
 * turned into records and back, saved programs become live ones, and saved pipelines are rebuilt
 * and put into the cache's maps. A new shader goes through KeepSpirv and then SaveShader, which
 * takes the kept words. A restored pipeline is first reserved as a null map entry, then built,
 * then installed, and entries left null are removed at the end. Shader modules belong to the saved
 * program until ToProgram hands them to a live one. The PipelineCache methods at the end mostly
 * pass calls on to this object or to the on-demand store.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_persist.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "common/logging/log.h"
#include "shader_recompiler/exception.h"
#include "emulator_settings.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_validation.h"

namespace Vulkan {
namespace {

// Entry images are the in-memory form, byte for byte.
template <typename Out, typename Source>
void CopyImages(Out& out, const Source& in) {
    // The copy counts elements of the source but writes into the destination's type, so both need
    // the same size. Three elements of 8 bytes become three elements and 24 bytes.
    static_assert(sizeof(typename Out::value_type) == sizeof(typename Source::value_type));
    static_assert(std::is_trivially_copyable_v<typename Source::value_type>);
    out.resize(in.size());
    // An empty container may give a null data pointer, which memcpy must not get even for zero
    // bytes.
    if (!in.empty()) {
        // Both sides are trivially copyable images of the same bytes.
        std::memcpy(static_cast<void*>(out.data()), in.data(), in.size() * sizeof(typename Source::value_type));
    }
}

// The five specialisation lists, which both forms name alike.
template <typename To, typename From>
void CopyEntryLists(To& to, const From& from) {
    // Works in both directions, for saving and restoring. A list missing here would be lost
    // without a compile error.
    CopyImages(to.vs_attribs, from.vs_attribs);
    CopyImages(to.buffers, from.buffers);
    CopyImages(to.images, from.images);
    CopyImages(to.fmasks, from.fmasks);
    CopyImages(to.samplers, from.samplers);
}

// Removes the entries still waiting for a pipeline.
template <typename Map>
void EraseEmpty(Map& map) {
    for (auto it = map.begin(); it != map.end();) {
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = it->second ? std::next(it) : map.erase(it);
    }
}

// Carries a finished pipeline through code that knows just the base type; InstallGraphics casts it
// back.
struct BuiltGraphics final : BuiltPipeline {
    std::unique_ptr<GraphicsPipeline> pipeline;
};

struct BuiltCompute final : BuiltPipeline {
    std::unique_ptr<ComputePipeline> pipeline;
};

// A restoring constructor whose checks fail the build instead of the
// process: saved values that trip a check, like a driver's refusal, leave
// null and the reason.
template <typename T, typename... Args>
std::unique_ptr<T> Restore(std::string& failure, Args&&... args) {
    try {
        // Has to stand before the construction, so that checks tripped inside the constructor
        // reach the catch below.
        const Shader::CompileScope scope;
        auto pipeline = std::make_unique<T>(std::forward<Args>(args)...);
        // The second way to fail: the constructor returned but the object reports a failure. The
        // reason is copied out before the return destroys the object.
        if (pipeline->Failed()) {
            failure = pipeline->Failure();
            return nullptr;
        }
        return pipeline;
    } catch (const Shader::CompileError& error) {
        failure = error.what();
        return nullptr;
    }
}

} // namespace

// The counterpart of GuestFetchShader. The two carry the same four members, and one added to the
// saved form has to be added to both.
ShaderRecord::FetchShaderData RecordFetchShader(const Shader::Gcn::FetchShaderData& fetch) {
    ShaderRecord::FetchShaderData record;
    record.code_size = fetch.code_size;
    CopyImages(record.attributes, fetch.attributes);
    record.vertex_offset_sgpr = fetch.vertex_offset_sgpr;
    record.instance_offset_sgpr = fetch.instance_offset_sgpr;
    return record;
}

Shader::Gcn::FetchShaderData GuestFetchShader(const ShaderRecord::FetchShaderData& record) {
    Shader::Gcn::FetchShaderData fetch;
    fetch.code_size = record.code_size;
    CopyImages(fetch.attributes, record.attributes);
    fetch.vertex_offset_sgpr = record.vertex_offset_sgpr;
    fetch.instance_offset_sgpr = record.instance_offset_sgpr;
    return fetch;
}

ShaderRecord::StageSpecialization RecordSpecialization(const Shader::StageSpecialization& spec) {
    // The runtime info is saved as raw bytes, so a change of its size stops the build here instead
    // of cutting or overrunning the image.
    static_assert(sizeof(spec.runtime_info) == sizeof(ShaderRecord::RuntimeInfoImage));
    ShaderRecord::StageSpecialization record;
    // The order binding, buffer, user data is the one in which GuestSpecialization reads the
    // values back.
    record.start = {spec.bindings.binding, spec.bindings.buffer, spec.bindings.user_data};
    std::memcpy(record.runtime_info.bytes.data(), &spec.runtime_info, sizeof(spec.runtime_info));
    record.resource_mask = spec.bitset;
    if (spec.fetch_shader_data) {
        record.fetch_shader_data = RecordFetchShader(*spec.fetch_shader_data);
    }
    CopyEntryLists(record, spec);
    return record;
}

Shader::StageSpecialization GuestSpecialization(const ShaderRecord::StageSpecialization& record,
                                                const Shader::Info& info, const Shader::Profile& profile) {
    // Built over an info without resources, so that nothing is read from
    // guest state; every member is then taken from the record.
    static const Shader::Info kNoResources{};
    Shader::StageSpecialization spec{kNoResources, Shader::RuntimeInfo{}, profile,
                                     Shader::Backend::Bindings{record.start.binding, record.start.buffer,
                                                               record.start.user_data}};
    // Replaces the placeholder info given to the constructor. The specialisation keeps this
    // pointer, so the caller's info must outlive it; ToProgram passes the info inside the
    // heap-allocated Program.
    spec.info = &info;
    std::memcpy(&spec.runtime_info, record.runtime_info.bytes.data(), sizeof(spec.runtime_info));
    spec.bitset = record.resource_mask;
    if (record.fetch_shader_data) {
        spec.fetch_shader_data = GuestFetchShader(*record.fetch_shader_data);
    }
    CopyEntryLists(spec, record);
    return spec;
}

CachePersistence::CachePersistence(PipelineCache& cache_)
    : cache{cache_}, warmup{*this}, background{std::make_unique<BackgroundLoader>(*this)} {}

// Stops the loader first, so that its workers no longer touch the programs. Then it destroys the
// modules still in saved slots; those given to a live program were nulled by ToProgram and are
// skipped.
CachePersistence::~CachePersistence() {
    Stop();
    const vk::Device device = cache.instance.GetDevice();
    for (auto& [hash, program] : programs) {
        for (const DiskPermutation& slot : program->slots) {
            if (slot.module) {
                device.destroyShaderModule(slot.module);
            }
        }
    }
}

void CachePersistence::Stop() {
    // The loader's destructor stops the walk and joins every worker; queued
    // stages and built pipelines go with it.
    background.reset();
    StopBinaryConversion();
}

void CachePersistence::StartBinaryConversion() {
    Vulkan::StartBinaryConversion(binary_conversion, cache.instance.GetPipelineBinaryKey().keySize,
                                  PipelineBinaryDirectory());
}

void CachePersistence::StopBinaryConversion() {
    Vulkan::StopBinaryConversion(binary_conversion);
}

// Holds the words of the latest emitted module until SaveShader takes them. A second call replaces
// the first one's words, and with the store closed nothing is kept.
void CachePersistence::KeepSpirv(std::span<const u32> words) {
    if (Store().IsOpened()) {
        spirv.assign(words.begin(), words.end());
        // The words passed the validator when they were emitted: a later
        // run that reads them from the store need not validate them again.
        PipelineValidations().Keep(Shader::Backend::SPIRV::ModuleDigest::Of(words));
    }
}

void CachePersistence::SaveShader(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 hash,
                                  u64 permutation) {
    // The kept words are taken before any test, so that a shader that isn't saved cannot leave its
    // words for the next one. A moved-from vector has no guaranteed contents, hence the clear.
    std::vector<u32> words = std::move(spirv);
    spirv.clear();
    // A motion capture vertex shader holds this process's buffer addresses.
    const bool motion = info.stage == Shader::HwStage::Vertex && spec.runtime_info.vs_info.object_motion;
    if (words.empty() || motion || !Store().IsOpened()) {
        return;
    }
    const ShaderRecord::StageSpecialization record = RecordSpecialization(spec);
    // The digest is computed here, before the next call moves the words away.
    RegisterShaderMeta(info, record.fetch_shader_data, record, ShaderMetaKey(hash, permutation), permutation,
                       SpirvDigest::Of(words));
    RegisterShaderBinary(std::move(words), hash, permutation);
}

// Null if the hash is unknown or the program ends up without a permutation. ToProgram empties the
// saved slots, so adopting the same hash again finds just the modules added since.
std::unique_ptr<Program> CachePersistence::AdoptProgram(u64 hash, Shader::HwStage stage, Shader::SwStage l_stage,
                                                       const Shader::ShaderParams& params) {
    const auto found = programs.find(hash);
    if (found == programs.end()) {
        return nullptr;
    }
    std::unique_ptr<Program> program = ToProgram(*found.value(), stage, l_stage, params);
    if (!program->HasPermutation()) {
        return nullptr;
    }
    return program;
}

std::unique_ptr<Program> CachePersistence::ToProgram(DiskProgram& saved, Shader::HwStage stage,
                                                     Shader::SwStage l_stage, const Shader::ShaderParams& params) {
    auto program = std::make_unique<Program>(stage, l_stage, params);
    // A copy, because the next line overwrites the whole info, including the code address and user
    // data that the constructor set from params.
    const Shader::Info entry = program->info;
    program->info = saved.info;
    // What the draw knows of the code now.
    program->info.pgm_base = entry.pgm_base;
    program->info.user_data = entry.user_data;
    // Taken after the address and user data are put back, so that the copy holds them too.
    program->info_copy = std::make_unique<Shader::Info>(program->info);
    for (u64 index = 0; index < saved.slots.size(); ++index) {
        DiskPermutation& slot = saved.slots[index];
        if (!slot.module) {
            continue;
        }
        // The saved index is passed on, so a permutation keeps its number, under which it was
        // stored, even when slots before it are empty. With modules in slots 0 and 2 of 4, they go
        // in as 0 and 2, and the list is then brought up to 4 if shorter.
        program->InsertPermut(slot.module, GuestSpecialization(slot.spec, program->info, cache.profile), index);
        // The live program has the module now. Nulling the slot keeps the destructor from
        // destroying it and a second conversion from using it again.
        slot.module = vk::ShaderModule{};
    }
    // Empty slots stay, so that the next new permutation fills them.
    if (program->modules.size() < saved.slots.size()) {
        program->modules.resize(saved.slots.size());
    }
    return program;
}

Storage::DataBase& CachePersistence::Store() {
    return PipelineStore();
}

bool CachePersistence::CheckCacheProfile() {
    return Vulkan::CheckCacheProfile(Store(), cache.profile, EmulatorSettingsImpl::IsPipelineCacheEnabled());
}

// The map keeps ownership; the pointer ends with the program, for instance when InsertProgram
// replaces it.
DiskProgram* CachePersistence::FindProgram(u64 hash) {
    const auto found = programs.find(hash);
    return found == programs.end() ? nullptr : found->second.get();
}

// Replaces a program already stored under the hash. The reference survives growth of the map,
// since the program itself sits behind a unique_ptr.
DiskProgram& CachePersistence::InsertProgram(u64 hash, std::unique_ptr<DiskProgram> program) {
    auto& slot = programs[hash];
    slot = std::move(program);
    return *slot;
}

vk::ShaderModule CachePersistence::CreateModule(std::span<const u32> words) {
    return CreateSavedShaderModule(words, cache.instance.GetDevice());
}

// Enters the key with a null pipeline, which marks it as waiting. True means this call added it;
// false means it was already there, waiting or built, and is left unchanged.
bool CachePersistence::ReserveGraphics(const GraphicsPipelineKey& key) {
    return cache.graphics_pipelines.try_emplace(key, nullptr).second;
}

bool CachePersistence::ReserveCompute(const ComputePipelineKey& key) {
    return cache.compute_pipelines.try_emplace(key.value, nullptr).second;
}

std::unique_ptr<BuiltPipeline> CachePersistence::BuildGraphics(GraphicsBuild& build) {
    // A restoring pipeline takes nothing from guest state; these stand in.
    const std::array<Shader::RuntimeInfo, kNumStageSlots> runtime_infos{};
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    if (build.stages.fetch_shader) {
        fetch = GuestFetchShader(*build.stages.fetch_shader);
    }
    auto built = std::make_unique<BuiltGraphics>();
    built->pipeline = Restore<GraphicsPipeline>(build.failure, cache.instance, cache.scheduler, cache.set_source,
                                                cache.profile, build.key, *cache.pipeline_cache, build.stages.infos,
                                                runtime_infos, std::move(fetch), build.stages.modules, build.support,
                                                true);
    // A failed build returns null and not a wrapper around null, with the reason in build.failure.
    // InstallGraphics depends on this.
    return built->pipeline ? std::move(built) : nullptr;
}

// Works like BuildGraphics, but with one info and one module, and no fetch shader or runtime infos
// to supply.
std::unique_ptr<BuiltPipeline> CachePersistence::BuildCompute(ComputeBuild& build) {
    auto built = std::make_unique<BuiltCompute>();
    built->pipeline = Restore<ComputePipeline>(build.failure, cache.instance, cache.scheduler, cache.set_source,
                                               cache.profile, *cache.pipeline_cache, build.key, *build.info,
                                               build.module, build.support, true);
    return built->pipeline ? std::move(built) : nullptr;
}

vk::SampleCountFlags CachePersistence::FramebufferSampleCounts() {
    const vk::PhysicalDeviceLimits& limits = cache.instance.GetProperties().limits;
    // Keeps the counts that colour, depth and stencil attachments all support. With 1, 2, 4 and 8
    // for colour and depth but 1 and 4 for stencil, the result is 1 and 4.
    return limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts &
           limits.framebufferStencilSampleCounts;
}

void CachePersistence::InstallGraphics(const GraphicsPipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) {
    // The cast is unchecked, so the object must come from BuildGraphics. A null one, from a failed
    // build, leaves the entry null for RemoveEmptySlots to erase.
    auto* built = static_cast<BuiltGraphics*>(pipeline.get());
    cache.graphics_pipelines[key] = built ? std::move(built->pipeline) : nullptr;
}

void CachePersistence::InstallCompute(const ComputePipelineKey& key, std::unique_ptr<BuiltPipeline> pipeline) {
    auto* built = static_cast<BuiltCompute*>(pipeline.get());
    cache.compute_pipelines[key.value] = built ? std::move(built->pipeline) : nullptr;
}

// Belongs after the last install. An entry whose build is still under way is null as well and
// would be erased, after which the same key could be reserved a second time.
void CachePersistence::RemoveEmptySlots() {
    EraseEmpty(cache.graphics_pipelines);
    EraseEmpty(cache.compute_pipelines);
}

void CachePersistence::DestroyModule(vk::ShaderModule module) {
    cache.instance.GetDevice().destroyShaderModule(module);
}

void CachePersistence::LockProgramMap() {
    // Guards the cache's own program map, not the saved programs held here. The lock stays held
    // after the return, so each call needs its UnlockProgramMap, and InsertDiskProgram takes the
    // same lock.
    cache.programs_lock.lock();
}

void CachePersistence::UnlockProgramMap() {
    cache.programs_lock.unlock();
}

bool CachePersistence::CompileInFlight(const DiskProgram&) {
    // The cache compiles on the lookup thread, which is the one pumping.
    return false;
}

bool CachePersistence::HasGraphics(const GraphicsPipelineKey& key) {
    // Also true for a key that is merely reserved and has no pipeline yet.
    return cache.graphics_pipelines.contains(key);
}

bool CachePersistence::HasCompute(const ComputePipelineKey& key) {
    return cache.compute_pipelines.contains(key.value);
}

WarmupHost::BuildTotals CachePersistence::GraphicsBuildTotals() {
    // Two separate relaxed loads: a build that finishes between them can show up in the time but
    // not in the count.
    return {g_kw_pipelines_built.load(std::memory_order_relaxed),
            g_kw_pipeline_total_ns.load(std::memory_order_relaxed)};
}

// The cache's persistence calls.

void PipelineCache::WarmUp(const std::function<void(u32, u32)>& progress) {
    persist->Warmup().WarmUp(progress);
}

bool PipelineCache::StartBackgroundWarmUp() {
    BackgroundLoader* loader = persist->Background();
    // False both when there is no loader and when the loader does not start.
    return loader && loader->StartBackgroundWarmUp();
}

bool PipelineCache::StartOnDemand() {
    // The callback captures this, so the cache must still exist whenever the store calls it.
    // Success is read afterwards from DiskShadersActive, and false tells the caller that the
    // on-demand store is not in use.
    disk_shaders->StartOnDemand(profile, EmulatorSettingsImpl::IsPipelineCacheEnabled(),
                                [this] { StartBinaryConversion(); });
    if (!DiskShadersActive()) {
        LOG_WARNING("Render.Vulkan", "Pipeline startup: on-demand store not in use; warming up in the background");
        return false;
    }
    return true;
}

void PipelineCache::PumpWarmUp() {
    // Background may give null, as there is no loader after Stop; pumping then does nothing.
    if (BackgroundLoader* loader = persist->Background()) {
        loader->PumpWarmUp();
    }
}

void PipelineCache::StopWarmUp() {
    if (BackgroundLoader* loader = persist->Background()) {
        loader->StopWarmUp();
    }
}

void PipelineCache::StartBinaryConversion() {
    persist->StartBinaryConversion();
}

void PipelineCache::StopBinaryConversion() {
    persist->StopBinaryConversion();
}

void PipelineCache::Sync() {
    // Passes the two stopping steps as callbacks, so SyncPipelineStore decides when each one runs.
    // One ends the loader and the binary conversion, the other drains the compilers and merges
    // their caches.
    SyncPipelineStore(persist->Store(), [this] { persist->Stop(); }, [this] { FinishCompilations(); });
}

void PipelineCache::InsertDiskProgram(u64 hash, std::unique_ptr<DiskProgram> saved) {
    // The draw that asked for it sets the code address and user data.
    const Shader::ShaderParams params{};
    // Done before the lock is taken, so that it is held just for the map entry. The conversion
    // moves the modules out of saved, which can then be destroyed on return.
    std::unique_ptr<Program> program = persist->ToProgram(*saved, saved->info.stage, saved->info.l_stage, params);
    std::unique_lock lock{programs_lock};
    programs[hash] = std::move(program);
}

void PipelineCache::SavePermutation(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 hash,
                                    u64 perm) {
    persist->SaveShader(info, spec, hash, perm);
    if (DiskShadersActive()) {
        // Counts the permutation even when SaveShader stored nothing, as for a motion capture
        // shader.
        ++disk_shaders->counters.permutations_compiled;
    }
}

bool PipelineCache::DiskShadersActive() const {
    return disk_shaders->DiskShadersActive();
}

u64 PipelineCache::NewPermutationIndex(const Program& program) const {
    // The list includes the empty places that ToProgram keeps, so that a new permutation can fill
    // one of them.
    return disk_shaders->NewPermutationIndex(program.modules);
}

bool PipelineCache::NewPipelineKey(const std::string& name) {
    return disk_shaders->NewPipelineKey(name);
}

void PipelineCache::ReportDiskShaders() {
    disk_shaders->ReportDiskShaders();
}

void PipelineCache::StopDiskPrefetch() {
    disk_shaders->StopDiskPrefetch();
}

} // namespace Vulkan
