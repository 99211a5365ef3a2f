// Field access shared by the PM4 interpreters. A packet span starts at its
// header and holds exactly its dwords; dword k is packet[k].
#pragma once

#include <atomic>
#include <span>

#include "common/logging/log.h"
#include "common/types.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace AmdGpu {

// Advances `span` by `dwords`; when fewer remain, logs the overrun and
// returns an empty span, which ends the buffer.
std::span<const u32> NextPacket(std::span<const u32> span, std::size_t dwords);

// Body dwords a type-3 opcode's handler reads at least.
u32 MinBodyDwords(u32 opcode);
// False, with an error line, for a packet too short for its fields: such a
// packet is skipped whole.
bool BodyLongEnough(std::span<const u32> packet);

// Game data the command processor cannot run (a bad header, an unknown
// opcode, a field no handler takes) is skipped with an error line; each
// kind writes its first kSkipLines lines only.
inline constexpr u64 kSkipLines = 16;
inline bool SkipLineDue(std::atomic<u64>& count) {
    return count.fetch_add(1, std::memory_order_relaxed) < kSkipLines;
}
// The line of one skip site, in the log class "Render".
#define KW_PM4_SKIPPED(...)                                                                                            \
    do {                                                                                                               \
        static std::atomic<u64> kw_pm4_skips{0};                                                                       \
        if (::AmdGpu::SkipLineDue(kw_pm4_skips)) {                                                                     \
            LOG_ERROR("Render", __VA_ARGS__);                                                                          \
        }                                                                                                              \
    } while (0)

// Which interpreter reads a packet: a few fields differ between them.
enum class PacketQueue { Graphics, Compute };
// False, with a skip line, for a packet whose fields name something no
// handler does: a SET_BASE of another base or an unaligned address, a
// WRITE_DATA to another destination, a DMA_DATA into a register or between
// selects it has no road for, a WAIT_REG_MEM of compare function 7 (or, on a
// compute queue, on the other engine), an end-of-pipe, end-of-shader or
// RELEASE_MEM packet with reserved data or interrupt selects. Such a packet
// is skipped whole.
bool FieldsValid(std::span<const u32> packet, PacketQueue queue);

// 64-bit guest address from a low dword and the low 16 bits of a high one.
inline u64 Address48(u32 lo, u32 hi) {
    return (u64{hi & 0xFFFF} << 32) | lo;
}

// MEM_SEMAPHORE: the guest address of the 64-bit semaphore.
inline u64 MemSemaphoreAddress(std::span<const u32> packet) {
    return (packet[1] & ~7u) | (u64{packet[2] & 0xFF} << 32);
}

// INDIRECT_BUFFER (and the constant engine's): the nested buffer.
inline std::span<const u32> IndirectBufferSpan(std::span<const u32> packet) {
    return {reinterpret_cast<const u32*>(Address48(packet[1], packet[2])), packet[3] & 0xFFFFF};
}

// The graphics driver's core clock in the base console mode.
inline constexpr u64 kGpuCoreClock = 800'000'000;

// A fence's value for data select 1 (lo), 2 (hi:lo), 3 (the system clock in
// nanoseconds since 1970) or 4 (the GPU clock); other selects are fatal.
u64 FenceDataValue(u32 data_sel, u32 lo, u32 hi);
// floor(tsc x gpu_clock / frequency) in 64-bit integers.
u64 GpuClockValue(u64 tsc, u64 frequency, u64 gpu_clock);

// DMA_DATA's fields.
struct DmaFields {
    u32 src_sel;
    u32 dst_sel;
    u64 src;
    u64 dst;
    u32 src_lo;
    u32 dst_lo;
    u32 size;
};
inline DmaFields DecodeDma(const u32* p) {
    return {(p[1] >> 29) & 3, (p[1] >> 20) & 3, p[2] | (u64{p[3]} << 32), p[4] | (u64{p[5]} << 32), p[2], p[4],
            p[6] & 0x1FFFFF};
}
inline bool IsMemorySelect(u32 select) {
    return select == 0 || select == 3;
}
// DMA_DATA to this destination is a no-op of the driver's.
inline constexpr u32 kDmaIgnoredDestination = 0x3022C;

// WAIT_REG_MEM's compare functions on (value AND mask) against the
// reference; function 7 is fatal.
bool TestWaitRegMem(u32 function, u32 value, u32 reference, u32 mask);

} // namespace AmdGpu
