/*
 * Checks guest address ranges against the memory manager's mappings and makes the accesses that
 * packets need. The mapping test comes first, then the access runs inside Core::RunGuarded, and a
 * failure of either ends in the same rate-limited warning, counted per opcode. A semaphore step
 * does not block: it returns Wait, and the calling coroutine yields and tries the same packet
 * again.
 */
#include "video_core/amdgpu/pm4_guest.h"

#include <array>
#include <cstring>

#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {
namespace {

// First of a kind and then every 1024th.
bool RateLimited(std::atomic<u64>& count) {
    // fetch_add returns the count before the increment, so calls 1, 1025 and 2049 pass: 0, 1024
    // and 2048 have their low ten bits clear.
    return (count.fetch_add(1, std::memory_order_relaxed) & 1023) == 0;
}

} // namespace

bool GuestRangeMapped(u64 address, u64 bytes) {
    if (bytes == 0) {
        return true;
    }
    // A sum that wraps past 2^64 comes out below the address: 0xFFFFFFFFFFFFFFF0 + 0x20 gives
    // 0x10. Such a range is refused before the memory manager is asked.
    if (address + bytes < address) {
        return false;
    }
    return Common::Singleton<Core::MemoryManager>::Instance()->ClampRangeSize(address, bytes) == bytes;
}

void WarnUnmapped(u32 opcode, u64 address, u64 bytes) {
    static std::array<std::atomic<u64>, 256> counts{};
    if (RateLimited(counts[opcode & 0xFF])) {
        LOG_WARNING("Render", "{} ({:#x}) at guest address {:#x} reaches {} bytes that are not mapped; packet skipped",
                    static_cast<PM4ItOpcode>(opcode), opcode, address, bytes);
    }
}

std::optional<std::span<const u32>> NestedBuffer(std::span<const u32> packet, u32 depth) {
    const u32 opcode = PM4Header{packet[0]}.type3.opcode;
    const std::span<const u32> buffer = IndirectBufferSpan(packet);
    const u64 address = reinterpret_cast<u64>(buffer.data());
    // A buffer running at depth 7 may still start one at depth 8; that one may start none.
    if (depth >= kMaxIbDepth) {
        static std::atomic<u64> count{0};
        if (RateLimited(count)) {
            LOG_WARNING("Render", "Indirect buffer at {:#x} nested deeper than {} levels skipped", address,
                        kMaxIbDepth);
        }
        return std::nullopt;
    }
    if (!PacketRangeMapped(opcode, address, buffer.size_bytes())) {
        return std::nullopt;
    }
    return buffer;
}

bool StoreGuest(u32 opcode, u64 address, const void* data, u64 bytes) {
    if (!PacketRangeMapped(opcode, address, bytes)) {
        return false;
    }
    if (bytes == 0) {
        return true; // memcpy may not be given a null address, even for nothing
    }
    if (!Core::RunGuarded([&] { std::memcpy(reinterpret_cast<void*>(address), data, bytes); })) {
        WarnUnmapped(opcode, address, bytes);
        return false;
    }
    return true;
}

SemaphoreStep MemSemaphoreStep(std::span<const u32> packet) {
    const u32 opcode = static_cast<u32>(PM4ItOpcode::MemSemaphore);
    const u64 address = MemSemaphoreAddress(packet);
    if (!PacketRangeMapped(opcode, address, 8)) {
        return SemaphoreStep::Done;
    }
    // The top three bits of dword 2 hold the operation: 6 signals, and every other value is
    // handled as a wait.
    const bool signal = (packet[2] >> 29) == 6;
    SemaphoreStep step = SemaphoreStep::Done;
    const bool ran = Core::RunGuarded([&] {
        std::atomic_ref<u64> semaphore{*reinterpret_cast<u64*>(address)};
        if (signal) {
            if ((packet[2] >> 20) & 1) {
                semaphore.store(1, std::memory_order_release);
            } else {
                semaphore.fetch_add(1, std::memory_order_acq_rel);
            }
        } else if (semaphore.load(std::memory_order_acquire) == 0) {
            step = SemaphoreStep::Wait;
        } else {
            semaphore.fetch_sub(1, std::memory_order_acq_rel);
        }
    });
    if (!ran) {
        WarnUnmapped(opcode, address, 8);
        return SemaphoreStep::Done;
    }
    return step;
}

} // namespace AmdGpu
