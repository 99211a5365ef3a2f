// How the pipeline cache starts at the end of the presenter's construction:
// on demand, warming up in the background, or warming up before the first
// frame behind a loading screen refreshed at most four times a second.
#pragma once

#include <functional>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"

namespace Vulkan {

class PipelineCache;

// The cache's three start-ups.
class PipelineStartupTarget {
public:
    virtual ~PipelineStartupTarget() = default;
    // False when nothing could start.
    virtual bool StartOnDemand() = 0;
    // False when the warm-up cannot run in the background.
    virtual bool StartBackgroundWarmUp() = 0;
    virtual void WarmUp(const std::function<void(u32 done, u32 total)>& progress) = 0;
};

// The real cache behind the start-up.
class PipelineCacheStartup final : public PipelineStartupTarget {
public:
    explicit PipelineCacheStartup(PipelineCache& cache_) : cache{cache_} {}
    bool StartOnDemand() override;
    bool StartBackgroundWarmUp() override;
    void WarmUp(const std::function<void(u32 done, u32 total)>& progress) override;

private:
    PipelineCache& cache;
};

// What the blocking warm-up shows while it runs.
class LoadingScreen {
public:
    virtual ~LoadingScreen() = default;
    virtual void SetLoading(bool active, u32 done, u32 total) = 0;
    virtual void PresentLoadingFrame() = 0;
};

// The warm-up's progress reaches the loading screen when more than this has
// passed since the last loading frame.
inline constexpr u64 kLoadingFrameIntervalNs = 249'999'999;

// Starts the cache on the road `mode` names; an on-demand start that cannot
// run falls back to the background warm-up, a background warm-up that
// cannot run to the blocking one. Returns the road taken.
StartupMode StartPipelineCache(StartupMode mode, PipelineStartupTarget& cache, LoadingScreen& screen);

} // namespace Vulkan
