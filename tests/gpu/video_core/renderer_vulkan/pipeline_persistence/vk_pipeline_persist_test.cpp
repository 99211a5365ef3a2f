// The persistent pipeline cache with the real cache on the device: the
// pipelines one process compiled are built by the warm-ups of the next and
// returned by its lookups without being compiled again. Every run has the
// validation layer on; any message it reports fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "vk_probe_run.h"

namespace {

kwtest::Result RunScenario(const std::string& command, const std::string& root,
                           std::vector<std::string> env = {}) {
    const kwtest::Result r = RunProbe({command, root}, std::move(env));
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << command;
    return r;
}

void ExpectLines(const kwtest::Result& r, std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
}

// Files below `root` whose extension is `extension`.
std::size_t FilesWithExtension(const std::string& root, const std::string& extension) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        count += entry.is_regular_file() && entry.path().extension() == extension;
    }
    return count;
}

// The first run compiles and saves both pipelines, each saved module with
// the record of its validation.
void Save(const std::string& root) {
    const kwtest::Result r = RunScenario("save", root);
    ExpectLines(r, {"compute_found 1", "graphics_found 1"});
    EXPECT_EQ(Occurrences(r.err, "Compiling compute pipeline"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline"), 1u) << r.err;
    EXPECT_EQ(FilesWithExtension(root, ".spv"), 3u);
    EXPECT_EQ(FilesWithExtension(root, ".valid"), 3u);
}

// Neither a pipeline nor a shader is compiled: the warmed programs serve
// the lookups too.
void ExpectNotCompiled(const kwtest::Result& r) {
    EXPECT_EQ(Occurrences(r.err, "Compiling compute pipeline"), 0u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline"), 0u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling "), 0u) << r.err;
}

TEST(VulkanPipelinePersistence, BlockingWarmUpBuildsTheSavedPipelinesBeforeTheFirstLookup) {
    const kwtest::TempDir root;
    Save(root.path());
    const kwtest::Result r = RunScenario("blocking", root.path());
    EXPECT_NE(r.out.find("Pipeline warm-up: 2 of 2 pipelines in "), std::string::npos) << r.out;
    ExpectLines(r, {"progress_total 2", "compute_found 1", "graphics_found 1"});
    EXPECT_NE(r.err.find("Preloaded 2 pipelines"), std::string::npos) << r.err;
    EXPECT_EQ(Occurrences(r.err, "stale pipelines"), 0u) << r.err;
    ExpectNotCompiled(r);
    // The warmed pipelines are not written again.
    const kwtest::Result again = RunScenario("blocking", root.path());
    EXPECT_NE(again.out.find("Pipeline warm-up: 2 of 2 pipelines in "), std::string::npos) << again.out;
}

TEST(VulkanPipelinePersistence, BackgroundWarmUpBuildsTheSavedPipelinesWhileLookupsGoOn) {
    const kwtest::TempDir root;
    Save(root.path());
    const kwtest::Result r = RunScenario("background", root.path());
    EXPECT_NE(r.out.find("Pipeline warm-up: loading in the background ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pipeline warm-up: 2 of 2 pipelines in "), std::string::npos) << r.out;
    ExpectLines(r, {"started 1", "lookups_during 1", "finished 1", "installed 2", "compute_found 1",
                    "graphics_found 1"});
    EXPECT_NE(r.err.find("Preloaded 2 pipelines in the background"), std::string::npos) << r.err;
    // Only the dispatch that was never saved compiles.
    EXPECT_EQ(Occurrences(r.err, "Compiling "), 2u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling cs shader 0xd0d0"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling compute pipeline"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline"), 0u) << r.err;
}

// A motion pipeline's vertex stage holds the buffer addresses of the process
// that compiled it: the next run compiles that stage and pipeline again and
// restores the rest.
TEST(VulkanPipelinePersistence, ObjectMotionPipelinesAreCompiledInEveryRun) {
    const kwtest::TempDir root;
    const std::vector<std::string> env{"KW_OBJECT_MOTION_ALL=1"};
    const kwtest::Result first = RunScenario("motion-save", root.path(), env);
    ExpectLines(first, {"motion_on 1", "Object motion: on (4194304 vertices per frame)", "compute_found 1",
                        "graphics_found 1"});
    EXPECT_EQ(Occurrences(first.err, "Compiling graphics pipeline"), 1u) << first.err;
    // The vertex shader's plain permutation is stored, its motion one is not;
    // the pixel shader's permutations hold no address and are both stored.
    const std::filesystem::path store = std::filesystem::path(root.path()) / "PERSIST01";
    EXPECT_TRUE(std::filesystem::exists(store / "0x0000000000001111_0.spv"));
    EXPECT_FALSE(std::filesystem::exists(store / "0x0000000000001111_1.spv"));
    EXPECT_TRUE(std::filesystem::exists(store / "0x0000000000002222_1.spv"));
    const kwtest::Result r = RunScenario("motion-blocking", root.path(), env);
    ExpectLines(r, {"motion_on 1", "progress_total 1", "compute_found 1", "graphics_found 1"});
    EXPECT_EQ(Occurrences(r.err, "Compiling compute pipeline"), 0u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling cs shader"), 0u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline"), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling vs shader 0x1111 (permutation)"), 1u) << r.err;
}

// Sync on the calling thread: the queued compiles are published and every
// queued write is on disk before it returns; the store is closed after it.
TEST(VulkanPipelinePersistence, SyncPublishesTheCompilesAndLandsTheWritesBeforeItReturns) {
    const kwtest::TempDir root;
    const kwtest::Result r = RunScenario("sync", root.path());
    ExpectLines(r, {"found_at_once 0", "published 1", "written 20", "save_after_sync 0"});
}

// The destructor stops what reads or builds in the background first, in a
// fixed order, and only then finishes the compilations: the second run has
// the on-demand prefetch and a background warm-up going when it ends.
TEST(VulkanPipelinePersistence, DestructorStopsTheBackgroundWorkInOrder) {
    const kwtest::TempDir root;
    for (int run = 0; run < 2; ++run) {
        const kwtest::Result r = RunScenario("teardown-order", root.path());
        ExpectLines(r, {"background_started 1", "compute_found 1", "graphics_found 1"});
        std::size_t at = 0;
        for (const char* step : {"stopping the warm-up\n", "stopping the disk prefetch\n",
                                 "stopping the binary conversion\n", "finishing the compilations\n"}) {
            const std::string line = std::string("Pipeline cache teardown: ") + step;
            const std::size_t next = r.err.find(line, at);
            ASSERT_NE(next, std::string::npos) << run << ": " << step << "\n" << r.err;
            at = next;
        }
    }
}

} // namespace
