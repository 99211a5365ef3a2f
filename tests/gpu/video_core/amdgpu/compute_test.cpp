// Compute rings: doorbell slices, packets carried over between slices, the
// read pointer, the release interrupts and the dispatches a DMA patches.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "amdgpu_probe.h"
#include "asc_ring.h"
#include "common/singleton.h"
#include "core/platform/irq_controller.h"
#include "liverpool_support.h"
#include "pm4_builder.h"
#include "recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

using namespace AmdGpu;
using namespace std::chrono_literals;

namespace {

std::vector<u32> Nop(u32 total_dwords) {
    std::vector<u32> dw{MakeType3Header(PM4ItOpcode::Nop, total_dwords - 1)};
    dw.resize(total_dwords);
    return dw;
}

} // namespace

// A RELEASE_MEM (7 dwords) cut by one or two doorbells runs once, whole, at
// the slice that completes it; the read pointer follows every slice.
TEST(Compute, PacketCutBySlicesRunsOnceWhole) {
    for (const std::vector<u32>& cuts : {std::vector<u32>{3, 7}, std::vector<u32>{1, 4, 7}, std::vector<u32>{7}}) {
        SCOPED_TRACE(cuts.size());
        Liverpool lp;
        LowArena arena;
        AscRing ring{lp, arena, 64, 3};
        IrqCounter rel3{Platform::InterruptId::Compute3RelMem};
        IrqCounter rel0{Platform::InterruptId::Compute0RelMem};
        alignas(8) u64& label = *arena.At<u64>(0x100);
        label = 0;
        Pm4Builder b;
        b.ReleaseMem(&label, 2, 2, 0x0123456789ABCDEFull);
        ASSERT_EQ(b.dw.size(), 7u);
        ring.Write(b.dw);
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            ring.DingDong(cuts[i]);
            ASSERT_TRUE(WaitIdle(lp));
            EXPECT_EQ(*ring.read_ptr, cuts[i]);
            const bool last = i + 1 == cuts.size();
            EXPECT_EQ(label, last ? 0x0123456789ABCDEFull : 0u);
            EXPECT_EQ(rel3.count.load(), last ? 1 : 0);
        }
        EXPECT_EQ(rel0.count.load(), 0) << "pipe 3 raises Compute3RelMem only";
    }
}

TEST(Compute, ReadPointerWrapsAtTheRingEnd) {
    Liverpool lp;
    LowArena arena;
    AscRing ring{lp, arena, 16, 0};
    u32& a = *arena.At<u32>(0x100);
    u32& b = *arena.At<u32>(0x104);
    ring.Write(Nop(10));
    ring.DingDong(10);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(*ring.read_ptr, 10u);

    ring.DingDong(10); // an empty slice changes nothing
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(*ring.read_ptr, 10u);

    Pm4Builder w;
    w.WriteData(&a, {1, 2}); // 6 dwords: ends exactly at the ring's end
    ring.Write(w.dw);
    ring.DingDong(0);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(*ring.read_ptr, 0u);

    // A packet across the ring's end: two slices from one doorbell.
    ring.Write(Nop(12));
    ring.DingDong(12);
    ASSERT_TRUE(WaitIdle(lp)); // the next packet reuses the ring's start
    Pm4Builder x;
    x.WriteData(&b, {7}); // 5 dwords, 12..16 and 0..1
    ring.Write(x.dw);
    ring.DingDong(1);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(b, 7u);
    EXPECT_EQ(*ring.read_ptr, 1u);
}

// Every compute packet drains the draw pipe; a 12-byte DMA into a later
// dispatch's dimensions turns that dispatch into an indirect one.
TEST(Compute, DmaIntoADispatchMakesItIndirect) {
    Liverpool lp;
    RecordingRasterizer raster{lp};
    lp.BindRasterizer(&raster);
    LowArena arena;
    AscRing ring{lp, arena, 256, 1};
    const u32* dims_src = arena.At<u32>(0x200);
    Pm4Builder setup;
    setup.Packet(PM4ItOpcode::DispatchDirect, {4, 5, 6, 1});
    ring.Write(setup.dw);
    ring.DingDong(static_cast<u32>(setup.dw.size()));
    ASSERT_TRUE(WaitIdle(lp));
    ASSERT_EQ(raster.Calls("DispatchDirect").size(), 1u);

    // DMA_DATA (memory to memory, 12 bytes) into the body of the dispatch
    // that follows it.
    const u32 dma_at = ring.write_dw;
    const u32* dispatch_body = ring.ring + dma_at + 8;
    Pm4Builder b;
    b.Packet(PM4ItOpcode::DmaData, {0, Pm4Builder::Lo(dims_src), Pm4Builder::Hi(dims_src), Pm4Builder::Lo(dispatch_body),
                                    Pm4Builder::Hi(dispatch_body), 12});
    b.Packet(PM4ItOpcode::DispatchDirect, {0, 0, 0, 1});
    ring.Write(b.dw);
    ring.DingDong(ring.write_dw);
    ASSERT_TRUE(WaitIdle(lp));
    const auto indirect = raster.Calls("DispatchIndirect");
    ASSERT_EQ(indirect.size(), 1u);
    EXPECT_EQ(indirect[0].args, (std::vector<u64>{reinterpret_cast<u64>(dims_src), 0, 12}));
    EXPECT_TRUE(raster.Calls("CopyBuffer").empty());
    EXPECT_EQ(raster.Calls("DispatchDirect").size(), 1u);
    const auto& cs = lp.QueueCsState(ring.vqid);
    EXPECT_EQ(cs.dim[0], 4u) << "the dimensions of the earlier dispatch stay";
    std::size_t compute_drains = 0;
    for (const auto& c : raster.Calls("Drain")) {
        compute_drains += c.args[0] == kDrainComputePacket;
    }
    EXPECT_EQ(compute_drains, 3u) << "one per packet";
}

// A valid packet longer than any fixed carry: 1500 dwords cut after 700
// and again after 1400 run once, whole, when the third slice completes it.
TEST(Compute, LongPacketCutTwiceIsCarriedWhole) {
    Liverpool lp;
    LowArena arena;
    AscRing ring{lp, arena, 4096, 0};
    u32& marker = *arena.At<u32>(0x8000); // the packet writes 5984 bytes from here, past the ring
    marker = 0;
    Pm4Builder b;
    b.dw.push_back(MakeType3Header(PM4ItOpcode::WriteData, 1499));
    b.dw.insert(b.dw.end(), {5u << 8, Pm4Builder::Lo(&marker), Pm4Builder::Hi(&marker)});
    b.dw.resize(1500, 0x5A5A5A5A);
    ring.Write(b.dw);
    for (const u32 cut : {700u, 1400u}) {
        ring.DingDong(cut);
        ASSERT_TRUE(WaitIdle(lp));
        EXPECT_EQ(*ring.read_ptr, cut);
        EXPECT_EQ(marker, 0u) << "not run before it is whole";
    }
    ring.DingDong(1500);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(*ring.read_ptr, 1500u);
    EXPECT_EQ(marker, 0x5A5A5A5Au);
}

// The driver never submits to a queue id outside 1 to 56: one is an
// internal fault. (A packet longer than its ring is the game's, and is
// skipped: LiverpoolProbe.HostileStreamsAreSkippedNotFatal.)
TEST(ComputeProbe, InvalidQueueStops) {
    const auto q = AmdGpuProbe({"asc-57"});
    EXPECT_EQ(q.status, 23) << q.err;
    EXPECT_NE(q.err.find(StopText("Assertion Failed!\nInvalid virtual ASC queue index")), std::string::npos) << q.err;
}
