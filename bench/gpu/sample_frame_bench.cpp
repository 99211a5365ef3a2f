// The sample game's frame (one command buffer, two draws, a flip: the
// graphics scenario's own code in samples/game/graphics_frame.c) through
// the whole road in this process: the graphics driver, the command
// processor, the rasterizer, video out and the presenter into the window at
// 1920 x 1080. Beside it, a bare loop of our own Vulkan code that clears
// the presenter's swapchain image and presents it. Printed as frames per
// second and their ratio; the goal is the game's frame within 1.5x of the
// bare clear and present. Needs an X server (run it under xvfb-run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/shader_writers.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/video_out.h"
#include "guest_memory.h"
#include "kwgpu.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

extern "C" {
#include "graphics.h"
}

// The graphics driver's writers under the names graphics_frame.c calls, as
// the runtime binds them for the game.
extern "C" {
uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t* cmd, uint32_t size) {
    return Libraries::GnmDriver::sceGnmDrawInitDefaultHardwareState350(cmd, size);
}
int sceGnmInsertWaitFlipDone(uint32_t* cmd, uint32_t size, int32_t video_out_handle, uint32_t buffer_index) {
    return Libraries::GnmDriver::sceGnmInsertWaitFlipDone(cmd, size, video_out_handle, buffer_index);
}
int sceGnmSetVsShader(uint32_t* cmd, uint32_t size, const uint32_t* registers, uint32_t modifier) {
    return Libraries::GnmDriver::sceGnmSetVsShader(cmd, size, registers, modifier);
}
int sceGnmSetPsShader(uint32_t* cmd, uint32_t size, const uint32_t* registers) {
    return Libraries::GnmDriver::sceGnmSetPsShader(cmd, size, registers);
}
int sceGnmDrawIndexAuto(uint32_t* cmd, uint32_t size, uint32_t index_count, uint32_t modifier) {
    return Libraries::GnmDriver::sceGnmDrawIndexAuto(cmd, size, index_count, modifier);
}
}

namespace {

namespace Gnm = Libraries::GnmDriver;
namespace VideoOut = Libraries::VideoOut;
namespace Kernel = Libraries::Kernel;

[[noreturn]] void Fail(const char* what, long long code) {
    std::fprintf(stderr, "sample_frame_bench: %s failed (%lld)\n", what, code);
    std::exit(1);
}

// The game's side, set up once: the library initialised with its window,
// the direct-memory block with the two display buffers, the shaders and the
// two command buffers, the port with both buffers registered and a queue
// for its flip events.
class Game {
public:
    Game() {
        // Vblanks far faster than any frame here and no frame limit, so
        // that neither the flip mode's wait for a vblank nor a limit sets
        // the pace.
        setenv("KW_VBLANK_HZ", "2000", 1);
        setenv("KW_FPS_LIMIT", "0", 1);
        kwgpu_register_kernel();
        const gpu_init_params params{"sample_frame_bench", "BENCH0000", nullptr, 0x4508101, 0, PICTURE_WIDTH,
                                     PICTURE_HEIGHT};
        kwgpu_init(&params);

        constexpr u64 kSlot = 0x800000, kBlock = 0x1200000, kAlign = 0x200000;
        u64 offset = 0, block = 0;
        if (const s32 r = direct_allocate(0, 0x100000000ull, kBlock, kAlign, 3, &offset); r != 0) {
            Fail("direct_allocate", r);
        }
        if (const s32 r = direct_map(&block, kBlock, 0x33, 0, offset, kAlign); r != 0) {
            Fail("direct_map", r);
        }
        auto* bytes = reinterpret_cast<unsigned char*>(block);
        scene.display[0] = bytes;
        scene.display[1] = bytes + kSlot;
        scene.dcb[0] = reinterpret_cast<uint32_t*>(bytes + 2 * kSlot + GRAPHICS_SHADER_AREA_BYTES);
        scene.dcb[1] = scene.dcb[0] + GRAPHICS_DCB_DWORDS;
        if (graphics_place_shaders(&scene, bytes + 2 * kSlot) != 0) {
            Fail("graphics_place_shaders", -1);
        }

        scene.video_out = VideoOut::sceVideoOutOpen(255, 0, 0, nullptr);
        if (scene.video_out <= 0) {
            Fail("sceVideoOutOpen", scene.video_out);
        }
        VideoOut::BufferAttribute attribute{};
        VideoOut::sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, PICTURE_WIDTH, PICTURE_HEIGHT,
                                                PICTURE_WIDTH);
        if (const s32 r = VideoOut::sceVideoOutRegisterBuffers(scene.video_out, 0, scene.display, 2, &attribute);
            r != 0) {
            Fail("sceVideoOutRegisterBuffers", r);
        }
        if (const s32 r = Kernel::sceKernelCreateEqueue(&queue, "bench flips"); r != 0) {
            Fail("sceKernelCreateEqueue", r);
        }
        if (const s32 r = VideoOut::sceVideoOutAddFlipEvent(queue, scene.video_out, this); r != 0) {
            Fail("sceVideoOutAddFlipEvent", r);
        }
    }

    // One frame as the game draws it: its command buffer written, submitted
    // with the flip of its buffer and the flip event waited for.
    void Frame() {
        const u32 buffer = static_cast<u32>(frame % 2);
        ++frame;
        const u32 dwords = graphics_write_frame(&scene, buffer);
        if (dwords == 0) {
            Fail("graphics_write_frame", 0);
        }
        void* dcbs[1] = {scene.dcb[buffer]};
        const u32 sizes[1] = {dwords * 4};
        if (const s32 r = Gnm::sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr,
                                                                 static_cast<u32>(scene.video_out), buffer, 1,
                                                                 static_cast<s64>(frame));
            r != 0) {
            Fail("sceGnmSubmitAndFlipCommandBuffers", r);
        }
        Gnm::sceGnmSubmitDone();
        Kernel::OrbisKernelEvent event{};
        s32 count = 0;
        const u32 timeout = 60'000'000; // the first frame compiles its pipelines
        if (const s32 r = Kernel::sceKernelWaitEqueue(queue, &event, 1, &count, &timeout); r != 0 || count != 1) {
            Fail("the flip event", r);
        }
        if (static_cast<s64>(event.data >> 16) != static_cast<s64>(frame)) {
            Fail("the flip event's argument", static_cast<s64>(event.data >> 16));
        }
    }

private:
    graphics_scene scene{};
    Kernel::SceKernelEqueue queue = 0;
    u64 frame = 0;
};

Game& TheGame() {
    static Game game;
    return game;
}

// Our own clear and present of the presenter's swapchain: acquire an
// image, clear it to the picture's blue in one command buffer, present it
// and wait for the clear, as the game's frame waits for its flip. Made once
// the presenter is idle (every frame of its pool handed back), so that
// nothing else uses the swapchain meanwhile: with the port open and no
// flip queued, video out presents nothing on its own.
class BareLoop {
public:
    explicit BareLoop(Vulkan::Presenter& presenter_)
        : presenter(presenter_), device(presenter.GetInstance().GetDevice()), swapchain(presenter.GetSwapchain()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (presenter.FreeFrames().size() != presenter.FramePool().size()) {
            if (std::chrono::steady_clock::now() > deadline) {
                Fail("the presenter's frames coming back", 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (device.waitIdle() != vk::Result::eSuccess) {
            Fail("waitIdle", 0);
        }
        const vk::CommandPoolCreateInfo pool_info{vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                                  presenter.GetInstance().GetQueueFamilyIndex()};
        if (device.createCommandPool(&pool_info, nullptr, &pool) != vk::Result::eSuccess) {
            Fail("createCommandPool", 0);
        }
        const vk::CommandBufferAllocateInfo buffer_info{pool, vk::CommandBufferLevel::ePrimary, 1};
        if (device.allocateCommandBuffers(&buffer_info, &cmdbuf) != vk::Result::eSuccess) {
            Fail("allocateCommandBuffers", 0);
        }
        const vk::FenceCreateInfo fence_info{};
        if (device.createFence(&fence_info, nullptr, &fence) != vk::Result::eSuccess) {
            Fail("createFence", 0);
        }
    }
    ~BareLoop() {
        (void)device.waitIdle();
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
    }
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;

    void Frame() {
        if (!swapchain.AcquireNextImage()) {
            Fail("AcquireNextImage", 0);
        }
        const vk::Semaphore acquired = swapchain.image_acquired[swapchain.frame_index];
        const vk::Image image = swapchain.images[swapchain.image_index];
        const vk::ImageSubresourceRange colour{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        (void)cmdbuf.reset();
        const vk::CommandBufferBeginInfo begin{vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
        (void)cmdbuf.begin(begin);
        const vk::ImageMemoryBarrier to_clear{{},
                                              vk::AccessFlagBits::eTransferWrite,
                                              vk::ImageLayout::eUndefined,
                                              vk::ImageLayout::eTransferDstOptimal,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              image,
                                              colour};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer, {}, {},
                               {}, to_clear);
        const vk::ClearColorValue blue{std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}};
        cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, blue, colour);
        const vk::ImageMemoryBarrier to_present{vk::AccessFlagBits::eTransferWrite,
                                                {},
                                                vk::ImageLayout::eTransferDstOptimal,
                                                vk::ImageLayout::ePresentSrcKHR,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                VK_QUEUE_FAMILY_IGNORED,
                                                image,
                                                colour};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eBottomOfPipe, {},
                               {}, {}, to_present);
        (void)cmdbuf.end();
        const vk::PipelineStageFlags wait_stage = vk::PipelineStageFlagBits::eTransfer;
        const vk::SubmitInfo submit{acquired, wait_stage, cmdbuf, swapchain.present_ready[swapchain.image_index]};
        {
            const std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
            if (presenter.GetInstance().GetGraphicsQueue().submit(submit, fence) != vk::Result::eSuccess) {
                Fail("submit", 0);
            }
            if (!swapchain.Present()) {
                Fail("Present", 0);
            }
        }
        if (device.waitForFences(fence, VK_TRUE, UINT64_MAX) != vk::Result::eSuccess ||
            device.resetFences(fence) != vk::Result::eSuccess) {
            Fail("the clear's fence", 0);
        }
    }

private:
    Vulkan::Presenter& presenter;
    vk::Device device;
    Vulkan::Swapchain& swapchain;
    vk::CommandPool pool{};
    vk::CommandBuffer cmdbuf{};
    vk::Fence fence{};
};

// Seconds per frame of each loop, for the ratio.
double game_seconds = 0, bare_seconds = 0;

template <typename Body>
double Measure(benchmark::State& state, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    return seconds / static_cast<double>(state.iterations());
}

void BM_GameFrame(benchmark::State& state) {
    Game& game = TheGame();
    // Pipelines compiled and both buffers' images made before the clock runs.
    for (int i = 0; i < 4; ++i) {
        game.Frame();
    }
    game_seconds = Measure(state, [&] { game.Frame(); });
}
BENCHMARK(BM_GameFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareClearAndPresent(benchmark::State& state) {
    TheGame();
    if (!Libraries::GnmDriver::presenter) {
        state.SkipWithError("the library made no presenter");
        return;
    }
    BareLoop bare(*Libraries::GnmDriver::presenter);
    bare.Frame();
    bare_seconds = Measure(state, [&] { bare.Frame(); });
}
BENCHMARK(BM_BareClearAndPresent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (game_seconds > 0 && bare_seconds > 0) {
        std::printf("game frame / bare clear and present: %.2fx (goal: at most 1.5x)\n", game_seconds / bare_seconds);
    }
    std::fflush(stdout);
    // The library's threads and window live to the end of the process.
    std::_Exit(0);
}
