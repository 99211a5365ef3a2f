// Runs the pipeline cache's asynchronous paths on the device in a fresh
// process: draws that find their shaders or pipeline not ready are skipped
// and later find them published. Prints one "name value" line per fact.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "fake_runtime.h"
#include "gcn_words.h"
#include "kw_settings.h"
#include "pipeline_cache_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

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

// Tasks that hold compile workers or queue places until released. Declared
// before the cache, whose compilers run every queued task when they stop.
class Blocker {
public:
    ~Blocker() { Release(); }
    // Queues `count` tasks; false when the compiler refused one.
    bool Occupy(Vulkan::AsyncCompiler& compiler, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            const bool queued = compiler.Submit(
                [this] {
                    running.fetch_add(1);
                    std::unique_lock lock{mutex};
                    cv.wait(lock, [this] { return open; });
                },
                false);
            if (!queued) {
                return false;
            }
        }
        return true;
    }
    // Up to 10 s for `count` tasks to have been taken by workers.
    bool WaitRunning(u32 count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running.load() < count) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Release() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<u32> running{0};
};

// Every compile worker held by a blocker task, the queue empty.
bool HoldWorkers(Blocker& blocker, Vulkan::AsyncCompiler& compiler) {
    return blocker.Occupy(compiler, compiler.Workers()) && blocker.WaitRunning(compiler.Workers()) &&
           compiler.Queued() == 0;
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

// The pair's draw state and its pipeline once published.
Vulkan::GraphicsPipeline* FirstPipeline(Device& d, const kwtest::GuestShader& vs, const kwtest::GuestShader& ps) {
    kwtest::SetDrawState(d.liverpool.regs, vs, ps);
    u32 skipped = 0;
    Vulkan::GraphicsPipeline* pipeline = DrawUntilReady(d.cache, skipped);
    Fact("ready", pipeline != nullptr);
    return pipeline;
}

// With the compile queue at its limit a new state is skipped without being
// queued, and the first draw after room is made queues it.
int QueueFull(const Vulkan::Instance& instance) {
    Blocker blocker;
    Device d{instance};
    const kwtest::GuestShader vs{0x7501, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7502, kwtest::PixelCode()};
    Vulkan::GraphicsPipeline* first = FirstPipeline(d, vs, ps);
    u32 skipped = 0;
    Vulkan::AsyncCompiler& compiler = *d.cache.CompileCompiler();
    Fact("held", HoldWorkers(blocker, compiler));
    Fact("filled", blocker.Occupy(compiler, u32(compiler.Limit())));
    Fact("full", compiler.Full());

    d.liverpool.regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5;
    const u32 pending = Vulkan::g_kw_pending_draws.load();
    const u64 shaders = d.cache.ShaderCompiles();
    for (int i = 0; i < 3; ++i) {
        Fact("full_null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    }
    Fact("full_pending_draws", Vulkan::g_kw_pending_draws.load() - pending);
    Fact("full_pending_graphics", d.cache.PendingGraphics());
    Fact("full_queued", d.cache.QueuedCompiles());
    Fact("full_queued_shaders", d.cache.ShaderCompiles() - shaders);
    // Still the first state's pipeline for the first state.
    d.liverpool.regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 4;
    Fact("first_still", d.cache.GetGraphicsPipeline({}, nullptr) == first);

    blocker.Release();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (compiler.Queued() != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d.liverpool.regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 5;
    Fact("later_null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    Fact("later_pending_graphics", d.cache.PendingGraphics());
    Vulkan::GraphicsPipeline* strips = DrawUntilReady(d.cache, skipped);
    Fact("later_ready", strips != nullptr && strips != first);
    d.scheduler.Finish();
    return 0;
}

// A second permutation of the vertex shader held on the compile workers:
// the first key keeps resolving to its pipeline until the new one is
// published.
int SecondPermutation(const Vulkan::Instance& instance) {
    Blocker blocker;
    Device d{instance};
    const kwtest::GuestShader vs{0x7601, kwtest::VertexCode()};
    const kwtest::GuestShader ps{0x7602, kwtest::PixelCode()};
    Vulkan::GraphicsPipeline* first = FirstPipeline(d, vs, ps);
    u32 skipped = 0;
    const Vulkan::Program* program = d.cache.FindProgram(0x7601);
    Fact("held", HoldWorkers(blocker, *d.cache.CompileCompiler()));

    // Positions taken as clip space change the vertex stage's key.
    auto& clip = d.liverpool.regs.Get<AmdGpu::Reg::PA_CL_CLIP_CNTL>();
    clip.clip_disable = 1;
    Fact("second_null", d.cache.GetGraphicsPipeline({}, nullptr) == nullptr);
    Fact("second_pending", d.cache.PendingPrograms());
    clip.clip_disable = 0;
    bool resolves = true;
    for (int i = 0; i < 5; ++i) {
        resolves &= d.cache.GetGraphicsPipeline({}, nullptr) == first;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Fact("first_resolves", resolves);
    Fact("first_perm", program != nullptr ? program->last_perm : 99);
    Fact("still_pending", d.cache.PendingPrograms());

    blocker.Release();
    clip.clip_disable = 1;
    Vulkan::GraphicsPipeline* second = DrawUntilReady(d.cache, skipped);
    Fact("second_ready", second != nullptr && second != first);
    Fact("second_perm", program != nullptr ? program->last_perm : 99);
    Fact("permutations", program != nullptr ? program->modules.size() : 0);
    clip.clip_disable = 0;
    Fact("back_to_first", d.cache.GetGraphicsPipeline({}, nullptr) == first);
    d.scheduler.Finish();
    return 0;
}

// A full tessellation state (local, hull, domain and pixel stages, the
// hull's constants readable): the draw takes the synchronous road, its
// stages and pipeline built on the calling thread and nothing queued.
int HullAtOnce(const Vulkan::Instance& instance) {
    Device d{instance};
    const kwtest::GuestShader ls{0x7701, kwtest::VertexCode()};
    const kwtest::GuestShader hs{0x7702, kwtest::HullCode()};
    const kwtest::GuestShader vs{0x7703, kwtest::DomainCode()};
    const kwtest::GuestShader ps{0x7704, kwtest::PixelCode()};
    AmdGpu::Regs& regs = d.liverpool.regs;
    kwtest::SetDrawState(regs, vs, ps);
    kwtest::BindStage(regs, Shader::HwStage::Local, ls);
    kwtest::BindStage(regs, Shader::HwStage::Hull, hs);
    u32* constants = static_cast<u32*>(FakeRuntime::MapLowPages(4096));
    if (constants == nullptr) {
        return 1;
    }
    const std::array<u32, 9> words{20, 48, 0, 16, 0, 400, 0, 0, 0};
    std::copy(words.begin(), words.end(), constants);
    auto& hull_ud = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Hull)).user_data;
    kwtest::SetHullState(regs, hull_ud, constants);
    auto& domain = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(Shader::HwStage::Vertex));
    std::copy(hull_ud.begin(), hull_ud.end(), domain.user_data.begin());
    domain.rsrc2.user_sgpr = 12;
    regs.Get<AmdGpu::Reg::VGT_SHADER_STAGES_EN>().raw = 0x45; // LS, HS, VS
    regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 9; // patches
    const u32 compiles = Vulkan::g_kw_compiles.load();
    const u32 pending = Vulkan::g_kw_pending_draws.load();
    const Vulkan::GraphicsPipeline* pipeline = d.cache.GetGraphicsPipeline({}, nullptr);
    Fact("async", d.cache.AsyncCompilation());
    Fact("built", pipeline != nullptr);
    Fact("sync_compiles", Vulkan::g_kw_compiles.load() - compiles);
    Fact("pending_draws", Vulkan::g_kw_pending_draws.load() - pending);
    Fact("pending_programs", d.cache.PendingPrograms());
    Fact("pending_graphics", d.cache.PendingGraphics());
    Fact("queued", d.cache.QueuedCaptures() + d.cache.QueuedCompiles());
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

// Pixel shaders whose graphs once kept their translation reading registers
// until memory ran out, so that the command-processor thread waited for
// ever: a loop nothing reaches that flows into live code, and a loop back
// to the first instruction. Each draw finds its pipeline after a bounded
// number of skipped draws, and so does the draw after them.
int LoopingShaders(const Vulkan::Instance& instance) {
    using namespace GcnWords;
    using Shader::Gcn::Opcode;
    Device d{instance};
    const kwtest::GuestShader vs{0x7501, kwtest::VertexCode()};
    // Byte addresses count from the header move at 0 (8 bytes).
    const kwtest::GuestShader unreachable_loop{
        0x7502, kwtest::GuestCode({sopc(Opcode::S_CMP_EQ_U32, S(0), Zero), branch(Opcode::S_BRANCH, 12, 28),
                                   sop2(Opcode::S_ADD_U32, S(6), S(6), Int(1)), branch(Opcode::S_CBRANCH_SCC0, 20, 16),
                                   sopp(Opcode::S_NOP), vop1(Opcode::V_MOV_B32, 0, S(6)), sopp(Opcode::S_ENDPGM)})};
    const kwtest::GuestShader entry_loop{
        0x7503, kwtest::GuestCode({sop2(Opcode::S_ADD_U32, S(5), S(5), Int(1)), sopc(Opcode::S_CMP_LG_U32, S(5), Int(8)),
                                   branch(Opcode::S_CBRANCH_SCC1, 16, 0), vop1(Opcode::V_MOV_B32, 0, S(5)),
                                   sopp(Opcode::S_ENDPGM)})};
    const kwtest::GuestShader after{0x7504, kwtest::ColorPixelCode()};
    for (const kwtest::GuestShader* ps : {&unreachable_loop, &entry_loop, &after}) {
        kwtest::SetDrawState(d.liverpool.regs, vs, *ps);
        u32 skipped = 0;
        Fact("ready", DrawUntilReady(d.cache, skipped) != nullptr);
    }
    d.scheduler.Finish();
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
    } else if (command == "hull_at_once") {
        status = HullAtOnce(instance);
    } else if (command == "queue_full") {
        status = QueueFull(instance);
    } else if (command == "second_permutation") {
        status = SecondPermutation(instance);
    } else if (command == "compute") {
        status = Compute(instance);
    } else if (command == "capture_failure") {
        status = CaptureFailure(instance);
    } else if (command == "looping_shaders") {
        status = LoopingShaders(instance);
    } else if (command == "finish") {
        status = Finish(instance);
    }
    std::fflush(stdout);
    return status;
}
