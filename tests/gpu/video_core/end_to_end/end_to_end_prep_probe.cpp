// Draws prepared ahead of the command processor reaching the rasterizer:
// the triangle drawn once to build its pipeline, then drawn again from a
// submission the preparation workers finish while the command processor is
// held on a wait. One "name value" line per fact, one "trace" line per
// recorded command.
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_record.h"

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
// Until the workers are through every queued submission: one worker past
// the last is not enough, another may still be on an earlier one.
bool WaitPrepared(Vulkan::DrawPreparation& prep) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (!prep.QueuedSequences().empty() && prep.QueueWalked()) {
            return true;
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

// Three batches of eight submissions of one draw each, every batch held on
// a gate until the workers have walked it. In the first batch, submission 3
// writes a context register the scanner cannot see: from an indirect
// buffer ("ib"), or, the other way round, the scanner sees a register
// packet that a COND_EXEC makes the interpreter skip ("cond-exec"). One
// "batchN_used" and "batchN_unused" line per batch, and the rebases.
int Resync(const Vulkan::Instance& instance, const std::string& divergence) {
    e2e::World world(instance, {}, [&](Vulkan::RasterizerParts& parts, Vulkan::Scheduler&, Vulkan::Runtime& runtime) {
        auto textures = std::make_unique<rig::Textures>(instance, runtime);
        textures->Add(rig::Describe(vk::Format::eR8G8B8A8Unorm, e2e::kSize, e2e::kSize));
        parts.texture_cache = std::move(textures);
    });
    Vulkan::DrawPreparation* prep = Vulkan::RealDrawPreparation(world.rasterizer->GetDrawPreparation());
    if (!prep || prep->WorkerCount() == 0) {
        return 1;
    }
    Vulkan::RasterizerDrawPreparation& seam = world.rasterizer->GetDrawPreparation();
    const u64 vs = world.Place(e2e::LoadShader("triangle_vs"), e2e::kVsHash);
    const u64 ps = world.Place(e2e::LoadShader("constant_ps"), e2e::kPsHash);
    const u64 target = e2e::World::Address(world.Alloc(e2e::kSize * e2e::kSize * 4));
    const u32 scale = static_cast<u32>(AmdGpu::Reg::PA_CL_VPORT_XSCALE);
    const auto viewport_x = [&](e2e::Pm4& pm4, float value) {
        const u32 bits = std::bit_cast<u32>(value);
        pm4.SetRegs(AmdGpu::PM4ItOpcode::SetContextReg, AmdGpu::kContextRegBase, scale, std::span(&bits, 1));
    };

    // Builds the programs and the pipeline, which workers never do.
    const u64* built = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    e2e::Pm4 first;
    first.SetGraphicsState(*e2e::TriangleRegs(vs, ps, target));
    first.DrawIndexAuto(3);
    first.EndOfPipe(e2e::World::Address(built), e2e::kLabelValue);
    world.Submit(first);
    Fact("built", e2e::World::WaitLabel(built, e2e::kLabelValue));
    world.WaitIdle();
    const u64 rebases = prep->Rebases();

    // The hidden write: a viewport scale the scanner does not see.
    e2e::Pm4 hidden;
    viewport_x(hidden, e2e::kSize / 3.0f);
    u32* ib = reinterpret_cast<u32*>(world.Alloc(hidden.dw.size() * 4, 16));
    std::memcpy(ib, hidden.dw.data(), hidden.dw.size() * 4);
    u8* condition = world.Alloc(4, 16); // 0: the next packet is skipped

    for (u32 batch = 0; batch < 3; ++batch) {
        u32* gate = reinterpret_cast<u32*>(world.Alloc(4, 0x4000));
        const u64* done = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
        const u64 used = seam.used;
        const u64 unused = seam.unused;
        for (u32 k = 0; k < 8; ++k) {
            e2e::Pm4 pm4;
            if (k == 0) {
                WaitEqual(pm4, gate, 1);
            }
            viewport_x(pm4, e2e::kSize / 2.0f + static_cast<float>(8 * batch + k));
            if (batch == 0 && k == 3) {
                if (divergence == "ib") {
                    const u64 at = e2e::World::Address(ib);
                    pm4.Packet(AmdGpu::PM4ItOpcode::IndirectBuffer,
                               {static_cast<u32>(at), static_cast<u32>(at >> 32) & 0xFFFF,
                                static_cast<u32>(hidden.dw.size())});
                } else {
                    const u64 at = e2e::World::Address(condition);
                    e2e::Pm4 skipped;
                    viewport_x(skipped, e2e::kSize / 5.0f);
                    pm4.Packet(AmdGpu::PM4ItOpcode::CondExec, {static_cast<u32>(at), static_cast<u32>(at >> 32) & 0xFFFF,
                                                               static_cast<u32>(skipped.dw.size())});
                    pm4.dw.insert(pm4.dw.end(), skipped.dw.begin(), skipped.dw.end());
                }
            }
            pm4.DrawIndexAuto(3);
            if (k == 7) {
                pm4.EndOfPipe(e2e::World::Address(done), e2e::kLabelValue);
            }
            world.Submit(pm4);
        }
        const bool walked = WaitPrepared(*prep);
        std::atomic_ref<u32>(*gate).store(1, std::memory_order_release);
        const bool written = e2e::World::WaitLabel(done, e2e::kLabelValue);
        world.WaitIdle();
        std::printf("batch%u_walked %d\nbatch%u_written %d\nbatch%u_used %llu\nbatch%u_unused %llu\n", batch,
                    walked ? 1 : 0, batch, written ? 1 : 0, batch, static_cast<unsigned long long>(seam.used - used),
                    batch, static_cast<unsigned long long>(seam.unused - unused));
    }
    Fact("rebases", prep->Rebases() - rebases);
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
    } else if (command == "resync" && argc > 2) {
        status = Resync(instance, argv[2]);
    }
    std::fflush(stdout);
    return status;
}
