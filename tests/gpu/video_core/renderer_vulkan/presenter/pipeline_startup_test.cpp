// The pipeline cache's start-up roads at the end of the presenter's
// construction, over a cache and a loading screen that record their calls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/presenter/vk_presenter_startup.h"

namespace {

using namespace Vulkan;
using Clock = std::chrono::steady_clock;

struct FakeCache : PipelineStartupTarget {
    bool on_demand_starts = true;
    bool background_starts = true;
    // Progress steps reported by the blocking warm-up, and the pause before
    // each.
    u32 steps = 0;
    std::chrono::milliseconds pause{0};
    std::vector<std::string> calls;

    bool StartOnDemand() override {
        calls.push_back("on-demand");
        return on_demand_starts;
    }
    bool StartBackgroundWarmUp() override {
        calls.push_back("background");
        return background_starts;
    }
    void WarmUp(const std::function<void(u32, u32)>& progress) override {
        calls.push_back("warm-up");
        for (u32 i = 1; i <= steps; ++i) {
            std::this_thread::sleep_for(pause);
            progress(i, steps);
        }
    }
};

struct FakeScreen : LoadingScreen {
    struct State {
        bool active;
        u32 done;
        u32 total;
    };
    std::vector<State> states;
    std::vector<Clock::time_point> frames;

    void SetLoading(bool active, u32 done, u32 total) override { states.push_back({active, done, total}); }
    void PresentLoadingFrame() override { frames.push_back(Clock::now()); }
};

TEST(PipelineStartup, RoadsAndFallbacks) {
    const struct {
        StartupMode mode;
        bool on_demand_starts;
        bool background_starts;
        StartupMode road;
        std::vector<std::string> calls;
    } cases[] = {
        {StartupMode::OnDemand, true, true, StartupMode::OnDemand, {"on-demand"}},
        {StartupMode::OnDemand, false, true, StartupMode::Background, {"on-demand", "background"}},
        {StartupMode::OnDemand, false, false, StartupMode::Blocking, {"on-demand", "background", "warm-up"}},
        {StartupMode::Background, true, true, StartupMode::Background, {"background"}},
        {StartupMode::Background, true, false, StartupMode::Blocking, {"background", "warm-up"}},
        {StartupMode::Blocking, true, true, StartupMode::Blocking, {"warm-up"}},
    };
    for (const auto& c : cases) {
        FakeCache cache;
        cache.on_demand_starts = c.on_demand_starts;
        cache.background_starts = c.background_starts;
        FakeScreen screen;
        EXPECT_EQ(StartPipelineCache(c.mode, cache, screen), c.road) << static_cast<u32>(c.mode);
        EXPECT_EQ(cache.calls, c.calls) << static_cast<u32>(c.mode);
        // Only the blocking road shows the loading screen: one frame first,
        // and the overlay's loading state is cleared at the end.
        const bool blocking = c.road == StartupMode::Blocking;
        EXPECT_EQ(screen.frames.size(), blocking ? 1u : 0u);
        ASSERT_EQ(screen.states.size(), blocking ? 2u : 0u);
        if (blocking) {
            EXPECT_TRUE(screen.states.front().active);
            EXPECT_FALSE(screen.states.back().active);
        }
    }
}

TEST(PipelineStartup, LoadingFramesAreAtLeastAQuarterSecondApart) {
    FakeCache cache;
    // Progress every millisecond or so for at least 0.8 s.
    cache.steps = 800;
    cache.pause = std::chrono::milliseconds(1);
    FakeScreen screen;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(StartPipelineCache(StartupMode::Blocking, cache, screen), StartupMode::Blocking);
    const auto elapsed = Clock::now() - start;

    // At least the first frame and one refresh, never more than one per
    // quarter second after the first.
    ASSERT_GE(screen.frames.size(), 2u);
    const auto quarters = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 249'999'999;
    EXPECT_LE(static_cast<s64>(screen.frames.size()), quarters + 1);
    // The presenter paces by its own clock reading, taken before the frame
    // reaches the screen; the screen stamps it later, by up to the time a
    // loaded machine takes between the two (one millisecond allowed).
    for (std::size_t i = 1; i < screen.frames.size(); ++i) {
        EXPECT_GT(screen.frames[i] - screen.frames[i - 1],
                  std::chrono::nanoseconds(kLoadingFrameIntervalNs) - std::chrono::milliseconds(1));
    }
    // Each refresh shows the progress it was made for.
    ASSERT_EQ(screen.states.size(), screen.frames.size() + 1);
    for (std::size_t i = 1; i + 1 < screen.states.size(); ++i) {
        EXPECT_TRUE(screen.states[i].active);
        EXPECT_EQ(screen.states[i].total, 800u);
        EXPECT_GT(screen.states[i].done, screen.states[i - 1].done);
    }
}

} // namespace
