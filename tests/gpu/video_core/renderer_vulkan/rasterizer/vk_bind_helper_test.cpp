// The texture bind helper: the thread's posting, join, sleep and teardown
// and its statistics rules here; on the device (each scenario in a fresh
// process with the validation layer on) the switch, the draws that stay
// serial, the helper road's bindings against the serial road's, and the
// order of a transition on the helper against a flush beside it. The
// pixels of textured draws with the helper on and off are compared in the
// end-to-end suite.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/binding/vk_bind_helper.h"
#include "vk_probe_run.h"

namespace {

using Vulkan::BindHelper;

TEST(BindHelperRules, SwitchIsOnOnlyForALeadingOne) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"1", true}, Case{"10", true},
                         Case{"y", false}, Case{"true", false}, Case{" 1", false}}) {
        EXPECT_EQ(Vulkan::BindHelperWantedFor(c.value), c.on) << (c.value ? c.value : "unset");
    }
}

TEST(BindHelperRules, StatisticsLineAveragesPerFork) {
    EXPECT_EQ(Vulkan::FormatBindHelperStats({3, 1, 2}, 4000, 800),
              "Texture helper: 3 binds in parallel, 1 partly, 2 serial; per fork 1000 cycles helper task, 200 cycles "
              "GPU thread wait\n");
    // No fork: the sums are divided by one.
    EXPECT_EQ(Vulkan::FormatBindHelperStats({0, 0, 1024}, 7, 3),
              "Texture helper: 0 binds in parallel, 0 partly, 1024 serial; per fork 7 cycles helper task, 3 cycles GPU "
              "thread wait\n");
}

TEST(BindHelperRules, StatisticsAreDueAtMultiplesOf1024AfterFiveSeconds) {
    constexpr s64 kSecond = 1'000'000'000;
    struct Step {
        u64 binds;
        s64 now;
        bool due;
    };
    const Step steps[] = {
        {1, 0, false},                   // not a multiple: no check, the timer is not started
        {0, 10 * kSecond, false},        // first check starts the timer
        {1024, 16 * kSecond, true},      // more than 5 s later
        {1025, 30 * kSecond, false},     // not a multiple
        {2048, 21 * kSecond - 1, false}, // 1 ns short of 5 s after the last report
        {2048, 21 * kSecond, true},      // 5 s: more than 4,999,999,999 ns
        {0, 27 * kSecond, true},         // counters restarted: 0 is a multiple
    };
    Vulkan::BindStatsTimer timer;
    for (const Step& s : steps) {
        EXPECT_EQ(timer.Due(s.binds, s.now), s.due) << s.binds << " at " << s.now;
    }
}

TEST(BindHelperThread, NoThreadWhenNotStarted) {
    BindHelper helper(false);
    EXPECT_FALSE(helper.enabled);
    helper.Join(); // nothing forked: returns at once
    EXPECT_FALSE(helper.forked);
}

TEST(BindHelperThread, RunsEveryPostingInOrderAndCountsItsCycles) {
    BindHelper helper(true);
    ASSERT_TRUE(helper.enabled);
    struct Work {
        std::vector<u32> seen;
        u32 next = 0;
        bool on_helper = true;
    } work;
    for (u32 i = 0; i < 2000; ++i) {
        work.next = i;
        helper.Post(
            [](void* arg) {
                Work& w = *static_cast<Work*>(arg);
                w.seen.push_back(w.next);
                w.on_helper = w.on_helper && BindHelper::on_helper;
            },
            &work);
        helper.Join();
        EXPECT_FALSE(helper.forked);
        // Every tenth posting finds the helper asleep.
        if (i % 10 == 9) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!helper.Sleeping() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_TRUE(helper.Sleeping());
        }
    }
    ASSERT_EQ(work.seen.size(), 2000u);
    for (u32 i = 0; i < 2000; ++i) {
        ASSERT_EQ(work.seen[i], i);
    }
    EXPECT_TRUE(work.on_helper);
    EXPECT_FALSE(BindHelper::on_helper);
    EXPECT_EQ(helper.completed.load(), helper.posted.load());
    EXPECT_GT(helper.TakeHelperCycles(), 0u);
    EXPECT_EQ(helper.TakeHelperCycles(), 0u);
}

TEST(BindHelperThread, JoinWaitsForTheHelperAndReturnsAtOnceOnIt) {
    BindHelper helper(true);
    struct Order {
        std::mutex lock;
        std::vector<std::string> events;
        BindHelper* helper = nullptr;
        void Note(const char* event) {
            std::scoped_lock guard(lock);
            events.emplace_back(event);
        }
    } order;
    order.helper = &helper;
    helper.Post(
        [](void* arg) {
            Order& o = *static_cast<Order*>(arg);
            o.Note("helper_begin");
            o.helper->Join();
            o.Note("helper_join");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            o.Note("helper_end");
        },
        &order);
    helper.Join();
    order.Note("recording_join");
    EXPECT_EQ(order.events, (std::vector<std::string>{"helper_begin", "helper_join", "helper_end", "recording_join"}));
    EXPECT_GT(helper.wait_cycles, 0u);
}

TEST(BindHelperThread, DestroyedWhileSleepingWakesAndJoins) {
    auto helper = std::make_unique<BindHelper>(true);
    helper->Post([](void*) {}, nullptr);
    helper->Join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!helper->Sleeping() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(helper->Sleeping());
    auto gone = std::async(std::launch::async, [&helper] { helper.reset(); });
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BindHelperDevice, SwitchStartsTheNamedThread) {
    for (const char* value : {"", "0"}) {
        ExpectProbe({"switch", {std::string("KW_TEXTURE_HELPER=") + value},
                     {"helper_thread 0", "thread_name none", "road serial"}});
    }
    ExpectProbe({"switch", {}, {"helper_thread 0", "thread_name none", "road serial"}});
    // The system keeps 15 characters of the name.
    ExpectProbe({"switch", {"KW_TEXTURE_HELPER=1"}, {"helper_thread 1", "thread_name kilnward:TexBin", "road parallel"}});
}

TEST(BindHelperDevice, DrawsThatStaySerial) {
    ExpectProbe({"eligibility",
                 {"KW_TEXTURE_HELPER=1"},
                 {"eligible_plain 1", "eligible_capture 0", "eligible_bit10 0", "eligible_bit30 0", "eligible_bit34 0",
                  "eligible_bit35 1", "eligible_bit12 1", "eligible_mip_dynamic 0", "eligible_mip_fixed 0",
                  "eligible_written_guest 0", "eligible_written_gds 1", "eligible_written_image 1",
                  "eligible_compute 0"}});
}

// A stage goes to the helper only when every image binds through its
// cached entry's fast path: null T#s pass, and each check stops it.
TEST(BindHelperDevice, StagesTheHelperMayBind) {
    ExpectProbe({"eligibility",
                 {"KW_TEXTURE_HELPER=1"},
                 {"bindable_before_bind 0", "bindable_cached 1", "bindable_written 0", "bindable_generation 0",
                  "bindable_rebind 0", "bindable_dirty 0", "bindable_dead 0", "bindable_proxy 0",
                  "bindable_upscaler_input 0", "bindable_upscaler_other 1", "bindable_no_images 1",
                  "bindable_null_tsharp 1", "bindable_not_cached 0"}});
}

TEST(BindHelperDevice, HelperRoadBindsAsTheSerialRoad) {
    struct Case {
        const char* name;
        const char* road;
        bool ok;
        bool flush;
        u32 images;
    };
    // Descriptor writes, image infos, transitions, the flush flag and the
    // bound images must equal the serial road's in every row.
    const Case cases[] = {
        {"buffers", "parallel", true, false, 0},
        {"user_data_only", "parallel", true, false, 0},
        {"fragment_image", "parallel", true, false, 0},
        {"vertex_image", "parallel", true, false, 0},
        {"fragment_sampler", "parallel", true, false, 0},
        {"after_write", "parallel", true, true, 0},
        {"sampled_cached", "parallel", true, true, 3},
        // The helper stops at the first stage that samples an image not in
        // the image descriptor cache: the recording thread binds the rest.
        {"sampled_fragment_new", "serial", true, true, 3},
        {"sampled_vertex_new", "partly", true, true, 3},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(std::string("same_") + c.name + " 1");
        lines.push_back(std::string("road_") + c.name + " " + c.road);
        lines.push_back(std::string("ok_") + c.name + " " + (c.ok ? "1" : "0"));
        lines.push_back(std::string("flush_") + c.name + " " + (c.flush ? "1" : "0"));
        lines.push_back(std::string("images_") + c.name + " " + std::to_string(c.images));
    }
    // A replayed packet's user data reaches the helper too.
    for (const char* line : {"snapshot_sampler_serial 1 0x21", "snapshot_sampler_helper 1 0x21"}) {
        lines.emplace_back(line);
    }
    for (const char* line : {"resolved_helper 1", "resolved_bit35 0", "resolved_serial 0", "same_recorded_draw 1"}) {
        lines.emplace_back(line);
    }
    ExpectProbe({"results", {"KW_TEXTURE_HELPER=1"}, lines});
}

TEST(BindHelperDevice, FlushBesideTheHelperWaitsForIt) {
    ExpectProbe({"ordering",
                 {"KW_TEXTURE_HELPER=1"},
                 {"order helper_begin,helper_transit,helper_end,recording_flush", "helper_queued 1", "forked_after 0"}});
}

} // namespace
