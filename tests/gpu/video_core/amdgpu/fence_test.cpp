// End-of-pipe and end-of-shader fences: what they write, the interrupts they
// raise, the waiters they wake, and the records of fences still queued.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../eventually.h"
#include "amdgpu_probe.h"
#include "common/singleton.h"
#include "core/platform/irq_controller.h"
#include "kw_label_wait.h"
#include "kwgpu.h"
#include "liverpool_support.h"
#include "pm4_builder.h"
#include "recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_packets.h"

using namespace AmdGpu;
using namespace std::chrono_literals;

namespace {

u64 NowNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace

TEST(Fence, EndOfPipeWritesItsDataSelectAndRaisesGfxEop) {
    struct Case {
        u32 data_sel, int_sel;
        u32 bytes; // written
        int interrupts;
    } cases[] = {
        {1, 2, 4, 1}, {2, 0, 8, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {3, 2, 8, 1}, {4, 0, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << c.data_sel << " interrupt " << c.int_sel);
        Liverpool lp;
        IrqCounter eop{Platform::InterruptId::GfxEop};
        alignas(8) std::array<u8, 16> mem;
        mem.fill(0xEE);
        const u64 before = NowNs();
        Pm4Builder b;
        b.Eop(mem.data(), c.data_sel, c.int_sel, 0x1122334455667788ull);
        lp.SubmitGfx(b.dw, {});
        ASSERT_TRUE(WaitIdle(lp));
        u64 value = 0;
        std::memcpy(&value, mem.data(), 8);
        for (u32 i = c.bytes; i < mem.size(); ++i) {
            EXPECT_EQ(mem[i], 0xEE) << "byte " << i;
        }
        if (c.data_sel == 1) {
            EXPECT_EQ(static_cast<u32>(value), 0x55667788u);
        } else if (c.data_sel == 2) {
            EXPECT_EQ(value, 0x1122334455667788ull);
        } else if (c.data_sel == 3) {
            EXPECT_GE(value, before);
            EXPECT_LE(value, NowNs());
        } else if (c.data_sel == 4) {
            EXPECT_NE(value, 0xEEEEEEEEEEEEEEEEull);
        }
        EXPECT_EQ(eop.count.load(), c.interrupts);
    }
}

TEST(Fence, GpuClockIsTheTscScaledWithoutOverflow) {
    EXPECT_EQ(GpuClockValue(1'000'000'000, 1'000'000'000, kGpuCoreClock), kGpuCoreClock);
    EXPECT_EQ(GpuClockValue(3, 1'000'000'000, 800'000'000), 2u); // floor(2.4)
    // 10^15 ns x 8 x 10^8 overflows 64 bits when multiplied first.
    EXPECT_EQ(GpuClockValue(1'000'000'000'000'000ull, 1'000'000'000, 800'000'000), 800'000'000'000'000ull);
    EXPECT_EQ(GpuClockValue(1'000'000'000'000'000ull + 7, 1'000'000'000, 911'000'000),
              911'000'000'000'000ull + 6);
}

// A fence with 32-bit data and an interrupt wakes a thread asleep in the
// exported label wait, through a covering write rather than the time bound.
TEST(Fence, EndOfPipeWakesALabelWaiter) {
    Liverpool lp;
    IrqCounter eop{Platform::InterruptId::GfxEop};
    alignas(8) volatile u32 label = 4;
    const KwLabelWait::Counts before = KwLabelWait::Read();
    std::thread waiter([&] { kwgpu_wait_label(&label, 5); });
    ASSERT_TRUE(Eventually([&] { return KwLabelWait::Read().waits > before.waits; }));
    std::this_thread::sleep_for(5ms); // asleep on the condition variable
    Pm4Builder b;
    b.Eop(const_cast<u32*>(&label), 1, 2, 5);
    lp.SubmitGfx(b.dw, {});
    waiter.join();
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(label, 5u);
    EXPECT_EQ(eop.count.load(), 1);
    EXPECT_GE(KwLabelWait::Read().covering_writes, before.covering_writes + 1);
}

TEST(Fence, EndOfShaderWritesWithAndWithoutARenderer) {
    for (const bool with_rasterizer : {false, true}) {
        SCOPED_TRACE(with_rasterizer);
        Liverpool lp;
        RecordingRasterizer raster{lp};
        if (with_rasterizer) {
            lp.BindRasterizer(&raster);
        }
        std::array<u32, 3> mem{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        raster.gds_value = 0x600D;
        Pm4Builder b;
        b.Eos(&mem[0], 2, 0xCAFE);
        b.Eos(&mem[1], 1, (1u << 16) | 0x40); // GDS word at 0x40, one dword
        lp.SubmitGfx(b.dw, {});
        ASSERT_TRUE(WaitIdle(lp));
        EXPECT_EQ(mem[0], 0xCAFEu);
        EXPECT_EQ(mem[1], with_rasterizer ? 0x600Du : 0xEEEEEEEEu) << "no GDS without a renderer";
        EXPECT_EQ(mem[2], 0xEEEEEEEEu);
        if (with_rasterizer) {
            ASSERT_EQ(raster.Calls("ReadGds").size(), 1u);
            EXPECT_EQ(raster.Calls("ReadGds")[0].args, std::vector<u64>{0x40});
            EXPECT_EQ(raster.Calls("Finish").size(), 1u);
            EXPECT_FALSE(raster.Calls("Drain").empty());
        }
    }
}

// Fences queued in the draw pipe: their values answer reads of the words
// they will write until the pipe has run them.
TEST(Fence, PendingValuesUntilThePipeConsumedThem) {
    Liverpool lp;
    RecordingRasterizer raster{lp, true};
    lp.BindRasterizer(&raster);
    alignas(8) std::array<u32, 8> mem{};
    Pm4Builder b;
    b.Eop(&mem[0], 2, 0, 0xAAAA0000BBBB1111ull);
    b.WriteData(&mem[4], {1, 2, 3}); // 12 bytes: not recorded
    b.WriteData(&mem[6], {0x66});
    b.Eos(&mem[7], 2, 0x77);
    lp.SubmitGfx(b.dw, {});
    ASSERT_TRUE(WaitIdle(lp));
    u32 value = 0;
    ASSERT_TRUE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[1]), value));
    EXPECT_EQ(value, 0xAAAA0000u) << "the upper half of the 8-byte value";
    ASSERT_TRUE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[0]), value));
    EXPECT_EQ(value, 0xBBBB1111u);
    EXPECT_FALSE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[4]), value));
    ASSERT_TRUE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[6]), value));
    EXPECT_EQ(value, 0x66u);
    ASSERT_TRUE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[7]), value));
    EXPECT_EQ(value, 0x77u);
    EXPECT_FALSE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[1]) + 2, value)) << "straddles the record's end";
    // The fences told the renderer what they will write.
    const auto writes = raster.Calls("PendingWrite");
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front().args, (std::vector<u64>{reinterpret_cast<u64>(&mem[0]), 8}));
    EXPECT_EQ(writes.back().args, (std::vector<u64>{reinterpret_cast<u64>(&mem[7]), 4}));
    EXPECT_EQ(mem[0], 0u) << "still queued";

    raster.RunQueued();
    EXPECT_EQ(mem[0], 0xBBBB1111u);
    EXPECT_EQ(mem[1], 0xAAAA0000u);
    EXPECT_EQ(mem[7], 0x77u);
    EXPECT_FALSE(lp.PendingFenceValue(reinterpret_cast<u64>(&mem[1]), value));
}

// A WAIT_REG_MEM on a word that a queued fence will write passes at once.
TEST(Fence, WaitRegMemIsAnsweredByAQueuedFence) {
    Liverpool lp;
    RecordingRasterizer raster{lp, true};
    lp.BindRasterizer(&raster);
    alignas(8) u32 label = 0;
    u32 after = 0;
    Pm4Builder b;
    b.Eop(&label, 1, 0, 9).WaitMemEqual(&label, 9);
    Pm4Builder tail;
    tail.WriteData(&after, {1});
    b.dw.insert(b.dw.end(), tail.dw.begin(), tail.dw.end());
    lp.SubmitGfx(b.dw, {});
    ASSERT_TRUE(WaitIdle(lp));
    raster.RunQueued();
    EXPECT_EQ(label, 9u);
    EXPECT_EQ(after, 1u);
}

// A stream of WRITE_DATA without any fence: the records of writes the pipe
// has run are dropped as new ones arrive, so they stay as many as are queued.
TEST(Fence, PendingWriteRecordsStayBoundedWithoutFences) {
    Liverpool lp;
    RecordingRasterizer raster{lp, true};
    lp.BindRasterizer(&raster);
    std::array<u32, 100> mem{};
    for (u32 round = 0; round < 20; ++round) {
        Pm4Builder b;
        for (u32& word : mem) {
            b.WriteData(&word, {round});
        }
        lp.SubmitGfx(b.dw, {});
        ASSERT_TRUE(WaitIdle(lp));
        EXPECT_LE(lp.pending_fences.size(), 2 * mem.size()) << round;
        raster.RunQueued();
    }
    EXPECT_EQ(mem[99], 19u);
}

// KW_ASYNC_FENCES: an end-of-pipe fence behind a slow copy job is written
// only once the job's bytes have landed; toggle bit 18 signals it at once.
TEST(FenceProbe, AsynchronousFenceWaitsForQueuedCopies) {
    const std::vector<std::string> env{"KW_ASYNC_FENCES=1", "KW_COPY_THREADS=2"};
    const auto on = AmdGpuProbe({"fence-behind-copy"}, env);
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(kwtest::lines_of(on.out), (std::vector<std::string>{"pool=1", "written_while_held=0", "written=1", "landed_before_label=1"}))
        << on.err;
    const auto off = AmdGpuProbe({"fence-behind-copy", std::to_string(kToggleAsyncFences)}, env);
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(kwtest::lines_of(off.out), (std::vector<std::string>{"pool=1", "written_while_held=1", "written=1", "landed_before_label=0"}))
        << off.err;
}
