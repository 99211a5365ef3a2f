// The program lookup of the command-processor thread: the program of a
// stage's shader hash, the permutation for the current state, and the
// compilation of what is missing, on this thread.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/exception.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_persist.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_set_layout.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"

namespace Vulkan {

namespace {

// Rethrows the exception to get at its type. The text is copied into the caller's storage because
// what() may die with the exception, and the returned pointer lives only as long as that string is
// left alone. The error must not be null, which holds for current_exception() inside a catch
// block.
const char* ErrorText(std::exception_ptr error, std::string& storage) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        storage = e.what();
    } catch (...) {
        storage = "Unknown compiler error";
    }
    return storage.c_str();
}

// The flattened user data from the info's current user data: the user data
// and what the resource-table walker gathers behind it.
void RefreshFlatBuffer(Shader::Info& info) {
    ASSERT_MSG(info.user_data.size() <= kUserDataRegs, "RefreshFlatBuf: {} user-data dwords", info.user_data.size());
    // Room for whichever is larger: 16 user-data dwords with a walker size of 40 give 40 dwords,
    // and with a walker size of 0 they give 16, so the copy below fits in either case.
    const std::size_t size = std::max<std::size_t>(info.srt_info.flattened_bufsize_dw, info.user_data.size());
    // Zeroing the whole buffer keeps values of an earlier draw out of dwords the walker does not
    // write. The buffer is compared byte for byte in SameMatchedInputs, where such leftovers would
    // look like changed inputs.
    info.flattened_ud_buf.assign(size, 0);
    std::copy(info.user_data.begin(), info.user_data.end(), info.flattened_ud_buf.begin());
    if (info.srt_info.walker_func != nullptr) {
        info.srt_info.walker_func(info.user_data.data(), info.flattened_ud_buf.data());
    }
}

bool HasFetchStage(Shader::HwStage stage) {
    return stage == Shader::HwStage::Vertex || stage == Shader::HwStage::Export || stage == Shader::HwStage::Local;
}

bool IsTessellationStage(Shader::SwStage stage) {
    return stage == Shader::SwStage::TessellationControl || stage == Shader::SwStage::TessellationEval;
}

} // namespace

// Needs the info's user data to be that of the current draw, since the descriptors are read
// through it. The sharps follow the order of the attributes; a stage without a fetch shader gets
// no fetch data and an empty list.
FetchInputs ReadFetchInputs(const Shader::Info& info) {
    FetchInputs inputs;
    if (HasFetchStage(info.stage) && info.has_fetch_shader) {
        inputs.fetch = Shader::Gcn::ParseFetchShader(info);
        if (inputs.fetch) {
            for (const Shader::Gcn::VertexAttribute& attribute : inputs.fetch->attributes) {
                inputs.sharps.push_back(attribute.GetSharp(info));
            }
        }
    }
    return inputs;
}

// The sizes are compared before the bytes so that memcmp stays inside both lists, and an empty
// list never passes its possibly null data pointer to memcmp.
bool FetchInputs::operator==(const FetchInputs& other) const {
    return fetch == other.fetch && sharps.size() == other.sharps.size() &&
           (sharps.empty() || std::memcmp(sharps.data(), other.sharps.data(), sharps.size() * sizeof(sharps[0])) == 0);
}

// Reads the fetch shader and its descriptors anew. A caller that already holds them, as GetProgram
// does, uses the other overload. The bindings come by value, so building a key does not advance
// the caller's.
Shader::StageSpecialization PipelineCache::MakeSpec(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                                    Shader::Backend::Bindings bindings) const {
    return MakeSpec(info, runtime_info, bindings, ReadFetchInputs(info));
}

// The sources point into inputs, which therefore must live until the key is constructed. The
// bindings must be those the stage starts with, before its own resources are counted.
Shader::StageSpecialization PipelineCache::MakeSpec(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                                    Shader::Backend::Bindings bindings,
                                                    const FetchInputs& inputs) const {
    // Hull and domain permutations follow the strides and the output base in
    // the stage's tessellation constants.
    const Shader::SpecializationSources sources{inputs.fetch ? &*inputs.fetch : nullptr, inputs.sharps,
                                                IsTessellationStage(info.l_stage) ? ReadTessConstantWords(info)
                                                                                  : std::nullopt};
    return Shader::StageSpecialization(info, runtime_info, profile, bindings, sources);
}

namespace {

// Whether the lookup's inputs are those the program's last match was found
// for. Not while a replayed packet's user data stand in for the registers.
bool SameMatchedInputs(const Program& program, const Shader::RuntimeInfo& runtime_info,
                       const Shader::Backend::Bindings& bindings, const FetchInputs& fetch) {
    // The order matters: the range check on perm comes before the slot is read, and the sizes
    // before the bytes. The runtime info is compared as raw bytes, so differing padding can cause
    // a miss, which merely sends the lookup on to the full key comparison.
    const MatchedInputs& last = program.matched;
    const Shader::Info& info = program.info;
    return last.valid && Shader::Info::num_ud_snapshots == 0 && last.perm < program.modules.size() &&
           program.modules[last.perm].module && last.code_address == info.pgm_base && last.bindings == bindings &&
           last.no_msaa == AmdGpu::no_msaa &&
           std::memcmp(&last.runtime_info, &runtime_info, sizeof(runtime_info)) == 0 &&
           last.flat.size() == info.flattened_ud_buf.size() &&
           std::memcmp(last.flat.data(), info.flattened_ud_buf.data(), last.flat.size() * sizeof(u32)) == 0 &&
           last.fetch == fetch;
}

// Stores the inputs of the lookup under way, so it must run while program.info still holds this
// draw's state and before the bindings are advanced. The fetch inputs are moved out of the caller.
void RememberMatchedInputs(Program& program, u64 perm, const Shader::RuntimeInfo& runtime_info,
                           const Shader::Backend::Bindings& bindings, FetchInputs&& fetch) {
    MatchedInputs& last = program.matched;
    // A tessellation stage's key also depends on constants read from guest memory, which
    // SameMatchedInputs does not compare. Its record is never marked valid, so such a stage goes
    // through the full key each time.
    last.valid = !IsTessellationStage(program.info.l_stage) && Shader::Info::num_ud_snapshots == 0;
    last.perm = perm;
    last.runtime_info = runtime_info;
    last.bindings = bindings;
    last.code_address = program.info.pgm_base;
    last.no_msaa = AmdGpu::no_msaa;
    last.flat.assign(program.info.flattened_ud_buf.begin(), program.info.flattened_ud_buf.end());
    last.fetch = std::move(fetch);
}

} // namespace

// Finds or creates the program of the hash, brings its info up to this draw, then looks for a
// permutation: first by unchanged inputs, then by key. What is still lacking is queued when async
// applies and compiled here otherwise. An empty result means the stage has no usable module for
// this draw, and the bindings are then left as they came in. On success they have moved past this
// stage, ready for the next one.
StageProgram PipelineCache::GetProgram(PipelineSelection& selection, Shader::HwStage stage, Shader::SwStage l_stage,
                                       const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings) {
    Shader::RuntimeInfo& runtime_info =
        stage == Shader::HwStage::Fragment && selection.fragment_info_built
            ? selection.runtime_infos[u32(Shader::SwStage::Fragment)]
            : runtime_info_builder.BuildRuntimeInfo(selection, stage, l_stage);
    // A worker's selection leaves here, before anything below loads, compiles or writes to a
    // shared program.
    if (selection.prepare_context != nullptr) {
        return GetWorkerProgram(selection, stage, runtime_info, params, bindings);
    }
    if (selection.tess_constants_unread) {
        // The local stage's output stride comes from the hull stage's
        // constants; without them the draw is skipped.
        if (tess_unread_logged.insert(params.hash).second) {
            const Shader::Info* hull = selection.infos[u32(Shader::SwStage::TessellationControl)];
            LOG_ERROR("Render.Vulkan",
                      "kilnward: shader {:#x} skipped: tessellation constants of hull shader {:#x} unreadable",
                      params.hash, hull != nullptr ? hull->pgm_hash : 0);
        }
        return {};
    }

    // The lookups in this function read the map without the lock, while its insertions and
    // erasures below take the exclusive one, because workers search the map in GetWorkerProgram
    // under the shared lock.
    auto found = programs.find(params.hash);
    // A shader saved by an earlier run is read before anything is compiled.
    if (found == programs.end() && DiskShadersActive() && disk_shaders->LoadDiskProgram(params.hash)) {
        found = programs.find(params.hash);
    }
    // Compute shaders and the shaders of tessellated draws are compiled on
    // the spot.
    const bool async = stage != Shader::HwStage::Compute && AsyncCompilation() && !HullStageEnabled();
    // An earlier asynchronous draw may have queued the program this stage now needs at once. The
    // job is waited for and published instead of being compiled a second time. The timer's scope
    // closes before publication, so only the wait is counted.
    if (!async && found != programs.end() && found->second->pending) {
        if (found->second->pending->job.Future().valid()) {
            const ScopedNsTimer timer{g_kw_compile_wait_ns};
            found->second->pending->job.Future().wait();
        }
        PublishShaders(false);
    }
    if (!async && found != programs.end() && !found->second->failed && !found->second->HasPermutation()) {
        // Neither compiled nor failed: start over.
        std::unique_lock lock{programs_lock};
        // Erasing sends the lookup through the creation path below, which compiles on this thread.
        // The erased iterator is no longer usable, hence the reset to end().
        programs.erase(found);
        found = programs.end();
    }
    if (found == programs.end()) {
        // A program a warm-up loaded serves without a compile.
        if (auto warmed = persist->AdoptProgram(params.hash, stage, l_stage, params)) {
            std::unique_lock lock{programs_lock};
            found = programs.emplace(params.hash, std::move(warmed)).first;
        }
    }
    if (found == programs.end()) {
        // The reference to the program stays good after the pointer moves into the map, since the
        // object itself does not move.
        auto created = std::make_unique<Program>(stage, l_stage, params);
        Program& program = *created;
        if (async) {
            // Queued or not, the program stays: a refused one is queued by
            // a later lookup.
            QueueShader(program, stage, l_stage, params, runtime_info, bindings, 0, true, std::nullopt);
            std::unique_lock lock{programs_lock};
            programs.emplace(params.hash, std::move(created));
            return {};
        }
        {
            std::unique_lock lock{programs_lock};
            programs.emplace(params.hash, std::move(created));
        }
        // The program is in the map before it is compiled, so a failure is remembered there and
        // the shader is not tried again on each draw. The lock is not held while compiling; a
        // worker that finds the program meanwhile sees no info_copy and reports it missing.
        return CompileFirst(program, runtime_info, params, bindings);
    }

    Program& program = *found->second;
    if (program.failed) {
        return {};
    }
    if (!program.HasPermutation()) {
        // The first permutation is in flight, or its queueing was refused.
        if (!program.pending) {
            QueueShader(program, stage, l_stage, params, runtime_info, bindings, 0, true, std::nullopt);
        }
        return {};
    }
    // Workers start from this copy because program.info is rewritten below for each draw. Setting
    // it under the exclusive lock means a worker sees either no copy or a complete one.
    if (!program.info_copy) {
        std::unique_lock lock{programs_lock};
        program.info_copy = std::make_unique<Shader::Info>(program.info);
    }
    // The user data and code address go in first: the flat buffer is gathered from the user data,
    // and the fetch descriptors are then read through the refreshed info.
    program.info.user_data = std::span<const u32>{params.user_data, kUserDataRegs};
    program.info.pgm_base = reinterpret_cast<u64>(params.code.data());
    RefreshFlatBuffer(program.info);
    FetchInputs fetch = ReadFetchInputs(program.info);
    const auto resolved = [&](u64 index) {
        // The first draw of a permutation read from disk.
        if (!disk_shaders->disk_modules.empty()) {
            disk_shaders->TakeDiskModule(program.modules[index].module);
        }
        return Resolved(program, index, params.hash, bindings);
    };
    // Equal inputs lead to the same key, so a repeated draw takes its last permutation without
    // building one.
    if (SameMatchedInputs(program, runtime_info, bindings, fetch)) {
        return resolved(program.matched.perm);
    }
    Shader::StageSpecialization spec = MakeSpec(program.info, runtime_info, bindings, fetch);
    const u64 perm_new = NewPermutationIndex(program);

    // Slots may lack a module or a key, so both are tested before the comparison. Such slots are
    // passed over and not compacted, because the index is part of the permutation hash: moving
    // slot 2 to slot 1 would change the pipeline keys made from it.
    const auto matches = [&](u64 index) {
        return index < program.modules.size() && program.modules[index].module && program.modules[index].spec &&
               *program.modules[index].spec == spec;
    };
    // Remembering comes first, as resolving advances the bindings and the record must hold the
    // ones the stage started with.
    const auto matched = [&](u64 index) {
        RememberMatchedInputs(program, index, runtime_info, bindings, std::move(fetch));
        return resolved(index);
    };
    if (matches(program.last_perm)) {
        return matched(program.last_perm);
    }
    for (u64 i = 0; i < program.modules.size(); ++i) {
        if (matches(i)) {
            return matched(i);
        }
    }
    if (program.pending) {
        // One job per program: the key is looked at again after publication.
        return {};
    }
    // A key that failed once is refused without another compile. Other keys of the same program
    // are unaffected, unlike the failed flag, which shuts out the whole program.
    for (const Shader::StageSpecialization& failed : program.failed_specs) {
        if (failed == spec) {
            return {};
        }
    }
    if (async) {
        QueueShader(program, stage, l_stage, params, runtime_info, bindings, perm_new, false, std::move(spec));
        return {};
    }
    return CompileLater(program, runtime_info, params, bindings, std::move(spec), perm_new);
}

// The slot must hold a module and a key. The bindings are advanced here because nothing is
// compiled on this path; in CompileFirst and CompileLater the SPIR-V emission receives them
// instead, so a stage must not go through both.
StageProgram PipelineCache::Resolved(Program& program, u64 index, u64 hash, Shader::Backend::Bindings& bindings) {
    program.last_perm = index;
    AdvanceBindings(program.info, bindings);
    const Program::Module& slot = program.modules[index];
    return {&program.info, slot.module, slot.spec->fetch_shader_data, PermutationHash(hash, index)};
}

// Compiles into the program's own info, which is why the key is built after translation and not
// before.
StageProgram PipelineCache::CompileFirst(Program& program, Shader::RuntimeInfo& runtime_info,
                                         const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings) {
    const Shader::Backend::Bindings entry = bindings;
    vk::ShaderModule module;
    try {
        module = CompileModule(program.info, runtime_info, params.code, 0, bindings);
    } catch (...) {
        std::string text;
        LOG_ERROR("Render.Vulkan", "kilnward: shader {:#x}/{} compilation failed: {}", params.hash, 0,
                  ErrorText(std::current_exception(), text));
        program.failed = true;
        // The compile may have thrown after moving the bindings part of the way, so the next stage
        // gets the starting values back.
        bindings = entry;
        return {};
    }
    ++shader_compiles;
    // The key takes the bindings from before the compile. Built with the advanced ones, it would
    // not equal the key a later lookup makes for the same state.
    Shader::StageSpecialization spec = MakeSpec(program.info, runtime_info, entry);
    {
        // The permutation and the info copy appear under one lock, so a worker that finds the copy
        // also finds permutation 0.
        std::unique_lock lock{programs_lock};
        program.InsertPermut(module, std::move(spec), 0);
        program.info_copy = std::make_unique<Shader::Info>(program.info);
    }
    SavePermutation(program.info, *program.modules[0].spec, params.hash, 0);
    program.last_perm = 0;
    return {&program.info, module, program.modules[0].spec->fetch_shader_data, PermutationHash(params.hash, 0)};
}

// Adds a permutation to a program that already has one. The key was built by the lookup and ends
// up in one of two places: with the new module, or among the failed keys.
StageProgram PipelineCache::CompileLater(Program& program, Shader::RuntimeInfo& runtime_info,
                                         const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings,
                                         Shader::StageSpecialization&& spec, u64 perm) {
    const Shader::Backend::Bindings entry = bindings;
    // Translation writes into the info it is given, so it gets a fresh one. The program's info is
    // shared by its existing permutations, and it is also the one returned below.
    Shader::Info info{program.info.stage, program.info.l_stage, params.hash,
                      reinterpret_cast<u64>(params.code.data()), std::span<const u32>{params.user_data, kUserDataRegs}};
    vk::ShaderModule module;
    try {
        module = CompileModule(info, runtime_info, params.code, perm, bindings);
    } catch (...) {
        std::string text;
        LOG_ERROR("Render.Vulkan", "kilnward: shader {:#x}/{} compilation failed: {}", params.hash, perm,
                  ErrorText(std::current_exception(), text));
        program.failed_specs.push_back(std::move(spec));
        bindings = entry;
        return {};
    }
    ++shader_compiles;
    {
        // Workers walk the module list under the shared lock, and the insertion may change that
        // list while they do.
        std::unique_lock lock{programs_lock};
        program.InsertPermut(module, std::move(spec), perm);
    }
    // The record is written from the info this permutation was translated with, and from the
    // stored key, since the local one has been moved away.
    SavePermutation(info, *program.modules[perm].spec, params.hash, perm);
    program.last_perm = perm;
    const Program::Module& slot = program.modules[perm];
    return {&program.info, slot.module, slot.spec->fetch_shader_data, PermutationHash(params.hash, perm)};
}

// Translates the guest code, emits SPIR-V and creates the module, filling info and advancing
// bindings on the way. Failures leave as exceptions, possibly with both half updated, so a caller
// has to restore the bindings itself.
vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, u64 perm,
                                              Shader::Backend::Bindings& bindings) {
    const u64 hash = info.pgm_hash;
    LOG_INFO("Render.Vulkan", "Compiling {} shader {:#x} {}", info.stage, hash, perm != 0 ? "(permutation)" : "");
    DumpShader(code, hash, info.stage, perm, "bin");
    const auto start = std::chrono::steady_clock::now();
    // Guest words and descriptors reach the checks of both steps: a failed
    // one fails this compile, not the process.
    const Shader::CompileScope scope;
    const Shader::IR::Program program = Shader::TranslateProgram(code, pools, info, runtime_info, profile);
    const std::vector<u32> spv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    DumpShader(spv, hash, info.stage, perm, "spv");
    // A patch file is read and not applied.
    (void)GetShaderPatch(hash, info.stage, perm, "spv");
    const vk::Device device = instance.GetDevice();
    // The words are kept for this module's record, so the caller has to save the permutation
    // before another compile replaces them.
    persist->KeepSpirv(spv);
    const vk::ShaderModule module = CompileSPV(spv, device);
    SetObjectName(device, module, "{}", GetShaderName(info.stage, hash, perm));
    // Reached only when no step threw, so failed compiles add neither time nor count. Relaxed
    // order is enough for counters that publish no other data.
    g_kw_compile_ns.fetch_add(
        u64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()),
        std::memory_order_relaxed);
    g_kw_compiles.fetch_add(1, std::memory_order_relaxed);
    return module;
}

} // namespace Vulkan
