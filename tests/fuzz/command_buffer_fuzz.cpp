// Fuzzing entry point for the graphics interpreter: bytes pick packets of
// every handled kind with random fields, their guest addresses inside one
// arena, and the buffer may be cut anywhere. The command processor runs
// them against the recording back end; nothing may crash, hang past the
// bound, or write outside the arena.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "../gpu/video_core/amdgpu/pm4_builder.h"
#include "../gpu/video_core/amdgpu/recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

using namespace AmdGpu;

namespace {

constexpr u32 kGuard = 0xA5A5A5A5;
// The arena: guard, usable middle, guard (bytes).
constexpr std::size_t kGuardBytes = 64 * 1024;
constexpr std::size_t kUsable = LowArena::kBytes - 2 * kGuardBytes;

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    u32 Take(u32 bytes = 4) {
        u32 v = 0;
        for (u32 i = 0; i < bytes && at < size; ++i) {
            v |= u32{data[at++]} << (8 * i);
        }
        return v;
    }
    bool More() const { return at < size; }
};

struct Generator {
    Reader& in;
    LowArena& arena;
    std::deque<std::vector<u32>>& nested; // the indirect buffers' dwords, kept in place

    // An address in the arena's middle with `bytes` of room, `align`-aligned.
    u8* Address(u32 bytes, u32 align) {
        const std::size_t room = kUsable - bytes;
        const std::size_t offset = (in.Take() % room) & ~std::size_t{align - 1};
        return arena.At<u8>(kGuardBytes + offset);
    }

    void Packet(Pm4Builder& b, bool allow_ib) {
        const u32 kind = in.Take(1) % 20;
        const u32 r = in.Take();
        switch (kind) {
        case 0: { // context registers, away from the render-target setups whose hints would be required
            u32 offset = r & 0x2FF;
            if (offset == 0x10 || (offset >= 0x318 && offset < 0x318 + 8 * 15)) {
                offset = 0x300;
            }
            b.SetReg(PM4ItOpcode::SetContextReg, offset, {in.Take(), in.Take()});
            break;
        }
        case 1:
            b.SetReg(PM4ItOpcode::SetShReg, 0x1C0 + (r & 0xFF), {in.Take(), in.Take(), in.Take()});
            break;
        case 2: {
            const u32 count = 1 + (r & 15);
            u8* dst = Address(count * 4, 4);
            b.dw.push_back(MakeType3Header(PM4ItOpcode::WriteData, 3 + count));
            b.dw.insert(b.dw.end(), {5u << 8, Pm4Builder::Lo(dst), Pm4Builder::Hi(dst)});
            for (u32 i = 0; i < count; ++i) {
                b.dw.push_back(in.Take());
            }
            break;
        }
        case 3:
            b.MemSemaphore(Address(8, 8), (r & 1) != 0);
            break;
        case 4: { // WAIT_REG_MEM on memory or a register, functions 0..6
            const u8* addr = Address(4, 4);
            const bool memory = (r & 8) != 0;
            const u32 lo = memory ? Pm4Builder::Lo(addr) : (r >> 8) & 0xFFFF;
            b.Packet(PM4ItOpcode::WaitRegMem,
                     {(r % 7) | (memory ? 0x10u : 0u), lo, memory ? Pm4Builder::Hi(addr) : 0, in.Take(), in.Take(), 10});
            break;
        }
        case 5:
            b.CondExec(Address(1, 1), 0);
            break;
        case 6: {
            const u8* results = Address(8 * 16, 8);
            b.Packet(PM4ItOpcode::EventWrite, {0x39u | (1u << 8), Pm4Builder::Lo(results), Pm4Builder::Hi(results)});
            break;
        }
        case 7:
            b.Packet(PM4ItOpcode::DrawIndexAuto, {r, 2});
            break;
        case 8:
            b.Packet(PM4ItOpcode::DrawIndexOffset2, {r, in.Take(), in.Take(), 0});
            break;
        case 9:
            b.Packet(PM4ItOpcode::DrawIndexIndirectCountMulti, {r, 1, 2, in.Take(), 3, 0, 0, 16});
            break;
        case 10:
            b.Packet(PM4ItOpcode::DispatchDirect, {r & 0xFF, 1, 1, in.Take() & 3});
            break;
        case 11:
            b.Packet(PM4ItOpcode::SetBase, {1, r, 0});
            break;
        case 12: { // NOP with a body, a marker or a flip
            static constexpr u32 kSelect[] = {0x68750001, 0x68750002, 0x6875000E, 0x68750776, 0};
            b.Packet(PM4ItOpcode::Nop, {kSelect[r % 5], in.Take(), in.Take()});
            break;
        }
        case 13: { // DMA: a valid source/destination pair
            static constexpr u32 kPairs[][2] = {{2, 1}, {1, 0}, {2, 0}, {0, 1}, {0, 0}, {3, 3}};
            const auto& pair = kPairs[r % 6];
            b.Packet(PM4ItOpcode::DmaData, {(pair[0] << 29) | (pair[1] << 20), in.Take(), 0, in.Take(), 0, in.Take() & 0x1FFFFF});
            break;
        }
        case 14: { // EOP with data select 0..2
            u8* dst = Address(8, 8);
            b.Packet(PM4ItOpcode::EventWriteEop,
                     {0x28, Pm4Builder::Lo(dst), (Pm4Builder::Hi(dst) & 0xFFFF) | ((r % 3) << 29) | ((r >> 8 & 1) << 25),
                      in.Take(), in.Take()});
            break;
        }
        case 15:
            b.Packet(PM4ItOpcode::IncrementDeCounter, {0});
            break;
        case 16:
            b.Packet(PM4ItOpcode::WaitOnCeCounter, {0});
            break;
        case 17:
            if (allow_ib) {
                Pm4Builder ib;
                const u32 packets = 1 + (r & 3);
                for (u32 i = 0; i < packets && in.More(); ++i) {
                    Packet(ib, false);
                }
                nested.push_back(ib.dw);
                b.IndirectBuffer(nested.back());
            }
            break;
        case 18:
            b.Packet(PM4ItOpcode::EventWrite, {0x1F}); // stream-out flush
            break;
        default:
            b.Packet(PM4ItOpcode::ClearState, {0});
            break;
        }
    }

    void CePacket(Pm4Builder& b) {
        const u32 r = in.Take();
        switch (in.Take(1) % 5) {
        case 0:
            b.Packet(PM4ItOpcode::WriteConstRam, {r & 0xFFFC, in.Take(), in.Take()});
            break;
        case 1: {
            const u32 dwords = in.Take(1) & 0x3F;
            u8* dst = Address(dwords * 4 + 4, 4);
            b.Packet(PM4ItOpcode::DumpConstRam, {r & 0xFFFC, dwords, Pm4Builder::Lo(dst), Pm4Builder::Hi(dst)});
            break;
        }
        case 2:
            b.Packet(PM4ItOpcode::IncrementCeCounter, {0});
            break;
        case 3:
            b.Packet(PM4ItOpcode::WaitOnDeCounterDiff, {r & 3});
            break;
        default:
            b.Packet(PM4ItOpcode::Nop, {r});
            break;
        }
    }
};

bool GuardsIntact(const LowArena& arena) {
    for (std::size_t i = 0; i < kGuardBytes / 4; ++i) {
        if (*arena.At<const u32>(i * 4) != kGuard || *arena.At<const u32>(LowArena::kBytes - kGuardBytes + i * 4) != kGuard) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LowArena arena;
    std::fill_n(arena.At<u32>(0), LowArena::kBytes / 4, kGuard);
    std::memset(arena.At<u8>(kGuardBytes), 0, kUsable);

    Reader in{data, size};
    std::deque<std::vector<u32>> nested;
    Generator gen{in, arena, nested};
    Pm4Builder dcb, ccb;
    const u32 ce_packets = in.Take(1) & 7;
    for (u32 i = 0; i < ce_packets && in.More(); ++i) {
        gen.CePacket(ccb);
    }
    while (in.More() && dcb.dw.size() < 4096) {
        gen.Packet(dcb, true);
    }
    // A cut anywhere: the last packet may overrun the buffer.
    if (!dcb.dw.empty() && (size & 1)) {
        dcb.dw.resize(dcb.dw.size() - 1 - size % std::min<std::size_t>(dcb.dw.size(), 3));
    }

    {
        auto lp = std::make_unique<Liverpool>();
        RecordingRasterizer raster{*lp};
        if (size & 2) {
            lp->BindRasterizer(&raster);
        }
        lp->SubmitGfx(dcb.dw, ccb.dw);
        // Waits that are never satisfied end with the model's destruction,
        // which comes before the back end's.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (!lp->IsGpuIdle() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        lp.reset();
    }
    if (!GuardsIntact(arena)) {
        std::fprintf(stderr, "write outside the arena\n");
        std::abort();
    }
    return 0;
}
