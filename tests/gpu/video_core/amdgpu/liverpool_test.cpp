#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <time.h>

#include "../../eventually.h"
#include "amdgpu_probe.h"
#include "common/singleton.h"
#include "core/platform/irq_controller.h"
#include "kw_stats.h"
#include "liverpool_support.h"
#include "pm4_builder.h"
#include "recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

using namespace AmdGpu;
using namespace std::chrono_literals;

namespace {

void Submit(Liverpool& lp, const std::vector<u32>& dcb, const std::vector<u32>& ccb = {}) {
    lp.SubmitGfx(dcb, ccb);
    ASSERT_TRUE(WaitIdle(lp));
}

} // namespace

TEST(Liverpool, WriteDataWritesExactlyItsBytes) {
    for (const bool with_rasterizer : {false, true}) {
        SCOPED_TRACE(with_rasterizer);
        Liverpool lp;
        RecordingRasterizer raster{lp};
        if (with_rasterizer) {
            lp.BindRasterizer(&raster);
        }
        std::array<u32, 4> mem{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        Pm4Builder b;
        b.WriteData(&mem[1], {0x11, 0x22}); // n = 5: 8 bytes
        Submit(lp, b.dw);
        EXPECT_EQ(mem, (std::array<u32, 4>{0xEEEEEEEE, 0x11, 0x22, 0xEEEEEEEE}));
    }
}

TEST(Liverpool, QueuedWriteDataNotesItsRange) {
    Liverpool lp;
    RecordingRasterizer raster{lp, true};
    lp.BindRasterizer(&raster);
    std::array<u32, 3> mem{};
    Pm4Builder b;
    b.WriteData(&mem[0], {7, 8});
    Submit(lp, b.dw);
    EXPECT_EQ(mem[0], 0u); // still queued in the draw pipe
    const auto pending = raster.Calls("PendingWrite");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].args, (std::vector<u64>{reinterpret_cast<u64>(&mem[0]), 8}));
    raster.RunQueued();
    EXPECT_EQ(mem, (std::array<u32, 3>{7, 8, 0}));
}

TEST(Liverpool, CondExecSkipsTheDwordsItCovers) {
    for (const u8 flag : {u8{0}, u8{1}, u8{2}}) {
        Liverpool lp;
        alignas(4) u8 condition[4] = {flag, 0, 0, 0};
        u32 a = 0, b = 0;
        Pm4Builder covered;
        covered.WriteData(&a, {1});
        Pm4Builder cb;
        cb.CondExec(condition, static_cast<u32>(covered.dw.size()));
        cb.dw.insert(cb.dw.end(), covered.dw.begin(), covered.dw.end());
        cb.WriteData(&b, {2});
        Submit(lp, cb.dw);
        EXPECT_EQ(a, flag == 1 ? 1u : 0u) << int{flag};
        EXPECT_EQ(b, 2u);
    }
}

TEST(Liverpool, NestedIndirectBufferYieldsAndResumesWhereItLeftOff) {
    Liverpool lp;
    LowArena arena;
    u64& semaphore = *arena.At<u64>(0);
    u32 before = 0, inside = 0, after = 0;
    Pm4Builder ib;
    ib.WriteData(&before, {1}).MemSemaphore(&semaphore, false).WriteData(&inside, {2});
    Pm4Builder dcb;
    dcb.IndirectBuffer(ib.dw).WriteData(&after, {3});
    lp.SubmitGfx(dcb.dw, {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::atomic_ref<u32>{before}.load(), 1u);
    EXPECT_EQ(std::atomic_ref<u32>{inside}.load(), 0u);
    EXPECT_EQ(std::atomic_ref<u32>{after}.load(), 0u);
    EXPECT_FALSE(lp.IsGpuIdle());
    std::atomic_ref<u64>{semaphore}.store(3);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(inside, 2u);
    EXPECT_EQ(after, 3u);
    EXPECT_EQ(semaphore, 2u); // the wait took one
}

TEST(Liverpool, SemaphoreWaitDoesNotSpinTheThread) {
    Liverpool lp;
    LowArena arena;
    u64& semaphore = *arena.At<u64>(0);
    Pm4Builder dcb;
    dcb.MemSemaphore(&semaphore, false);
    lp.SubmitGfx(dcb.dw, {});
    std::this_thread::sleep_for(100ms); // past the short spin at the start of the wait
    const auto cpu = [] {
        timespec ts{};
        clock_gettime(static_cast<clockid_t>(KwStats::gpu_thread_clock), &ts);
        return ts.tv_sec * 1'000'000'000ll + ts.tv_nsec;
    };
    const auto cpu_start = cpu();
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const double cpu_ns = static_cast<double>(cpu() - cpu_start);
    const double wall_ns = static_cast<double>((std::chrono::steady_clock::now() - wall_start).count());
    // Generous: a spinning thread would use close to a whole core.
    EXPECT_LT(cpu_ns / wall_ns, 0.3);
    std::atomic_ref<u64>{semaphore}.store(1);
    EXPECT_TRUE(WaitIdle(lp));
}

TEST(Liverpool, IdleAfterEveryPassAndSendCommandWhileATaskYields) {
    Liverpool lp;
    std::atomic<int> idles{0};
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    irq->Register(Platform::InterruptId::GpuIdle, [&](Platform::InterruptId) { ++idles; }, &idles);

    u32 mem = 0;
    Pm4Builder quick;
    quick.WriteData(&mem, {5});
    // The queue may already have run the packet here: only the idle state
    // after it is certain.
    lp.SubmitGfx(quick.dw, {});
    ASSERT_TRUE(WaitIdle(lp));
    // The idle interrupt is raised after the queue reads as idle.
    EXPECT_TRUE(Eventually([&] { return idles.load() >= 1; }));

    LowArena arena;
    u64& semaphore = *arena.At<u64>(0);
    Pm4Builder waits;
    waits.MemSemaphore(&semaphore, false);
    lp.SubmitGfx(waits.dw, {});
    bool ran = false;
    std::thread::id job_thread;
    lp.SendCommand<true>([&] {
        ran = true;
        job_thread = std::this_thread::get_id();
    });
    EXPECT_TRUE(ran);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_FALSE(lp.IsGpuIdle());
    const int before = idles.load();
    std::atomic_ref<u64>{semaphore}.store(1);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_TRUE(Eventually([&] { return idles.load() > before; }));
    irq->Unregister(Platform::InterruptId::GpuIdle, &idles);
}

TEST(Liverpool, ZpassDoneWritesEveryBackEndWithBit63) {
    Liverpool lp;
    std::array<u64, 32> results{};
    Pm4Builder b;
    const u32 event = 0x39 | (1u << 8);
    b.Packet(PM4ItOpcode::EventWrite, {event, Pm4Builder::Lo(&results[0]), Pm4Builder::Hi(&results[0])});
    b.Packet(PM4ItOpcode::EventWrite, {event, Pm4Builder::Lo(&results[16]), Pm4Builder::Hi(&results[16])});
    Submit(lp, b.dw);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(results[2 * i], 0x8000000000000000ull) << i;
        EXPECT_EQ(results[2 * i + 1], 0u) << i;
        EXPECT_EQ(results[16 + 2 * i], 0x8000000000000000ull | 0x2FFFFFF) << i;
    }
    EXPECT_EQ(lp.ZpassCounter(), 2u * 0x2FFFFFF);
}

TEST(Liverpool, DrawsAndDispatchesSeeTheirRegisterState) {
    Liverpool lp;
    RecordingRasterizer raster{lp};
    lp.BindRasterizer(&raster);
    Pm4Builder b;
    b.Packet(PM4ItOpcode::DrawIndexAuto, {36, 2});
    b.Packet(PM4ItOpcode::DrawIndexOffset2, {100, 12, 48, 0});
    b.Packet(PM4ItOpcode::SetBase, {1, 0x1000, 0x2});
    b.Packet(PM4ItOpcode::DrawIndirectMulti, {8, 3, 4, 5, 32, 0});
    b.Packet(PM4ItOpcode::DispatchDirect, {7, 1, 1, 1});
    b.Packet(PM4ItOpcode::DispatchDirect, {9, 1, 1, 0}); // initiator bit 0 clear: no dispatch
    Submit(lp, b.dw);
    const auto draws = raster.Calls("Draw");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].args, (std::vector<u64>{0, 0}));
    EXPECT_EQ(draws[0].num_indices, 36u);
    EXPECT_EQ(draws[1].args, (std::vector<u64>{1, 12}));
    EXPECT_EQ(draws[1].num_indices, 48u);
    const auto indirect = raster.Calls("DrawIndirect");
    ASSERT_EQ(indirect.size(), 1u);
    EXPECT_EQ(indirect[0].args, (std::vector<u64>{0, 0x200001000ull, 8, 32, 5, 0, 3, 4}));
    const auto dispatches = raster.Calls("DispatchDirect");
    ASSERT_EQ(dispatches.size(), 1u);
    EXPECT_EQ(dispatches[0].cs_dim_x, 7u);
    EXPECT_EQ(lp.QueueCsState(0).dim[0], 9u);
}

TEST(Liverpool, ComputeRegisterWindowIsCheckedByRange) {
    Liverpool lp;
    Pm4Builder b;
    b.SetReg(PM4ItOpcode::SetShReg, 0x204, {0xA, 0xB, 0xC});
    b.SetReg(PM4ItOpcode::SetShReg, 0x24E, {1, 2, 3}); // dwords 78..80: past the 80 registers
    Submit(lp, b.dw);
    const auto* cs = reinterpret_cast<const u32*>(&lp.QueueCsState(0));
    EXPECT_EQ(cs[4], 0xAu);
    EXPECT_EQ(cs[6], 0xCu);
    EXPECT_EQ(cs[78], 0u);
    EXPECT_EQ(cs[79], 0u);
    EXPECT_EQ(lp.regs.reg_array[0x2E04], 0u);
    EXPECT_NE(lp.reg_hash, 0u);
}

TEST(Liverpool, ConstantEngineFillsAndDumpsConstantRam) {
    Liverpool lp;
    std::array<u32, 6> dump{};
    u32 marker = 0;
    Pm4Builder ccb;
    ccb.Packet(PM4ItOpcode::WriteConstRam, {0xBFF0, 1, 2, 3, 4});
    ccb.Packet(PM4ItOpcode::WriteConstRam, {0xBFF8, 9, 9, 9}); // past the end: ignored
    ccb.Packet(PM4ItOpcode::DumpConstRam, {0xBFF0, 4, Pm4Builder::Lo(&dump[1]), Pm4Builder::Hi(&dump[1])});
    ccb.Packet(PM4ItOpcode::IncrementCeCounter, {0});
    Pm4Builder dcb;
    dcb.Packet(PM4ItOpcode::WaitOnCeCounter, {0}).Packet(PM4ItOpcode::IncrementDeCounter, {0});
    dcb.Packet(PM4ItOpcode::WaitOnCeCounter, {0}); // the CE has ended: continues
    dcb.WriteData(&marker, {1});
    Submit(lp, dcb.dw, ccb.dw);
    EXPECT_EQ(dump, (std::array<u32, 6>{0, 1, 2, 3, 4, 0}));
    EXPECT_EQ(marker, 1u);
}

TEST(Liverpool, DestroyWhileATaskWaitsForeverIsPrompt) {
    LowArena arena;
    u64& semaphore = *arena.At<u64>(0);
    Pm4Builder dcb;
    dcb.MemSemaphore(&semaphore, false);
    const auto start = std::chrono::steady_clock::now();
    {
        Liverpool lp;
        lp.SubmitGfx(dcb.dw, {});
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(LiverpoolProbe, OverrunIsReportedOnceAndEndsTheBuffer) {
    const auto r = AmdGpuProbe({"overrun"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = ": packet length exceeds remaining submission size. Packet dword count=6, remaining "
                             "submission dwords=3";
    const auto at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos);
    EXPECT_EQ(r.out, "written=1\n");
}

// Streams that used to end the process (unbounded nesting, guest addresses
// that are not mapped, unknown opcodes, garbage headers, fields no handler
// takes, in draw, constant and compute buffers) now skip the packet, or
// the rest of a buffer or slice after a garbage header, with one line, and
// the work after it runs. Each runs in its own process, with and without a
// rasterizer bound.
TEST(LiverpoolProbe, HostileStreamsAreSkippedNotFatal) {
    const std::string nested = "Indirect buffer at ";
    const std::string unmapped = "that are not mapped; packet skipped";
    const std::vector<std::string> ran{"idle=1", "marker=1"};
    const std::vector<std::string> ran_on_ring{"idle=1", "marker=1", "read=1 untouched=1"};
    const struct {
        const char* stream;
        std::string skip_line; // appears exactly once
        std::vector<std::string> out;
    } cases[] = {
        {"ib-self", nested, {"idle=1", "marker=1"}},
        {"ib-ping-pong", nested, {"idle=1", "marker=1"}},
        {"ce-ib-self", nested, {"idle=1", "marker=1"}},
        {"asc-ib-self", nested, {"idle=1", "marker=1"}},
        {"ib-unmapped", "IndirectBuffer (0x3f) at guest address 0x1000 reaches 16 bytes " + unmapped,
         {"idle=1", "marker=1"}},
        {"ib-past-mapping", "IndirectBuffer (0x3f)", {"idle=1", "marker=1"}},
        {"write-data-low", "WriteData (0x37) at guest address 0x1000 reaches 4 bytes " + unmapped,
         {"idle=1", "marker=1"}},
        {"write-data-top", "WriteData (0x37) at guest address 0xfffffffffffffff0", {"idle=1", "marker=1"}},
        {"mem-semaphore", "MemSemaphore (0x39) at guest address 0x1000", {"idle=1", "marker=1"}},
        {"cond-exec", "CondExec (0x22) at guest address 0x1000", {"idle=1", "marker=1"}},
        {"wait-reg-mem", "WaitRegMem (0x3c) at guest address 0x1000", {"idle=1", "marker=1"}},
        {"zpass", "EventWrite (0x46) at guest address 0x1000", {"idle=1", "marker=1"}},
        {"eop", "EventWriteEop (0x47) at guest address 0x1000", {"idle=1", "marker=1"}},
        {"ce-dump", "DumpConstRam (0x83) at guest address 0x1000", {"idle=1", "marker=1"}},
        {"type0", "PM4 type 0 packet (base reg 0, size 2): the rest of the command buffer is skipped", ran},
        {"type1", "PM4 type 1 packet: the rest of the command buffer is skipped", ran},
        {"unknown-opcode", "Unknown PM4 type 3 opcode 0x7a with count 2: packet skipped", ran},
        {"set-base-kind", "SetBase (0x11) with a base index other than 1 (the indirect-arguments base): packet skipped",
         ran},
        {"write-data-select", "WriteData (0x37) with a destination select other than memory (2 or 5)", ran},
        {"dma-register", "DmaData (0x50) with a register destination: packet skipped", ran},
        {"dma-selects", "DmaData (0x50) with a source and destination select it has no road for", ran},
        {"wait-function-7", "WaitRegMem (0x3c) with the reserved compare function 7: packet skipped", ran},
        {"eop-data2-int1", "EventWriteEop (0x47) with a reserved interrupt select: packet skipped", ran},
        {"eop-int3", "EventWriteEop (0x47) with a reserved interrupt select: packet skipped", ran},
        {"eop-data5", "EventWriteEop (0x47) with a reserved data select: packet skipped", ran},
        {"eos-command5", "EventWriteEos (0x48) with a reserved command: packet skipped", ran},
        {"ce-type1", "PM4 type 1 packet in a constant command buffer: the rest of it is skipped", ran},
        {"ce-unknown", "Unknown PM4 type 3 opcode 0xee with count 1 in a constant command buffer: packet skipped", ran},
        {"asc-type1", "PM4 type 1 packet in compute queue 1: the rest of the slice (7 dwords) is skipped", ran_on_ring},
        {"asc-unknown", "Unknown PM4 type 3 opcode 0xee with count 2 in compute queue 1: packet skipped", ran_on_ring},
        {"asc-write-select", "WriteData (0x37) with a destination select other than memory (2 or 5)", ran_on_ring},
        {"asc-wait-engine", "WaitRegMem (0x3c) with a wait on the other engine: packet skipped", ran_on_ring},
        {"asc-release-select", "ReleaseMem (0x49) with a reserved data select: packet skipped", ran_on_ring},
        {"asc-longer-than-ring", "Compute packet of 16384 dwords in queue 1 is longer than its 4096-dword ring: the "
                                 "rest of the slice is skipped",
         ran_on_ring},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"bound", "unbound"}) {
            SCOPED_TRACE(std::string(c.stream) + " " + mode);
            const auto r = AmdGpuProbe({"hostile", c.stream, mode});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(kwtest::lines_of(r.out), c.out) << r.err;
            const auto at = r.err.find(c.skip_line);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(c.skip_line, at + 1), std::string::npos) << r.err;
            EXPECT_EQ(kwtest::lines_of(r.err).size(), 1u) << r.err;
            if (c.skip_line == nested) {
                EXPECT_NE(r.err.find("nested deeper than 8 levels skipped"), std::string::npos) << r.err;
            }
        }
    }

    // Eight nested levels are within the bound: every level runs.
    const auto chain = AmdGpuProbe({"hostile", "ib-chain-8", "unbound"});
    EXPECT_EQ(chain.status, 0) << chain.err;
    EXPECT_EQ(kwtest::lines_of(chain.out),
              (std::vector<std::string>{"idle=1", "level0=1", "level1=2", "level2=3", "level3=4", "level4=5",
                                        "level5=6", "level6=7", "level7=8", "level8=9"}));
    EXPECT_EQ(chain.err, "");

    // A game that sends bad packets every frame: the first 16 lines of a
    // kind are written, no more.
    const auto many = AmdGpuProbe({"hostile", "unknown-opcodes-20", "bound"});
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(kwtest::lines_of(many.out), ran) << many.err;
    EXPECT_EQ(kwtest::lines_of(many.err).size(), 16u) << many.err;
}

// A submit-and-flip whose flip request is skipped with the packets before
// it still raises its flip, once, at the end of its buffer; one whose request
// runs raises it once; a buffer without a flip request raises none.
TEST(LiverpoolProbe, AFlipRequestSkippedWithItsBufferStillFlips) {
    for (const char* mode : {"bound", "unbound"}) {
        SCOPED_TRACE(mode);
        const auto r = AmdGpuProbe({"lost-flip", mode});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kwtest::lines_of(r.out),
                  (std::vector<std::string>{"idle=1", "flips=1", "idle=1", "flips=2", "idle=1", "flips=2"}))
            << r.err;
        EXPECT_NE(r.err.find("The flip request at the end of a command buffer was skipped with its packets; the "
                             "flip is raised at the end of the buffer"),
                  std::string::npos)
            << r.err;
    }
}

// The flip packet writes 1 into a display buffer's label in the video-out
// port, host memory that no guest mapping holds: the write lands, with and
// without a rasterizer, while a write just past the labels is still skipped.
TEST(LiverpoolProbe, FlipLabelWritesReachTheVideoOutPort) {
    for (const char* mode : {"bound", "unbound"}) {
        SCOPED_TRACE(mode);
        const auto r = AmdGpuProbe({"vo-label-write", mode});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kwtest::lines_of(r.out),
                  (std::vector<std::string>{"idle=1", "label3=1", "label15=1", "past=0", "marker=1"}));
        EXPECT_NE(r.err.find("WriteData (0x37) at guest address"), std::string::npos) << r.err;
        EXPECT_EQ(kwtest::lines_of(r.err).size(), 1u) << r.err;
    }
}

// With the submission copied, REWIND polls the game's own buffer, not the
// copy: the valid bit the game sets there releases it.
TEST(LiverpoolProbe, RewindOfACopiedSubmissionSeesTheGamesWrite) {
    const auto r = AmdGpuProbe({"rewind-copied"}, {"KW_COPY_GPU_BUFFERS=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kwtest::lines_of(r.out), (std::vector<std::string>{"idle_within_1s=1", "marker=1"})) << r.err;
}
