// Guest memory reached through addresses that packets carry. Every such
// address is checked against the runtime's mappings for its whole length
// before it is used, and the access itself runs under the runtime's fault
// recovery, since the game may unmap the range between the check and the
// access. A packet whose range is not mapped is skipped with a warning.
#pragma once

#include <atomic>
#include <optional>
#include <span>

#include "common/types.h"
#include "core/guarded_access.h"

namespace AmdGpu {

// Indirect buffers nested below a submission (or a compute slice, or a
// constant buffer) at most; one nested deeper is skipped.
inline constexpr u32 kMaxIbDepth = 8;

// True when every byte of [address, address + bytes) is mapped guest memory.
bool GuestRangeMapped(u64 address, u64 bytes);

// The warning of a packet skipped because `bytes` at `address` are not
// mapped: the first of an opcode and then every 1024th.
void WarnUnmapped(u32 opcode, u64 address, u64 bytes);

// GuestRangeMapped, with the warning when it is false.
inline bool PacketRangeMapped(u32 opcode, u64 address, u64 bytes) {
    if (GuestRangeMapped(address, bytes)) {
        return true;
    }
    WarnUnmapped(opcode, address, bytes);
    return false;
}

// The buffer an INDIRECT_BUFFER (or IndirectBufferConst) packet names, run
// from a buffer nested `depth` levels deep; nothing, with a warning, when it
// would nest deeper than kMaxIbDepth or is not wholly mapped.
std::optional<std::span<const u32>> NestedBuffer(std::span<const u32> packet, u32 depth);

// An acquire load of the guest value at `address` (aligned to its size);
// nothing when the value is not mapped or the read faults.
template <typename T>
std::optional<T> LoadGuest(u32 opcode, u64 address) {
    if (!PacketRangeMapped(opcode, address, sizeof(T))) {
        return std::nullopt;
    }
    T value{};
    const T* source = reinterpret_cast<const T*>(address);
    if (!Core::RunGuarded([&] { value = std::atomic_ref<const T>{*source}.load(std::memory_order_acquire); })) {
        WarnUnmapped(opcode, address, sizeof(T));
        return std::nullopt;
    }
    return value;
}

// Copies `bytes` to guest memory at `address`; false, with the warning, when
// the range is not mapped or the write faults (bytes up to the fault may
// have been written).
bool StoreGuest(u32 opcode, u64 address, const void* data, u64 bytes);

// One test of a MEM_SEMAPHORE: a signal sets or increments the semaphore
// and is done; a wait is done after decrementing a non-zero semaphore and
// waits on 0. A semaphore that is not mapped ends the packet.
enum class SemaphoreStep { Done, Wait };
SemaphoreStep MemSemaphoreStep(std::span<const u32> packet);

} // namespace AmdGpu
