/*
 * Tests how draw preparation keeps its worker in step with a hand-played interpreter, and the
 * helpers that fill its records. In the worker tests, submissions are built and enqueued, then
 * BeginSubmission announces the interpreter's position and registers. The worker claims a
 * submission, brings its own register copy up to it, calls the preparer at the draws it meets and
 * sets each record's state. FakePreparer shares one mutex and condition variable between worker
 * and test, so a call can be stopped midway. The remaining tests call the arena, hash, format and
 * vertex input functions directly.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "../../eventually.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/draw_preparation.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

using namespace AmdGpu;
using Vulkan::DrawPreparation;
using Vulkan::FetchInput;
using Vulkan::PreparedDraw;

namespace {

// The settings take a clock function; a constant one keeps real time out of these tests.
u64 NoClock() { return 0; }

// Offsets count from 0xA000, so 0x100 is the reg_array[0xA100] that FakePreparer records and 0x1FF
// is its marker 0xA1FF.
Pm4Builder& Context(Pm4Builder& b, u32 offset, std::initializer_list<u32> values) {
    return b.SetReg(PM4ItOpcode::SetContextReg, offset, values);
}
Pm4Builder& DrawAuto(Pm4Builder& b) { return b.Packet(PM4ItOpcode::DrawIndexAuto, {3, 2}); }

// Stands in for the pipeline cache: keys every draw (or refuses those whose
// marker register says so), can hold the first call until released, and
// keeps the registers each call saw.
class FakePreparer final : public Vulkan::DrawPreparer {
public:
    // Set this before the DrawPreparation is constructed: the test writes it without the mutex.
    bool hold_first = false;

    // Runs on a worker thread. The register value is recorded and announced before the optional
    // hold, so WaitCalls can return while the worker is still stopped in here. The wait gives up
    // the mutex, which lets the test call Release and Seen meanwhile.
    bool PrepareDraw(u32, const Regs& regs, PreparedDraw& record, PreparedArena& arena,
                     std::vector<FetchInput>& fetch) override {
        std::unique_lock lock(mutex);
        seen.push_back(regs.reg_array[0xA100]);
        calls.notify_all();
        if (hold_first && seen.size() == 1) {
            calls.wait(lock, [&] { return released; });
        }
        // A refused draw is still listed in `seen`, but leaves before the record, the arena or the
        // fetch list is touched.
        if (regs.reg_array[0xA1FF] == 0xDEAD) {
            return false;
        }
        const u32 flat[2] = {regs.reg_array[0xA100], 7};
        record.stage_count = 1;
        // `flat` is a local array, so the record has to point at a copy in the arena.
        record.stages[0].flat_user_data = arena.Copy<u32>(flat);
        record.stages[0].flat_user_data_count = 2;
        // 16 records of 16 bytes from 0x1000 cover [0x1000, 0x1100), which becomes the one vertex
        // range the test expects.
        FetchInput input{};
        input.sharp.base_address = 0x1000;
        input.sharp.stride = 16;
        input.sharp.num_records = 16;
        input.sharp.data_format = static_cast<u32>(DataFormat::Format32_32_32_32);
        input.sharp.num_format = static_cast<u32>(NumberFormat::Float);
        fetch.push_back(input);
        return true;
    }
    void WaitCalls(std::size_t n) {
        std::unique_lock lock(mutex);
        calls.wait(lock, [&] { return seen.size() >= n; });
    }
    // The hold's wait checks `released` before sleeping, so a release that comes ahead of the
    // first call is not lost.
    void Release() {
        std::scoped_lock lock(mutex);
        released = true;
        calls.notify_all();
    }
    std::vector<u32> Seen() {
        std::scoped_lock lock(mutex);
        return seen;
    }

private:
    // Guards `seen` and `released`. Changes to either are signalled through `calls`, so each wait
    // needs its own predicate.
    std::mutex mutex;
    std::condition_variable calls;
    std::vector<u32> seen;
    bool released = false;
};

// A worker may keep its own registers only while its position lies from the collected sequence up
// to the claimed one, both included. With 3 collected and 7 claimed, position 5 is brought forward
// by deltas, while 2 and 8 lie outside and must start over from the collected registers.
TEST(DrawPrepWorker, StartStateRule) {
    struct Case {
        u64 position;
        u64 collected;
        u64 claimed;
        bool restarts;
    };
    const std::vector<Case> cases = {
        {DrawPreparation::kNoPosition, 3, 5, true}, // no state yet
        {5, 3, 7, false},                           // deltas of 5 and 6
        {7, 3, 7, false},                           // holds the claim's start already
        {2, 3, 7, true},                            // collected past it
        {8, 3, 7, true},                            // ahead of its claim
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DrawPreparation::RestartsFromCollected(c.position, c.collected, c.claimed), c.restarts)
            << c.position << " " << c.collected << " " << c.claimed;
    }
}

// Submission k sets register 0xA100 + k to k + 1 and 0xA100 to k, then
// draws `draws` times.
std::vector<u32> Submission(u32 k, u32 draws) {
    Pm4Builder b;
    Context(b, 0x100 + k, {k + 1});
    // Written by each submission, so the value a draw sees here tells which submission it belongs
    // to. k must not be 0, or this write would replace the one above.
    Context(b, 0x100, {k});
    for (u32 i = 0; i < draws; ++i) {
        DrawAuto(b);
    }
    return b.dw;
}

// Plays an interpreter that jumps from 4 to 7 while the worker is held in the first draw of 4.
// After the release the worker finishes that draw, leaves the second one, and stands at position
// 5. It then claims 7, applies the deltas of 5 and 6 instead of restarting, and prepares the draw
// of 7, so the preparer sees 4 and 7 only.
TEST(DrawPrepWorker, CatchesUpThroughDeltasAndSkipsDrawsThePastInterpreterLeft) {
    FakePreparer preparer;
    preparer.hold_first = true;
    DrawPreparation prep(&preparer, {1, 4, false, NoClock});
    std::vector<std::shared_ptr<PreparedSubmission>> subs;
    for (u32 k = 4; k <= 7; ++k) {
        // Submission 4 gets a second draw so that one is left to meet after the interpreter has
        // moved on.
        subs.push_back(prep.Build(Submission(k, k == 4 ? 2 : 1)));
        prep.Enqueue(k, subs.back());
    }
    Regs start{};
    start.reg_array[0xA200] = 0x2222;
    prep.BeginSubmission(4, start, 0x44);
    preparer.WaitCalls(1); // the worker holds the start of 4 and prepares its first draw
    EXPECT_EQ(prep.WorkerRestarts(), 1u) << "the first claim starts from the collected state";
    // The interpreter moves on to 7 without 5 and 6 being collected.
    prep.BeginSubmission(7, start, 0x77);
    preparer.Release();
    // The position is one past the last submission the worker went through, so 8 means it is done
    // with 7.
    ASSERT_TRUE(Eventually([&] { return prep.WorkerPosition(0) == 8; }));
    EXPECT_EQ(prep.DeltasApplied(), 2u) << "the deltas of 5 and 6";
    EXPECT_EQ(prep.WorkerRestarts(), 1u);

    const PreparedSubmission& s4 = *subs[0];
    EXPECT_EQ(s4.draws[0].state.load(std::memory_order_acquire), PreparedDraw::kReady);
    EXPECT_EQ(s4.draws[1].state.load(), PreparedDraw::kNotPrepared) << "met after the interpreter began 7";
    EXPECT_EQ(subs[1]->draws[0].state.load(), PreparedDraw::kNotPrepared) << "5 was never claimed";
    const PreparedSubmission& s7 = *subs[3];
    // The acquire load comes before the reads of the record's plain fields, which the worker wrote
    // on another thread.
    ASSERT_EQ(s7.draws[0].state.load(std::memory_order_acquire), PreparedDraw::kReady);
    EXPECT_EQ(s7.draws[0].hash, s7.hash_after) << "the draw is the last packet";
    EXPECT_EQ(preparer.Seen(), (std::vector<u32>{4, 7}));
    EXPECT_EQ(s7.draws[0].stages[0].flat_user_data[0], 7u);
    EXPECT_TRUE(s7.draws[0].vertex_inputs_valid);
    EXPECT_EQ(s7.draws[0].vertex_inputs.range_count, 1u);
    EXPECT_FALSE(s7.chunks.empty()) << "the arena went to the submission";
}

// A refusal concerns one draw only: the worker goes on through the packets, sees the marker
// register cleared and prepares the second draw of the same submission.
TEST(DrawPrepWorker, RefusedKeyMarksTheRecord) {
    FakePreparer preparer;
    DrawPreparation prep(&preparer, {1, 4, false, NoClock});
    Pm4Builder b;
    Context(b, 0x1FF, {0xDEAD});
    DrawAuto(b);
    Context(b, 0x1FF, {0});
    DrawAuto(b);
    const auto sub = prep.Build(b.dw);
    prep.Enqueue(0, sub);
    prep.BeginSubmission(0, Regs{}, 0);
    ASSERT_TRUE(Eventually([&] { return prep.WorkerPosition(0) == 1; }));
    EXPECT_EQ(sub->draws[0].state.load(), PreparedDraw::kRefused);
    EXPECT_EQ(sub->draws[1].state.load(), PreparedDraw::kReady);
}

// Allocations are counted in 4-byte words rounded up to an even number, which keeps each one
// 8-byte aligned: 3 bytes take 2 words, so the next allocation starts 8 bytes later.
TEST(PreparedArena, ChunksAlignmentAndOversizedAllocations) {
    PreparedArena arena;
    auto* a = static_cast<u8*>(arena.Allocate(3));
    auto* b = static_cast<u8*>(arena.Allocate(8));
    EXPECT_EQ(b - a, 8) << "3 bytes take one word, rounded to an even word";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    std::vector<u32> big(20000, 5); // 80,000 bytes: more than a chunk
    const u32* copy = arena.Copy<u32>(big);
    ASSERT_EQ(arena.ChunkCount(), 2u);
    EXPECT_EQ(arena.ChunkWords(1), 20000u);
    EXPECT_EQ(copy[19999], 5u);
    // This opens a third chunk although the first one still has room: the arena does not go back
    // to earlier chunks. The 64 bytes below then fit into the same new chunk.
    arena.Allocate(16);
    EXPECT_EQ(arena.ChunkCount(), 3u) << "a full chunk of its own takes nothing more";
    EXPECT_EQ(arena.ChunkWords(2), PreparedArena::kChunkWords);
    const auto* zero = static_cast<const u32*>(arena.Allocate(64));
    EXPECT_EQ(zero[0], 0u);
    // Hands the chunks over to the caller and leaves the arena empty. A worker's arena memory
    // reaches its submission's `chunks` in the end, where the record's pointers need it.
    EXPECT_EQ(arena.TakeChunks().size(), 3u);
    EXPECT_EQ(arena.ChunkCount(), 0u);
}

// Pins exact hash values. The rows with words 1 to 4 differ in a single flag from the plain one,
// so each flag must enter the hash by itself; a change to the hash function means new constants
// here.
TEST(PreparedInputs, ImageHashesOfATableOfSharps) {
    struct Case {
        u64 words[4];
        bool depth, array, storage;
        u64 hash;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, false, false, false, 0x0},
        {{1, 2, 3, 4}, false, false, false, 0x87214d1e322db62aull},
        {{1, 2, 3, 4}, true, false, false, 0x879835b8e6410734ull},
        {{1, 2, 3, 4}, false, true, false, 0x9e441e37d09267bbull},
        {{1, 2, 3, 4}, false, false, true, 0xd8fe5f0d998a037eull},
        {{~0ull, 0x123456789ABCDEF0ull, 0, 0x8000000000000000ull}, true, true, true, 0x48c33b32e43de69bull},
    };
    for (const Case& c : cases) {
        Image sharp;
        // Takes sizeof(Image) bytes from a 32-byte array, so the sharp may not be larger than four
        // 64-bit words.
        std::memcpy(&sharp, c.words, sizeof(sharp));
        EXPECT_EQ(Vulkan::PreparedImageHash(sharp, c.depth, c.array, c.storage), c.hash);
    }
}

// Expected values go through TrySurfaceFormat with the remapped arguments, so the test checks the
// remapping and not the Vulkan format table. Packed formats swap their component order, while
// 8-bit Float and 32-bit Unorm are both fetched as Uint.
TEST(PreparedInputs, FetchFormatsSwapPackedOrderAndRemapNumbers) {
    using Vulkan::LiverpoolToVK::TrySurfaceFormat;
    EXPECT_EQ(Vulkan::FetchFormat(DataFormat::Format11_11_10, NumberFormat::Unorm),
              TrySurfaceFormat(DataFormat::Format10_11_11, NumberFormat::Unorm));
    EXPECT_EQ(Vulkan::FetchFormat(DataFormat::Format8, NumberFormat::Float),
              TrySurfaceFormat(DataFormat::Format8, NumberFormat::Uint));
    EXPECT_EQ(Vulkan::FetchFormat(DataFormat::Format32, NumberFormat::Unorm),
              TrySurfaceFormat(DataFormat::Format32, NumberFormat::Uint));
    EXPECT_EQ(Vulkan::FetchFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm),
              TrySurfaceFormat(DataFormat::Format2_10_10_10, NumberFormat::Unorm));
}

// The buffer's size follows from stride times records. Mode 0 advances per vertex; modes 1 and 2
// advance per instance, with the first or second step rate register as divisor.
FetchInput Input(u64 base, u32 stride, u32 records, u32 semantic, u32 mode = 0) {
    FetchInput input{};
    input.sharp.base_address = base;
    input.sharp.stride = stride;
    input.sharp.num_records = records;
    input.sharp.data_format = static_cast<u32>(DataFormat::Format32_32_32_32);
    input.sharp.num_format = static_cast<u32>(NumberFormat::Float);
    input.semantic = semantic;
    input.instance_mode = mode;
    return input;
}

// Ranges are merged and sorted by address, while bindings and attributes keep the input order. The
// first two inputs meet at 0x1100 and become [0x1000, 0x1200).
TEST(PreparedInputs, VertexBuffersMergeIntoRangesWithIndices) {
    Regs regs{};
    // Two different rates show which register a divisor was taken from: 3 for mode 1, 5 for mode
    // 2.
    regs.Get<Reg::VGT_INSTANCE_STEP_RATE>(0) = 3;
    regs.Get<Reg::VGT_INSTANCE_STEP_RATE>(1) = 5;
    PreparedArena arena;
    Vulkan::PreparedVertexInputs out{};
    const std::vector<FetchInput> inputs = {
        Input(0x1100, 16, 16, 2, 1),        // [0x1100, 0x1200)
        Input(0x1000, 16, 16, 0),           // [0x1000, 0x1100): touches the first
        Input(0, 16, 16, 1),                // base 0: no range, no index
        Input(0x10'0000'0000, 0x100, 0x10000000, 3, 2), // 2^36 bytes: a 64-bit size
        Input(0x9000, 0, 0x40, 4),          // stride 0: the records are the size
    };
    ASSERT_TRUE(Vulkan::BuildVertexInputs(inputs, regs, arena, out));
    ASSERT_EQ(out.attribute_count, 5u);
    ASSERT_EQ(out.range_count, 3u);
    using Range = Vulkan::PreparedVertexInputs::Range;
    EXPECT_EQ(out.ranges[0], (Range{0x1000, 0x1200}));
    EXPECT_EQ(out.ranges[1], (Range{0x9000, 0x9040}));
    EXPECT_EQ(out.ranges[2], (Range{0x10'0000'0000, 0x10'0000'0000 + (u64{1} << 36)}));
    ASSERT_EQ(out.range_index_count, 4u) << "shorter than the buffer list";
    // One entry for each input with a non-zero base, in input order. The third input has none, so
    // entry 2 belongs to the 2^36-byte buffer (range 2) and entry 3 to the one at 0x9000 (range
    // 1).
    EXPECT_EQ(std::vector<u8>(out.range_indices, out.range_indices + 4), (std::vector<u8>{0, 0, 2, 1}));
    EXPECT_EQ(out.bindings[0].binding, 2u);
    EXPECT_EQ(out.bindings[0].inputRate, vk::VertexInputRate::eInstance);
    EXPECT_EQ(out.bindings[0].divisor, 3u);
    EXPECT_EQ(out.bindings[3].divisor, 5u);
    EXPECT_EQ(out.bindings[1].inputRate, vk::VertexInputRate::eVertex);
    EXPECT_EQ(out.bindings[1].divisor, 1u);
    EXPECT_EQ(out.attributes[0].location, 2u);
    EXPECT_NE(out.buffers_hash, 0u);

    Vulkan::PreparedVertexInputs none{};
    ASSERT_TRUE(Vulkan::BuildVertexInputs({}, regs, arena, none));
    EXPECT_EQ(none.buffers_hash, 0u);

    FetchInput invalid_format = Input(0x1000, 4, 4, 0);
    invalid_format.sharp.data_format = 0; // FormatInvalid: its undefined format is accepted
    Vulkan::PreparedVertexInputs accepted{};
    EXPECT_TRUE(Vulkan::BuildVertexInputs(std::vector<FetchInput>{invalid_format}, regs, arena, accepted));
    EXPECT_EQ(accepted.attributes[0].format, vk::Format::eUndefined);

    // Unlike format 0 above, this one makes the whole build fail, even though it is the only thing
    // wrong with the input.
    FetchInput unsupported = Input(0x1000, 4, 4, 0);
    unsupported.sharp.data_format = 15; // a reserved data format
    Vulkan::PreparedVertexInputs invalid{};
    EXPECT_FALSE(Vulkan::BuildVertexInputs(std::vector<FetchInput>{unsupported}, regs, arena, invalid));
}

} // namespace
