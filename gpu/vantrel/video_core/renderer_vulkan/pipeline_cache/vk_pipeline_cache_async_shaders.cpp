// Asynchronous shader permutations: the job queued for a program, its
// capture (translation while the command-processor thread waits, so guest
// memory and registers stay put), its compile on a compile worker, and the
// publication of finished jobs into their programs.
#include <chrono>
#include <future>
#include <mutex>

#include "common/logging/log.h"
#include "kw_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_persist.h"

namespace Vulkan {

std::atomic<u64> g_kw_snapshot_ns{0};
std::atomic<u64> g_kw_guest_wait_ns{0};
std::atomic<u64> g_kw_capture_ns{0};
// Shader compile jobs and graphics jobs both add here, from several workers at once, so the sum
// can exceed elapsed time: two workers busy for 3 ms each add 6 ms.
std::atomic<u64> g_kw_async_ns{0};
std::atomic<u64> g_kw_compile_wait_ns{0};

namespace {

// The most copy-shader words the translator accepts.
constexpr u64 kMaxCopyShaderDwords = u64{1} << 16;
// How long the command-processor thread waits for a capture: twice the
// translation's own limit, so that a slow compile fails itself first.
constexpr std::chrono::milliseconds kCaptureWaitLimit = 2 * Shader::CompileTimeLimit;


} // namespace

// The IR program was translated into the pools, so it must go before they are handed back for
// reuse. After a successful compile both are already gone, and publication clears the module, so
// this mainly serves jobs that failed or were dropped.
AsyncShaderCompilation::~AsyncShaderCompilation() {
    program.reset();
    if (pools && pool != nullptr) {
        pool->Recycle(std::move(pools));
    }
    if (module) {
        device.destroyShaderModule(module);
    }
}

// The setting is read on every call, so the answer can change between draws. A true result also
// tells callers that compile_compiler may be dereferenced.
bool PipelineCache::AsyncCompilation() const {
    return compile_compiler != nullptr && KwSettings::Get()->async_shaders.get();
}

// Takes a shader through snapshot, capture and queued compile. True means that the program has a
// pending job which PublishShaders will finish. False means nothing was queued: a full or refusing
// compiler leaves the program untouched for a later try, while a failed capture is recorded so
// that it is not repeated.
bool PipelineCache::QueueShader(Program& program, Shader::HwStage stage, Shader::SwStage l_stage,
                                const Shader::ShaderParams& params, Shader::RuntimeInfo runtime_info,
                                Shader::Backend::Bindings bindings, u64 perm, bool new_program,
                                std::optional<Shader::StageSpecialization> spec) {
    // Checked before the snapshot, which costs copies of the code.
    if (compile_compiler->Full()) {
        return false;
    }
    auto job = std::make_shared<AsyncShaderCompilation>();
    {
        const ScopedNsTimer timer{g_kw_snapshot_ns};
        job->device = instance.GetDevice();
        // The compile worker still uses these words after this call has returned, when guest
        // memory may have changed, so the job keeps its own copy.
        job->code.assign(params.code.begin(), params.code.end());
        job->user_data.assign(params.user_data, params.user_data + kUserDataRegs);
        // The address passed is that of the guest's code, not of the copy. The span points into
        // the job's vector, which must not be resized from here on.
        job->info = Shader::Info(stage, l_stage, params.hash, reinterpret_cast<u64>(params.code.data()),
                                 std::span<const u32>{job->user_data});
        job->runtime_info = runtime_info;
        Shader::HwGeometryRuntimeInfo& gs = job->runtime_info.gs_info;
        // Copies 1 to 65536 words; a count of 65537 is left alone, so a bad register value cannot
        // cause a huge allocation. Only the job's runtime info is redirected to the copy, not the
        // caller's.
        if (stage == Shader::HwStage::Geometry && gs.copy_code_address != 0 && gs.copy_code_dwords != 0 &&
            gs.copy_code_dwords <= kMaxCopyShaderDwords) {
            // Unreadable words stay where they are; the translation then
            // reports them.
            job->copy_code.resize(gs.copy_code_dwords);
            if (Shader::Gcn::ReadGuestCode(reinterpret_cast<const u32*>(gs.copy_code_address), job->copy_code)) {
                gs.copy_code_address = reinterpret_cast<u64>(job->copy_code.data());
            } else {
                job->copy_code.clear();
            }
        }
        job->pool = &compiler_pool;
        job->bindings = bindings;
        job->perm = perm;
        job->new_program = new_program;
    }

    AsyncJob<bool> capture;
    const bool capturing = capture.Start(
        *capture_compiler, [this, job] { return CaptureShader(*job); }, false);
    if (!capturing) {
        return false;
    }
    bool finished;
    {
        const ScopedNsTimer timer{g_kw_guest_wait_ns};
        // Blocking here keeps registers and guest memory still while the capture worker reads
        // them. The limit keeps a stuck translation from stopping the command processor for good.
        finished = capture.Future().wait_for(kCaptureWaitLimit) == std::future_status::ready;
    }
    // A first permutation that fails marks the whole program as failed. A later one only adds its
    // specialization to the failed list, so the program's other permutations stay usable.
    if (!finished || !capture.Poll()) {
        if (new_program) {
            program.failed = true;
        } else if (spec) {
            spec->info = &program.info;
            program.failed_specs.push_back(std::move(*spec));
        }
        // An abandoned capture runs on to its own deadline and fails there;
        // the job it holds lives until then.
        LOG_ERROR("Render.Vulkan", "kilnward: shader {:#x}/{} capture failed: {}", params.hash, perm,
                  finished ? capture.Error()
                           : fmt::format("not finished after {} ms", kCaptureWaitLimit.count()));
        return false;
    }
    const bool compiling = job->job.Start(
        *compile_compiler,
        [this, job] {
            CompileShaderJob(*job);
            return job;
        },
        true);
    if (!compiling) {
        return false;
    }
    // Set only once the compile is queued, because PublishShaders expects a pending job in every
    // listed program. The raw pointer is stable since the map holds programs by unique_ptr.
    program.pending = job;
    pending_programs.push_back(&program);
    ++shader_compiles;
    return true;
}

// Runs on a capture worker while QueueShader waits. Failure is reported by an exception, never by
// the return value.
bool PipelineCache::CaptureShader(AsyncShaderCompilation& job) {
    const ScopedNsTimer timer{g_kw_capture_ns};
    bool reused = false;
    job.pools = compiler_pool.Take(reused);
    if (reused) {
        g_kw_pool_reuses.fetch_add(1, std::memory_order_relaxed);
    }
    // Guest words and descriptors reach the translator's checks: a failed
    // one fails this job, not the process.
    const Shader::CompileScope scope;
    job.program.emplace(Shader::TranslateProgram(job.code, *job.pools, job.info, job.runtime_info, profile));
    // Follows translation, which fills the info that this and the snapshot read. MakeSpec takes
    // the bindings by value, so emission later starts from the same ones.
    job.spec = MakeSpec(job.info, job.runtime_info, job.bindings);
    job.snapshot.Capture(job.info);
    return true;
}

void PipelineCache::CompileShaderJob(AsyncShaderCompilation& job) {
    const ScopedNsTimer timer{g_kw_async_ns};
    // The command processor no longer waits at this stage, so fetch-shader data comes from the
    // snapshot taken during capture instead of guest memory.
    const Shader::Gcn::ScopedFetchShaderSnapshot scoped{job.snapshot};
    const Shader::CompileScope scope;
    const u64 hash = job.info.pgm_hash;
    std::vector<u32> spv = Shader::Backend::SPIRV::EmitSPIRV(profile, job.runtime_info, *job.program, job.bindings);
    DumpShader(job.code, hash, job.info.stage, job.perm, "bin");
    DumpShader(spv, hash, job.info.stage, job.perm, "spv");
    // A patch file is read and not applied.
    (void)GetShaderPatch(hash, job.info.stage, job.perm, "spv");
    job.module = CompileSPV(spv, job.device);
    // Kept for PublishShaders, which passes the words to the persistent cache.
    job.spv = std::move(spv);
    // Dropped before the pools are recycled, since another job may take them at once and overwrite
    // the memory the program lives in.
    job.program.reset();
    compiler_pool.Recycle(std::move(job.pools));
}

void PipelineCache::PublishShaders(bool wait) {
    const vk::Device device = instance.GetDevice();
    for (std::size_t i = 0; i < pending_programs.size();) {
        Program& program = *pending_programs[i];
        const std::shared_ptr<AsyncShaderCompilation> job = program.pending;
        if (wait && job->job.Future().valid()) {
            job->job.Future().wait();
        }
        // An empty result alone does not mean failure: a job that is neither done nor failed is
        // still running and stays in the list.
        const auto done = job->job.Poll();
        if (!done && !job->job.Failed()) {
            ++i;
            continue;
        }
        const u64 hash = program.info.pgm_hash;
        if (done) {
            SetObjectName(device, job->module, "{}", GetShaderName(job->info.stage, hash, job->perm));
            persist->KeepSpirv(job->spv);
            {
                // Excludes the draw-preparation workers, so they see the new info and its
                // permutation together or not at all.
                std::unique_lock lock{programs_lock};
                if (job->new_program) {
                    // The job's user-data words die with it; lookups point
                    // the span at the registers again.
                    const std::span<const u32> user_data = program.info.user_data;
                    program.info = std::move(job->info);
                    program.info.user_data = user_data;
                    // The program's info has just been replaced, so what was matched against the
                    // old one no longer counts, and the separate copy is made anew.
                    program.matched.valid = false;
                    program.info_copy = std::make_unique<Shader::Info>(program.info);
                }
                // Pointed at the program's own info before insertion, because the job and its info
                // are about to go away.
                job->spec->info = &program.info;
                program.InsertPermut(job->module, std::move(*job->spec), job->perm);
                // The program owns the module now; clearing the handle stops the job's destructor
                // from destroying it.
                job->module = vk::ShaderModule{};
                program.pending.reset();
            }
            // Done after the lock is released, so that saving does not hold up the workers.
            SavePermutation(program.info, *program.modules[job->perm].spec, hash, job->perm);
        } else {
            if (job->new_program) {
                program.failed = true;
            } else if (job->spec) {
                job->spec->info = &program.info;
                program.failed_specs.push_back(std::move(*job->spec));
            }
            program.pending.reset();
            LOG_ERROR("Render.Vulkan", "kilnward: shader {:#x}/{} compilation failed: {}", hash, job->perm,
                      job->job.Error());
        }
        // Removes by moving the last entry into the gap, without advancing i: with A, B, C and A
        // finished, the list becomes C, B and C is checked next. Order is not kept.
        pending_programs[i] = pending_programs.back();
        pending_programs.pop_back();
    }
}

} // namespace Vulkan
