// Loading saved pipelines and the blocking warm-up over a temporary store,
// with a pipeline cache that records what it was asked to build.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/durable_file.h"
#include "file_faults.h"
#include "warmup_fake_cache.h"

namespace {

using namespace warmup_test;

// Stages are registered with the cache as a record is read, before its pipeline exists, so a
// record that fails in slot 3 leaves the stages of slots 0 and 1 behind for later records to
// reuse.
TEST_F(WarmupTest, StagesOfAFailedRecordStayAndTheScratchIsEmptied) {
    const u64 a = SaveStage(0xA, 0, 1, Shader::HwStage::Vertex);
    const u64 b = SaveStage(0xB, 0, 1);
    const u64 c = SaveStage(0xC, 0, 1, Shader::HwStage::Fragment, false);
    const GraphicsPipelineKey broken = SaveGraphics({{0, b}, {1, a}, {3, c}});
    PipelineWarmup warmup{cache};
    EXPECT_FALSE(LoadFile(warmup, PipelineRecord::GraphicsName(broken.Hash())));
    EXPECT_TRUE(cache.programs.contains(0xA));
    EXPECT_TRUE(cache.programs.contains(0xB));
    EXPECT_FALSE(cache.programs.contains(0xC));
    EXPECT_TRUE(cache.graphics.empty());
    // The scratch is shared by successive loads of one warm-up, so it must be all null again even
    // after a failure.
    EXPECT_EQ(warmup.scratch.infos, (std::array<const Shader::Info*, kNumStageSlots>{}));

    const u64 d = SaveStage(0xD, 0, 1);
    // This record fills slot 4 alone. A pointer left over from slots 0 or 1 would raise the stage
    // count checked below above 1.
    const GraphicsPipelineKey single = SaveGraphics({{4, d}});
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(single.Hash())));
    ASSERT_NE(cache.Graphics(single.Hash()), nullptr);
    EXPECT_EQ(cache.Graphics(single.Hash())->stages, 1u);
}

TEST_F(WarmupTest, SharedStageCompiledOnce) {
    const u64 shared = SaveStage(0x5, 0, 1);
    const u64 a = SaveStage(0xA, 0, 1, Shader::HwStage::Vertex);
    const u64 b = SaveStage(0xB, 0, 1, Shader::HwStage::Vertex);
    const GraphicsPipelineKey first = SaveGraphics({{0, shared}, {3, a}});
    const GraphicsPipelineKey second = SaveGraphics({{0, shared}, {3, b}});
    PipelineWarmup warmup{cache};
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(first.Hash())));
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(second.Hash())));
    // The two records name four stages between them, but 0x5 is in both: 0x5, 0xA and 0xB make
    // three modules.
    EXPECT_EQ(cache.modules.load(), 3u);
    EXPECT_EQ(cache.programs.at(0x5)->slots.size(), 1u);
    EXPECT_EQ(cache.Graphics(second.Hash())->stages, 2u);
}

TEST_F(WarmupTest, PermutationConflictSkipsTheRecord) {
    const u64 at_two = SaveStage(0x5, 2, 7);
    // Same program and same last argument as the stage above, but index 1 instead of 2. Loading
    // the second record would give one permutation two indices.
    const u64 at_one = SaveStage(0x5, 1, 7);
    const GraphicsPipelineKey first = SaveGraphics({{0, at_two}});
    const GraphicsPipelineKey second = SaveGraphics({{0, at_one}});
    PipelineWarmup warmup{cache};
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(first.Hash())));
    const Output o = Capture([&] { EXPECT_FALSE(LoadFile(warmup, PipelineRecord::GraphicsName(second.Hash()))); });
    EXPECT_TRUE(Has(o.err, "Cached permutation 1 of 0_5 conflicts with index 2, skipping preload")) << o.err;
    const DiskProgram& program = *cache.programs.at(0x5);
    // Index 2 was loaded first, so the list grew to three slots, with 0 and 1 left as empty
    // places. The refused record must neither fill slot 1 nor build a second module.
    ASSERT_EQ(program.slots.size(), 3u);
    EXPECT_TRUE(program.slots[2].module);
    EXPECT_FALSE(program.slots[1].module);
    EXPECT_EQ(cache.modules.load(), 1u);
}

TEST_F(WarmupTest, KindsVersionsAndCopies) {
    const u64 cs = SaveStage(0xC5, 0, 1, Shader::HwStage::Compute);
    // The second argument is the record's kind, where 7 stands in place of KindCompute. The record
    // must still load as a compute pipeline under its compute name.
    SaveCompute(cs, 7);
    PipelineWarmup warmup{cache};
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::ComputeName(ComputePipelineKey{cs})));
    EXPECT_TRUE(cache.compute.contains(cs));

    // A copy under another name would be met at every start: it goes, once.
    const u64 fs_key = SaveStage(0xF, 0, 1);
    const GraphicsPipelineKey key = SaveGraphics({{0, fs_key}});
    SaveGraphics({{0, fs_key}}, {}, "g_copy");
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(key.Hash())));
    // The copy's content is valid, but its name is not the one derived from its key's hash, and
    // that alone makes the load fail and removes it.
    const Output o = Capture([&] { EXPECT_FALSE(LoadFile(warmup, "g_copy")); });
    EXPECT_TRUE(Has(o.err, "Pipeline record g_copy holds the record " + PipelineRecord::GraphicsName(key.Hash()) +
                               "; removed"))
        << o.err;
    // Removing the copy must leave the pipeline built from the properly named record in place.
    EXPECT_NE(cache.Graphics(key.Hash()), nullptr);

    // A discard shader in the record restores that stage.
    GraphicsPipelineSupport support;
    support.discard_fragment_spirv.assign(30, 0x07230203);
    const u64 vs = SaveStage(0x11, 0, 1, Shader::HwStage::Vertex);
    // Only the vertex stage is named by the record. The discard shader travels in the support
    // data, with no stage file of its own.
    const GraphicsPipelineKey discard = SaveGraphics({{3, vs}}, support);
    // The exact size pins the record's layout on disk, so a change to what is written shows up
    // here.
    EXPECT_EQ(fs::file_size(dir / (PipelineRecord::GraphicsName(discard.Hash()) + ".key")), 1736u);
    EXPECT_TRUE(LoadFile(warmup, PipelineRecord::GraphicsName(discard.Hash())));
    EXPECT_TRUE(cache.Graphics(discard.Hash())->discard);
}

TEST_F(WarmupTest, BlockingWarmUpCountsStaleRecords) {
    for (u32 i = 0; i < 10; ++i) {
        const u64 cs = SaveStage(0x100 + i, 0, 1, Shader::HwStage::Compute);
        // Records 0 and 1 get version 4 and the other eight the current one, which gives the 8
        // loaded and 2 stale expected below.
        SaveCompute(cs, PipelineRecord::KindCompute, i < 2 ? 4 : PipelineRecord::Version);
    }
    PipelineWarmup warmup{cache};
    std::vector<std::pair<u32, u32>> progress;
    const Output o = Capture([&] { warmup.WarmUp([&](u32 done, u32 total) { progress.emplace_back(done, total); }); });
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 8 of 10 pipelines in ")) << o.out;
    EXPECT_TRUE(Has(o.out, " s (0 threads)\n")) << o.out;
    EXPECT_TRUE(Has(o.out, "Pipeline binary cache: ")) << o.out;
    EXPECT_TRUE(Has(o.err, "Preloaded 8 pipelines")) << o.err;
    EXPECT_TRUE(Has(o.err, "2 stale pipelines were found. Consider re-generating the cache")) << o.err;
    EXPECT_EQ(cache.compute.size(), 8u);
    // Stale records advance the progress too: ten reports for ten records, although only eight
    // pipelines are built.
    ASSERT_EQ(progress.size(), 10u);
    for (const auto& [done, total] : progress) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, 10u);
    }
}

TEST_F(WarmupTest, ParallelWarmUpDropsAFailedPipeline) {
    // The thread count passed to WarmUp goes with this switch, whose accepted values are checked
    // in ParallelWarmupValues.
    setenv("KW_PARALLEL_WARMUP", "yes", 1);
    std::vector<GraphicsPipelineKey> keys;
    for (u32 i = 0; i < 10; ++i) {
        keys.push_back(SaveGraphics({{0, SaveStage(0x200 + i, 0, 1)}}));
    }
    // The fake cache throws while building this one pipeline. The exception must be caught and
    // reported, and the other nine must still be built.
    cache.throw_for = keys[4].Hash();
    PipelineWarmup warmup{cache};
    bool ordered = true;
    const Output o = Capture([&] {
        warmup.WarmUp(
            [&](u32 done, u32 total) {
                ordered = ordered && done <= total;
            },
            4);
    });
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 9 of 10 pipelines in ")) << o.out;
    // The 4 passed to WarmUp is reported as 2 threads for these ten pipelines.
    EXPECT_TRUE(Has(o.out, " s (2 threads)\n")) << o.out;
    EXPECT_TRUE(Has(o.err, "kilnward: warm-up pipeline failed: driver refused")) << o.err;
    EXPECT_TRUE(Has(o.err, "1 stale pipelines were found")) << o.err;
    EXPECT_EQ(cache.graphics.size(), 9u);
    // The failed pipeline must have no entry at all, not an entry holding null.
    EXPECT_FALSE(cache.graphics.contains(keys[4].Hash()));
    // Once WarmUp returns, the pool is gone and the list of warmed pipelines is empty, so nothing
    // of the parallel run outlives the call.
    EXPECT_EQ(warmup.parallel_pool, nullptr);
    EXPECT_TRUE(warmup.warmed_graphics.empty());
}

TEST_F(WarmupTest, EmptyStoreAndProfileMismatch) {
    PipelineWarmup warmup{cache};
    Output o = Capture([&] { warmup.WarmUp({}); });
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 0 of 0 pipelines in ")) << o.out;
    EXPECT_TRUE(Has(o.err, "Preloaded 0 pipelines")) << o.err;
    // The summary is printed even for an empty store, but the stale line appears only when there
    // is something to count.
    EXPECT_FALSE(Has(o.err, "stale")) << o.err;

    // A store of another profile is cleared: nothing is warmed up or printed.
    SaveCompute(SaveStage(0x300, 0, 1, Shader::HwStage::Compute));
    Shader::Profile other = profile;
    other.supported_spirv = 0x10500;
    // Both caches use the same store, and only the SPIR-V version in the profile differs. That is
    // enough to discard the record saved just above.
    FakeCache foreign{store, other};
    PipelineWarmup second{foreign};
    o = Capture([&] { second.WarmUp({}); });
    // This differs from the empty store above, which still prints its "0 of 0" line.
    EXPECT_FALSE(Has(o.out, "Pipeline warm-up")) << o.out;
    EXPECT_TRUE(foreign.compute.empty());
}

// A meta record that cannot be read makes its pipeline stale; the others
// load.
TEST_F(WarmupTest, AMetaRecordThatCannotBeReadIsSkipped) {
    const u64 unreadable = SaveStage(0x400, 0, 1, Shader::HwStage::Compute);
    SaveCompute(unreadable);
    SaveCompute(SaveStage(0x401, 0, 1, Shader::HwStage::Compute));
    // Static, so that the fault hook can read it without capturing anything.
    static std::string suffix;
    suffix = ShaderMetaName(unreadable) + ".meta";
    // The hook returns the error for a step to fail with, or 0 to let it through. Only reads of
    // this one meta file fail, so the second pipeline's files stay readable.
    kwtest::SetFileFault([](Common::FS::FileStep step, const fs::path& path) {
        return step == Common::FS::FileStep::Read && path.string().ends_with(suffix) ? EIO : 0;
    });
    PipelineWarmup warmup{cache};
    const Output o = Capture([&] { warmup.WarmUp({}); });
    // The hook is process-wide state and has to be cleared before other tests touch files.
    kwtest::SetFileFault(nullptr);
    EXPECT_TRUE(Has(o.err, suffix + " could not be read (read: ")) << o.err;
    EXPECT_TRUE(Has(o.err, "1 stale pipelines were found")) << o.err;
    EXPECT_EQ(cache.compute.size(), 1u);
}

TEST(WarmupSwitch, ParallelWarmupValues) {
    // Unset, empty and anything starting with 0 mean off. "0yes" shows that the first character
    // decides, not the whole text.
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"0", false},
                                                  {"0yes", false}, {"yes", true}, {"1", true}};
    for (const auto& [value, on] : cases) {
        EXPECT_EQ(ParallelWarmupWanted(value), on) << (value ? value : "unset");
    }
}

} // namespace
