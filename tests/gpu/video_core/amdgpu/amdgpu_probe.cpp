// Runs one fatal lookup of the register, format and tiling tables in a fresh
// process, so that a test can check the stop line and the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <thread>

#include "asc_ring.h"
#include "kw_copy.h"
#include "liverpool_support.h"
#include "pm4_builder.h"
#include "recording_rasterizer.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/tiling.h"

using namespace AmdGpu;

namespace {

u32 Arg(char** argv, int i) {
    return static_cast<u32>(std::strtoul(argv[i], nullptr, 0));
}

// A SET_CONTEXT_REG at context offset `offset` with `count` + 1 body dwords,
// followed by `tail` and nothing else.
std::vector<u32> TargetSetup(u32 offset, u32 count, const std::vector<u32>& tail) {
    std::vector<u32> cb{MakeType3Header(PM4ItOpcode::SetContextReg, count + 1), offset};
    cb.resize(cb.size() + count, 0);
    cb.insert(cb.end(), tail.begin(), tail.end());
    return cb;
}

// Waits up to 10 s for the command processor to run out of work and says so.
void ReportIdle(Liverpool& lp) {
    std::printf("idle=%d\n", WaitIdle(lp) ? 1 : 0);
}

constexpr u32 kUnmappedLow = 0x1000;
constexpr u64 kUnmappedTop = 0xFFFFFFFFFFFFFFF0ull;

// Guest memory = one arena (nothing else is mapped), faults recovered as
// the runtime recovers them, and a command processor with the recording
// rasterizer bound or not.
struct OneArena {
    LowArena arena;
    const bool mapped = [this] {
        FakeRuntime::CatchGuardedFaults();
        const u64 base = reinterpret_cast<u64>(arena.base);
        FakeRuntime::regions = {{base, base + LowArena::kBytes, true}};
        return true;
    }();
    Liverpool lp;
    RecordingRasterizer raster{lp};

    explicit OneArena(bool bound) {
        if (bound) {
            lp.BindRasterizer(&raster);
        }
    }
};

// A stream a game could send by mistake or on purpose, run in one arena.
// After the packet under test a WRITE_DATA writes the marker; the probe
// prints it and whether the command processor reached idle.
int Hostile(const std::string& stream, bool bound) {
    OneArena world{bound};
    LowArena& arena = world.arena;
    Liverpool& lp = world.lp;
    u32* const markers = arena.At<u32>(0x100); // one per level of a chain
    // Indirect buffers: 0x1000 bytes each from 0x10000 on.
    const auto buffer = [&](u32 i) { return arena.At<u32>(0x10000 + 0x1000 * i); };
    const auto place = [&](u32 i, const Pm4Builder& b) {
        std::memcpy(buffer(i), b.dw.data(), b.dw.size() * 4);
        return std::vector<u32>(b.dw);
    };
    // An INDIRECT_BUFFER to buffer `i` holding `dwords`.
    const auto ib = [&](Pm4Builder& b, u32 i, u32 dwords, PM4ItOpcode op = PM4ItOpcode::IndirectBuffer) {
        b.Packet(op, {Pm4Builder::Lo(buffer(i)), Pm4Builder::Hi(buffer(i)), dwords});
    };
    const auto unmapped = [&](Pm4Builder& b, u64 address) {
        b.dw.push_back(MakeType3Header(PM4ItOpcode::WriteData, 4));
        b.dw.insert(b.dw.end(), {5u << 8, static_cast<u32>(address), static_cast<u32>(address >> 32), 7});
    };
    Pm4Builder dcb, ccb;
    // The target of a bad packet's write, which must stay 0.
    u32* const untouched = &markers[16];
    const u32 lo = Pm4Builder::Lo(untouched), hi = Pm4Builder::Hi(untouched);
    // A compute stream: a slice with the packet under test, then a slice
    // with the marker's write.
    const auto asc = [&](const Pm4Builder& bad, u32 ring_dw) {
        AscRing ring{lp, arena, ring_dw, 0};
        ring.Write(bad.dw);
        ring.DingDong(ring.write_dw);
        Pm4Builder good;
        good.WriteData(&markers[0], {1});
        ring.Write(good.dw);
        ring.DingDong(ring.write_dw);
        ReportIdle(lp);
        std::printf("marker=%u\n", markers[0]);
        std::printf("read=%u untouched=%u\n", *ring.read_ptr == ring.write_dw ? 1 : 0, *untouched == 0 ? 1 : 0);
        return 0;
    };
    if (stream == "ib-self" || stream == "ib-ping-pong") {
        // Buffer 0 calls itself, or buffer 1, which calls buffer 0 again.
        Pm4Builder a;
        ib(a, stream == "ib-self" ? 0 : 1, 9);
        a.WriteData(&markers[0], {1});
        place(0, a);
        Pm4Builder b;
        ib(b, 0, 9);
        b.WriteData(&markers[1], {1});
        place(1, b);
        ib(dcb, 0, 9);
    } else if (stream == "ce-ib-self") {
        // The constant engine calls itself; each level dumps constant RAM
        // dword 0 (1) into the marker after its call.
        Pm4Builder c;
        ib(c, 0, 9, PM4ItOpcode::IndirectBufferConst);
        c.Packet(PM4ItOpcode::DumpConstRam, {0, 1, Pm4Builder::Lo(&markers[1]), Pm4Builder::Hi(&markers[1])});
        place(0, c);
        ccb.Packet(PM4ItOpcode::WriteConstRam, {0, 1});
        ib(ccb, 0, 9, PM4ItOpcode::IndirectBufferConst);
        dcb.WriteData(&markers[0], {1});
    } else if (stream == "asc-ib-self") {
        Pm4Builder x;
        ib(x, 0, 9);
        x.WriteData(&markers[0], {1});
        place(0, x);
        AscRing ring{lp, arena, 256, 0};
        Pm4Builder slice;
        ib(slice, 0, 9);
        ring.Write(slice.dw);
        ring.DingDong(ring.write_dw);
        ReportIdle(lp);
        std::printf("marker=%u\n", markers[0]);
        return 0;
    } else if (stream == "ib-chain-8") {
        // Eight nested levels: level i calls level i + 1, then writes marker i.
        for (u32 i = 0; i < 8; ++i) {
            Pm4Builder level;
            if (i + 1 < 8) {
                ib(level, i + 1, i + 1 == 7 ? 5 : 9); // the last level holds only its marker
            }
            level.WriteData(&markers[i], {i + 1});
            place(i, level);
        }
        ib(dcb, 0, 9);
        dcb.WriteData(&markers[8], {9});
    } else if (stream == "ib-unmapped") {
        dcb.Packet(PM4ItOpcode::IndirectBuffer, {kUnmappedLow, 0, 4});
    } else if (stream == "ib-past-mapping") {
        const u32* last = arena.At<u32>(LowArena::kBytes - 16);
        dcb.Packet(PM4ItOpcode::IndirectBuffer, {Pm4Builder::Lo(last), Pm4Builder::Hi(last), 0xFFFFF});
    } else if (stream == "write-data-low") {
        unmapped(dcb, kUnmappedLow);
    } else if (stream == "write-data-top") {
        unmapped(dcb, kUnmappedTop);
    } else if (stream == "mem-semaphore") {
        dcb.Packet(PM4ItOpcode::MemSemaphore, {kUnmappedLow, 7u << 29});
    } else if (stream == "cond-exec") {
        // Five dwords to skip on a false condition: the marker's packet.
        dcb.Packet(PM4ItOpcode::CondExec, {kUnmappedLow, 0, 5});
    } else if (stream == "wait-reg-mem") {
        dcb.Packet(PM4ItOpcode::WaitRegMem, {0x10u | 3u, kUnmappedLow, 0, 1, 0xFFFFFFFFu, 10});
    } else if (stream == "zpass") {
        dcb.Packet(PM4ItOpcode::EventWrite, {0x39u | (1u << 8), kUnmappedLow, 0});
    } else if (stream == "eop") {
        dcb.Packet(PM4ItOpcode::EventWriteEop, {0x28, kUnmappedLow, 1u << 29, 7, 0});
    } else if (stream == "ce-dump") {
        ccb.Packet(PM4ItOpcode::DumpConstRam, {0, 4, kUnmappedLow, 0});
    } else if (stream == "type0") {
        dcb.dw.push_back(0x00010000); // type 0, base register 0, two values
        dcb.dw.insert(dcb.dw.end(), {0, 0});
    } else if (stream == "type1") {
        dcb.dw.insert(dcb.dw.end(), {0x40000000, 0});
    } else if (stream == "unknown-opcode") {
        dcb.Packet(static_cast<PM4ItOpcode>(0x7A), {0, 0});
    } else if (stream == "unknown-opcodes-20") {
        for (u32 i = 0; i < 20; ++i) {
            dcb.Packet(static_cast<PM4ItOpcode>(0xEE), {i});
        }
    } else if (stream == "set-base-kind") {
        dcb.Packet(PM4ItOpcode::SetBase, {2, 0x1000, 0});
    } else if (stream == "write-data-select") {
        dcb.Packet(PM4ItOpcode::WriteData, {1u << 8, lo, hi, 7});
    } else if (stream == "dma-register") {
        dcb.Packet(PM4ItOpcode::DmaData, {2u << 29, 7, 0, lo, hi, (1u << 27) | 4});
    } else if (stream == "dma-selects") {
        dcb.Packet(PM4ItOpcode::DmaData, {(1u << 29) | (1u << 20), 0, 0, lo, hi, 4});
    } else if (stream == "wait-function-7") {
        dcb.Packet(PM4ItOpcode::WaitRegMem, {0x10u | 7u, lo, hi, 1, 0xFFFFFFFFu, 10});
    } else if (stream == "eop-data2-int1") {
        dcb.Eop(untouched, 2, 1, 1);
    } else if (stream == "eop-int3") {
        dcb.Eop(untouched, 1, 3, 1);
    } else if (stream == "eop-data5") {
        dcb.Eop(untouched, 5, 0, 1);
    } else if (stream == "eos-command5") {
        dcb.Eos(untouched, 5, 1);
    } else if (stream == "ce-type1") {
        ccb.dw.insert(ccb.dw.end(), {0x40000000, 0});
    } else if (stream == "ce-unknown") {
        ccb.Packet(static_cast<PM4ItOpcode>(0xEE), {0});
    } else if (stream == "asc-type1") {
        Pm4Builder bad;
        bad.dw.insert(bad.dw.end(), {0x40000000, 0});
        bad.WriteData(untouched, {7}); // the rest of the slice goes with it
        return asc(bad, 256);
    } else if (stream == "asc-unknown") {
        Pm4Builder bad;
        bad.Packet(static_cast<PM4ItOpcode>(0xEE), {0, 0});
        return asc(bad, 256);
    } else if (stream == "asc-write-select") {
        Pm4Builder bad;
        bad.Packet(PM4ItOpcode::WriteData, {1u << 8, lo, hi, 7});
        return asc(bad, 256);
    } else if (stream == "asc-wait-engine") {
        Pm4Builder bad;
        bad.Packet(PM4ItOpcode::WaitRegMem, {0x10u | 3u | (1u << 8), lo, hi, 1, 0xFFFFFFFFu, 10});
        return asc(bad, 256);
    } else if (stream == "asc-release-select") {
        Pm4Builder bad;
        bad.ReleaseMem(untouched, 6, 0, 7);
        return asc(bad, 256);
    } else if (stream == "asc-longer-than-ring") {
        // A header whose count makes the packet longer than its 4096-dword
        // ring, cut by the slice's end.
        Pm4Builder bad;
        bad.dw.push_back(MakeType3Header(PM4ItOpcode::Nop, 0x3FFF));
        bad.dw.resize(700);
        return asc(bad, 4096);
    } else {
        return 2;
    }
    // A header that ends its buffer takes the marker's write with it: the
    // marker comes in a submission of its own (the buffers are read in place
    // later, so each keeps its own builder).
    Pm4Builder marker_dcb;
    Pm4Builder& last = stream == "type0" || stream == "type1" ? marker_dcb : dcb;
    if (&last == &marker_dcb) {
        lp.SubmitGfx(dcb.dw, ccb.dw);
    }
    if (stream != "ib-chain-8" && stream != "ib-self" && stream != "ib-ping-pong") {
        last.WriteData(&markers[0], {1});
    }
    lp.SubmitGfx(last.dw, &last == &marker_dcb ? std::span<const u32>{} : std::span<const u32>{ccb.dw});
    ReportIdle(lp);
    if (stream == "ib-chain-8") {
        for (u32 i = 0; i < 9; ++i) {
            std::printf("level%u=%u\n", i, markers[i]);
        }
    } else {
        std::printf("marker=%u\n", stream == "ce-ib-self" ? markers[0] & markers[1] : markers[0]);
    }
    if (*untouched != 0) {
        std::printf("untouched=0\n");
    }
    return 0;
}

// A submit-and-flip's DCB whose flip request (the patched NOP) is skipped
// with the packets before it, one whose request runs, and a plain DCB with
// the same damage: prints the flip interrupts after each.
int LostFlip(bool bound) {
    OneArena world{bound};
    Liverpool& lp = world.lp;
    IrqCounter flips{Platform::InterruptId::GfxFlip};
    const auto run = [&](bool damaged, bool carries_flip) {
        Pm4Builder dcb;
        if (damaged) {
            dcb.dw.insert(dcb.dw.end(), {0x40000000, 0});
        }
        dcb.Packet(PM4ItOpcode::Nop, {0x68750776, 0});
        lp.SubmitGfx(dcb.dw, {}, carries_flip);
        ReportIdle(lp);
        std::printf("flips=%d\n", flips.count.load());
    };
    run(true, true);
    run(false, true);
    run(true, false);
    return 0;
}

// A video-out port in host memory, outside the one guest arena, as the
// driver's port is: the flip packet's WRITE_DATA of 1 into labels 3 and 15
// (8 bytes), then one into the dword just past the labels, which no mapping
// holds. Prints the labels, that dword and the marker written after them.
int VoLabelWrite(bool bound) {
    OneArena world{bound};
    Liverpool& lp = world.lp;
    alignas(8) static u8 port[Liverpool::kVoLabelsEnd + 16]{};
    static std::mutex label_mutex;
    static std::condition_variable label_cv;
    lp.SetVoPort(port, &label_mutex, &label_cv);
    u64* const labels = reinterpret_cast<u64*>(port + Liverpool::kVoLabelsOffset);
    u32* const past = reinterpret_cast<u32*>(port + Liverpool::kVoLabelsEnd + 8);
    u32* const marker = world.arena.At<u32>(0x100);
    Pm4Builder dcb;
    dcb.WriteData(&labels[3], {1});
    dcb.WriteData(&labels[15], {1, 0});
    dcb.WriteData(past, {1});
    dcb.WriteData(marker, {1});
    lp.SubmitGfx(dcb.dw, {});
    ReportIdle(lp);
    std::printf("label3=%llu\nlabel15=%llu\npast=%u\nmarker=%u\n", static_cast<unsigned long long>(labels[3]),
                static_cast<unsigned long long>(labels[15]), *past, *marker);
    return 0;
}

// REWIND with the submission copied: the game sets the valid bit in its own
// buffer 100 ms after submitting it.
int RewindCopied() {
    Liverpool lp;
    lp.ReserveCopyBuffers(0x80000);
    RecordingRasterizer raster{lp};
    lp.BindRasterizer(&raster);
    LowArena arena;
    u32* dcb = arena.At<u32>(0x1000);
    u32& marker = *arena.At<u32>(0x100);
    Pm4Builder b;
    b.Packet(PM4ItOpcode::Rewind, {0});
    b.WriteData(&marker, {1});
    std::memcpy(dcb, b.dw.data(), b.dw.size() * 4);
    lp.SubmitGfx({dcb, b.dw.size()}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic_ref<u32>{dcb[1]}.store(0x80000000u, std::memory_order_release);
    const auto set = std::chrono::steady_clock::now();
    while (!lp.IsGpuIdle() && std::chrono::steady_clock::now() - set < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("idle_within_1s=%d\nmarker=%u\n", lp.IsGpuIdle() ? 1 : 0, marker);
    return 0;
}

// An end-of-pipe fence behind a copy job that holds until released: whether
// the label read its value while the job still held, and whether the job's
// bytes had landed when it did. `mask` goes into the runtime's toggle mask;
// with bit 18 the fence is expected at once, so the probe waits up to 10 s
// for it before releasing the job, else 200 ms.
int FenceBehindCopy(u64 mask) {
    runtime_disabled_optimizations = mask;
    Liverpool lp;
    RecordingRasterizer raster{lp};
    lp.BindRasterizer(&raster);
    alignas(8) static u32 label = 0;
    static std::atomic<bool> release{false};
    static std::atomic<u32> copied{0};
    KwCopy::Async([] {
        while (!release.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        copied.store(0xC0FFEE, std::memory_order_release);
    });
    Pm4Builder b;
    b.Eop(&label, 1, 0, 7);
    lp.SubmitGfx(b.dw, {});
    const auto written = [] { return std::atomic_ref<u32>{label}.load(std::memory_order_acquire) == 7; };
    const auto wait_written = [&](std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!written() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return written();
    };
    const bool expected_at_once = (mask & kToggleAsyncFences) != 0;
    const bool before_release = wait_written(std::chrono::milliseconds(expected_at_once ? 10000 : 200));
    const bool landed_first = copied.load(std::memory_order_acquire) == 0xC0FFEE;
    release.store(true, std::memory_order_release);
    const bool after = wait_written(std::chrono::milliseconds(10000));
    const bool landed = before_release ? landed_first : copied.load(std::memory_order_acquire) == 0xC0FFEE;
    std::printf("pool=%d\nwritten_while_held=%d\nwritten=%d\nlanded_before_label=%d\n", KwCopy::Enabled() ? 1 : 0,
                before_release ? 1 : 0, after ? 1 : 0, landed ? 1 : 0);
    KwCopy::WaitAsync();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hostile" && argc == 4) {
        return Hostile(argv[2], std::string(argv[3]) == "bound");
    }
    if (command == "lost-flip" && argc == 3) {
        return LostFlip(std::string(argv[2]) == "bound");
    }
    if (command == "vo-label-write" && argc == 3) {
        return VoLabelWrite(std::string(argv[2]) == "bound");
    }
    // The other commands keep their buffers in this process's own memory.
    CountHostMemoryAsGuest();
    if (command == "rewind-copied") {
        return RewindCopied();
    }
    if (command == "fence-behind-copy") {
        return FenceBehindCopy(argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0);
    }
    if (command == "components" && argc == 3) {
        std::printf("%u\n", NumComponents(static_cast<DataFormat>(Arg(argv, 2))));
    } else if (command == "name-data" && argc == 3) {
        std::printf("%s\n", std::string(NameOf(static_cast<DataFormat>(Arg(argv, 2)))).c_str());
    } else if (command == "conversion" && argc == 4) {
        MapNumberConversion(static_cast<NumberFormat>(Arg(argv, 2)), static_cast<DataFormat>(Arg(argv, 3)));
    } else if (command == "array-mode" && argc == 3) {
        GetArrayMode(static_cast<TileMode>(Arg(argv, 2)));
    } else if (command == "thickness" && argc == 3) {
        GetMicroTileThickness(static_cast<ArrayMode>(Arg(argv, 2)));
    } else if (command == "banks" && argc == 3) {
        GetNumBanks(static_cast<MacroTileMode>(Arg(argv, 2)));
    } else if (command == "pipes" && argc == 3) {
        GetPipeCount(static_cast<PipeConfig>(Arg(argv, 2)));
    } else if (command == "macrotile" && argc == 5) {
        CalculateMacrotileMode(static_cast<TileMode>(Arg(argv, 2)), Arg(argv, 3), Arg(argv, 4));
    } else if (command == "hint" && argc == 4) {
        // hint OFFSET COUNT: a target setup with no NOP after it.
        RenderTargetExtents extents;
        UpdateExtentHints(TargetSetup(Arg(argv, 2), Arg(argv, 3), {}), extents);
    } else if (command == "hint-cut") {
        // The NOP header is the buffer's last dword: its body lies past the end.
        RenderTargetExtents extents;
        UpdateExtentHints(TargetSetup(0x318, 11, {0xC0001000}), extents);
    } else if (command == "overrun") {
        // A graphics submission run by the command processor: a WRITE_DATA
        // cut by the buffer's end.
        Liverpool lp;
        u32 written = 0;
        Pm4Builder b;
        b.WriteData(&written, {1});
        b.WriteData(&written, {2, 3});
        b.dw.resize(b.dw.size() - 3); // 6 dwords claimed, 3 left
        lp.SubmitGfx(b.dw, {});
        while (!lp.IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("written=%u\n", written);
    } else if (command == "asc-57") {
        Liverpool lp;
        const u32 nop = MakeType3Header(PM4ItOpcode::Nop, 1);
        lp.SubmitAsc(57, {&nop, 1});
    } else {
        return 2;
    }
    return 0;
}
