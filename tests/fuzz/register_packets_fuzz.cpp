// Fuzzing entry point for the register packets: any bytes, read as a stream
// of packets, must write only the registers a packet addresses and nothing
// outside the register file, and must never crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/register_packets.h"

using namespace AmdGpu;

namespace {

constexpr u32 kGuard = 0xA5A5A5A5;

// The register file between two guard areas that nothing may touch.
struct Guarded {
    u32 before[64];
    Regs regs;
    u32 after[64];
};

constexpr PM4ItOpcode kOpcodes[] = {
    PM4ItOpcode::SetConfigReg, PM4ItOpcode::SetContextReg, PM4ItOpcode::SetShReg,     PM4ItOpcode::SetUconfigReg,
    PM4ItOpcode::ClearState,   PM4ItOpcode::IndexBufferSize, PM4ItOpcode::IndexBase,  PM4ItOpcode::DrawIndex2,
    PM4ItOpcode::IndexType,    PM4ItOpcode::DrawIndexAuto, PM4ItOpcode::NumInstances, PM4ItOpcode::DrawIndexOffset2,
    PM4ItOpcode::EventWrite,   PM4ItOpcode::Nop,
};

// Turns bytes into packets: a byte picks the opcode, two give the body
// length, four the first body dword, the rest fill the values. A byte with
// its top bit set copies raw dwords instead, so headers of every kind occur.
std::vector<u32> Decode(const std::uint8_t* data, std::size_t size) {
    std::vector<u32> out;
    std::size_t at = 0;
    const auto take = [&](std::size_t n) {
        u32 v = 0;
        for (std::size_t i = 0; i < n && at < size; ++i) {
            v |= u32{data[at++]} << (8 * i);
        }
        return v;
    };
    while (at < size && out.size() < (1u << 16)) {
        const u32 pick = take(1);
        if (pick & 0x80) {
            for (u32 k = 0; k <= (pick & 7); ++k) {
                out.push_back(take(4));
            }
            continue;
        }
        const auto opcode = kOpcodes[pick % std::size(kOpcodes)];
        const u32 body = 1 + take(2) % 64;
        out.push_back(MakeType3Header(opcode, body));
        out.push_back(take(4));
        for (u32 k = 1; k < body; ++k) {
            out.push_back(take(4));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto g = std::make_unique<Guarded>();
    static auto copy = std::make_unique<Regs>();
    std::fill(std::begin(g->before), std::end(g->before), kGuard);
    std::fill(std::begin(g->after), std::end(g->after), kGuard);
    g->regs.reg_array.fill(0);

    const std::vector<u32> cb = Decode(data, size);
    std::span<const u32> rest{cb};
    u64 hash = 0;
    RegDirty dirty;
    while (!rest.empty()) {
        const PM4Header header{rest[0]};
        const bool type3 = header.Type() == PM4Type::Type3;
        const u32 opcode = header.type3.opcode;
        const u32 base = RegisterWindowBase(static_cast<PM4ItOpcode>(opcode));
        if (base != 0) {
            *copy = g->regs;
        }
        const auto result = ApplyGraphicsRegisterPacket(g->regs, rest, hash, &dirty);
        if (base != 0 && result == RegisterPacketResult::Applied && rest.size() > 1) {
            // Only base + offset .. + values - 1 may have changed.
            const u32 first = std::min(base + (rest[1] & 0xFFFF), kNumRegs);
            const u32 end = std::min<u32>(first + header.type3.count, kNumRegs);
            if (std::memcmp(copy->reg_array.data(), g->regs.reg_array.data(), first * 4) != 0 ||
                std::memcmp(copy->reg_array.data() + end, g->regs.reg_array.data() + end, (kNumRegs - end) * 4) != 0) {
                std::abort();
            }
        } else if (base != 0 && result != RegisterPacketResult::Applied && copy->reg_array != g->regs.reg_array) {
            std::abort();
        }
        if (result == RegisterPacketResult::Truncated) {
            break;
        }
        const std::size_t step = type3 ? std::size_t{header.NumBodyDwords()} + 1 : 1;
        rest = rest.subspan(std::min(step, rest.size()));
    }
    for (u32 k = 0; k < 64; ++k) {
        if (g->before[k] != kGuard || g->after[k] != kGuard) {
            std::abort();
        }
    }
    return 0;
}
