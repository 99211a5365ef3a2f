// The command-processor thread's time per new draw state (two new shaders
// and their pipeline) with asynchronous compilation on and off, over the
// same shader code under new hashes, and the modules the compile workers
// finish per second of their own time. Only the time inside the lookups
// counts: with it on, the draw is retried until the pipeline is published.
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "kw_settings.h"
#include "pipeline_cache_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

Vulkan::Instance& SharedInstance() {
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "BENCH0001";
    static Vulkan::Instance instance(-1, false);
    return instance;
}

void BM_NewDrawState(benchmark::State& state) {
    const bool async = state.range(0) != 0;
    KwSettings::Get()->async_shaders = async;
    Vulkan::Scheduler scheduler(SharedInstance(), false);
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache(SharedInstance(), scheduler, &liverpool, 12);
    const std::vector<u32> vs_code = kwtest::VertexCode();
    const std::vector<u32> ps_code = kwtest::PixelCode();
    u64 hash = 0x100000;
    u64 modules = 0;
    const u64 worker_ns = Vulkan::g_kw_async_ns.load();
    for (auto _ : state) {
        const kwtest::GuestShader vs{++hash, vs_code};
        const kwtest::GuestShader ps{++hash, ps_code};
        kwtest::SetDrawState(liverpool.regs, vs, ps);
        std::chrono::nanoseconds spent{0};
        for (int attempt = 0; attempt < 100000; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            Vulkan::GraphicsPipeline* pipeline = cache.GetGraphicsPipeline({}, nullptr);
            spent += std::chrono::steady_clock::now() - start;
            if (pipeline != nullptr) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
        modules += 2;
    }
    if (async) {
        const double seconds = double(Vulkan::g_kw_async_ns.load() - worker_ns) / 1e9;
        state.counters["worker_modules_per_s"] = benchmark::Counter(seconds > 0 ? double(modules) / seconds : 0);
    }
    cache.FinishCompilations();
    scheduler.Finish();
}
BENCHMARK(BM_NewDrawState)->ArgName("async")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
