// The rasterizer: its start-up choices as tables, and its construction,
// entries, memory events, DMA requests, labels and teardown on the device,
// each scenario in a fresh process with the validation layer on.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "vk_probe_run.h"
#include "sanitizer.h"

namespace {

// Setting takes no arguments, so the table loop passes each case's answer to it through this
// variable.
Vulkan::ResolutionSetting current_setting{"native", 1920, 1080};
// Records whether the choice consulted the settings at all. It has to be reset before each case,
// because Setting only ever sets it.
bool settings_asked = false;

Vulkan::ResolutionSetting Setting() {
    settings_asked = true;
    return current_setting;
}

// A KW_SCENE_SIZE that is not empty decides alone: even a rejected one, such as 300x200, does not
// fall back to the settings. An empty KW_SCENE_SIZE or KW_ASPECT counts as unset.
TEST(RenderScale, ChoicesFromTheEnvironmentAndTheSettings) {
    struct Case {
        const char* scene_size;
        const char* aspect;
        Vulkan::ResolutionSetting setting;
        bool locked;
        u32 width;
        u32 height;
        bool wide;
        const char* line;
        bool asks_settings;
    };
    // An odd size is rounded down to even, 2561x1441 to 2560x1440. Without KW_ASPECT a setting
    // gives only its height, and the width follows at 16:9: 1440 gives 2560, and 1000 gives
    // 1777.8, rounded to 1778. With KW_ASPECT=1, 3440x1440 keeps its width and is wide. Settings
    // outside the range are clamped, 100x100 to 320x180 and 9000x5000 to 7680x4320, whereas an
    // environment size out of range is ignored. A result of 1920x1080 locks nothing and prints
    // nothing.
    const Case cases[] = {
        {"2561x1441", nullptr, {"4K", 3840, 2160}, true, 2560, 1440, false,
         "Render scale: the game's 1920x1080 frame is drawn at 2560x1440\n", false},
        {"300x200", nullptr, {"4K", 3840, 2160}, false, 0, 0, false,
         "Render scale: KW_SCENE_SIZE=300x200 ignored (expected WxH)\n", false},
        {"1920", nullptr, {"4K", 3840, 2160}, false, 0, 0, false,
         "Render scale: KW_SCENE_SIZE=1920 ignored (expected WxH)\n", false},
        {"7681x1080", nullptr, {"4K", 3840, 2160}, false, 0, 0, false,
         "Render scale: KW_SCENE_SIZE=7681x1080 ignored (expected WxH)\n", false},
        {"1920x1080", nullptr, {"4K", 3840, 2160}, false, 0, 0, false, "", false},
        {"", nullptr, {"4K", 3840, 2160}, true, 3840, 2160, false,
         "Render scale: the game's 1920x1080 frame is drawn at 3840x2160\n", true},
        {nullptr, nullptr, {"3440x1440", 3440, 1440}, true, 2560, 1440, false,
         "Render scale: the game's 1920x1080 frame is drawn at 2560x1440\n", true},
        {nullptr, "1", {"3440x1440", 3440, 1440}, true, 3440, 1440, true,
         "Render scale: the game's 1920x1080 frame is drawn at 3440x1440\n", true},
        {nullptr, "", {"3440x1440", 3440, 1440}, true, 2560, 1440, false,
         "Render scale: the game's 1920x1080 frame is drawn at 2560x1440\n", true},
        {nullptr, nullptr, {"720p", 1280, 720}, true, 1280, 720, false,
         "Render scale: the game's 1920x1080 frame is drawn at 1280x720\n", true},
        {nullptr, nullptr, {"1000p", 1500, 1000}, true, 1778, 1000, false,
         "Render scale: the game's 1920x1080 frame is drawn at 1778x1000\n", true},
        {nullptr, nullptr, {"native", 1920, 1080}, false, 0, 0, false, "", true},
        {nullptr, "1", {"native", 1920, 1080}, false, 0, 0, false, "", true},
        {nullptr, nullptr, {"tiny", 100, 100}, true, 320, 180, false,
         "Render scale: the game's 1920x1080 frame is drawn at 320x180\n", true},
        {nullptr, nullptr, {"8K", 7680, 4320}, true, 7680, 4320, false,
         "Render scale: the game's 1920x1080 frame is drawn at 7680x4320\n", true},
        {nullptr, nullptr, {"huge", 9000, 5000}, true, 7680, 4320, false,
         "Render scale: the game's 1920x1080 frame is drawn at 7680x4320\n", true},
        {nullptr, "1", {"5120x1440", 5120, 1440}, true, 5120, 1440, true,
         "Render scale: the game's 1920x1080 frame is drawn at 5120x1440\n", true},
        {nullptr, nullptr, {"1080p", 1920, 1080}, false, 0, 0, false, "", true},
    };
    for (const Case& c : cases) {
        current_setting = c.setting;
        settings_asked = false;
        const Vulkan::RenderScaleChoice choice = Vulkan::ChooseRenderScale(c.scene_size, c.aspect, &Setting);
        // A std::string must not be built from a null pointer, so an unset size gets a text of its
        // own in the failure message.
        const std::string what = std::string(c.scene_size ? c.scene_size : "(unset)") + " " + c.setting.name;
        EXPECT_EQ(choice.locked, c.locked) << what;
        EXPECT_EQ(choice.width, c.width) << what;
        EXPECT_EQ(choice.height, c.height) << what;
        EXPECT_EQ(choice.wide, c.wide) << what;
        EXPECT_EQ(choice.line, c.line) << what;
        EXPECT_EQ(settings_asked, c.asks_settings) << what;
    }
}

// A locked choice alone does not prove that the scene is drawn at that size, so the line depends
// on the proxies as well. The message about an ignored size and the empty native line pass through
// unchanged.
TEST(RenderScale, TheLineSaysDrawnOnlyWhenProxiesAreMade) {
    const Vulkan::RenderScaleChoice locked = Vulkan::ChooseRenderScale("2560x1440", nullptr, &Setting);
    const Vulkan::RenderScaleChoice ignored = Vulkan::ChooseRenderScale("300x200", nullptr, &Setting);
    const Vulkan::RenderScaleChoice native = Vulkan::ChooseRenderScale("1920x1080", nullptr, &Setting);
    struct Case {
        // Held by reference, so the three choices above have to outlive the table.
        const Vulkan::RenderScaleChoice& choice;
        bool proxies;
        const char* line;
    };
    const Case cases[] = {
        {locked, false, "Render scale: 2560x1440 requested; not applied (scene targets are not built)\n"},
        {locked, true, "Render scale: the game's 1920x1080 frame is drawn at 2560x1440\n"},
        {ignored, false, "Render scale: KW_SCENE_SIZE=300x200 ignored (expected WxH)\n"},
        {native, false, ""},
        {native, true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::RenderScaleLine(c.choice, c.proxies), c.line) << c.proxies;
    }
}

TEST(DrawPipe, WantedFromTheSwitchAndTheCpuCount) {
    struct Case {
        const char* env;
        s64 cpus;
        bool wanted;
    };
    // Only "1" forces the pipe on; any other text that is not empty, such as "yes", turns it off
    // even with 32 CPUs. An unset or empty switch leaves it to the CPU count, and the pipe is
    // wanted from 8 up: 8 gives true, 7 gives false.
    const Case cases[] = {
        {"0", 32, false}, {"1", 4, true}, {"yes", 32, false}, {"", 8, true},
        {nullptr, 8, true}, {nullptr, 7, false}, {nullptr, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DrawPipeWantedFor(c.env, c.cpus), c.wanted) << (c.env ? c.env : "(unset)") << c.cpus;
    }
}

// Pins this thread to the first n CPUs it may use; false when it has fewer.
bool PinTo(long n, cpu_set_t& saved) {
    // The old mask is saved before anything can fail, since the caller needs it to undo the
    // pinning.
    sched_getaffinity(0, sizeof(saved), &saved);
    if (CPU_COUNT(&saved) < n) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    long taken = 0;
    // Walks the CPU numbers instead of taking 0 to n-1, because the allowed mask can have gaps:
    // with CPUs 2, 3 and 6 allowed and n = 2, it takes 2 and 3.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

TEST(DrawPipe, UnsetSwitchCountsTheAffinityMask) {
    // A value inherited from the shell would decide in place of the CPU count, so it is removed
    // first.
    unsetenv("KW_DRAW_PIPE");
    for (const long n : {1L, 4L, 7L, 8L}) {
        cpu_set_t saved;
        // A machine with fewer CPUs than n skips that size instead of failing.
        if (!PinTo(n, saved)) {
            continue;
        }
        EXPECT_EQ(Vulkan::AvailableCpus(), n);
        EXPECT_EQ(Vulkan::Rasterizer::DrawPipeWanted(), n >= 8) << n;
        // The switch has to win over the count in both directions: "1" wants the pipe even on one
        // CPU, and "0" refuses it even on eight.
        setenv("KW_DRAW_PIPE", "1", 1);
        EXPECT_TRUE(Vulkan::Rasterizer::DrawPipeWanted());
        setenv("KW_DRAW_PIPE", "0", 1);
        EXPECT_FALSE(Vulkan::Rasterizer::DrawPipeWanted());
        unsetenv("KW_DRAW_PIPE");
        // The mask has to be restored before the next round. Left pinned to one CPU, PinTo(4)
        // would count a single CPU and every larger size would be skipped without a failure.
        sched_setaffinity(0, sizeof(saved), &saved);
    }
}

// One probe process: its arguments, its environment and the facts it has to print. The first
// argument names the scenario in failure messages, so args must not be empty.
struct Scenario {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> lines;
};

// Runs the probe and checks three things: exit status 0, no message of the validation layer, and
// each expected line. None of the checks stops the test, so one run reports all the missing facts
// together.
void Expect(const Scenario& s) {
    const kwtest::Result r = RunProbe(s.args, s.env);
    const std::string what = s.args[0];
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << what;
    for (const std::string& line : s.lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << what << ": " << line << "\n" << r.out;
    }
}

// Pins down the variables that would otherwise leak in from the shell of whoever runs the tests.
// The scale table above treats empty values as unset, so the first two leave the choice to the
// settings.
const std::vector<std::string> kNoScaleEnv = {"KW_SCENE_SIZE=", "KW_ASPECT=", "KW_NULL_GPU=0", "KW_VK_MARKERS=0"};

std::vector<std::string> With(std::vector<std::string> env) {
    std::vector<std::string> all = kNoScaleEnv;
    // The caller's entries come after the defaults and may repeat a name. The scale tests depend
    // on the later one winning: KW_SCENE_SIZE=2561x1441 follows the empty KW_SCENE_SIZE.
    all.insert(all.end(), env.begin(), env.end());
    all.emplace_back(kwtest::kDriverLeaksEnv);
    return all;
}

// Carries three rows of the choice table through to a constructed rasterizer: an environment size
// that is rounded, a wide setting passed as the probe's second argument, and a rejected size that
// leaves the scene 1920 wide and unlocked.
TEST(Rasterizer, RenderScaleLocksTheSceneTargets) {
    Expect({{"scale"},
            With({"KW_SCENE_SIZE=2561x1441"}),
            {"Render scale: the game's 1920x1080 frame is drawn at 2560x1440", "scale_locked 1",
             "wide_scene 0",
             "scene_width 2560", "scene_height 1440", "scene_locked 1"}});
    Expect({{"scale", "3440x1440"},
            With({"KW_ASPECT=1"}),
            {"Render scale: the game's 1920x1080 frame is drawn at 3440x1440", "scale_locked 1",
             "wide_scene 1",
             "scene_width 3440"}});
    Expect({{"scale"},
            With({"KW_SCENE_SIZE=300x200"}),
            {"Render scale: KW_SCENE_SIZE=300x200 ignored (expected WxH)", "scale_locked 0", "scene_width 1920",
             "scene_locked 0"}});
}

TEST(Rasterizer, DirectEntriesCountAndDropWithoutPipeline) {
    // Direct recording: the fake pipelines are not objects a draw packet reads.
    Expect({{"entries"},
            With({"KW_DRAW_PIPE=0"}),
            {"registered 1", "no_pipeline_draws 0", "no_pipeline_unused 1", "no_pipeline_used 0",
             "no_pipeline_recorded 0", "pipeline_draws 4", "prepared_used 1", "prepared_unused 3", "dispatches 1",
             "indirect_draws 1", "indirect_dispatches 1", "stats_draws 6", "stats_dispatches 2"}});
}

TEST(Rasterizer, MappedRanges) {
    Expect({{"ranges"},
            With({}),
            {"registered 1", "replayed 1", "zero_size 0", "joined 1", "past_end 0", "overflow 0", "left_low 1",
             "left_high 1", "removed 0", "fault_unmapped 0", "fault_mapped 1", "read_unmapped 0", "nested_read 1",
             "writer_waited 1", "writer_mapped 1"}});
}

// Same scenario as MappedRanges, but with the null GPU the rasterizer must not register, while the
// mappings that already exist are still replayed to it.
TEST(Rasterizer, NullGpuStaysOffTheCommandProcessorButSeesMappings) {
    Expect({{"ranges"}, With({"KW_NULL_GPU=1"}), {"registered 0", "replayed 1"}});
}

// Runs the probe itself instead of through Expect, because it also has to find two messages on the
// error stream. The facts are decimal: 287454020 is 0x11223344 and 1431655765 is 0x55555555.
TEST(Rasterizer, DmaFillsCopiesAndGds) {
    const kwtest::Result r = RunProbe({"dma"}, kNoScaleEnv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line : {"gds_last 3405705229", "gds_outside 0", "gds_before 0", "meta_cleared 1",
                             "cpu_fill 287454020", "cpu_copy_overlap 1", "cpu_obtains 0", "cpu_barriers 0",
                             "edge_fill 1431655765", "edge_alive 1", "gpu_obtains 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_NE(r.err.find("ReadDataFromGds at GDS offset 0x10000 lies outside the GDS buffer"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("only 0x8 bytes are mapped"), std::string::npos) << r.err;
}

TEST(Rasterizer, UnalignedFillStops) {
    const kwtest::Result r = RunProbe({"fill-unaligned"}, kNoScaleEnv);
    // The probe has to stop with this status and with the assertion's text below; the status alone
    // would not show which check ended it.
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_NE(r.err.find("Assertion Failed!\nFillBuffer address and size must be a multiple of 4 bytes"),
              std::string::npos)
        << r.err;
}

TEST(Rasterizer, LabelsFollowTheMarkerSwitch) {
    Expect({{"labels"},
            With({"KW_VK_MARKERS=1"}),
            {"host_markers 1", "labels_begun 1", "labels_inserted 2", "red_ok 1", "flush_tick_ok 1",
             "tick_advanced 1"}});
    // The same scenario with the markers off, from the default environment: no label may be begun
    // or inserted, while the facts about the flush tick have to hold just as with the markers on.
    Expect({{"labels"},
            With({}),
            {"host_markers 0", "labels_begun 0", "labels_inserted 0", "flush_tick_ok 1", "tick_advanced 1"}});
}

TEST(Rasterizer, PassMemoAndEmptyPass) {
    Expect({{"pass"},
            With({}),
            {"color_count 1", "layers 1", "memo_hit 1", "clear_request_misses 1", "empty_area 1", "empty_layers 1"}});
}

TEST(Rasterizer, TeardownUnhooksEverything) {
    Expect({{"teardown"},
            With({}),
            {"hooked 1", "map_hook_cleared 1", "barrier_hook_cleared 1", "submit_hook_cleared 1", "rebuilt 1"}});
}

TEST(Rasterizer, TeardownWaitsForTheGameThreadsAndTheCommandProcessor) {
    // The count of hooks after teardown would also be 0 if no hook had ever run, so hooks_ran 1 is
    // needed to give it a meaning; draws_ran does the same below.
    Expect({{"teardown-memory"}, With({}), {"hooks_ran 1", "hooks_after_teardown 0"}});
    // Run with the draw pipe off and on, so that teardown is checked against draws in both modes.
    for (const char* pipe : {"KW_DRAW_PIPE=0", "KW_DRAW_PIPE=1"}) {
        Expect({{"teardown-draws"}, With({pipe}), {"draws_ran 1", "retired 1", "draws_after_teardown 0"}});
    }
}

} // namespace
