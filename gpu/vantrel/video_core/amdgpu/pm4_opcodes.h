// PM4 packet headers and the type-3 opcodes, with their names.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

// X(opcode, name)
#define KW_AMDGPU_PM4_OPCODES(X)              \
    X(0x10, Nop)                              \
    X(0x11, SetBase)                          \
    X(0x12, ClearState)                       \
    X(0x13, IndexBufferSize)                  \
    X(0x15, DispatchDirect)                   \
    X(0x16, DispatchIndirect)                 \
    X(0x20, SetPredication)                   \
    X(0x22, CondExec)                         \
    X(0x24, DrawIndirect)                     \
    X(0x25, DrawIndexIndirect)                \
    X(0x26, IndexBase)                        \
    X(0x27, DrawIndex2)                       \
    X(0x28, ContextControl)                   \
    X(0x2A, IndexType)                        \
    X(0x2C, DrawIndirectMulti)                \
    X(0x2D, DrawIndexAuto)                    \
    X(0x2F, NumInstances)                     \
    X(0x33, IndirectBufferConst)              \
    X(0x34, StrmoutBufferUpdate)              \
    X(0x35, DrawIndexOffset2)                 \
    X(0x37, WriteData)                        \
    X(0x38, DrawIndexIndirectMulti)           \
    X(0x39, MemSemaphore)                     \
    X(0x3C, WaitRegMem)                       \
    X(0x3F, IndirectBuffer)                   \
    X(0x40, CopyData)                         \
    X(0x42, PfpSyncMe)                        \
    X(0x46, EventWrite)                       \
    X(0x47, EventWriteEop)                    \
    X(0x48, EventWriteEos)                    \
    X(0x49, ReleaseMem)                       \
    X(0x50, DmaData)                          \
    X(0x58, AcquireMem)                       \
    X(0x59, Rewind)                           \
    X(0x68, SetConfigReg)                     \
    X(0x69, SetContextReg)                    \
    X(0x76, SetShReg)                         \
    X(0x78, SetQueueReg)                      \
    X(0x79, SetUconfigReg)                    \
    X(0x81, WriteConstRam)                    \
    X(0x83, DumpConstRam)                     \
    X(0x84, IncrementCeCounter)               \
    X(0x85, IncrementDeCounter)               \
    X(0x86, WaitOnCeCounter)                  \
    X(0x88, WaitOnDeCounterDiff)              \
    X(0x8E, GetLodStats)                      \
    X(0x9D, DrawIndexIndirectCountMulti)

enum class PM4ItOpcode : u32 {
#define KW_X(opcode, name) name = opcode,
    KW_AMDGPU_PM4_OPCODES(KW_X)
#undef KW_X
};

// Empty for an opcode without a name.
std::string_view NameOf(PM4ItOpcode opcode);

// Opcodes the graphics interpreter handles without draining the draw pipe
// first: register state, draws, dispatches and the packets whose effects are
// ordered with the draws anyway. 0x7A has no handler and no name.
constexpr bool IsNoDrainOpcode(u32 opcode) {
    switch (opcode) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x15: case 0x16: case 0x20: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x28: case 0x2A: case 0x2C: case 0x2D: case 0x2F:
    case 0x35: case 0x37: case 0x38: case 0x3C: case 0x3F: case 0x42: case 0x46: case 0x47:
    case 0x48: case 0x50: case 0x58: case 0x68: case 0x69: case 0x76: case 0x79: case 0x7A:
    case 0x85: case 0x86: case 0x9D:
        return true;
    default:
        return false;
    }
}

enum class PM4Type : u32 {
    Type0 = 0,
    Type1 = 1,
    Type2 = 2,
    Type3 = 3,
};

// One header dword. A type-3 packet has count + 1 dwords after the header;
// a type-2 packet is a one-dword filler.
union PM4Header {
    u32 raw;
    struct {
        u32 _reserved0 : 30;
        u32 type : 2;
    };
    struct {
        u32 base_reg : 16; // register number
        u32 count : 14;    // dwords after the header, minus 1
        u32 type : 2;
    } type0;
    struct {
        u32 predicate : 1;
        u32 shader_type : 1; // 1: compute
        u32 _reserved0 : 6;
        u32 opcode : 8;
        u32 count : 14; // dwords after the header, minus 1
        u32 type : 2;
    } type3;

    PM4Type Type() const { return static_cast<PM4Type>(type); }
    PM4ItOpcode Opcode() const { return static_cast<PM4ItOpcode>(type3.opcode); }
    // Dwords of a type-3 packet after its header.
    u32 NumBodyDwords() const { return type3.count + 1; }
};
static_assert(sizeof(PM4Header) == 4);

// The header of a type-3 packet with `body_dwords` (at least 1) after it.
constexpr u32 MakeType3Header(PM4ItOpcode opcode, u32 body_dwords, bool compute = false) {
    return (3u << 30) | ((body_dwords - 1) & 0x3FFFu) << 16 | static_cast<u32>(opcode) << 8 | (compute ? 2u : 0u);
}

// VGT event types carried by EVENT_WRITE and its variants (bits 0..5).
enum class EventType : u32 {
    CacheFlushTs = 0x04,
    CacheFlush = 0x06,
    CsPartialFlush = 0x07,
    VsPartialFlush = 0x0F,
    PsPartialFlush = 0x10,
    CacheFlushAndInvTsEvent = 0x14,
    CacheFlushAndInvEvent = 0x16,
    SoVgtStreamoutFlush = 0x1F,
    VgtFlush = 0x24,
    BottomOfPipeTs = 0x27,
    CsDone = 0x2D,
    PsDone = 0x2E,
    PixelPipeStatDump = 0x39,
};

// EVENT_WRITE's event index (bits 8..11).
enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelineStat = 2,
    SampleStreamoutStat = 3,
    CsVsPsPartialFlush = 4,
    AnyEop = 5,
    AnyEos = 6,
    CacheFlush = 7,
};

// Empty for a value without a name.
std::string_view NameOf(EventType type);
std::string_view NameOf(EventIndex index);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::PM4ItOpcode> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(AmdGpu::PM4ItOpcode value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
