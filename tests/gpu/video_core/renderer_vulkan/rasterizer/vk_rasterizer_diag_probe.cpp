// Pass diagnostics on the device over a texture cache of real images: the
// profiler's pass labels and timestamps, the census fed to the frame
// capture, the pass and dispatch image dumps and the scene-debug trigger.
// One scenario per fresh process (the switches are read once); prints
// "name value" facts.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "rasterizer_rig.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace rig;

constexpr u64 kVsHash = 0x0123456789ABCDEFull;

void PrintLabels(const Profiler& profiler) {
    for (const auto& [id, text] : profiler.labels) {
        std::printf("label %s|\n", text.c_str());
    }
}

int Labels(const Vulkan::Instance& instance) {
    Rig rig(instance, 64, 64);
    rig.Color();
    rig.pipelines->targets.vs_hash = kVsHash;
    rig.r->PrepareRenderState(rig.Pipeline());
    const Vulkan::RenderState state = rig.r->BeginRendering(rig.Pipeline());

    const u32 touches = rig.textures->touches;
    rig.r->MarkPass(rig.Pipeline(), state);
    Fact("untouched_without_profiler", rig.textures->touches == touches);

    Profiler profiler;
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    rig.r->MarkPass(rig.Pipeline(), state);
    Fact("timestamps", profiler.ids.size());
    // The draw continues the open pass: no timestamp.
    rig.runtime.FlushBarriers();
    rig.scheduler.BeginRendering(state);
    rig.r->MarkPass(rig.Pipeline(), state);
    Fact("timestamps_in_open_pass", profiler.ids.size());
    rig.scheduler.EndRendering();
    // Another pass of the same shape shares the id; the label stays one.
    rig.r->MarkPass(rig.Pipeline(), state);
    Fact("same_shape_same_id", profiler.ids.size() == 2 && profiler.ids[0] == profiler.ids[1]);

    // No colour attachments, then a first attachment without image.
    Vulkan::RenderState none = state;
    none.color_count = 0;
    rig.r->MarkPass(rig.Pipeline(), none);
    Vulkan::RenderState two = state;
    two.color_count = 2;
    rig.r->targets.slots[1].id = rig.r->targets.slots[0].id;
    rig.r->targets.slots[0].id = {};
    rig.r->MarkPass(rig.Pipeline(), two);
    rig.r->targets.slots[0].id = rig.r->targets.slots[1].id;
    rig.r->targets.slots[1].id = {};
    Fact("labels", profiler.labels.size());

    // A full frame slot drops the timestamp but the label is registered.
    profiler.ids.resize(Profiler::kSlotTimestamps);
    Vulkan::RenderState wide = state;
    wide.width = 32;
    rig.r->MarkPass(rig.Pipeline(), wide);
    Fact("dropped", profiler.dropped);
    Fact("labels_after_full_slot", profiler.labels.size());
    PrintLabels(profiler);
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    rig.scheduler.Finish();
    return 0;
}

// An 8x8 colour target of 4 fragments and a 16x16 depth target of 2
// samples with a register clear, begun while a capture is taken.
int Census(const Vulkan::Instance& instance) {
    Rig rig(instance, 8, 8);
    rig.Color();
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + 5) = 2u << 15;
    rig.Depth(0b110 | 1);
    rig.Reg(RegNumber(Reg::DB_Z_INFO)) = 3 | (1u << 2);
    rig.Reg(RegNumber(Reg::DB_RENDER_CONTROL)) = 1;
    rig.pipelines->targets.samples = 4;
    const std::vector<Vulkan::FrameCapture::Record>& records = Vulkan::FrameCapture::Records();
    rig.Begin();
    Fact("idle_passes", records.size());
    Vulkan::FrameCapture::state = Vulkan::FrameCapture::kCapturing;
    const Vulkan::RenderState state = rig.Begin();
    Fact("passes", records.size());
    Fact("state_after", Vulkan::FrameCapture::state);
    if (!records.empty()) {
        const Vulkan::FrameCapture::Record& pass = records.back();
        Fact("colors", std::count_if(pass.colours.begin(), pass.colours.end(),
                                     [](const Vulkan::FrameCapture::Target& t) { return t.address != 0; }));
        Fact("depth", pass.depth.address != 0);
        std::printf("census %s|\n", pass.label.c_str());
    }
    Fact("pass_images", rig.r->num_diag_pass_images);
    rig.Record(state);
    rig.scheduler.Finish();
    Vulkan::FrameCapture::state = 0;
    return 0;
}

// A direct draw as the recording runs it: the boundary, then the pass.
void Draw(Rig& rig) {
    rig.r->DiagPassBoundary(false);
    rig.Record(rig.Begin());
}

void Retarget(Rig& rig, u32 base) {
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE)) = base;
}

int Dumps(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.Color();
    Vulkan::FrameCapture::state = 2;
    Draw(rig);
    Draw(rig); // same targets: one pass
    Fact("dumps_in_pass", rig.textures->dumps.size());
    rig.r->DiagPassBoundary(true);
    rig.r->targets.bound_images[0] = Common::SlotId{kColorId};
    rig.r->targets.num_bound_images = 1;
    rig.r->DiagDumpDispatch(0xFEDCBA9876543210ull);
    rig.r->targets.num_bound_images = 0;
    Draw(rig); // after the dispatch: a new pass with the same targets
    Retarget(rig, 0x2000);
    Draw(rig);
    // Armed but not running: the ended pass is dropped without a number.
    Vulkan::FrameCapture::state = 1;
    Retarget(rig, 0x3000);
    Draw(rig);
    Fact("armed_list", rig.r->num_diag_pass_images);
    Retarget(rig, 0x4000);
    Draw(rig);
    // A second capture continues the numbers.
    Vulkan::FrameCapture::state = 2;
    Retarget(rig, 0x5000);
    Draw(rig);
    // Targets without images: nothing to dump, no number used.
    rig.pipelines->targets.color_mask = 0;
    Retarget(rig, 0x6000);
    Draw(rig);
    Retarget(rig, 0x7000);
    Draw(rig);
    rig.pipelines->targets.color_mask = 1;
    rig.r->diag_pass_number = 1000;
    Draw(rig);
    Retarget(rig, 0x8000);
    Draw(rig);
    Fact("pass_number", rig.r->diag_pass_number);
    for (const auto& [id, tag] : rig.textures->dumps) {
        std::printf("dump %u %s\n", id, tag.c_str());
    }
    Fact("dumps", rig.textures->dumps.size());
    rig.scheduler.Finish();
    Vulkan::FrameCapture::state = 0;
    return 0;
}

// The same run without the switch: no dumps and no addresses kept.
int NoDumps(const Vulkan::Instance& instance) {
    Rig rig(instance);
    rig.Color();
    Vulkan::FrameCapture::state = 2;
    Draw(rig);
    Retarget(rig, 0x2000);
    Draw(rig);
    rig.r->DiagPassBoundary(true);
    rig.r->targets.bound_images[0] = Common::SlotId{kColorId};
    rig.r->targets.num_bound_images = 1;
    rig.r->DiagDumpDispatch(1);
    rig.r->targets.num_bound_images = 0;
    Fact("dumps", rig.textures->dumps.size());
    Fact("targets_kept", rig.r->diag_pass_targets[0] != 0);
    rig.scheduler.Finish();
    Vulkan::FrameCapture::state = 0;
    return 0;
}

// Frame starts with the trigger missing, created, and consumed.
int SceneDebug(const Vulkan::Instance& instance, const char* path) {
    Rig rig(instance);
    // The rasterizer's flag and the scene targets', as two digits.
    const auto flags = [&](const char* name) {
        std::printf("%s %d%d\n", name, rig.r->scene_debug ? 1 : 0, rig.r->GetSceneTargets().debug);
    };
    rig.r->PollSceneDebug();
    flags("missing");
    if (path) {
        std::ofstream{path} << "x";
    }
    rig.r->PollSceneDebug();
    flags("created");
    Fact("file_left", path != nullptr && std::filesystem::exists(path));
    rig.r->PollSceneDebug();
    flags("next_frame");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "labels") {
        status = Labels(instance);
    } else if (command == "census") {
        status = Census(instance);
    } else if (command == "dumps") {
        status = Dumps(instance);
    } else if (command == "no-dumps") {
        status = NoDumps(instance);
    } else if (command == "scene-debug") {
        status = SceneDebug(instance, argc > 2 ? argv[2] : nullptr);
    }
    std::fflush(stdout);
    return status;
}
