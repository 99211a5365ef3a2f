/*
 * Starts the pipeline cache in the requested mode or the nearest one that works, and returns the
 * mode that took effect. On demand falls back to the background warm-up, and that to the blocking
 * one, which shows its progress on the loading screen. The startup class only passes calls on to
 * the cache.
 */
#include "video_core/renderer_vulkan/presenter/vk_presenter_startup.h"

#include <chrono>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace Vulkan {

bool PipelineCacheStartup::StartOnDemand() { return cache.StartOnDemand(); }

bool PipelineCacheStartup::StartBackgroundWarmUp() { return cache.StartBackgroundWarmUp(); }

void PipelineCacheStartup::WarmUp(const std::function<void(u32, u32)>& progress) { cache.WarmUp(progress); }

StartupMode StartPipelineCache(StartupMode mode, PipelineStartupTarget& cache, LoadingScreen& screen) {
    if (mode == StartupMode::OnDemand && cache.StartOnDemand()) {
        return StartupMode::OnDemand;
    }
    if (mode != StartupMode::Blocking && cache.StartBackgroundWarmUp()) {
        return StartupMode::Background;
    }
    using Clock = std::chrono::steady_clock;
    screen.SetLoading(true, 0, 0);
    screen.PresentLoadingFrame();
    Clock::time_point last_frame = Clock::now();
    cache.WarmUp([&](u32 done, u32 total) {
        const Clock::time_point now = Clock::now();
        // Progress that comes too soon after the last loading frame is dropped, so that presenting
        // does not slow the warm-up at every step.
        if (static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_frame).count()) <=
            kLoadingFrameIntervalNs) {
            return;
        }
        last_frame = now;
        screen.SetLoading(true, done, total);
        screen.PresentLoadingFrame();
    });
    screen.SetLoading(false, 0, 0);
    return StartupMode::Blocking;
}

} // namespace Vulkan
