// PM4 submissions through the command processor into the rasterizer over
// the real caches, one scenario per fresh process, one "name value" line
// per fact.
#include <cmath>
#include <cstdio>
#include <string>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "end_to_end_fixture.h"
#include "end_to_end_scenes.h"
#include "emulator_settings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace {

void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// Counts what reaches recording, with the pipelines the cache handed over.
class CountingRecorder final : public Vulkan::RasterizerRecorder {
public:
    void DrawRecord(const Vulkan::GraphicsPipeline* pipeline, const Vulkan::PreparedDraw*, bool, u32) override {
        ++draws;
        graphics = pipeline;
    }
    void DispatchRecord(const Vulkan::ComputePipeline* pipeline) override {
        ++dispatches;
        compute = pipeline;
    }
    u32 draws = 0;
    u32 dispatches = 0;
    const Vulkan::GraphicsPipeline* graphics = nullptr;
    const Vulkan::ComputePipeline* compute = nullptr;
};

Vulkan::RasterizerParts CountingParts(CountingRecorder*& recorder) {
    Vulkan::RasterizerParts parts;
    auto counting = std::make_unique<CountingRecorder>();
    recorder = counting.get();
    parts.recorder = std::move(counting);
    return parts;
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
    CountingRecorder* recorder = nullptr;
    e2e::World world(instance, CountingParts(recorder));
    const e2e::Triangle scene = e2e::SubmitTriangle(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    Fact("draws_recorded", recorder->draws);
    const Vulkan::GraphicsPipeline* pipeline = recorder->graphics;
    Fact("pipeline", pipeline != nullptr && pipeline->Handle());
    Vulkan::PipelineCache* cache = Vulkan::RealPipelineCache(world.rasterizer->GetPipelines());
    Fact("vs_program", cache->FindProgram(e2e::kVsHash) != nullptr && !cache->FindProgram(e2e::kVsHash)->failed);
    Fact("ps_program", cache->FindProgram(e2e::kPsHash) != nullptr && !cache->FindProgram(e2e::kPsHash)->failed);
    Fact("shader_compiles", cache->ShaderCompiles());
    if (pipeline) {
        const Vulkan::PipelineTargets targets = world.rasterizer->GetPipelines().TargetsOf(pipeline);
        Fact("color_mask", targets.color_mask);
        Fact("vs_hash", targets.vs_hash == e2e::kVsHash);
        Fact("ps_hash", targets.ps_hash == e2e::kPsHash);
    }
    return 0;
}

// The first dispatch up to its recording: the compute pipeline with its one
// buffer from the V# in user data.
int Dispatch(const Vulkan::Instance& instance) {
    CountingRecorder* recorder = nullptr;
    e2e::World world(instance, CountingParts(recorder));
    const e2e::ThreadIndices scene = e2e::SubmitThreadIndices(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    Fact("dispatches_recorded", recorder->dispatches);
    const Vulkan::ComputePipeline* pipeline = recorder->compute;
    Fact("pipeline", pipeline != nullptr && pipeline->Handle());
    Vulkan::PipelineCache* cache = Vulkan::RealPipelineCache(world.rasterizer->GetPipelines());
    Fact("cs_program", cache->FindProgram(e2e::kCsHash) != nullptr && !cache->FindProgram(e2e::kCsHash)->failed);
    if (pipeline) {
        const Shader::Info* info = world.rasterizer->GetPipelines().ComputeInfoOf(pipeline);
        Fact("buffers", info ? info->buffers.size() : 0);
        Fact("buffer_written", info && !info->buffers.empty() && info->buffers[0].is_written);
    }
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

// The dispatch recorded: 0, 1, 2, ... in the buffer's guest bytes.
int DispatchValues(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    const e2e::ThreadIndices scene = e2e::SubmitThreadIndices(world);
    Fact("label_written", e2e::World::WaitLabel(scene.label, e2e::kLabelValue));
    u32 wrong = 0;
    for (u32 i = 0; i < e2e::kThreads; ++i) {
        wrong += scene.values[i] != i;
    }
    Fact("wrong_values", wrong);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // A game is loaded: graphics pipelines name their records after it.
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "E2E000001";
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
    } else if (command == "dispatch-values") {
        status = DispatchValues(instance);
    }
    std::fflush(stdout);
    return status;
}
