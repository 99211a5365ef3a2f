// Fuzzing entry point for the graphics interpreter: bytes pick packets of
// every handled kind with random fields. Guest memory is a data arena whose
// middle alone is mapped, and a command arena of indirect buffers, which may
// nest deeper than the interpreter allows, call themselves or each other.
// Addresses mostly lie in the mapped middle, sometimes outside any mapping
// (low memory, the unmapped guards, the top of the address space, across
// the middle's end), and the buffer may be cut anywhere. The command
// processor runs them against the recording back end; nothing may crash,
// hang past the bound, or write outside the mapped middle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../gpu/fake_runtime.h"
#include "../gpu/video_core/amdgpu/pm4_builder.h"
#include "../gpu/video_core/amdgpu/recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

using namespace AmdGpu;

namespace {

constexpr u32 kGuard = 0xA5A5A5A5;
// The data arena: guard, usable middle, guard (bytes); only the middle is mapped.
constexpr std::size_t kGuardBytes = 64 * 1024;
constexpr std::size_t kUsable = LowArena::kBytes - 2 * kGuardBytes;
// The command arena: slots of indirect buffers, filled with type-2 fillers
// so that a call into a slot not yet written runs nothing.
constexpr u32 kSlotDwords = 1024;
constexpr u32 kSlots = LowArena::kBytes / 4 / kSlotDwords;
constexpr u32 kFiller = 0x80000000;
// Nesting the generator builds at most: past the interpreter's bound.
constexpr u32 kMaxGeneratedDepth = 10;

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
    LowArena& commands;
    u32 slots_used = 0;
    std::vector<u32> slot_sizes = std::vector<u32>(kSlots, 0);
    // Slots of the constant engine's buffers, which the graphics
    // interpreter must not run.
    std::vector<bool> constant_slots = std::vector<bool>(kSlots, false);

    // An address with `bytes` of room, `align`-aligned: in the arena's
    // mapped middle, or one time in sixteen where nothing is mapped.
    u64 Address(u32 bytes, u32 align) {
        const u32 pick = in.Take(1);
        if (pick % 16 == 0) {
            return Unmapped(pick / 16, bytes) & ~u64{align - 1};
        }
        const std::size_t room = kUsable - bytes;
        const std::size_t offset = (in.Take() % room) & ~std::size_t{align - 1};
        return reinterpret_cast<u64>(arena.At<u8>(kGuardBytes + offset));
    }
    // Where `bytes` are not all mapped: low memory, a guard, the top of the
    // address space, across the middle's end, 0.
    u64 Unmapped(u32 pick, u32 bytes) const {
        const u64 base = reinterpret_cast<u64>(arena.base);
        const u64 outside[] = {0x1000, 0xFFFFFFFFFFFFFFF0ull, base, base + LowArena::kBytes - kGuardBytes,
                               base + kGuardBytes + kUsable - bytes / 2 - 1, 0};
        return outside[pick % 6];
    }
    static u32 Lo(u64 a) { return static_cast<u32>(a); }
    static u32 Hi(u64 a) { return static_cast<u32>(a >> 32); }

    u32* Slot(u32 i) const { return commands.At<u32>(std::size_t{i} * kSlotDwords * 4); }

    // An INDIRECT_BUFFER (or IndirectBufferConst) to `dwords` at `address`.
    static void Ib(Pm4Builder& b, u64 address, u32 dwords, PM4ItOpcode op = PM4ItOpcode::IndirectBuffer) {
        b.Packet(op, {Lo(address), Hi(address) & 0xFFFF, dwords});
    }

    // Fills a new slot with packets after an optional call of itself; false
    // when every slot is taken.
    template <typename Fill>
    bool NewSlot(Pm4Builder& b, bool self_call, PM4ItOpcode op, Fill&& fill) {
        if (slots_used == kSlots) {
            return false;
        }
        const u32 slot = slots_used++;
        Pm4Builder body;
        fill(body);
        body.dw.resize(std::min<std::size_t>(body.dw.size(), kSlotDwords - 4), kFiller);
        Pm4Builder whole;
        if (self_call) {
            Ib(whole, reinterpret_cast<u64>(Slot(slot)), static_cast<u32>(body.dw.size()) + 4, op);
        }
        whole.dw.insert(whole.dw.end(), body.dw.begin(), body.dw.end());
        if (!whole.dw.empty()) {
            std::memcpy(Slot(slot), whole.dw.data(), whole.dw.size() * 4);
        }
        slot_sizes[slot] = static_cast<u32>(whole.dw.size());
        constant_slots[slot] = op == PM4ItOpcode::IndirectBufferConst;
        Ib(b, reinterpret_cast<u64>(Slot(slot)), slot_sizes[slot], op);
        return true;
    }

    void IndirectBuffer(Pm4Builder& b, u32 depth, u32 r) {
        switch (r % 5) {
        case 0: // a new buffer one level down
        case 1: // the same, calling itself first
            NewSlot(b, r % 5 == 1, PM4ItOpcode::IndirectBuffer, [&](Pm4Builder& body) {
                const u32 packets = 1 + (r >> 8 & 3);
                for (u32 i = 0; i < packets && in.More(); ++i) {
                    Packet(body, depth + 1);
                }
            });
            break;
        case 2: { // any graphics slot, written or not: calls back into callers, or chains
            const u32 slot = (r >> 8) % kSlots;
            if (!constant_slots[slot]) {
                const u32 dwords = slot_sizes[slot] != 0 ? slot_sizes[slot] : 1 + (r >> 16 & 15);
                Ib(b, reinterpret_cast<u64>(Slot(slot)), dwords);
            }
            break;
        }
        case 3: // where nothing is mapped, or across the middle's end
            Ib(b, Unmapped(r >> 8, 64) & ~u64{3}, 1 + (r >> 12 & 0xFFFFF));
            break;
        default: // a size running past the slots
            Ib(b, reinterpret_cast<u64>(Slot((r >> 8) % kSlots)), 0xFFFFF);
            break;
        }
    }

    void Packet(Pm4Builder& b, u32 depth) {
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
            const u64 dst = Address(count * 4, 4);
            b.dw.push_back(MakeType3Header(PM4ItOpcode::WriteData, 3 + count));
            b.dw.insert(b.dw.end(), {5u << 8, Lo(dst), Hi(dst)});
            for (u32 i = 0; i < count; ++i) {
                b.dw.push_back(in.Take());
            }
            break;
        }
        case 3: {
            const u64 sem = Address(8, 8);
            b.Packet(PM4ItOpcode::MemSemaphore, {Lo(sem), (Hi(sem) & 0xFF) | ((r & 1) != 0 ? 6u << 29 : 7u << 29)});
            break;
        }
        case 4: { // WAIT_REG_MEM on memory or a register, functions 0..6
            const u64 addr = Address(4, 4);
            const bool memory = (r & 8) != 0;
            const u32 lo = memory ? Lo(addr) : (r >> 8) & 0xFFFF;
            b.Packet(PM4ItOpcode::WaitRegMem,
                     {(r % 7) | (memory ? 0x10u : 0u), lo, memory ? Hi(addr) : 0, in.Take(), in.Take(), 10});
            break;
        }
        case 5: {
            const u64 flag = Address(1, 1);
            b.Packet(PM4ItOpcode::CondExec, {Lo(flag), Hi(flag) & 0xFFFF, 0});
            break;
        }
        case 6: {
            const u64 results = Address(8 * 16, 8);
            b.Packet(PM4ItOpcode::EventWrite, {0x39u | (1u << 8), Lo(results), Hi(results)});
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
        case 11: // the base's bits 1..3 must be clear
            b.Packet(PM4ItOpcode::SetBase, {1, r & ~0xEu, 0});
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
            const u64 dst = Address(8, 8);
            b.Packet(PM4ItOpcode::EventWriteEop,
                     {0x28, Lo(dst), (Hi(dst) & 0xFFFF) | ((r % 3) << 29) | ((r >> 8 & 1) << 25), in.Take(),
                      in.Take()});
            break;
        }
        case 15:
            b.Packet(PM4ItOpcode::IncrementDeCounter, {0});
            break;
        case 16:
            b.Packet(PM4ItOpcode::WaitOnCeCounter, {0});
            break;
        case 17:
            if (depth < kMaxGeneratedDepth) {
                IndirectBuffer(b, depth, r);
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

    void CePacket(Pm4Builder& b, u32 depth) {
        const u32 r = in.Take();
        switch (in.Take(1) % 6) {
        case 0:
            b.Packet(PM4ItOpcode::WriteConstRam, {r & 0xFFFC, in.Take(), in.Take()});
            break;
        case 1: {
            const u32 dwords = in.Take(1) & 0x3F;
            const u64 dst = Address(dwords * 4 + 4, 4);
            b.Packet(PM4ItOpcode::DumpConstRam, {r & 0xFFFC, dwords, Lo(dst), Hi(dst)});
            break;
        }
        case 2:
            b.Packet(PM4ItOpcode::IncrementCeCounter, {0});
            break;
        case 3:
            b.Packet(PM4ItOpcode::WaitOnDeCounterDiff, {r & 3});
            break;
        case 4: // a constant buffer of its own, which may call itself
            if (depth < kMaxGeneratedDepth) {
                NewSlot(b, (r & 1) != 0, PM4ItOpcode::IndirectBufferConst, [&](Pm4Builder& body) {
                    for (u32 i = 0; i < 1 + (r >> 8 & 3) && in.More(); ++i) {
                        CePacket(body, depth + 1);
                    }
                });
            }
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
    static LowArena commands;
    static const bool installed = [] {
        FakeRuntime::CatchGuardedFaults();
        const u64 middle = reinterpret_cast<u64>(arena.At<u8>(kGuardBytes));
        const u64 slots = reinterpret_cast<u64>(commands.base);
        FakeRuntime::regions = {{middle, middle + kUsable, true}, {slots, slots + LowArena::kBytes, true}};
        std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
                  [](const auto& a, const auto& b) { return a.start < b.start; });
        return true;
    }();
    (void)installed;
    std::fill_n(arena.At<u32>(0), LowArena::kBytes / 4, kGuard);
    std::memset(arena.At<u8>(kGuardBytes), 0, kUsable);
    std::fill_n(commands.At<u32>(0), LowArena::kBytes / 4, kFiller);

    Reader in{data, size};
    Generator gen{in, arena, commands};
    Pm4Builder dcb, ccb;
    const u32 ce_packets = in.Take(1) & 7;
    for (u32 i = 0; i < ce_packets && in.More(); ++i) {
        gen.CePacket(ccb, 0);
    }
    while (in.More() && dcb.dw.size() < 4096) {
        gen.Packet(dcb, 0);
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
        std::fprintf(stderr, "write outside the mapped middle\n");
        std::abort();
    }
    return 0;
}
