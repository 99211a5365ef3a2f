// PM4 submissions through the command processor into the rasterizer over
// the real caches, one scenario per fresh process, one "name value" line
// per fact.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/durable_file.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "end_to_end_fixture.h"
#include "end_to_end_scenes.h"
#include "emulator_settings.h"
#include "file_faults.h"
#include "kw_settings.h"
#include "kw_stats.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_record.h"

namespace {

void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// Recorded commands that start with the prefix.
u32 Recorded(const Vulkan::CommandTrace& trace, std::string_view prefix) {
    u32 n = 0;
    for (const std::string& line : trace.lines) {
        n += line.starts_with(prefix);
    }
    return n;
}

void CacheFacts(e2e::World& world) {
    Fact("real_buffer_cache", Vulkan::RealBufferCache(world.rasterizer->GetBufferCache()) != nullptr);
    Fact("real_texture_cache", Vulkan::RealTextureCache(world.rasterizer->GetTextureCache()) != nullptr);
    Fact("real_pipeline_cache", Vulkan::RealPipelineCache(world.rasterizer->GetPipelines()) != nullptr);
    Fact("real_draw_preparation", Vulkan::RealDrawPreparation(world.rasterizer->GetDrawPreparation()) != nullptr);
}

// A submission of nothing but the end-of-pipe label.
int Label(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    CacheFacts(world);
    u64* label = reinterpret_cast<u64*>(world.Alloc(8, 8));
    e2e::Pm4 pm4;
    pm4.EndOfPipe(e2e::World::Address(label), e2e::kLabelValue);
    world.Submit(pm4);
    Fact("label_written", e2e::World::WaitLabel(label, e2e::kLabelValue));
    Fact("idle", world.WaitIdle());
    return 0;
}

// The first triangle up to its recording: the real pipeline cache compiles
// both stages and the graphics pipeline, the label lands after it.
int Draw(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    Vulkan::CommandTrace trace;
    world.rasterizer->command_trace = &trace;
    const e2e::Triangle scene = e2e::SubmitTriangle(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    world.WaitIdle();
    Fact("draws_recorded", Recorded(trace, "draw "));
    Fact("pipeline", Recorded(trace, "bind graphics"));
    Vulkan::PipelineCache* cache = Vulkan::RealPipelineCache(world.rasterizer->GetPipelines());
    Fact("vs_program", cache->FindProgram(e2e::kVsHash) != nullptr && !cache->FindProgram(e2e::kVsHash)->failed);
    Fact("ps_program", cache->FindProgram(e2e::kPsHash) != nullptr && !cache->FindProgram(e2e::kPsHash)->failed);
    Fact("shader_compiles", cache->ShaderCompiles());
    return 0;
}

// The first dispatch up to its recording: the compute pipeline with its one
// buffer from the V# in user data.
int Dispatch(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    Vulkan::CommandTrace trace;
    world.rasterizer->command_trace = &trace;
    const e2e::ThreadIndices scene = e2e::SubmitThreadIndices(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    world.WaitIdle();
    Fact("dispatches_recorded", Recorded(trace, "dispatch"));
    Fact("pipeline", Recorded(trace, "bind compute"));
    Vulkan::PipelineCache* cache = Vulkan::RealPipelineCache(world.rasterizer->GetPipelines());
    Fact("cs_program", cache->FindProgram(e2e::kCsHash) != nullptr && !cache->FindProgram(e2e::kCsHash)->failed);
    return 0;
}

// The triangle recorded: the target's guest bytes against the image the
// scene computes.
int DrawPixels(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    const e2e::Triangle scene = e2e::SubmitTriangle(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    const std::vector<u32> expected = e2e::ExpectedTriangle();
    u32 wrong = 0;
    for (u32 i = 0; i < expected.size(); ++i) {
        wrong += scene.target[i] != expected[i];
    }
    Fact("wrong_pixels", wrong);
    return 0;
}

// The triangle whose pixel shader samples a 4x4 texture, drawn twice: both
// targets' guest bytes against the texels the scene computes, and the
// texture-set counters (a set is used only for draws prepared ahead).
int SampledPixels(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    const e2e::TexturedTriangles scene = e2e::SubmitTexturedTriangles(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    world.WaitIdle();
    const std::vector<u32> expected = e2e::ExpectedTexturedTriangle();
    for (u32 t = 0; t < scene.targets.size(); ++t) {
        u32 wrong = 0;
        for (u32 i = 0; i < expected.size(); ++i) {
            wrong += scene.targets[t][i] != expected[i];
        }
        Fact(("wrong_pixels" + std::to_string(t)).c_str(), wrong);
    }
    const Vulkan::PassCounters& c = world.rasterizer->pass_counters;
    Fact("set_misses", c.set_misses);
    Fact("set_hits", c.set_hits);
    return 0;
}

// The dispatch recorded: 0, 1, 2, ... in the buffer's guest bytes.
int DispatchValues(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    const e2e::ThreadIndices scene = e2e::SubmitThreadIndices(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    // What the runtime's fault handler asks for when the game reads pages the
    // GPU wrote.
    world.rasterizer->ReadMemory(e2e::World::Address(scene.values), e2e::kThreads * 4, false);
    u32 wrong = 0;
    for (u32 i = 0; i < e2e::kThreads; ++i) {
        wrong += scene.values[i] != i;
    }
    Fact("wrong_values", wrong);
    return 0;
}

// The triangle sampling a texture, drawn three times: its target's guest bytes
// against the computed image in the texture's colour, and which road each
// draw's texture binding took.
int TexturedPixels(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    const e2e::Triangle scene = e2e::SubmitTexturedTriangle(world, 3);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    world.WaitIdle();
    std::vector<u32> expected = e2e::ExpectedTriangle();
    std::replace(expected.begin(), expected.end(), e2e::kColor, e2e::kTexel);
    u32 wrong = 0;
    for (u32 i = 0; i < expected.size(); ++i) {
        wrong += scene.target[i] != expected[i];
    }
    Fact("wrong_pixels", wrong);
    const Vulkan::BindCounters& roads = world.rasterizer->HelperCounters();
    Fact("binds_parallel", roads.parallel);
    Fact("binds_partly", roads.partly);
    Fact("binds_serial", roads.serial);
    return 0;
}

// The longer stream: its recorded commands, one "command" line each, and
// what it leaves in guest memory.
int StreamScene(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    Vulkan::CommandTrace trace;
    world.rasterizer->command_trace = &trace;
    const e2e::Stream scene = e2e::SubmitStream(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    world.WaitIdle();
    world.rasterizer->ReadMemory(e2e::World::Address(scene.values), e2e::kThreads * 4, false);
    const std::vector<u32> expected = e2e::ExpectedTriangle();
    u32 wrong = 0;
    for (u32 i = 0; i < expected.size(); ++i) {
        wrong += scene.target[i] != expected[i];
    }
    Fact("wrong_pixels", wrong);
    wrong = 0;
    for (u32 i = 0; i < e2e::kThreads; ++i) {
        wrong += scene.values[i] != i;
    }
    Fact("wrong_values", wrong);
    Fact("draws_recorded", Recorded(trace, "draw"));
    Fact("dispatches_recorded", Recorded(trace, "dispatch"));
    // With the pipe, stage A posts the draws and dispatches and stage B
    // records them.
    const Vulkan::DrawPipe* pipe = world.rasterizer->GetDrawPipe();
    Fact("pipe", pipe != nullptr);
    Fact("pipe_packets", pipe ? pipe->packets : 0);
    for (const std::string& line : trace.lines) {
        std::printf("command %s\n", line.c_str());
    }
    return 0;
}

// Holds stage B in an ordered callback until the flag that the payload
// points to is set.
void HoldStageB(AmdGpu::RasterizerInterface&, const unsigned char* payload) {
    std::atomic<bool>* release = nullptr;
    std::memcpy(&release, payload, sizeof(release));
    release->wait(false, std::memory_order_acquire);
}

// Two draws read their colour from the same 16 guest bytes, and right after
// each is posted the game writes other values there, telling the caches as
// its write fault would. With the pipe, stage B is held back until the last
// write, so it replays both draws after their constants changed. Recorded
// directly, each draw runs on the device before the game writes (the GPU
// reads guest buffers when it runs a draw): the reference of the values as
// posted. The target is read back at the end-of-pipe label and printed as
// "pixel" lines. `disabled` is the run's runtime_disabled_optimizations.
int OverwrittenConstants(const Vulkan::Instance& instance, u64 disabled) {
    runtime_disabled_optimizations = disabled;
    e2e::World world(instance);
    const e2e::ConstantColourState scene = e2e::SubmitConstantColourState(world);
    world.WaitIdle();
    Vulkan::Rasterizer& r = *world.rasterizer;
    const u64 constants = e2e::World::Address(scene.constants);
    const auto game_writes = [&](const std::array<float, 4>& colour) {
        std::memcpy(scene.constants, colour.data(), sizeof(colour));
        r.InvalidateMemory(constants, sizeof(colour), false);
    };
    std::atomic<u32> step{0};
    std::atomic<bool> release{false};
    const auto advance = [&step](u32 to) {
        step.store(to, std::memory_order_release);
        step.notify_all();
    };
    const auto await = [&step](u32 at) {
        for (u32 now = step.load(std::memory_order_acquire); now < at; now = step.load(std::memory_order_acquire)) {
            step.wait(now);
        }
    };
    game_writes(e2e::kFirstColor);
    world.liverpool.SendCommand([&] {
        if (r.UseDrawPipe()) {
            std::atomic<bool>* const flag = &release;
            r.RunInOrder(HoldStageB, &flag, sizeof(flag), 0);
        }
        const auto draw = [&] {
            r.Draw(false, 0, nullptr);
            if (!r.UseDrawPipe()) {
                r.Finish();
            }
        };
        draw();
        advance(1);
        await(2);
        // The second draw covers the left half of the target.
        world.liverpool.regs.Get<AmdGpu::Reg::PA_SC_GENERIC_SCISSOR>().bottom_right.x = e2e::kSize / 2;
        world.liverpool.dirty.Mark(static_cast<u32>(AmdGpu::Reg::PA_SC_GENERIC_SCISSOR) + 1);
        draw();
        advance(3);
    });
    await(1);
    game_writes(e2e::kOverwrite);
    game_writes(e2e::kSecondColor);
    advance(2);
    await(3);
    game_writes(e2e::kOverwrite);
    release.store(true, std::memory_order_release);
    release.notify_all();

    const u64* label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    e2e::Pm4 pm4;
    pm4.EndOfPipe(e2e::World::Address(label), e2e::kLabelValue);
    world.Submit(pm4);
    Fact("label_written", e2e::World::WaitLabel(label, e2e::kLabelValue));
    const std::vector<u32> expected = e2e::ExpectedTwoColourTriangle();
    u32 wrong = 0;
    u32 overwritten = 0;
    for (u32 i = 0; i < expected.size(); ++i) {
        wrong += scene.target[i] != expected[i];
        overwritten += scene.target[i] == e2e::kOverwriteUnorm;
    }
    Fact("wrong_pixels", wrong);
    Fact("overwritten_pixels", overwritten);
    for (u32 i = 0; i < expected.size(); ++i) {
        std::printf("pixel %08x\n", scene.target[i]);
    }
    return 0;
}

// The draw pipe as the command processor sees it through the renderer's
// face. The submission waits on a gate; a job on the command-processor
// thread then holds stage B and opens the gate, so that the triangle and
// its end-of-pipe fence queue behind the hold. A WAIT_REG_MEM on the
// fence's label passes from the queued value (a drain could not end while
// stage B is held) and the SET_BASE after it runs. Released, stage B writes
// the label without waiting for host copies.
int PipeFence(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    Vulkan::Rasterizer& r = *world.rasterizer;
    Vulkan::DrawPipe* pipe = r.GetDrawPipe();
    AmdGpu::RasterizerInterface* face = world.liverpool.BoundRasterizer();
    Fact("bound_is_face", face == &r.CommandProcessorFace());
    Fact("face_pipe", face != nullptr && face->HasDrawPipe());
    if (pipe == nullptr || face == nullptr) {
        return 1;
    }
    const u64 vs = world.Place(e2e::LoadShader("triangle_vs"), e2e::kVsHash);
    const u64 ps = world.Place(e2e::LoadShader("constant_ps"), e2e::kPsHash);
    const u32* target = reinterpret_cast<const u32*>(world.Alloc(e2e::kSize * e2e::kSize * 4));
    const u64* label = reinterpret_cast<const u64*>(world.Alloc(8, 0x4000));
    u32* gate = reinterpret_cast<u32*>(world.Alloc(4, 0x4000));
    const auto wait_equal = [](e2e::Pm4& pm4, const void* dword, u32 reference) {
        const u64 at = e2e::World::Address(dword);
        pm4.Packet(AmdGpu::PM4ItOpcode::WaitRegMem,
                   {0x10u | 3u, static_cast<u32>(at), static_cast<u32>(at >> 32), reference, 0xFFFFFFFFu, 10});
    };
    constexpr u32 kBase = 0x12340;
    e2e::Pm4 pm4;
    wait_equal(pm4, gate, 1);
    pm4.SetGraphicsState(*e2e::TriangleRegs(vs, ps, e2e::World::Address(target)));
    pm4.DrawIndexAuto(3);
    pm4.EndOfPipe(e2e::World::Address(label), e2e::kLabelValue);
    wait_equal(pm4, label, static_cast<u32>(e2e::kLabelValue));
    pm4.SetBase(kBase);
    world.Submit(pm4);

    std::atomic<bool> release{false};
    world.liverpool.SendCommand([&] {
        std::atomic<bool>* const flag = &release;
        r.RunInOrder(HoldStageB, &flag, sizeof(flag), 0);
        std::atomic_ref<u32>(*gate).store(1, std::memory_order_release);
    });
    const u64 copy_waits = KwStats::Read(KwStats::host_copy_waits);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (world.liverpool.IndirectArgsAddress() != kBase && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Fact("wait_passed_while_held", world.liverpool.IndirectArgsAddress() == kBase);
    Fact("label_still_unwritten", std::atomic_ref<const u64>(*label).load() != e2e::kLabelValue);
    release.store(true, std::memory_order_release);
    release.notify_all();
    Fact("label_written", e2e::World::WaitLabel(label, e2e::kLabelValue));
    world.WaitIdle();
    Fact("host_copy_waits", KwStats::Read(KwStats::host_copy_waits) - copy_waits);
    // The face's positions are the pipe's own, read where stage A reads them.
    u64 producer = 0;
    u64 consumer = 0;
    world.liverpool.SendCommand<true>([&] {
        producer = face->DrawPipeProducer();
        consumer = face->DrawPipeConsumer();
    });
    Fact("producer_real", producer != 0 && producer == pipe->WritePos());
    Fact("consumer_real", consumer == pipe->ConsumerPos());
    return 0;
}

// The device has no pipeline binaries: every pipeline key is refused, so
// each pipeline is created the plain way.
VKAPI_ATTR VkResult VKAPI_CALL NoPipelineKey(VkDevice, const VkPipelineCreateInfoKHR*, VkPipelineBinaryKeyKHR*) {
    return VK_ERROR_UNKNOWN;
}

// Graphics pipeline records the store began to write.
std::atomic<u32> graphics_record_writes{0};
int CountRecordWrites(Common::FS::FileStep step, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (step == Common::FS::FileStep::Open && name.starts_with("g_") && name.ends_with(".tmp")) {
        graphics_record_writes.fetch_add(1);
    }
    return 0;
}

// A start on a device with pipeline binaries, whose store lies below
// `root`: the startup choice, the on-demand start, then the triangle and the
// thread-index dispatch, with their results and what came from disk.
int OnDemand(Vulkan::Instance& instance, const char* root) {
    Common::FS::SetUserPath(Common::FS::PathType::Cache, root);
    vk::PipelineBinaryKeyKHR key{};
    key.keySize = 20;
    for (u32 i = 0; i < key.keySize; ++i) {
        key.key[i] = static_cast<u8>(0xA0 + i);
    }
    // The device has no pipeline binaries: the probe writes the global key
    // where the instance keeps the device's answer, as a device that offers
    // them would have answered.
    const_cast<vk::PipelineBinaryKeyKHR&>(instance.GetPipelineBinaryKey()) = key;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPipelineKeyKHR = NoPipelineKey;
    kwtest::SetFileFault(CountRecordWrites);
    {
        e2e::World world(instance);
        Vulkan::PipelineCache& cache = *Vulkan::RealPipelineCache(world.rasterizer->GetPipelines());
        Fact("on_demand", Vulkan::ChooseStartupMode(instance) == Vulkan::StartupMode::OnDemand);
        cache.StartOnDemand();
        const e2e::Triangle triangle = e2e::SubmitTriangle(world);
        Fact("label_written", e2e::World::WaitLabel(triangle.label, e2e::kLabelValue));
        const e2e::ThreadIndices indices = e2e::SubmitThreadIndices(world);
        Fact("dispatch_label_written", e2e::World::WaitLabel(indices.label, e2e::kLabelValue));
        world.WaitIdle();
        const std::vector<u32> expected = e2e::ExpectedTriangle();
        u32 wrong = 0;
        for (u32 i = 0; i < expected.size(); ++i) {
            wrong += triangle.target[i] != expected[i];
        }
        Fact("wrong_pixels", wrong);
        world.rasterizer->ReadMemory(e2e::World::Address(indices.values), e2e::kThreads * 4, false);
        u32 wrong_values = 0;
        for (u32 i = 0; i < e2e::kThreads; ++i) {
            wrong_values += indices.values[i] != i;
        }
        Fact("wrong_values", wrong_values);
        Fact("shader_compiles", cache.ShaderCompiles());
        // The closing report, whatever the report clock says.
        cache.Disk().ReportDiskShadersAt(~u64{0});
    }
    Common::Singleton<Storage::DataBase>::Instance()->Close();
    Fact("graphics_record_writes", graphics_record_writes.load());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // A game is loaded: graphics pipelines name their records after it.
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "E2E000001";
    // Shaders are built at the draw that needs them: every scenario records
    // its first draw.
    KwSettings::Get()->async_shaders = false;
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "label") {
        status = Label(instance);
    } else if (command == "draw") {
        status = Draw(instance);
    } else if (command == "dispatch") {
        status = Dispatch(instance);
    } else if (command == "draw-pixels") {
        status = DrawPixels(instance);
    } else if (command == "sampled-pixels") {
        status = SampledPixels(instance);
    } else if (command == "dispatch-values") {
        status = DispatchValues(instance);
    } else if (command == "textured-pixels") {
        status = TexturedPixels(instance);
    } else if (command == "stream") {
        status = StreamScene(instance);
    } else if (command == "pipe-fence") {
        status = PipeFence(instance);
    } else if (command == "overwritten-constants") {
        status = OverwrittenConstants(instance, 0);
    } else if (command == "on-demand" && argc > 2) {
        status = OnDemand(instance, argv[2]);
    } else if (command == "overwritten-constants-uncopied") {
        // Bit 36: no constant copies into the ring.
        status = OverwrittenConstants(instance, u64{1} << 36);
    }
    std::fflush(stdout);
    return status;
}
