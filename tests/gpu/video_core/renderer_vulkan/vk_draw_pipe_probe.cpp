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
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;

// Hands a callback to a rasterizer's draw pipe, waits for it to run, then calls it again with its
// bit set in runtime_disabled_optimizations, printing a fact after each step. Callback and Pipe
// share the three atomics below: Callback fills them on whichever thread runs it, and Pipe polls
// calls before it reads the other two.
std::atomic<u32> calls{0};
std::atomic<bool> on_stage_b{false};
std::atomic<u32> payload{0};

void Callback(AmdGpu::RasterizerInterface&, const unsigned char* data) {
    // Holds a queued callback back long enough for Pipe to read calls as 0 right after the drain;
    // a callback run inline has already counted itself by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    u32 value = 0;
    std::memcpy(&value, data, 4);
    payload = value;
    on_stage_b = Vulkan::DrawPipe::on_stage_b;
    // Raised last, so a thread that sees the new count also sees the payload and on_stage_b stored
    // before it.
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
    const bool queued = r.RunInOrder(&Callback, &value, 4, u64{1} << 42);
    Fact("queued", queued);
    // Not the command processor's thread: the drain returns at once.
    r.DrainDrawPipe(Vulkan::Rasterizer::kDrainRasterizer, __LINE__, "probe");
    Fact("calls_after_drain", calls.load());
    // Waits at most 400 times 5 ms, about two seconds, so a callback that never runs shows up as
    // calls 0 instead of a hang.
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
    // Same callback and same bit 42 as the first call, so only the mask differs. No polling is
    // needed, as an inline call finishes before RunInOrder returns; calls is never reset, so after
    // one queued run it reads 2.
    const bool inline_queued = r.RunInOrder(&Callback, &value, 4, u64{1} << 42);
    Fact("inline_queued", inline_queued);
    Fact("inline_calls", calls.load());
    // Assigned, not or-ed in: bit 42 is dropped and UseDrawPipe is asked with bit 37 alone.
    runtime_disabled_optimizations = u64{1} << 37;
    Fact("use_pipe_bit37", r.UseDrawPipe());
    runtime_disabled_optimizations = 0;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "pipe") {
        status = Pipe(instance);
    }
    std::fflush(stdout);
    return status;
}
