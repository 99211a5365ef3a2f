// Runs the pipeline cache's asynchronous paths on the device in a fresh
// process: draws that find their shaders or pipeline not ready are skipped
// and later find them published. Prints one "name value" line per fact.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "gcn_words.h"
#include "kw_settings.h"
#include "pipeline_cache_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

struct Device {
    explicit Device(const Vulkan::Instance& instance)
        : scheduler{instance, false}, cache{instance, scheduler, &liverpool, 12} {}
    Vulkan::Scheduler scheduler;
    AmdGpu::Liverpool liverpool;
    Vulkan::PipelineCache cache;
};

// Draws until the pipeline is returned; the number of skipped draws.
Vulkan::GraphicsPipeline* DrawUntilReady(Vulkan::PipelineCache& cache, u32& skipped) {
    skipped = 0;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (Vulkan::GraphicsPipeline* pipeline = cache.GetGraphicsPipeline({}, nullptr)) {
            return pipeline;
        }
        ++skipped;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

// A new vertex and pixel pair: skipped draws until both shaders and the
// pipeline are published, each queued once, nothing built on this thread.
int Lookups(const Vulkan::Instance& instance) {
    Device d{instance};
    const kwtest::GuestShader vs{0x7101, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7102, kwtest::PixelCode()};
    kwtest::SetDrawState(d.liverpool.regs, vs, ps);
    Fact("async", d.cache.AsyncCompilation());
    const u32 pending = Vulkan::g_kw_pending_draws.load();
    Fact("first_null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    Fact("first_pending_draws", Vulkan::g_kw_pending_draws.load() - pending);
    Fact("first_queued_shaders", d.cache.ShaderCompiles());
    const u32 sync_compiles = Vulkan::g_kw_compiles.load();
    u32 skipped = 0;
    Vulkan::GraphicsPipeline* pipeline = DrawUntilReady(d.cache, skipped);
    Fact("ready", pipeline != nullptr);
    Fact("skipped_counted", Vulkan::g_kw_pending_draws.load() - pending == skipped + 1);
    Fact("queued_shaders", d.cache.ShaderCompiles());
    Fact("sync_compiles", Vulkan::g_kw_compiles.load() - sync_compiles);
    Fact("pending_left", d.cache.PendingPrograms() + d.cache.PendingGraphics());
    Fact("same_pipeline", d.cache.GetGraphicsPipeline({}, nullptr) == pipeline);
    const Vulkan::Program* program = d.cache.FindProgram(0x7101);
    Fact("vs_permutations", program != nullptr ? program->modules.size() : 0);
    Fact("stages_programs", pipeline != nullptr &&
                                pipeline->Stages()[u32(Shader::SwStage::Vertex)] == &program->info);
    Fact("replace_unknown", !d.cache.ReplaceShader(vk::ShaderModule{}, {}).has_value());

    // A new primitive type is a new pipeline of the same shaders: only the
    // pipeline is queued.
    d.liverpool.regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5;
    Vulkan::GraphicsPipeline* strips = DrawUntilReady(d.cache, skipped);
    Fact("strips_new", strips != nullptr && strips != pipeline);
    Fact("strips_skipped", skipped >= 1);
    Fact("strips_queued_shaders", d.cache.ShaderCompiles());
    d.scheduler.Finish();
    return 0;
}

// Compute pipelines are built at once whatever the setting.
int Compute(const Vulkan::Instance& instance) {
    Device d{instance};
    const kwtest::GuestShader shader{0x7201, kwtest::PixelCode()};
    AmdGpu::ComputeProgram& cs = d.liverpool.GetCsRegs();
    cs.address_lo = u32(shader.Address() >> 8);
    cs.address_hi = u32(shader.Address() >> 40);
    cs.num_thread = {64, 1, 1};
    Fact("async", d.cache.AsyncCompilation());
    Fact("compute_at_once", d.cache.GetComputePipeline() != nullptr);
    Fact("pending_programs", d.cache.PendingPrograms());
    return 0;
}

// A pixel shader whose translation fails: logged once, never queued again.
int CaptureFailure(const Vulkan::Instance& instance) {
    Device d{instance};
    const kwtest::GuestShader vs{0x7301, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0xbad, 0};
    kwtest::SetDrawState(d.liverpool.regs, vs, ps);
    for (int i = 0; i < 5; ++i) {
        Fact("null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    }
    const Vulkan::Program* program = d.cache.FindProgram(0xbad);
    Fact("failed", program != nullptr && program->failed);
    Fact("queued_shaders", d.cache.ShaderCompiles());
    return 0;
}

// Stopping drains and publishes: the queued pipeline is installed, the
// compilers refuse from then on, and the workers' caches merge into the main
// one.
int Finish(const Vulkan::Instance& instance) {
    Device d{instance};
    const kwtest::GuestShader vs{0x7401, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7402, kwtest::PixelCode()};
    kwtest::SetDrawState(d.liverpool.regs, vs, ps);
    u32 skipped = 0;
    Fact("ready", DrawUntilReady(d.cache, skipped) != nullptr);
    d.liverpool.regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5;
    Fact("second_null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    d.cache.FinishCompilations();
    Fact("pending_left", d.cache.PendingPrograms() + d.cache.PendingGraphics());
    Fact("published", d.cache.GetGraphicsPipeline({}, nullptr) != nullptr);
    // A new shader now finds both compilers stopped.
    const kwtest::GuestShader other{0x7403, kwtest::PixelCode()};
    kwtest::BindStage(d.liverpool.regs, Shader::HwStage::Fragment, other);
    const u64 queued = d.cache.ShaderCompiles();
    Fact("stopped_null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    Fact("stopped_queued", d.cache.ShaderCompiles() - queued);
    std::fflush(stdout);
    d.cache.ReportCompilerStats();
    d.scheduler.Finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "ABCD12345";
    KwSettings::Get()->async_shaders = true;
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "lookups") {
        status = Lookups(instance);
    } else if (command == "compute") {
        status = Compute(instance);
    } else if (command == "capture_failure") {
        status = CaptureFailure(instance);
    } else if (command == "finish") {
        status = Finish(instance);
    }
    std::fflush(stdout);
    return status;
}
