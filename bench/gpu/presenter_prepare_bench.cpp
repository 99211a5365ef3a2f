// The host's cost of a flip: one PrepareFrame of a clean and current
// 1920 x 1080 display buffer (frames_queued 0, the frames' fences signalled,
// each frame handed back by a presentation in a minimised window), next to
// an empty Flush of the same scheduler, both in the calling thread's CPU
// time. Needs an X server (xvfb-run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <SDL3/SDL.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "kw_settings.h"
#include "presenter_rig.h"

namespace {

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;

struct Setup {
    Setup() {
        Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
        elf.initialized = true;
        elf.game_serial = "BENCH0001";
        if (!SDL_Init(SDL_INIT_VIDEO)) {
            std::fprintf(stderr, "no video: %s\n", SDL_GetError());
            return;
        }
        window = SDL_CreateWindow("presenter bench", 320, 180, SDL_WINDOW_VULKAN);
        if (!window) {
            return;
        }
        SDL_SyncWindow(window);
        rig = std::make_unique<kwtest::Rig>(window, Vulkan::PresenterParts{}, 16u << 20);
        rig->window->minimized = true;
        rig->presenter->SetExpectedGameSize(kWidth, kHeight);
        KwSettings::Get()->frames_queued = 0;
        address = rig->Buffer(std::vector<u8>(std::size_t{kWidth} * kHeight * 4, 0x80));
    }

    ~Setup() {
        rig.reset();
        if (window) {
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
    }

    SDL_Window* window = nullptr;
    std::unique_ptr<kwtest::Rig> rig;
    u64 address = 0;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void PrepareCleanFrame(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.rig) {
        state.SkipWithError("no window");
        return;
    }
    Vulkan::Presenter& p = *s.rig->presenter;
    const auto group = kwtest::Rig::Group(kwtest::PixelFormat::A8R8G8B8Srgb, kWidth, kHeight);
    // The first flips make the image, the frames and the pass's pipeline.
    for (std::size_t i = 0; i < p.FramePool().size() + 1; ++i) {
        p.Present(p.PrepareFrame(group, s.address), false);
    }
    p.DrawScheduler().Finish();
    for (auto _ : state) {
        Vulkan::Frame* frame = p.PrepareFrame(group, s.address);
        state.PauseTiming();
        // The frame is ready before its fence is waited for again.
        p.DrawScheduler().Wait(frame->ready_tick);
        p.Present(frame, false);
        state.ResumeTiming();
    }
}
// A fixed count: each iteration also waits, untimed, for the GPU to draw the
// frame, which on a software device takes far longer than the timed part.
BENCHMARK(PrepareCleanFrame)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void EmptyFlush(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.rig) {
        state.SkipWithError("no window");
        return;
    }
    Vulkan::Scheduler& scheduler = s.rig->presenter->DrawScheduler();
    for (auto _ : state) {
        scheduler.Flush();
    }
    scheduler.Finish();
}
BENCHMARK(EmptyFlush)->Unit(benchmark::kMicrosecond);

} // namespace
