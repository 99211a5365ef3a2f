// Draws prepared ahead of the command processor reaching the rasterizer:
// the triangle drawn once to build its pipeline, then drawn again from a
// submission the preparation workers finish while the command processor is
// held on a wait. One "name value" line per fact, one "trace" line per
// recorded command.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "end_to_end_fixture.h"
#include "end_to_end_scenes.h"
#include "kw_settings.h"
#include "rasterizer_rig.h"
#include "video_core/amdgpu/draw_preparation.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_record.h"

namespace {

void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// WAIT_REG_MEM until the dword reads `reference`.
void WaitEqual(e2e::Pm4& pm4, const u32* dword, u32 reference) {
    const u64 address = e2e::World::Address(dword);
    pm4.Packet(AmdGpu::PM4ItOpcode::WaitRegMem, {0x10u | 3u, static_cast<u32>(address),
                                                 static_cast<u32>(address >> 32), reference, 0xFFFFFFFFu, 10});
}

// Up to 10 s for a worker to have walked every queued submission.
bool WaitPrepared(Vulkan::DrawPreparation& prep) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const std::vector<u64> queued = prep.QueuedSequences();
        for (u32 i = 0; i < prep.WorkerCount() && !queued.empty(); ++i) {
            const u64 position = prep.WorkerPosition(i);
            if (position != Vulkan::DrawPreparation::kNoPosition && position > queued.back()) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int PreparedDraws(const Vulkan::Instance& instance) {
    // Real pipeline, buffer cache and preparation; the colour target is an
    // image of the rig's texture cache, so no guest upload is needed.
    e2e::World world(instance, {}, [&](Vulkan::RasterizerParts& parts, Vulkan::Scheduler&, Vulkan::Runtime& runtime) {
        auto textures = std::make_unique<rig::Textures>(instance, runtime);
        textures->Add(rig::Describe(vk::Format::eR8G8B8A8Unorm, e2e::kSize, e2e::kSize));
        parts.texture_cache = std::move(textures);
    });
    Vulkan::CommandTrace trace;
    world.rasterizer->command_trace = &trace;
    Vulkan::DrawPreparation* prep = Vulkan::RealDrawPreparation(world.rasterizer->GetDrawPreparation());
    Vulkan::PipelineCache* cache = Vulkan::RealPipelineCache(world.rasterizer->GetPipelines());
    Fact("real_draw_preparation", prep != nullptr);
    Fact("real_pipeline_cache", cache != nullptr);
    if (!prep || !cache) {
        return 1;
    }

    const u64 vs = world.Place(e2e::LoadShader("triangle_vs"), e2e::kVsHash);
    const u64 ps = world.Place(e2e::LoadShader("constant_ps"), e2e::kPsHash);
    const u64 target = e2e::World::Address(world.Alloc(e2e::kSize * e2e::kSize * 4));
    const u64* built = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    const u64* done = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    u32* gate = reinterpret_cast<u32*>(world.Alloc(4, 0x4000));
    auto regs = e2e::TriangleRegs(vs, ps, target);

    // The first submission builds both programs and the pipeline, then holds
    // the command processor until the second one is prepared.
    e2e::Pm4 first;
    first.SetGraphicsState(*regs);
    first.DrawIndexAuto(3);
    first.EndOfPipe(e2e::World::Address(built), e2e::kLabelValue);
    WaitEqual(first, gate, 1);
    world.Submit(first);
    Fact("built", e2e::World::WaitLabel(built, e2e::kLabelValue));
    // A worker may reach the first submission before the command processor
    // does; only the second one's draws are counted.
    Vulkan::RasterizerDrawPreparation& seam = world.rasterizer->GetDrawPreparation();
    const u64 used_before = seam.used;
    const u64 unused_before = seam.unused;
    const u64 stages_before = world.rasterizer->prepared_stages_bound;

    // The same state drawn three times; a viewport change between the
    // second and third leaves the pipeline as it is.
    e2e::Pm4 second;
    second.DrawIndexAuto(3);
    second.DrawIndexAuto(3);
    AmdGpu::ViewportTransform viewport{e2e::kSize / 4.0f, e2e::kSize / 4.0f, 0.5f, e2e::kSize / 4.0f,
                                       e2e::kSize / 4.0f, 0.5f};
    second.SetRegs(AmdGpu::PM4ItOpcode::SetContextReg, AmdGpu::kContextRegBase,
                   static_cast<u32>(AmdGpu::Reg::PA_CL_VPORT_XSCALE),
                   std::span(reinterpret_cast<const u32*>(&viewport), sizeof(viewport) / 4));
    second.DrawIndexAuto(6);
    second.EndOfPipe(e2e::World::Address(done), e2e::kLabelValue);
    world.Submit(second);
    Fact("workers", prep->WorkerCount());
    Fact("walked", prep->WorkerCount() == 0 || WaitPrepared(*prep));
    std::atomic_ref<u32>(*gate).store(1, std::memory_order_release);
    Fact("label_written", e2e::World::WaitLabel(done, e2e::kLabelValue));
    world.WaitIdle();

    Fact("prepared_used", seam.used - used_before);
    Fact("prepared_unused", seam.unused - unused_before);
    // Set only when the last draw took the prepared pipeline.
    Fact("shortcut", cache->CurrentPrepared() != nullptr);
    Fact("prepared_stages", world.rasterizer->prepared_stages_bound - stages_before);
    Fact("shader_compiles", cache->ShaderCompiles());
    for (const std::string& line : trace.lines) {
        std::printf("trace %s\n", line.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "E2E000002";
    // Programs are built by the first draw that needs them.
    KwSettings::Get()->async_shaders = false;
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "prepared-draws") {
        status = PreparedDraws(instance);
    }
    std::fflush(stdout);
    return status;
}
