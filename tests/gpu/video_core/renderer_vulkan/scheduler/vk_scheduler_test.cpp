// The scheduler on the device, each scenario in a fresh process with the
// validation layer on; every run fails on any message the layer reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

// Each test runs one probe command in a fresh process, optionally with environment variables, and
// compares what it printed with literal text. Expect handles the common case: exit status zero, no
// layer messages, and each listed line found somewhere in the output, whatever its position. Tests
// that need more, such as counting a line, proving a text absent or expecting a stop, call
// RunProbe themselves. The fact names and values are a contract with the probe, so a change to one
// side has to be made on the other.
struct Scenario {
    const char* command;
    std::vector<std::string> env;
    std::vector<std::string> lines; // expected among standard output
};

void Expect(const Scenario& s) {
    const kwtest::Result r = RunProbe({s.command}, s.env);
    // ASSERT returns from this helper only, not from the calling test, so a caller that loops over
    // scenarios still runs the next one.
    ASSERT_EQ(r.status, 0) << s.command << "\n" << r.out << r.err;
    // Comparing with an empty vector makes a failure print the messages themselves, not just that
    // there were some.
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << s.command;
    // EXPECT inside the loop lets one run report all the missing lines together.
    for (const std::string& line : s.lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << s.command << ": " << line << "\n" << r.out;
    }
}

TEST(VulkanScheduler, TicksSubmissionsAndWaits) {
    Expect({"ticks",
            {},
            {"fresh_tick 1", "fresh_tick0_completed 1", "fresh_gpu_tick 0", "wait_submitted_fresh_tick 1",
             "empty_flush_tick 2", "dirty_after_flush 67108863", "rendering_after_flush 0",
             "wait_current_submitted 1", "wait_current_completed 1", "wait_current_word 1", "wait_older_tick 3",
             "signals_after_flush 4", "waits_after_flush 3", "last_signal_is_master 1",
             "last_signal_tick_is_flushed 1", "positional_wait_stages 1", "explicit_wait_stage_all 1",
             "hook_calls 2", "caller_signal_value 12", "finish_completed 1"}});
}

TEST(VulkanScheduler, CommandPoolGrowsByFourAndNamesItsBuffers) {
    // Growth can be followed in the numbers: 4 slots become 8, the first buffer after the growth
    // is slot 4, and the hint then stands one past it at 5, just as slot 0 left it at 1.
    const std::vector<std::string> lines{"first_slots 4", "first_hint 1", "first_is_slot0 1",
                                         "name CommandPool", "name CommandPool: Command Buffer 0",
                                         "name CommandPool: Command Buffer 3", "full_hint 0", "grown_slots 8",
                                         "grown_is_slot4 1", "grown_hint 5", "stale_cached 0", "stale_slots 4",
                                         "stale_is_slot0 1", "stale_gpu_tick 1", "wait_done_gpu_tick 1"};
    Expect({"pool", {}, lines});
}

TEST(VulkanScheduler, RecordsInChunksInOrder) {
    Expect({"chunks",
            {},
            {"uses_recorder 1", "recorder_thread 1", "exact_same_chunk 1", "exact_used 131072", "exact_filled 0",
             "next_filled 1", "next_used 32", "over_filled 1", "over_used 131016", "boundary_order 1",
             "kick_32760_kept 1", "kick_used 32792", "kick_32792_handed 1", "kick_order 1", "direct_switches 1",
             "direct_synced 1", "direct_ran_at_once 2", "kick_ends_direct 1", "toggle_ran_both 2",
             "toggle_direct 1", "toggle_reserve 0", "payload_copied 1", "reserve_largest 1", "many_in_order 1",
             "many_last_value 99999"}});
}

TEST(VulkanScheduler, RecordThreadSwitchedOffRecordsInPlace) {
    // The same command runs with the variable at 0 and at 1, so the second case shows that the
    // zeros of the first come from the switch.
    const Scenario cases[] = {
        {"no-thread", {"KW_VK_RECORD_THREAD=0"},
         {"uses_recorder 0", "recorder_thread 0", "current_chunk 0", "ran_at_once 1", "reserve 0"}},
        {"no-thread", {"KW_VK_RECORD_THREAD=1"}, {"uses_recorder 1", "recorder_thread 1", "reserve 1"}},
    };
    for (const Scenario& c : cases) {
        Expect(c);
    }
}

TEST(VulkanScheduler, FullBarriersAnnouncedOncePerProcess) {
    // Expect can only tell that a line is present; "once" has to be counted, so the output is
    // examined here.
    const kwtest::Result r = RunProbe({"full-barriers"}, {"KW_FULL_BARRIERS=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(r.out, "full_barriers 1")) << r.out;
    std::size_t announced = 0;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        // The comparison binds tighter than the addition, so each line equal to the whole text
        // adds one.
        announced += line == "GPU: full barriers on (KW_FULL_BARRIERS=1)";
    }
    EXPECT_EQ(announced, 1u) << r.out;

    const kwtest::Result off = RunProbe({"full-barriers"}, {"KW_FULL_BARRIERS=0"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(HasLine(off.out, "full_barriers 0")) << off.out;
    // Searching for the start of the announcement, not the full line, also catches one printed
    // with another value behind it.
    EXPECT_EQ(off.out.find("GPU: full barriers on"), std::string::npos);
}

TEST(VulkanScheduler, OversizedReservationStops) {
    // The probe is meant to stop, so Expect with its zero status does not fit. The message is
    // checked down to the byte count, 127 KiB plus one byte, which tells this stop from that of
    // another assertion.
    const kwtest::Result r = RunProbe({"reserve-too-big"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("Assertion Failed!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Record payload of 130049 bytes larger than a chunk"), std::string::npos) << r.err;
}

} // namespace

namespace {

// The expected thread name is 15 characters long, the most Linux keeps for a thread.
TEST(VulkanScheduler, DeferredOperationsRunByTickInOrder) {
    // The two held submissions and one poll came first: the 32nd poll is
    // the probe's 29th.
    Expect({"deferred",
            {},
            {"deferred_count 2", "not_due_ran 0", "throttled_refresh_at 29", "throttled_again_at 32",
             "unthrottled_refresh_at 1", "first_due_ran 1", "first_due_tick_ok 1", "second_ran_in_order 1",
             "deferred_count_after 0", "priority_before_submit 0", "priority_ran 1", "priority_after_tick 1",
             "priority_thread Vantrel:GpuSche"}});
}

// Both runs expect the same order of copy, job and callback. They differ in fired_on_return, and
// only the recorder run reports skipped_wait_fired and late_fired.
TEST(VulkanScheduler, SignalsFireAfterEarlierHostCopiesAndPoolJobs) {
    Expect({"host-copies",
            {},
            {"idle_wait_counted 0", "fired_on_return 0", "fired 1", "after_copy 1", "after_job 1", "wait_ran_copy 1",
             "slow_copy_wait_slept 1", "skipped_wait_fired 0", "late_fired 1"}});
    // Without a recorder the callback runs before SignalAfterHostCopies returns.
    Expect({"host-copies-direct",
            {},
            {"idle_wait_counted 0", "fired_on_return 1", "fired 1", "after_copy 1", "after_job 1",
             "wait_ran_copy 1", "slow_copy_wait_slept 1"}});
}

// The zero exit status that Expect requires is half of this check: the probe has to get through
// the teardown and return. teardown_ran 0 is the other half.
TEST(VulkanScheduler, TeardownDropsPendingWorkWithoutHanging) {
    Expect({"teardown", {}, {"teardown_ran 0"}});
}

// The GPU's busy time where no timestamps are taken, from the host's waits
// on the timeline.
TEST(VulkanScheduler, TheBusyClockCountsWhileTheGpuHoldsWork) {
    Expect({"busy-clock",
            {},
            {"busy_first_ask 0", "idle_before_small 1", "held_one 1", "held_two 1", "idle_after_small 1"}});
}

} // namespace
