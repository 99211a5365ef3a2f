// Background warm-up over a temporary store: start, reader, pump, end and stop.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kw_load_status.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_background.h"
#include "warmup_fake_cache.h"

namespace {

using namespace warmup_test;

// Runs a BackgroundLoader against a fake cache and a temporary store. Each test first saves stages
// and pipeline records through the base fixture. StartBackgroundWarmUp then sets a reader going on
// the warm-up pool, and the test thread calls PumpWarmUp, standing in for the lookup thread, until
// the shared state reports its end. The tests mostly wait for the reader before they pump, so that
// the counters in that state have known values when they are checked. One test skips the threads
// and feeds records to the reader's step by hand.
class BackgroundTest : public WarmupTest {
protected:
    void TearDown() override {
        // The loader was built on the base fixture's cache, so it goes before the base tears down
        // what it works on.
        loader.reset();
        WarmupTest::TearDown();
    }

    std::vector<u8> RecordBytes(const std::string& name) {
        // A missing file gives an empty vector, not an error: the stream fails to open and the
        // iterators meet at once.
        std::ifstream in(dir / (name + ".key"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The reader's step for one record file.
    void Read(BackgroundWarmup& state, const std::string& name) {
        loader->ReadWarmEntry(state, name, RecordBytes(name));
    }

    // Pumps like the lookup thread until the warm-up reports its end.
    bool PumpToEnd() {
        // The limit turns a warm-up that never ends into a failed test instead of a hung run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            loader->PumpWarmUp();
            // There is no state when the cache is disabled or after a stop; the loop then runs to
            // the deadline and returns false.
            if (loader->State() && loader->State()->finished) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The reader drops its flag before its job returns: wait for the pool
    // too, so that the next batch sees an idle pool.
    void WaitReaderEnd() {
        // Needs a started warm-up, since the state is used without a null check.
        while (loader->State()->reading.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        WarmupPool& pool = *loader->State()->pool;
        std::unique_lock lock{pool.mutex};
        pool.WaitIdleLocked(lock);
    }

    // Built in the initializer because the base part, and with it the cache, is already
    // constructed by then.
    std::unique_ptr<BackgroundLoader> loader = std::make_unique<BackgroundLoader>(cache);
};

TEST_F(BackgroundTest, StartLineAndWorkers) {
    // Pairs of hardware threads and expected workers. Four threads leave one worker here, although
    // ParallelWarmupThreads(4) gives two; from five on the counts agree with that function, and
    // zero still gives one.
    for (const auto& [hardware, workers] : {std::pair{4u, 1u}, {5u, 3u}, {6u, 4u}, {8u, 6u}, {0u, 1u}}) {
        const Output o = Capture([&] { EXPECT_TRUE(loader->StartBackgroundWarmUp(hardware)); });
        EXPECT_EQ(o.out, fmt::format("Pipeline warm-up: loading in the background ({} threads)\n", workers));
        ASSERT_NE(loader->State(), nullptr);
        EXPECT_EQ(loader->State()->pool->ThreadCount(), workers);
        // The same loader is started again in the next round, so each round has to end with its
        // state gone.
        loader->StopWarmUp();
        EXPECT_EQ(loader->State(), nullptr);
    }
    // With the cache disabled the start still returns true, so callers can't take true to mean
    // that a state exists.
    cache.cache_enabled = false;
    const Output o = Capture([&] { EXPECT_TRUE(loader->StartBackgroundWarmUp(8)); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(loader->State(), nullptr);
}

TEST_F(BackgroundTest, ReaderSharesStagesAndGivesUpOldRecords) {
    const u64 shared = SaveStage(0x5, 0, 1);
    const GraphicsPipelineKey first = SaveGraphics({{0, shared}, {3, SaveStage(0xA, 0, 1, Shader::HwStage::Vertex)}});
    const GraphicsPipelineKey second = SaveGraphics({{0, shared}});
    const u64 cs = SaveStage(0xC5, 0, 1, Shader::HwStage::Compute);
    SaveCompute(cs);
    const u64 old = SaveStage(0xD, 0, 1, Shader::HwStage::Compute);
    SaveCompute(old, PipelineRecord::KindCompute, 4);

    // A local state without start or pool: the records are read one after another on this thread,
    // which makes the entry order and the counts exact.
    BackgroundWarmup state;
    Read(state, PipelineRecord::GraphicsName(first.Hash()));
    Read(state, PipelineRecord::GraphicsName(second.Hash()));
    Read(state, PipelineRecord::ComputeName(ComputePipelineKey{cs}));
    Read(state, PipelineRecord::ComputeName(ComputePipelineKey{old}));
    EXPECT_EQ(state.read.load(), 4u);
    // The old compute record is finished as soon as it is read and gets no entry, so four records
    // leave three entries. Three modules suffice for them: the shared stage, vertex stage 0xA and
    // compute stage 0xC5.
    EXPECT_EQ(state.done.load(), 1u);
    EXPECT_EQ(state.modules_compiled.load(), 3u);
    EXPECT_EQ(cache.modules.load(), 3u);
    ASSERT_EQ(state.entries.items.size(), 3u);
    const auto& e = state.entries.items;
    EXPECT_EQ(e[0].stages[0], e[1].stages[0]);
    EXPECT_NE(e[0].stages[3], nullptr);
    EXPECT_EQ(e[1].stages[3], nullptr);
    EXPECT_TRUE(e[2].is_compute);
    // A compute entry leaves the graphics key at its default and puts its one stage in slot 0; the
    // other five of the six slots stay null.
    EXPECT_EQ(e[2].graphics_key, GraphicsPipelineKey{});
    EXPECT_NE(e[2].stages[0], nullptr);
    EXPECT_EQ(std::count(e[2].stages.begin(), e[2].stages.end(), nullptr), 5);

    // A stage without SPIR-V is given up once and reused as failed.
    const u64 broken = SaveStage(0xE, 0, 1, Shader::HwStage::Fragment, false);
    const GraphicsPipelineKey broken1 = SaveGraphics({{0, broken}});
    const GraphicsPipelineKey broken2 = SaveGraphics({{0, broken}, {3, shared}});
    Read(state, PipelineRecord::GraphicsName(broken1.Hash()));
    Read(state, PipelineRecord::GraphicsName(broken2.Hash()));
    // Both records still get an entry, and both point to the same failed stage: handled, but
    // without a module.
    EXPECT_EQ(state.entries.items[3].stages[0], state.entries.items[4].stages[0]);
    EXPECT_TRUE(state.entries.items[3].stages[0]->handled);
    EXPECT_FALSE(state.entries.items[3].stages[0]->module);
}

TEST_F(BackgroundTest, PumpInstallsSkipsAndRefuses) {
    const u64 shared = SaveStage(0x5, 0, 1);
    const GraphicsPipelineKey g1 = SaveGraphics({{0, shared}});
    const GraphicsPipelineKey g2 = SaveGraphics({{0, shared}, {3, SaveStage(0xA, 0, 1, Shader::HwStage::Vertex)}});
    const u64 busy = SaveStage(0xB, 0, 1);
    SaveGraphics({{0, busy}});
    SaveGraphics({{0, busy}, {3, SaveStage(0xA2, 0, 1, Shader::HwStage::Vertex)}});
    const GraphicsPipelineKey pre = SaveGraphics({{0, SaveStage(0xF, 0, 1)}});
    const u64 cs = SaveStage(0xC5, 0, 1, Shader::HwStage::Compute);
    SaveCompute(cs);
    // A shader of 0xB is being compiled; the game built `pre` already.
    cache.programs[0xB] = std::make_unique<DiskProgram>();
    cache.programs[0xB]->info.pgm_hash = 0xB;
    cache.busy.insert(0xB);
    auto game_built = std::make_unique<FakeBuilt>();
    // A mark no warm-up build can produce, as an entry has only six stage slots; finding 99 later
    // proves that the game's pipeline was kept.
    game_built->stages = 99;
    cache.graphics[pre.Hash()] = std::move(game_built);

    Capture([&] { ASSERT_TRUE(loader->StartBackgroundWarmUp(4)); });
    WaitReaderEnd();
    Output o = Capture([&] { ASSERT_TRUE(PumpToEnd()); });
    const BackgroundWarmup& state = *loader->State();
    // Six records: g1, g2, two on the busy stage, pre and the compute one. Only g1, g2 and the
    // compute pipeline are submitted and installed, but skipped records count as done too, or the
    // warm-up would never reach its total.
    EXPECT_EQ(state.total.load(), 6u);
    EXPECT_EQ(state.done.load(), 6u);
    EXPECT_EQ(state.installed, 3u);
    EXPECT_EQ(state.submitted.load(), 3u);
    EXPECT_GE(state.batches, 1u);
    EXPECT_NE(cache.Graphics(g1.Hash()), nullptr);
    EXPECT_EQ(cache.Graphics(g2.Hash())->stages, 2u);
    EXPECT_EQ(cache.Graphics(pre.Hash())->stages, 99u);
    EXPECT_TRUE(cache.compute.contains(cs));
    // g1, g2 and the game's own pre; the two pipelines on the busy stage are absent.
    EXPECT_EQ(cache.graphics.size(), 3u);
    // The shared stage went into the map once; the busy program was left alone.
    ASSERT_EQ(cache.programs.at(0x5)->slots.size(), 1u);
    EXPECT_TRUE(cache.programs.at(0xB)->slots.empty());
    // The program's slot now refers to this module, so the end of the warm-up must not have
    // destroyed it.
    EXPECT_FALSE(cache.destroyed.contains(static_cast<VkShaderModule>(cache.programs.at(0x5)->slots[0].module)));
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 3 of 6 pipelines in ")) << o.out;
    EXPECT_TRUE(Has(o.out, " s in the background (1 threads)\n")) << o.out;
    EXPECT_TRUE(Has(o.err, "Preloaded 3 pipelines in the background")) << o.err;
    EXPECT_EQ(KwLoadStatus::BackgroundLoading().total, 0u);

    // Finished: further pumps do nothing.
    const u32 batches = state.batches;
    loader->PumpWarmUp();
    EXPECT_EQ(loader->State()->batches, batches);
}

TEST_F(BackgroundTest, BuiltPipelineWhoseKeyArrivedMeanwhileIsDropped) {
    const GraphicsPipelineKey g = SaveGraphics({{0, SaveStage(0x5, 0, 1)}});
    Capture([&] { ASSERT_TRUE(loader->StartBackgroundWarmUp(8)); });
    WaitReaderEnd();
    BackgroundWarmup& state = *loader->State();
    // The pump that submits the build is the last one for now. Another pump could install the
    // result before the game's pipeline is put in its place.
    while (state.submitted.load() == 0) {
        loader->PumpWarmUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Only the worker's counter is watched here, without pumping, so the finished build stays
    // waiting for installation.
    while (state.completed.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto game_built = std::make_unique<FakeBuilt>();
    game_built->stages = 99;
    cache.graphics[g.Hash()] = std::move(game_built);
    Capture([&] { ASSERT_TRUE(PumpToEnd()); });
    // The late build is dropped, yet it counts as done, which lets the warm-up end.
    EXPECT_EQ(state.installed, 0u);
    EXPECT_EQ(state.done.load(), 1u);
    EXPECT_EQ(cache.Graphics(g.Hash())->stages, 99u);
}

TEST_F(BackgroundTest, EndWithoutRecords) {
    Capture([&] { ASSERT_TRUE(loader->StartBackgroundWarmUp(8)); });
    WaitReaderEnd();
    const Output o = Capture([&] { ASSERT_TRUE(PumpToEnd()); });
    EXPECT_EQ(loader->State()->batches, 1u);
    std::vector<std::string> lines = kwtest::lines_of(o.out);
    // The first batch may also print its progress line.
    std::erase_if(lines, [](const std::string& line) { return line.rfind("Warm-up progress: ", 0) == 0; });
    ASSERT_GE(lines.size(), 6u) << o.out;
    EXPECT_EQ(lines[0].rfind("Pipeline warm-up: 0 of 0 pipelines in ", 0), 0u) << o.out;
    EXPECT_TRUE(Has(lines[0], " s in the background (6 threads)")) << o.out;
    EXPECT_EQ(lines[1].rfind("Pipeline binary cache: ", 0), 0u) << o.out;
    EXPECT_EQ(lines[2].rfind("Pipeline binaries: ", 0), 0u) << o.out;
    EXPECT_EQ(lines[3].rfind("Warm-up profile: reader wall ", 0), 0u) << o.out;
    EXPECT_EQ(lines[4].rfind("Pipeline binary profile: keys ", 0), 0u) << o.out;
    EXPECT_EQ(lines[5].rfind("Pipeline build time: 1 graphics pipelines, 0.0 ms each", 0), 0u) << o.out;
    EXPECT_TRUE(Has(o.err, "Preloaded 0 pipelines in the background")) << o.err;
}

TEST_F(BackgroundTest, ReaderThatThrowsStillEnds) {
    // The hook deletes the store under the warm-up, so the reader's job fails. The reading flag
    // must drop even then, or WaitReaderEnd would loop forever.
    cache.on_profile_checked = [this] { fs::remove_all(dir); };
    Capture([&] { ASSERT_TRUE(loader->StartBackgroundWarmUp(8)); });
    WaitReaderEnd();
    const Output o = Capture([&] { ASSERT_TRUE(PumpToEnd()); });
    EXPECT_TRUE(Has(o.out, "Pipeline warm-up: 0 of 0 pipelines in ")) << o.out;
    // The exception stays in the pool, counted as its one failed job.
    EXPECT_EQ(loader->State()->pool->failed.load(), 1u);
}

TEST_F(BackgroundTest, StopDuringTheWalk) {
    for (u32 i = 0; i < 5; ++i) {
        SaveGraphics({{0, SaveStage(0x100 + i, 0, 1)}});
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    bool released = false;
    // Holds the first module creation until the test releases it; later calls pass straight
    // through.
    cache.on_create_module = [&] {
        std::unique_lock lock{mutex};
        if (!reached) {
            reached = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
    };
    // Starts from a nonzero total, so that the zero checked after the stop is not just the initial
    // value.
    KwLoadStatus::SetBackgroundLoading(3, 5);
    Capture([&] { ASSERT_TRUE(loader->StartBackgroundWarmUp(8)); });
    BackgroundWarmup* state = loader->State();
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return reached; });
    }
    // The stop gets its own thread because this one still has to release the held reader.
    std::thread stopper{[&] { loader->StopWarmUp(); }};
    // Releasing before cancel is set could let the reader go on to a second record. This way it
    // ends after the first of the five, and the read count is exactly one.
    while (!state->cancel.load()) {
        std::this_thread::yield();
    }
    {
        std::scoped_lock lock{mutex};
        released = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_EQ(loader->State(), nullptr);
    EXPECT_EQ(state->read.load(), 1u);
    EXPECT_FALSE(state->reading.load());
    EXPECT_EQ(KwLoadStatus::BackgroundLoading().total, 0u);
    loader->PumpWarmUp(); // nothing runs any more
    EXPECT_TRUE(cache.graphics.empty());
}

} // namespace
