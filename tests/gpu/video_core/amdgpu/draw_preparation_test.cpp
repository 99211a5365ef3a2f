/*
 * Tests the draw preparation from its settings to its shutdown, mostly without a preparer, so that
 * the scanner and the bookkeeping stand alone. Build copies a command buffer and counts its draws,
 * Enqueue queues it for the scanner thread, and BeginSubmission, NextDraw and EndSubmission follow
 * the interpreter through it. The scanner fills in each submission's hashes and register delta,
 * and finished ones are folded into a collected state that must equal the interpreter's own.
 * Scanning is asynchronous, so a test waits for IsScanned before it reads those results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../eventually.h"
#include "pm4_builder.h"
#include "process.h"
#include "recording_rasterizer.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/draw_preparation.h"
#include "video_core/amdgpu/liverpool.h"

using namespace AmdGpu;
using Vulkan::DrawPreparation;
using Vulkan::DrawPrepSettings;

namespace {
namespace draw_preparation {

// Nanoseconds, moved by hand in the Count test. It is shared by all tests here and not reset
// between them.
u64 fake_now = 0;
u64 FakeClock() { return fake_now; }

// Explicit settings keep the environment and the machine's CPU count out of a test.
DrawPrepSettings Settings(u32 workers, bool frame_stats = false) { return {workers, 4, frame_stats, FakeClock}; }

// A CONTEXT register packet: the register at 0xA000 + offset.
Pm4Builder& Context(Pm4Builder& b, u32 offset, std::initializer_list<u32> values) {
    // Several values go to consecutive registers, starting at the offset.
    return b.SetReg(PM4ItOpcode::SetContextReg, offset, values);
}
Pm4Builder& DrawAuto(Pm4Builder& b, u32 count) { return b.Packet(PM4ItOpcode::DrawIndexAuto, {count, 2}); }

// A value that is set is clamped to 0 to 16 whatever the CPU count, so "5" on one CPU gives 5 and
// "40" gives 16. Text that is no number counts as 0, and numbers too large for 32 bits clamp
// instead of wrapping. Unset, the rows fit half the CPUs kept within 1 to 8: 3 CPUs give 1 and 64
// give 8.
TEST(DrawPreparation, WorkerCountFromTheEnvironmentOrTheCpus) {
    struct Case {
        const char* value;
        u32 cpus;
        u32 workers;
    };
    const std::vector<Case> cases = {
        {"0", 8, 0},      {"-3", 8, 0},      {"abc", 8, 0},     {"40", 8, 16},    {"5", 1, 5},
        {nullptr, 1, 1},  {nullptr, 2, 1},   {nullptr, 3, 1},   {nullptr, 16, 8}, {nullptr, 64, 8},
        {"99999999999", 4, 16}, {"-99999999999", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.value ? c.value : "(unset)") << " with " << c.cpus << " CPUs");
        EXPECT_EQ(DrawPrepSettings::ChooseWorkers(c.value, c.cpus), c.workers);
    }
}

// With no workers Build returns null, and the other calls must accept that: the command
// processor's sequence of calls stays the same whether preparation is on or off. The child process
// keeps the changed environment away from the other tests and has its output captured.
TEST(DrawPreparation, OffWithoutThreadsRecordsOrDraws) {
    for (const char* value : {"0", "-3", "abc"}) {
        SCOPED_TRACE(value);
        const kwtest::Result r = kwtest::run_in_child([value] {
            setenv("KW_PREP_WORKERS", value, 1);
            DrawPreparation prep(nullptr);
            Pm4Builder b;
            DrawAuto(b, 3);
            const auto built = prep.Build(b.dw);
            prep.Enqueue(0, built);
            prep.BeginSubmission(0, Regs{}, 0);
            const bool ok = !built && prep.WorkerCount() == 0 && prep.NextDraw() == nullptr;
            prep.EndSubmission();
            return ok ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0);
        const std::string line = "GPU: draw preparation workers: 0 (+1 scanner, " +
                                 std::to_string(DrawPrepSettings::AffinityCpus()) + " hardware threads)";
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << r.out;
    }
}

// Build must step over packets by their exact length, because one wrong step would lose or invent
// draws, and records are matched to draws by count alone.
TEST(DrawPreparation, WalkCountsTopLevelDirectDrawsOnly) {
    DrawPreparation prep(nullptr, Settings(1));
    struct Case {
        const char* name;
        std::vector<u32> words;
        u32 draws;
    };
    Pm4Builder plain;
    Context(plain, 0x100, {1, 2}).Packet(PM4ItOpcode::Nop, {0});
    Pm4Builder draws;
    DrawAuto(draws, 3).Packet(PM4ItOpcode::DrawIndex2, {0, 0, 0, 3, 0}).Packet(PM4ItOpcode::DrawIndexOffset2, {3, 0, 3, 0});
    draws.Packet(PM4ItOpcode::DrawIndirect, {0, 0, 0, 0}); // no record for indirect draws
    Pm4Builder stopped;
    DrawAuto(stopped, 3);
    stopped.dw.push_back(0x80000000); // a type-2 filler
    DrawAuto(stopped, 3);
    stopped.dw.push_back(0x00000000); // the third packet: a type-0 header ends the walk
    DrawAuto(stopped, 3);
    Pm4Builder one_word;
    // A type-3 packet normally spans its count plus 2 words, here 0x4001, which would run past the
    // end and hide the draw behind it. Counting the draw proves that the header was taken as a
    // single word.
    one_word.dw.push_back(0xC0000000u | (0x3FFFu << 16) | (0x10u << 8)); // count 0x3FFF: a one-word packet
    DrawAuto(one_word, 3);
    Pm4Builder truncated;
    DrawAuto(truncated, 3);
    // The draw takes 3 words and 2 remain, so it is not counted.
    truncated.dw.pop_back(); // runs past the end
    const std::vector<Case> cases = {
        {"no direct draw", plain.dw, 0},       {"the three direct draws", draws.dw, 3},
        {"type-0 third packet", stopped.dw, 2}, {"count 0x3FFF", one_word.dw, 1},
        {"truncated", truncated.dw, 0},         {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto submission = prep.Build(c.words);
        // Even an empty buffer gives a submission; null is kept for preparation being off.
        ASSERT_TRUE(submission);
        EXPECT_EQ(submission->draw_count, c.draws);
        EXPECT_EQ(submission->words, c.words);
        for (u32 i = 0; i < c.draws; ++i) {
            // Nothing is enqueued in this test, so the records are seen just as Build leaves them.
            EXPECT_EQ(submission->draws[i].state.load(), 0u);
        }
    }
}

// NextDraw must be called once for each direct draw, since its position in the submission is the
// only link between a draw and its record.
TEST(DrawPreparation, RecordsAreHandedOutInDrawOrderAndBit13SkipsThem) {
    DrawPreparation prep(nullptr, Settings(1));
    Pm4Builder b;
    DrawAuto(DrawAuto(DrawAuto(b, 1), 2), 3);
    const auto submission = prep.Build(b.dw);
    prep.Enqueue(0, submission);
    prep.BeginSubmission(0, Regs{}, 0);
    ASSERT_EQ(prep.CurrentSubmission(), submission);
    EXPECT_EQ(prep.NextDraw(), &submission->draws[0]);
    // The switch is a process-wide global that NextDraw looks at on each call. It has to go back
    // to 0, or later draws and tests would get no records.
    runtime_disabled_optimizations = u64{1} << 13;
    EXPECT_EQ(prep.NextDraw(), nullptr);
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(prep.NextDraw(), &submission->draws[2]) << "the index advanced meanwhile";
    EXPECT_EQ(prep.NextDraw(), nullptr) << "beyond the draw count";
    prep.EndSubmission();
    EXPECT_EQ(prep.CurrentSubmission(), nullptr);
    EXPECT_EQ(prep.NextDraw(), nullptr);
}

// The preparation between the command processor and the test: keeps every
// submission and the interpreter's live state at each start and end.
class Observer final : public DrawPreparationInterface {
public:
    Observer(DrawPreparation& prep_, Liverpool& lp_) : prep(prep_), lp(lp_) {}
    std::shared_ptr<PreparedSubmission> Build(std::span<const u32> dcb) override {
        auto built = prep.Build(dcb);
        submissions.push_back(built);
        return built;
    }
    void Enqueue(u64 sequence, std::shared_ptr<PreparedSubmission> submission) override {
        prep.Enqueue(sequence, std::move(submission));
    }
    // The registers are copied because the reference follows the live state, which moves on as the
    // submission runs. The hash is stored with them to compare with the scanner's.
    void BeginSubmission(u64 sequence, const Regs& regs, u64 hash) override {
        starts.push_back({sequence, hash, std::make_unique<Regs>(regs)});
        prep.BeginSubmission(sequence, regs, hash);
    }
    const Vulkan::PreparedDraw* NextDraw() override { return prep.NextDraw(); }
    void EndSubmission() override {
        // EndSubmission is given no sequence, so the 0 is a filler; the test pairs ends with
        // starts by index.
        ends.push_back({0, lp.reg_hash, std::make_unique<Regs>(lp.regs)});
        prep.EndSubmission();
    }

    struct State {
        u64 sequence;
        u64 hash;
        std::unique_ptr<Regs> regs;
    };
    // These have no lock; the test reads them only once WaitIdle has succeeded.
    std::vector<std::shared_ptr<PreparedSubmission>> submissions;
    std::vector<State> starts;
    std::vector<State> ends;

private:
    // Held by reference, so both must outlive the observer.
    DrawPreparation& prep;
    Liverpool& lp;
};

// Gives false when the wait runs out, so callers assert on it before they read what the command
// processor wrote.
bool WaitIdle(Liverpool& lp) {
    return Eventually([&] { return lp.IsGpuIdle(); });
}

// Runs the same six command buffers through the real interpreter and the scanner, and requires
// both to agree on the hash and on the full register array at each boundary.
TEST(DrawPreparation, ScannerHashesAndDeltasMatchTheInterpreter) {
    Liverpool lp;
    RecordingRasterizer raster{lp};
    DrawPreparation prep(nullptr, Settings(2));
    Observer observer(prep, lp);
    raster.prep = &observer;
    lp.BindRasterizer(&raster);

    std::vector<std::vector<u32>> stream;
    for (u32 s = 0; s < 6; ++s) {
        Pm4Builder b;
        // Each submission writes two registers, the second of which the next submission writes
        // again: submission 1 leaves 3 in 0xA102 and submission 2 replaces it with 2. Deltas
        // applied out of order would show.
        Context(b, 0x100 + s, {s, s * 3});
        DrawAuto(b, 3 + s);
        if (s == 3) {
            // A clear between two draws: the delta has to carry the clear itself besides the
            // writes, hence the `clear` flag checked for submission 3 alone.
            b.Packet(PM4ItOpcode::ClearState, {0});
        }
        Context(b, 0x200, {0xAB00 + s});
        b.SetReg(PM4ItOpcode::SetShReg, 0x10, {s});
        DrawAuto(b, 6);
        stream.push_back(b.dw);
    }
    for (const auto& dcb : stream) {
        lp.SubmitGfx(dcb, {});
    }
    ASSERT_TRUE(WaitIdle(lp));
    ASSERT_EQ(observer.submissions.size(), stream.size());
    ASSERT_EQ(observer.starts.size(), stream.size());
    ASSERT_EQ(observer.ends.size(), stream.size());
    for (std::size_t s = 0; s < stream.size(); ++s) {
        SCOPED_TRACE(s);
        const auto& submission = observer.submissions[s];
        // An idle interpreter says nothing about the scanner, which works on its own thread. The
        // hashes and the delta may be read only after this.
        ASSERT_TRUE(Eventually([&] { return prep.IsScanned(*submission); }));
        EXPECT_EQ(submission->sequence, s);
        EXPECT_EQ(observer.starts[s].sequence, s);
        EXPECT_EQ(submission->draw_count, 2u);
        EXPECT_EQ(submission->hash_before, observer.starts[s].hash);
        EXPECT_EQ(submission->hash_after, observer.ends[s].hash);
        EXPECT_EQ(submission->delta.clear, s == 3);
        // Applying the delta to a copy of the start registers must give exactly the end registers.
        Regs moved = *observer.starts[s].regs;
        submission->delta.Apply(moved);
        EXPECT_TRUE(moved.reg_array == observer.ends[s].regs->reg_array);
    }
    // Each draw came with its submission's record.
    const auto records = raster.PreparedRecords();
    ASSERT_EQ(records.size(), 2 * stream.size());
    for (std::size_t s = 0; s < stream.size(); ++s) {
        EXPECT_EQ(records[2 * s], &observer.submissions[s]->draws[0]);
        EXPECT_EQ(records[2 * s + 1], &observer.submissions[s]->draws[1]);
    }
    prep.Collect(); // what the last EndSubmission could not fold in yet
    // The collected sequence is the next submission to fold in, so it is 6 after submissions 0 to
    // 5.
    EXPECT_EQ(prep.CollectedSequence(), stream.size());
    EXPECT_EQ(prep.CollectedHash(), lp.reg_hash);
    EXPECT_TRUE(prep.CollectedRegs().reg_array == lp.regs.reg_array);
    EXPECT_TRUE(prep.QueuedSequences().empty());
    EXPECT_EQ(prep.Rebases(), 0u);
    // The rasterizer and the observer are destroyed before `lp`, so the processor must let go of
    // them while they still exist.
    lp.BindRasterizer(nullptr);
}

// The first BeginSubmission sets the base state, here at sequence 1. Submission 0 is already
// contained in the registers passed there, so scanning or applying it would put an old value over
// 0xA010.
TEST(DrawPreparation, SubmissionBeforeTheFirstStartIsDroppedUnapplied) {
    DrawPreparation prep(nullptr, Settings(1));
    Pm4Builder early;
    Context(early, 0x10, {0x5555});
    Pm4Builder first;
    Context(first, 0x20, {0x7777});
    DrawAuto(first, 3);
    const auto s0 = prep.Build(early.dw);
    const auto s1 = prep.Build(first.dw);
    prep.Enqueue(0, s0);
    prep.Enqueue(1, s1);
    s0->ended = true; // the interpreter went through it before preparation began
    Regs start{};
    start.reg_array[0xA010] = 0x1111;
    prep.BeginSubmission(1, start, 42);
    EXPECT_EQ(prep.CurrentSubmission(), s1);
    // Waiting here lets EndSubmission fold the submission in at once, which the checks on the
    // collected state rely on.
    ASSERT_TRUE(Eventually([&] { return prep.IsScanned(*s1); }));
    EXPECT_EQ(s1->hash_before, 42u);
    prep.EndSubmission();
    EXPECT_TRUE(prep.QueuedSequences().empty());
    EXPECT_FALSE(prep.IsScanned(*s0));
    EXPECT_EQ(prep.CollectedSequence(), 2u);
    EXPECT_EQ(prep.CollectedHash(), s1->hash_after);
    const Regs collected = prep.CollectedRegs();
    EXPECT_EQ(collected.reg_array[0xA010], 0x1111u) << "the early submission's write is not applied";
    EXPECT_EQ(collected.reg_array[0xA020], 0x7777u);
}

// Covers an interpreter that gets far ahead: it begins 66 while the scanner is still on 0. The
// preparation then drops the entries before 66 and takes over the interpreter's registers and
// hash, rather than waiting for the scanner.
TEST(DrawPreparation, FarBehindScannerRebasesOnce) {
    DrawPreparation prep(nullptr, Settings(1));
    // A front that keeps the scanner busy: eight million one-word packets.
    std::vector<u32> slow(8u << 20, 0xC0000000u | (0x3FFFu << 16) | (0x10u << 8));
    const auto front = prep.Build(slow);
    prep.Enqueue(0, front);
    prep.BeginSubmission(0, Regs{}, 1);
    // The front is normally still being scanned here, so it cannot be folded in and the collected
    // state falls behind.
    prep.EndSubmission();
    Pm4Builder b;
    Context(b, 0x30, {9});
    DrawAuto(b, 3);
    std::vector<std::shared_ptr<PreparedSubmission>> later;
    for (u64 s = 1; s <= 70; ++s) {
        later.push_back(prep.Build(b.dw));
        prep.Enqueue(s, later.back());
    }
    Regs live{};
    live.reg_array[0xA040] = 0x4040;
    prep.BeginSubmission(66, live, 0x6666);
    // A condition of the test rather than a result: had the scanner finished already, there would
    // be no gap to jump.
    ASSERT_FALSE(prep.IsScanned(*front)) << "the front was scanned too soon for this test";
    EXPECT_EQ(prep.Rebases(), 1u);
    EXPECT_EQ(prep.CollectedSequence(), 66u);
    const std::vector<u64> queued = prep.QueuedSequences();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front(), 66u);
    // `later` starts at sequence 1, so sequence 66 is at index 65.
    EXPECT_EQ(prep.CurrentSubmission(), later[65]);
    // The scanner restarts from the interpreter's registers once it is done
    // with the front, which takes long on a slow or loaded machine.
    ASSERT_TRUE(Eventually([&] { return prep.IsScanned(*later[65]); }, std::chrono::seconds(120)));
    EXPECT_EQ(later[65]->hash_before, 0x6666u);
    Regs moved = live;
    later[65]->delta.Apply(moved);
    // 0xA040 came only from the live registers and 0xA030 only from the packet, so both together
    // show that the delta sits on top of the new base.
    EXPECT_EQ(moved.reg_array[0xA040], 0x4040u);
    EXPECT_EQ(moved.reg_array[0xA030], 9u);
    prep.EndSubmission();
    // This start is exactly what the scanner predicted for the end of 66, so it must not count as
    // another mismatch.
    prep.BeginSubmission(67, moved, later[65]->hash_after);
    EXPECT_EQ(prep.Rebases(), 1u) << "exactly one rebase";
    prep.EndSubmission();
}

// The interpreter begins a submission in a state the collected one does not
// match (it saw register writes the scanner could not): the preparation
// takes the live state once, and the submissions from there on are scanned
// again from it, in fresh records.
TEST(DrawPreparation, LiveStateUnlikeTheCollectedOneResyncsOnce) {
    DrawPreparation prep(nullptr, Settings(1));
    std::vector<std::shared_ptr<PreparedSubmission>> subs;
    for (u32 s = 0; s < 4; ++s) {
        Pm4Builder b;
        Context(b, 0x40 + s, {s + 1});
        DrawAuto(b, 3);
        subs.push_back(prep.Build(b.dw));
        prep.Enqueue(s, subs.back());
    }
    prep.BeginSubmission(0, Regs{}, 5);
    // The scanner runs ahead of the interpreter, so 1 to 3 now hold results based on the predicted
    // state. The wait makes sure that these stale results exist before the live state departs from
    // them.
    for (const auto& sub : subs) {
        ASSERT_TRUE(Eventually([&] { return prep.IsScanned(*sub); }));
    }
    prep.EndSubmission();
    ASSERT_EQ(prep.CollectedSequence(), 1u);
    EXPECT_EQ(subs[1]->hash_before, prep.CollectedHash());

    // Submission 0 also wrote register 0xA050, in an indirect buffer.
    Regs live = prep.CollectedRegs();
    live.reg_array[0xA050] = 0x5050;
    // Both the hash and register 0xA050 differ from the collected state, so the results scanned
    // for 1 onwards no longer hold.
    prep.BeginSubmission(1, live, 0x1111);
    EXPECT_EQ(prep.Rebases(), 1u);
    EXPECT_EQ(prep.CollectedHash(), 0x1111u);
    const std::shared_ptr<PreparedSubmission> fresh = prep.CurrentSubmission();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, subs[1]) << "the stale record is left to whoever holds it";
    EXPECT_EQ(fresh->sequence, 1u);
    EXPECT_EQ(fresh->words, subs[1]->words);
    ASSERT_TRUE(Eventually([&] { return prep.IsScanned(*fresh); }));
    EXPECT_EQ(fresh->hash_before, 0x1111u) << "scanned again from the live state";
    Regs moved = live;
    fresh->delta.Apply(moved);
    // 0xA050 survives from the live state, and 0xA041 gets 1 + 1 = 2 from the submission's own
    // packet.
    EXPECT_EQ(moved.reg_array[0xA050], 0x5050u);
    EXPECT_EQ(moved.reg_array[0xA041], 2u);

    // The state the interpreter now reaches is the one collected: no more.
    prep.EndSubmission();
    ASSERT_EQ(prep.CollectedSequence(), 2u);
    prep.BeginSubmission(2, moved, fresh->hash_after);
    EXPECT_EQ(prep.Rebases(), 1u);
    ASSERT_NE(prep.CurrentSubmission(), nullptr);
    // Submission 2 was scanned from the old state too, so its hash before must now continue from
    // the fresh record of submission 1.
    ASSERT_TRUE(Eventually([&] { return prep.IsScanned(*prep.CurrentSubmission()); }));
    EXPECT_EQ(prep.CurrentSubmission()->hash_before, fresh->hash_after);
    prep.EndSubmission();
}

// The time is compared only at each 1024th draw and must exceed 5 s. The first batch adds 768 used
// and 256 not, the second 1024 used, the third 1024 not. That makes 1792 and 1280, printed at draw
// 3072.
TEST(DrawPreparation, CountReportsEvery1024DrawsOnceFiveSecondsPassed) {
    DrawPreparation prep(nullptr, Settings(3, true));
    // Capturing begins after the constructor, so only what Count prints is compared.
    testing::internal::CaptureStdout();
    fake_now = 1'000;
    for (int i = 0; i < 1024; ++i) {
        prep.Count(i % 4 != 0);
    }
    fake_now += 5'000'000'000; // exactly 5 s: not yet
    for (int i = 0; i < 1024; ++i) {
        prep.Count(true);
    }
    // One nanosecond past the 5 s, yet 1023 more draws print nothing, because the count is not at
    // a multiple of 1024.
    fake_now += 1;
    for (int i = 0; i < 1023; ++i) {
        prep.Count(false);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Reading the captured text also ends the capture, so the last draw needs a new one.
    testing::internal::CaptureStdout();
    prep.Count(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Draw preparation: 1792 prepared pipelines used, 1280 not (3 workers, 0 scanner rebases)\n");

    // With the statistics off, four multiples of 1024 pass, each long after the 5 s, and nothing
    // is printed.
    DrawPreparation quiet(nullptr, Settings(1, false));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4096; ++i) {
        fake_now += 10'000'000'000;
        quiet.Count(true);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Presence alone decides: an empty value and "0" both turn the statistics on.
TEST(DrawPreparation, FrameStatsSwitchIsSetAtAll) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{nullptr, false}, {"", true}, {"0", true}, {"1", true}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The child changes its own environment only and reports a match as exit status 0.
        const kwtest::Result r = kwtest::run_in_child([c] {
            if (c.value) {
                setenv("KW_FRAME_STATS", c.value, 1);
            } else {
                // The variable may be set where the tests run, so the unset case has to remove it.
                unsetenv("KW_FRAME_STATS");
            }
            return DrawPrepSettings::FromEnvironment().frame_stats == c.on ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0);
    }
}

// Covers the destructor in two waiting states: before any start state was given, and after a
// BeginSubmission for which nothing was enqueued and no EndSubmission followed.
TEST(DrawPreparation, DestroyedPromptlyWhileItsThreadsWait) {
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started);
        const auto begin = std::chrono::steady_clock::now();
        {
            // The inner scope ends before the time is taken, so the measurement includes waking
            // and joining the threads.
            DrawPreparation prep(nullptr, Settings(4));
            if (started) {
                prep.BeginSubmission(0, Regs{}, 0);
            }
        }
        // Only a hang fails: a loaded machine may take seconds to start and
        // join the threads.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    }
}

} // namespace draw_preparation
} // namespace
