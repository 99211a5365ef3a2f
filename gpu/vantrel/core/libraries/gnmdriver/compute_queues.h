// The compute queues: the game's rings mapped onto the command processor's
// compute queues, and the doorbells that submit what the game wrote.
#pragma once

#include "common/types.h"

namespace Libraries::GnmDriver {

inline constexpr s32 kErrorInvalidPipeId = static_cast<s32>(0x80D17000u);
inline constexpr s32 kErrorInvalidQueueId = static_cast<s32>(0x80D17001u);
inline constexpr s32 kErrorInvalidRingSize = static_cast<s32>(0x80D17002u);
inline constexpr s32 kErrorInvalidRingBaseAddress = static_cast<s32>(0x80D17003u);
inline constexpr s32 kErrorInvalidReadPointer = static_cast<s32>(0x80D17004u);

// The ring (256-byte aligned, a power of two of dwords) and the game's read
// pointer (aligned; set to 0). The vqid, or an error code.
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw, u32* read_ptr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw, u32* read_ptr,
                                      u32 priority);
s32 sceGnmUnmapComputeQueue(u32 vqid);
// `offset_dw`: the ring offset up to which the game has written.
void sceGnmDingDong(u32 vqid, u32 offset_dw);
void sceGnmDingDongForWorkload(u32 vqid, u32 offset_dw, u64 workload);

} // namespace Libraries::GnmDriver
