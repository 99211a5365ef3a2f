// The cache's two compilers: their worker counts from the CPUs the process
// may use, their named threads, the workers' own pipeline caches with their
// seeding and final merge, and the compilers' statistics.
#include <cstdio>
#include <string>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

constexpr u64 kCaptureLimit = 8;
constexpr u64 kCompileLimit = 64;

// The returned callable keeps the base pointer and not a copy of the text, so base must outlive
// the compiler; the callers here pass string literals. It names and prioritises the thread that
// calls it, so it has to run on the worker itself. Index 2 with "kilnward:ShaderCapture" gives
// "kilnward:ShaderCapture2".
std::function<void(u32)> NameThreads(const char* base, Common::ThreadPriority priority) {
    return [base, priority](u32 index) {
        const std::string name = base + std::to_string(index);
        Common::SetCurrentThreadName(name.c_str());
        Common::SetCurrentThreadPriority(priority);
    };
}

} // namespace

void PipelineCache::StartCompilers() {
    workers = CompilerWorkersFor(AffinityCpuCount());
    const vk::Device device = instance.GetDevice();
    for (u32 i = 0; i < workers.compile; ++i) {
        // One cache per compile worker, created empty; SeedWorkerCaches later copies in what the
        // main cache holds.
        auto [result, cache] = device.createPipelineCacheUnique(vk::PipelineCacheCreateInfo{});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compiler pipeline cache");
        worker_pipeline_caches.push_back(std::move(cache));
    }
    // The compilers are made after the loop above, so the vector of worker caches no longer grows
    // once compile threads exist.
    capture_compiler = std::make_unique<AsyncCompiler>(
        workers.capture, kCaptureLimit, NameThreads("kilnward:ShaderCapture", Common::ThreadPriority::High));
    compile_compiler = std::make_unique<AsyncCompiler>(
        workers.compile, kCompileLimit, NameThreads("kilnward:ShaderCompile", Common::ThreadPriority::Low));
    LOG_INFO("Render.Vulkan", "kilnward: async graphics compilation ready ({} capture, {} compile workers)",
             workers.capture, workers.compile);
}

// Merges the main cache into each worker's cache, once. Without a compile compiler it returns with
// workers_seeded still false, so a call after StartCompilers can still seed.
void PipelineCache::SeedWorkerCaches() {
    if (!compile_compiler || workers_seeded) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    for (const vk::UniquePipelineCache& worker : worker_pipeline_caches) {
        const vk::Result result = device.mergePipelineCaches(*worker, *pipeline_cache);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to seed compiler pipeline cache");
    }
    workers_seeded = true;
}

void PipelineCache::FinishCompilations() {
    if (!compile_compiler) {
        return;
    }
    // Both compilers stop before anything is published or merged: the publish calls then have
    // finished work to take, and no worker should be writing to a cache that the merge reads.
    capture_compiler->Stop();
    compile_compiler->Stop();
    PublishShaders(true);
    PublishGraphics(true);
    std::vector<vk::PipelineCache> sources;
    sources.reserve(worker_pipeline_caches.size());
    for (const vk::UniquePipelineCache& worker : worker_pipeline_caches) {
        sources.push_back(*worker);
    }
    const vk::Result result = instance.GetDevice().mergePipelineCaches(*pipeline_cache, sources);
    // Unlike a failed seeding, a failed merge is logged and the shutdown goes on.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "kilnward: compiler cache merge failed: {}", vk::to_string(result));
    }
}

void PipelineCache::ReportCompilerStats() {
    if (!compile_compiler) {
        return;
    }
    // The exchange sets the counter back to zero, so a report covers the reuses since the last
    // one.
    const u32 reused = g_kw_pool_reuses.exchange(0);
    const std::size_t retained = compiler_pool.Retained();
    // Nanoseconds to milliseconds: 2,500,000 ns prints as 2.5 ms.
    const double capture_ms = double(capture_compiler->TakeWaitNs()) / 1'000'000.0;
    const double compile_ms = double(compile_compiler->TakeWaitNs()) / 1'000'000.0;
    std::printf("Compiler stats: capture queue %zu, compile queue %zu; queue waits: capture %.1f ms, compile %.1f ms; "
                "pools retained %zu, reused %u\n",
                std::size_t(capture_compiler->Queued()), std::size_t(compile_compiler->Queued()), capture_ms,
                compile_ms, retained, reused);
}

} // namespace Vulkan
