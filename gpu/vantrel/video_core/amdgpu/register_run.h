// The interpreter's road for runs of register-setting packets.
#pragma once

#include <cstddef>
#include <span>

#include "video_core/amdgpu/register_packets.h"

namespace AmdGpu {

// Applies the SET_*_REG packets at the start of `dcb` as the packet-by-packet
// road would, each followed by its extent hints, and moves `dcb` past them.
// Stops before any other packet, a SET_SH_REG of the compute window, a packet
// that the apply function would refuse or find truncated, and after
// `max_packets`. Returns the number of packets applied.
std::size_t ApplyRegisterRun(Regs& regs, std::span<const u32>& dcb, u64& hash, RegDirty& dirty,
                             RenderTargetExtents& extents, std::size_t max_packets);

} // namespace AmdGpu
