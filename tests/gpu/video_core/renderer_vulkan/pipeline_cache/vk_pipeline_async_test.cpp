// The pipeline cache's asynchronous paths on the device, each scenario in a
// fresh process with the validation layer on; any message it reports fails
// the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

kwtest::Result RunScenario(const std::string& command) {
    const kwtest::Result r = RunProbe({command});
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << command;
    return r;
}

void ExpectLines(const kwtest::Result& r, std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
}

TEST(VulkanPipelineAsync, SkippedDrawsFindTheirPipelinePublishedLater) {
    const kwtest::Result r = RunScenario("lookups");
    // The pixel stage is resolved first: the first draw queues its shader
    // alone. Each shader is queued once however often the draw repeats.
    ExpectLines(r, {"async 1", "first_null 1", "first_pending_draws 1", "first_queued_shaders 1", "ready 1",
                    "skipped_counted 1", "queued_shaders 2", "sync_compiles 0", "pending_left 0", "same_pipeline 1",
                    "vs_permutations 1", "stages_programs 1", "replace_unknown 1", "strips_new 1",
                    "strips_skipped 1", "strips_queued_shaders 2"});
    // Built on the compile workers, never on the drawing thread.
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline 0x"), 0u) << r.err;
}

TEST(VulkanPipelineAsync, FullCompileQueueSkipsANewStateUntilALaterDrawQueuesIt) {
    const kwtest::Result r = RunScenario("queue_full");
    ExpectLines(r, {"ready 1", "held 1", "filled 1", "full 1", "full_pending_draws 3", "full_pending_graphics 0",
                    "full_queued 64", "full_queued_shaders 0", "first_still 1", "later_null 1",
                    "later_pending_graphics 1", "later_ready 1"});
    EXPECT_EQ(Occurrences(r.out, "full_null 1"), 3u) << r.out;
}

TEST(VulkanPipelineAsync, FirstKeyResolvesWhileASecondPermutationCompiles) {
    const kwtest::Result r = RunScenario("second_permutation");
    ExpectLines(r, {"ready 1", "held 1", "second_null 1", "second_pending 1", "first_resolves 1", "first_perm 0",
                    "still_pending 1", "second_ready 1", "second_perm 1", "permutations 2", "back_to_first 1"});
}

TEST(VulkanPipelineAsync, HullStageDrawIsBuiltAtOnce) {
    const kwtest::Result r = RunScenario("hull_at_once");
    // Local, hull, domain and pixel stages and the pipeline, all on the
    // calling thread: nothing is queued and the draw is not skipped.
    ExpectLines(r, {"async 1", "built 1", "sync_compiles 5", "pending_draws 0", "pending_programs 0",
                    "pending_graphics 0", "queued 0"});
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline 0x"), 1u) << r.err;
}

TEST(VulkanPipelineAsync, ComputePipelinesAreBuiltAtOnce) {
    const kwtest::Result r = RunScenario("compute");
    ExpectLines(r, {"async 1", "compute_at_once 1", "pending_programs 0"});
}

TEST(VulkanPipelineAsync, FailedCaptureIsLoggedOnceAndNeverQueuedAgain) {
    const kwtest::Result r = RunScenario("capture_failure");
    ExpectLines(r, {"failed 1", "queued_shaders 0"});
    EXPECT_EQ(Occurrences(r.out, "null 1"), 5u) << r.out;
    EXPECT_EQ(Occurrences(r.err, "kilnward: shader 0xbad/0 capture failed: "), 1u) << r.err;
}

TEST(VulkanPipelineAsync, ShadersWithLoopsOffTheEntryPathCompileAndTheNextDrawGoesOn) {
    const kwtest::Result r = RunScenario("looping_shaders");
    EXPECT_EQ(Occurrences(r.out, "ready 1"), 3u) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.err, "capture failed"), 0u) << r.err;
}

TEST(VulkanPipelineAsync, FinishingPublishesEveryJobAndStopsTheCompilers) {
    const kwtest::Result r = RunScenario("finish");
    ExpectLines(r, {"ready 1", "second_null 1", "pending_left 0", "published 1", "stopped_null 1",
                    "stopped_queued 0"});
    EXPECT_EQ(Occurrences(r.err, "kilnward: compiler cache merge failed"), 0u) << r.err;
    EXPECT_NE(r.out.find("Compiler stats: capture queue 0, compile queue 0; queue waits: capture "), std::string::npos)
        << r.out;
}

} // namespace
