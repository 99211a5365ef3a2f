// The constant ring's space against the GPU's progress, the pending GPU
// writes, and the widescreen hints of the ring road, without a device.
#include <optional>

#include <gtest/gtest.h>

#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ring.h"

namespace {

using Vulkan::ConstantRingSpace;
// All test positions are built from the ring's own size, so the cases keep working if that size
// changes, as long as it stays a multiple of 16384.
constexpr u64 kSize = ConstantRingSpace::kSize;
constexpr u64 kAlign = 256;

// The GPU's completed tick as the space sees it, and how often it asked.
struct Gpu {
    u64 completed = 0;
    u32 asked = 0;
    // The callable reads `completed` when it is called, not when it is made, and counts each call
    // in `asked`. It holds a pointer to this Gpu, which must outlive it.
    auto Completed() {
        return [this] {
            ++asked;
            return completed;
        };
    }
};

TEST(ConstantRingSpace, FirstLapNeverAsksTheGpu) {
    ConstantRingSpace space;
    Gpu gpu;
    // The steps must fill the lap exactly: each reservation starts where the previous one ended,
    // at 0, 16384, 32768 and so on, and the last ends at kSize.
    for (u64 expected = 0; expected < kSize; expected += 16384) {
        ASSERT_EQ(space.Reserve(16384, kAlign, gpu.Completed()), std::optional<u64>{expected});
    }
    EXPECT_EQ(gpu.asked, 0u);
    // Positions keep counting up and do not wrap to 0, so kSize is the start of the second lap.
    EXPECT_EQ(space.WritePos(), kSize);
    // The second lap needs space the GPU has not released: no wait, no copy.
    EXPECT_EQ(space.Reserve(64, kAlign, gpu.Completed()), std::nullopt);
    EXPECT_EQ(gpu.asked, 1u);
    // A refused reservation leaves the write position where it was, so the caller can try again
    // later.
    EXPECT_EQ(space.WritePos(), kSize);
}

TEST(ConstantRingSpace, CopiesEndingPastTheEndStartTheNextLap) {
    struct Case {
        u64 first;
        u64 length;
        u64 expected;
    };
    // Positions are aligned first: 100 bytes leave the next copy at 128.
    for (const Case c : {Case{kSize - 64, 64, kSize - 64}, Case{kSize - 64, 65, kSize}, Case{100, 64, 128},
                         Case{kSize - 300, 256, kSize - 256}, Case{kSize - 300, 257, kSize}}) {
        ConstantRingSpace space;
        Gpu gpu;
        gpu.completed = 1;
        ASSERT_EQ(space.Reserve(c.first, 64, gpu.Completed()), std::optional<u64>{0});
        // Stage B reported the first copy as the work of tick 1.
        space.Report(c.first, 1);
        // Moving on to tick 2 is what queues the watch for tick 1 at c.first. Since tick 1 has
        // completed, the cases that start the second lap find released space at the ring's start.
        space.Report(c.first + 1, 2);
        EXPECT_EQ(space.Reserve(c.length, 64, gpu.Completed()), std::optional<u64>{c.expected}) << c.first;
        EXPECT_EQ(space.WritePos(), c.expected + c.length);
    }
}

TEST(ConstantRingSpace, FullRingFallsBackUntilTheWatchedTickCompletes) {
    ConstantRingSpace space;
    Gpu gpu;
    // One reservation takes the whole ring, so anything further depends on FreePos moving.
    ASSERT_TRUE(space.Reserve(kSize, kAlign, gpu.Completed()));
    space.Report(kSize, 5);
    space.Report(kSize + 1, 6); // tick 5 is done recording: its watch is queued
    EXPECT_EQ(space.WatchesQueued(), 1u);
    gpu.completed = 4;
    // Tick 4 is short of the watched tick 5, so nothing is released. With 5 completed, FreePos
    // jumps to kSize, the watch is used up and the copy lands at kSize.
    EXPECT_EQ(space.Reserve(1024, kAlign, gpu.Completed()), std::nullopt);
    EXPECT_EQ(space.FreePos(), 0u);
    gpu.completed = 5;
    EXPECT_EQ(space.Reserve(1024, kAlign, gpu.Completed()), std::optional<u64>{kSize});
    EXPECT_EQ(space.FreePos(), kSize);
    EXPECT_EQ(space.WatchesQueued(), 0u);
}

TEST(ConstantRingSpace, ReportsPushWatchesOnlyWhenTheTickMoved) {
    ConstantRingSpace space;
    space.Report(0, 1); // the position already seen
    space.Report(256, 1);
    space.Report(512, 1); // same tick: no watch
    EXPECT_EQ(space.WatchesQueued(), 0u);
    // The watch queued here is for the finished tick 1 and covers position 512, the last one
    // reported under it.
    space.Report(768, 2);
    EXPECT_EQ(space.WatchesQueued(), 1u);
    // An unchanged position is ignored even though the tick is newer. The watch for tick 2 at
    // position 768 is queued only by the next report.
    space.Report(768, 3); // same position: nothing
    space.Report(1024, 3);
    EXPECT_EQ(space.WatchesQueued(), 2u);
}

TEST(ConstantRingSpace, FullWatchQueueSkipsAndALaterWatchFrees) {
    ConstantRingSpace space;
    Gpu gpu;
    ASSERT_TRUE(space.Reserve(kSize, kAlign, gpu.Completed()));
    const auto position = [](u64 k) { return k * 1024; };
    // Report k queues the watch of report k - 1, so the first queues none, reports 2 to 1025 fill
    // the queue, and report 1026 finds it full.
    for (u64 k = 1; k <= ConstantRingSpace::kWatches + 2; ++k) {
        space.Report(position(k), k);
    }
    // 1024 watches (positions 1 to 1024); the one of position 1025 is skipped.
    EXPECT_EQ(space.WatchesQueued(), ConstantRingSpace::kWatches);
    gpu.completed = ~u64{0};
    const u64 freed = position(ConstantRingSpace::kWatches);
    // With every tick completed, the queued watches free 1024 * 1024 bytes. This copy uses exactly
    // that much, so the next 1024 bytes are refused although the GPU is done with them.
    EXPECT_EQ(space.Reserve(freed, 1, gpu.Completed()), std::optional<u64>{kSize});
    EXPECT_EQ(space.FreePos(), freed);
    EXPECT_EQ(space.Reserve(1024, 1, gpu.Completed()), std::nullopt);
    // The next report queues position 1026, which frees the rest.
    space.Report(position(ConstantRingSpace::kWatches + 3), ConstantRingSpace::kWatches + 3);
    EXPECT_EQ(space.Reserve(1024, 1, gpu.Completed()), std::optional<u64>{kSize + freed});
    EXPECT_EQ(space.FreePos(), position(ConstantRingSpace::kWatches + 2));
}

TEST(PendingGpuWrites, OverlapsUntilTheConsumerReachesTheNote) {
    Vulkan::PendingGpuWrites writes;
    EXPECT_FALSE(writes.Overlaps(0, ~u64{0} >> 1, 0));
    writes.Note(0x1000, 0x100, 10);
    // The query covers 0x10F0 to 0x1110 and the note 0x1000 to 0x1100. A write is pending while
    // the consumer's position is below the note's: 9 is below 10, but 10 has reached it.
    EXPECT_TRUE(writes.Overlaps(0x10F0, 0x20, 9));
    EXPECT_FALSE(writes.Overlaps(0x10F0, 0x20, 10));
    EXPECT_FALSE(writes.Overlaps(0x1100, 0x20, 0)); // touching is no overlap
    EXPECT_FALSE(writes.Overlaps(0xF00, 0x100, 0));
    // A touching range widens the entry and moves its position.
    writes.Note(0x1100, 0x100, 20);
    ASSERT_EQ(writes.Entries().size(), 1u);
    EXPECT_EQ(writes.Entries()[0].begin, 0x1000u);
    EXPECT_EQ(writes.Entries()[0].end, 0x1200u);
    // The merged entry carries only the later position 20, so a consumer at 15 still sees the
    // first range as pending although its own note was 10.
    EXPECT_TRUE(writes.Overlaps(0x1000, 4, 15));
    writes.Note(0x8000, 8, 30);
    EXPECT_EQ(writes.Entries().size(), 2u);
    EXPECT_EQ(writes.LowerBound(), 0x1000u);
    EXPECT_EQ(writes.UpperBound(), 0x8008u);
}

TEST(PendingGpuWrites, EverySixtyFourthCallPrunesReachedEntries) {
    Vulkan::PendingGpuWrites writes;
    writes.Note(0x1000, 0x100, 10);
    writes.Note(0x8000, 0x100, 50);
    // Calls rejected by the bounds do not count.
    for (int i = 0; i < 100; ++i) {
        writes.Overlaps(0x10000, 4, 20);
    }
    u32 calls = 0;
    // Position 20 has reached the entry noted at 10 but not the one at 50, so pruning leaves one.
    // The assertion inside keeps the loop from running on if nothing is pruned.
    while (writes.Entries().size() == 2) {
        writes.Overlaps(0x1000, 4, 20);
        ASSERT_LE(++calls, 64u);
    }
    EXPECT_EQ(calls, 64u);
    EXPECT_EQ(writes.LowerBound(), 0x8000u);
    EXPECT_EQ(writes.UpperBound(), 0x8100u);
    for (u32 i = 0; i < 64; ++i) {
        writes.Overlaps(0x8000, 4, 50);
    }
    EXPECT_TRUE(writes.Entries().empty());
    // With no entries the bounds are inverted, lowest above highest, so the bounds check alone can
    // reject a range.
    EXPECT_EQ(writes.LowerBound(), ~u64{0});
    EXPECT_EQ(writes.UpperBound(), 0u);
}

TEST(RingAspectHints, ProjectionMatrices) {
    struct Case {
        const char* name;
        std::array<float, 16> m;
        bool clamp_scissor;
        bool keep_buffer;
    };
    // 0.5625 is 9/16 and 0.75 is 3/4. The buffer is kept only for the 16:9 orthographic matrices,
    // rotated or not; perspective ones with element 11 at 1 or -1 just clamp the scissor. A value
    // in element 3, or 0.5 in element 11, gives no hint at all.
    const Case cases[] = {
        {"orthographic 16:9", {0.5625f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}, true, true},
        {"orthographic 16:9 rotated", {0, 0.5625f, 0, 0, -1, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}, true, true},
        {"orthographic 4:3", {0.75f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}, true, false},
        {"perspective |m11| = 1", {0.5625f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0.5f, 0}, true, false},
        {"perspective m11 = 1", {0.5625f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0.5f, 0}, true, false},
        {"translation in m3", {0.5625f, 0, 0, 0.1f, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}, false, false},
        {"not a projection", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.5f, 0, 0, 0, 1}, false, false},
        {"zero scale", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}, true, false},
    };
    for (const Case& c : cases) {
        const Vulkan::AspectHints hints = Vulkan::ProjectionAspectHints(c.m);
        EXPECT_EQ(hints.clamp_scissor, c.clamp_scissor) << c.name;
        EXPECT_EQ(hints.keep_buffer, c.keep_buffer) << c.name;
    }
}

TEST(RingAspectHints, DepthTestNeedsControlBaseAndFormat) {
    using AmdGpu::Reg;
    using namespace Vulkan::TargetRegs;
    struct Case {
        u32 control;
        u32 base;
        u32 format;
        bool active;
    };
    // Bit 1 of the control word decides: 2 has it set, 0xFD has every low bit but that one. Base
    // and format must also be nonzero.
    for (const Case c : {Case{2, 1, 1, true}, Case{0, 1, 1, false}, Case{2, 0, 1, false}, Case{2, 1, 0, false},
                         Case{0xFD, 1, 3, false}}) {
        auto regs = std::make_unique<AmdGpu::Regs>();
        regs->reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)] = c.control;
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] = c.base;
        regs->reg_array[RegNumber(Reg::DB_Z_INFO)] = c.format;
        EXPECT_EQ(Vulkan::DepthTestActive(*regs), c.active) << c.control << " " << c.base << " " << c.format;
    }
}

} // namespace
