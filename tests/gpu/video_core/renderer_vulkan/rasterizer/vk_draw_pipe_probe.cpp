// The rasterizer's draw pipe on the device, one fresh process per scenario,
// so KW_DRAW_PIPE, KW_NULL_GPU and KW_VK_MARKERS come from the environment
// the test gives. The probe's thread is not the command processor's.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "emulator_settings.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_filter.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "stage_pipelines.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using stagepipe::NullHeap;
using stagepipe::StagePipeline;
using stagepipe::StagePipelines;

// These are written by the callback, often on stage B's thread, and polled from the probe's
// thread, so they must be atomic.
std::atomic<u32> calls{0};
std::atomic<bool> on_stage_b{false};
std::atomic<u32> payload{0};

void Callback(AmdGpu::RasterizerInterface&, const unsigned char* data) {
    // The delay keeps the callback unfinished while Pipe reads `calls` right after its drain, so a
    // drain that does not wait shows as 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    u32 value = 0;
    std::memcpy(&value, data, 4);
    payload = value;
    on_stage_b = Vulkan::DrawPipe::on_stage_b;
    // Counting comes last: once the probe sees the new count, payload and on_stage_b are already
    // stored.
    ++calls;
}

int Pipe(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    AmdGpu::Liverpool liverpool;
    Vulkan::RasterizerParts parts;
    Vulkan::Rasterizer r(instance, scheduler, runtime, &liverpool, std::move(Vulkan::WithInertCaches(parts, instance)));
    Fact("pipe", r.HasDrawPipe());
    Fact("use_pipe", r.UseDrawPipe());
    const u32 value = 0xC0FFEE;
    // The value is passed as four raw bytes, and the last argument is the mask bit that can switch
    // this callback to inline. The payload is printed in decimal, so 0xC0FFEE shows as 12648430.
    const bool queued = r.RunInOrder(&Callback, &value, 4, u64{1} << 42);
    Fact("queued", queued);
    // Not the command processor's thread: the drain returns at once.
    r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
    // This gives 0 when the callback was queued and is still sleeping, and 1 when there is no pipe
    // and it already ran inline.
    Fact("calls_after_drain", calls.load());
    // The wait is limited to 400 * 5 ms, about 2 s, so a lost callback is reported as 0 calls and
    // does not hang the probe.
    for (int i = 0; i < 400 && calls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Fact("calls", calls.load());
    Fact("on_stage_b", on_stage_b.load());
    Fact("payload", payload.load());
    if (r.HasDrawPipe()) {
        Fact("gpu_side_consumer", r.IsGpuSideThreadId(r.GetDrawPipe()->ConsumerTid()));
    }
    Fact("gpu_side_here", r.IsGpuSideThread());
    // A mask bit that is disabled runs the callback inline.
    runtime_disabled_optimizations |= u64{1} << 42;
    const bool inline_queued = r.RunInOrder(&Callback, &value, 4, u64{1} << 42);
    Fact("inline_queued", inline_queued);
    // No wait is needed here: an inline callback has finished before RunInOrder returns, so the
    // count is already 2.
    Fact("inline_calls", calls.load());
    // This assigns the mask, which also clears bit 42, so the next fact depends on bit 37 alone.
    // The pipe still exists but is not used.
    runtime_disabled_optimizations = u64{1} << 37;
    Fact("use_pipe_bit37", r.UseDrawPipe());
    runtime_disabled_optimizations = 0;
    return 0;
}


// Packets: the probe plays the command processor by running its steps on
// that thread, and a recorder that notes what each recording saw.
using AmdGpu::Reg;
using namespace Vulkan::TargetRegs;
constexpr u32 kProbeReg = 0xA100; // a context register nothing else reads

void Text(const std::string& name, const std::string& value) { std::printf("%s %s\n", name.c_str(), value.c_str()); }

// The fields are filled in this order by Note and printed in it too: "d:b1:s3:u11:r5:c0:a0x0" is a
// draw on stage B with three user data snapshots, first user data word 11, probe register 5 and
// compute dimension 0.
struct Seen {
    char kind;
    bool stage_b;
    u32 snapshots;
    u32 ud0;
    u32 reg;
    u32 cs_dim;
    u64 address;
};

// What each recorded draw or dispatch saw when it bound its resources.
struct Seeing {
    // It reads the register pointers and snapshots set up for the recording, not the live
    // liverpool registers, which stage A may have changed since. Without register state the probe
    // register reads as 0xFFFFFFFF, and without compute state or snapshots those values read as 0.
    void Note(bool compute) {
        const auto* regs = Vulkan::Rasterizer::stage_regs;
        const auto* cs = Vulkan::Rasterizer::stage_cs;
        const u32 snapshots = Shader::Info::num_ud_snapshots;
        seen.push_back({compute ? 'c' : 'd', Vulkan::DrawPipe::on_stage_b, snapshots,
                        snapshots ? Shader::Info::ud_snapshots[0].user_data[0] : 0,
                        regs ? regs->reg_array[kProbeReg] : 0xFFFFFFFF, cs ? cs->dim[0] : 0, 0});
    }
    // There is no lock: recordings append from stage B, so the list may be read or cleared only
    // after a drain has waited for it.
    std::vector<Seen> seen;
};

// Occupies stage B for 100 ms so that the steps after it find the pipe busy.
void Sleeper(AmdGpu::RasterizerInterface&, const unsigned char*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int Packets(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    AmdGpu::Liverpool liverpool;
    NullHeap heap;
    Shader::Profile profile;
    // The shader infos refer to this storage, so writing user_data[2][0] later changes what the
    // next draw posts. It must outlive them.
    std::array<std::array<u32, 16>, 4> user_data{};
    const auto make_info = [&](Shader::HwStage stage, Shader::SwStage sw, u32 i) {
        auto info = std::make_unique<Shader::Info>(stage, sw, 0x1000 + i, 0x10000 * (i + 1), user_data[i]);
        // The 20 words here and the 16 user data words above are the per-stage sizes counted in
        // stage_bytes below.
        info->flattened_ud_buf.assign(20, 0xF0 + i);
        return info;
    };
    const auto vs = make_info(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0);
    const auto gs = make_info(Shader::HwStage::Geometry, Shader::SwStage::Geometry, 1);
    const auto ps = make_info(Shader::HwStage::Fragment, Shader::SwStage::Fragment, 2);
    const auto cs = make_info(Shader::HwStage::Compute, Shader::SwStage::Compute, 3);
    // The fragment stage is listed first, so its user data is snapshot 0, the one Note reads. That
    // is why the draws below change user_data[2].
    StagePipeline graphics(instance, scheduler, heap, profile, false, {ps.get(), vs.get(), gs.get()});
    StagePipeline compute(instance, scheduler, heap, profile, true, {cs.get()});

    Vulkan::RasterizerParts parts;
    auto pipelines = std::make_unique<StagePipelines>();
    pipelines->graphics = &graphics;
    pipelines->compute = &compute;
    Seeing recorder;
    // The recorder is captured by reference and is declared before the rasterizer, so it outlives
    // the pipelines that call it.
    pipelines->on_bind = [&recorder](bool is_compute) { recorder.Note(is_compute); };
    parts.pipeline_cache = std::move(pipelines);
    Vulkan::Rasterizer r(instance, scheduler, runtime, &liverpool, std::move(Vulkan::WithInertCaches(parts, instance)));
    Fact("pipe", r.HasDrawPipe());
    if (!r.HasDrawPipe()) {
        return 0;
    }
    Vulkan::DrawPipe& pipe = *r.GetDrawPipe();
    auto& regs = liverpool.regs.reg_array;
    // Mode 1 in the color control and primitive type 4 give a plain draw that needs no filter
    // pass. The routing step sets mode 5 instead and calls this to go back.
    const auto ordinary = [&] {
        regs[RegNumber(Reg::CB_COLOR_CONTROL)] = 1u << 4;
        regs[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] = 4;
    };
    // The lambda runs on the command processor's thread and captures locals by reference; the
    // recorder is read straight afterwards, so the call must not return before the lambda is done.
    liverpool.SendCommand<true>([&] {
        ordinary();
        regs[kProbeReg] = 5;
        user_data[2][0] = 11;
        const u64 before = pipe.WritePos();
        r.Draw(false, 0, nullptr);
        const u32 stage_bytes = 3 * (32 + (16 + 20) * 4);
        // Each packet takes 8 extra bytes and is rounded up to a multiple of 64. The stages take 3
        // * (32 + 144) = 528 bytes; a packet of 600 bytes, for example, would move the write
        // position by 640.
        const u64 slot = (u64{Vulkan::DrawPacketSize(0, stage_bytes, false, false, false)} + 8 + 63) & ~u64{63};
        Fact("first_packet_blocks_0", pipe.WritePos() - before == slot);
        // Stage A moves on at once: the replay must see the posted values.
        regs[kProbeReg] = 6;
        // Register changes must be marked dirty to reach the pipe's copy. The verification step
        // below leaves one unmarked on purpose.
        liverpool.dirty.Mark(kProbeReg);
        user_data[2][0] = 12;
        r.Draw(false, 0, nullptr);
        regs[kProbeReg] = 7;
        liverpool.dirty.Mark(kProbeReg);
        user_data[2][0] = 13;
        // The dimension is 9 when the dispatch is posted and 10 right after, so the replay must
        // show 9. Its user data word stays 0, because the compute stage uses user_data[3] and not
        // the 13 written to user_data[2].
        liverpool.GetCsRegs().dim[0] = 9;
        r.DispatchDirect();
        liverpool.GetCsRegs().dim[0] = 10;
        r.DispatchIndirect(0x5000, 0x10, 12);
        r.DrawIndirect(true, 0x6000, 0x20, 20, 1, 0, 0, 0);
        // The value 8 is set after the last post but before the drain, so a recording that shows
        // it has read the live registers.
        regs[kProbeReg] = 8;
        liverpool.dirty.Mark(kProbeReg);
        // On this thread the drain does wait, unlike in Pipe, so the recordings are complete when
        // the lambda ends.
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
    });
    for (std::size_t i = 0; i < recorder.seen.size(); ++i) {
        const Seen& s = recorder.seen[i];
        Text("seen" + std::to_string(i),
             fmt::format("{}:b{}:s{}:u{}:r{}:c{}:a{:#x}", s.kind, int{s.stage_b}, s.snapshots, s.ud0, s.reg, s.cs_dim,
                         s.address));
    }
    recorder.seen.clear();

    // Routing: a draw that needs a filter pass (MODE 5) is posted for stage
    // B, or with bit 42 filtered on stage A after a "draw" drain; an
    // indirect one never posts.
    liverpool.SendCommand<true>([&] {
        regs[RegNumber(Reg::CB_COLOR_CONTROL)] = 5u << 4;
        const u64 posted = pipe.packets;
        r.Draw(false, 0, nullptr);
        Fact("filter_posted", pipe.packets - posted);
        // Stage B has to be behind for the next draw to need a drain. Both counters are read after
        // this call, so it does not count in their differences.
        r.RunInOrder(&Sleeper, nullptr, 0, 0);
        runtime_disabled_optimizations |= u64{1} << 42;
        const u64 drains = pipe.drain_count[Vulkan::Rasterizer::kDrainDraw];
        const u64 before = pipe.packets;
        r.Draw(false, 0, nullptr);
        Fact("filter_stage_a_drains", pipe.drain_count[Vulkan::Rasterizer::kDrainDraw] - drains);
        Fact("filter_stage_a_posted", pipe.packets - before);
        runtime_disabled_optimizations = 0;
        r.DrawIndirect(false, 0x6000, 0, 16, 1, 0, 0, 0);
        // `before` still holds the count from ahead of the stage A draw, so this is 0 only if
        // neither that draw nor the indirect one was posted.
        Fact("filter_indirect_posted", pipe.packets - before);
        ordinary();
        // One draw with bit 37 set is followed by one without, so the recorder should hold a stage
        // A entry and then a stage B entry.
        runtime_disabled_optimizations = u64{1} << 37;
        r.Draw(false, 0, nullptr);
        runtime_disabled_optimizations = 0;
        r.Draw(false, 0, nullptr);
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        // Retired submissions: held while stage B is behind, dropped once idle.
        r.RunInOrder(&Sleeper, nullptr, 0, 0);
        r.RetireSubmission();
        Fact("retired_busy", r.RetiredSubmissions());
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        // Retiring again after the drain finds stage B idle, so the count falls from 1 to 0.
        r.RetireSubmission();
        Fact("retired_idle", r.RetiredSubmissions());
    });
    // Filter draws should leave no recording, so exactly the two plain draws remain and the fact
    // is 0. The stage facts below are printed only in that case, since they index both entries.
    Fact("filter_records", recorder.seen.size() == 2 ? 0 : recorder.seen.size());
    if (recorder.seen.size() == 2) {
        Fact("bit37_stage_b", recorder.seen[0].stage_b);
        Fact("resumed_stage_b", recorder.seen[1].stage_b);
    }

    // Verification: a register changed behind the copy (not marked dirty)
    // shows in the next verified packet only; the marks on stderr order the
    // messages against the packets.
    liverpool.SendCommand<true>([&] {
        ordinary();
        regs[0xA180] = 0x1234;
        liverpool.dirty.Mark(0xA180);
        r.Draw(false, 0, nullptr);
        // Brings the count to one past a multiple of three. At 7, for example, the next two draws
        // are posted at counts 7 and 8, which are not verified, and the third at 9, which is. The
        // loop ends only if draws do post packets.
        while (pipe.packets % 3 != 1) {
            r.Draw(false, 0, nullptr);
        }
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        const u32 old = regs[0xA180];
        // 0x1234 ^ 0x5A is 0x126e. The word is not marked dirty, so the pipe's copy keeps the old
        // value and the two differ.
        regs[0xA180] = old ^ 0x5A;
        Text("verify_line", fmt::format("Draw pipe: register copy differs at word 0xa180 ({:#x} vs {:#x})", old,
                                        old ^ 0x5A));
        std::fprintf(stderr, "probe: changed\n");
        r.Draw(false, 0, nullptr);
        r.Draw(false, 0, nullptr);
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        // The drain before each mark makes sure stage B has handled the earlier packets, so the
        // mark's place in stderr separates their messages from later ones.
        std::fprintf(stderr, "probe: two packets\n");
        r.Draw(false, 0, nullptr);
        r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        std::fprintf(stderr, "probe: third packet\n");
    });
    scheduler.Finish();
    return 0;
}

// KW_FRAME_STATS: the report needs 1024 packets and 5 s since the last.
int Stats(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    AmdGpu::Liverpool liverpool;
    NullHeap heap;
    Shader::Profile profile;
    std::array<u32, 16> user_data{};
    Shader::Info ps(Shader::HwStage::Fragment, Shader::SwStage::Fragment, 1, 0, user_data);
    StagePipeline graphics(instance, scheduler, heap, profile, false, {&ps});
    Vulkan::RasterizerParts parts;
    auto pipelines = std::make_unique<StagePipelines>();
    pipelines->graphics = &graphics;
    parts.pipeline_cache = std::move(pipelines);
    Vulkan::Rasterizer r(instance, scheduler, runtime, &liverpool, std::move(Vulkan::WithInertCaches(parts, instance)));
    auto& regs = liverpool.regs.reg_array;
    // Each batch runs as one command on the command processor's thread and ends with a drain, so
    // the line printed after it follows all of its packets.
    const auto draws = [&](u32 count) {
        liverpool.SendCommand<true>([&] {
            regs[RegNumber(Reg::CB_COLOR_CONTROL)] = 1u << 4;
            regs[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] = 4;
            for (u32 i = 0; i < count; ++i) {
                r.Draw(false, 0, nullptr);
            }
            r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
        });
    };
    draws(1024);
    std::printf("probe: first 1024\n");
    draws(1024);
    std::printf("probe: at once\n");
    // 5100 ms puts the last batch past the 5 s limit with a small margin. It also brings 1024
    // packets, so both conditions are met by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));
    draws(1024);
    std::printf("probe: after 5 s\n");
    scheduler.Finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // The status stays 2 when the command is missing or unknown. The instance is created before
    // the command is looked at, so even then device setup runs first.
    int status = 2;
    if (command == "pipe") {
        status = Pipe(instance);
    } else if (command == "stats") {
        status = Stats(instance);
    } else if (command == "packets") {
        status = Packets(instance);
    }
    // Flushing here puts the facts out before the instance is destroyed at the return.
    std::fflush(stdout);
    return status;
}
