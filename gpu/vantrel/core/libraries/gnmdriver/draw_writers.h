// The draw, dispatch, wait and marker packet writers: each fills a slot of
// the game's command buffer with one packet and pads the rest of the slot
// with a NOP. They keep no state and never lock; any thread may call them.
// 0, or -1 (writing nothing) for a null buffer, a size other than the slot's
// or an argument out of range. `modifier` bit 0 is the predicate.
#pragma once

#include "common/types.h"

namespace Libraries::GnmDriver {

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 modifier, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 modifier);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 modifier);
// `stage` (0 to 6) names the shader stage whose user-data slots (0 to 15;
// 0: none) receive the vertex and instance offsets.
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot, u32 instance_slot,
                       u32 modifier);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot,
                            u32 instance_slot, u32 modifier);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage, u32 vertex_slot,
                            u32 instance_slot, u32 modifier);
// The indexed multi-draws take only the vertex, export and local stages.
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage,
                                 u32 vertex_slot, u32 instance_slot, u32 modifier);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr,
                                      u32 stage, u32 vertex_slot, u32 instance_slot, u32 modifier);
// Not supported: they stop the process.
[[noreturn]] s32 sceGnmDrawIndexMultiInstanced();
[[noreturn]] s32 sceGnmDrawIndirectCountMulti();

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 groups_x, u32 groups_y, u32 groups_z, u32 modifier);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 modifier);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier);

// Holds the queue until (value AND mask) compares with `reference` by
// `function` (the low 3 bits); below 0x10000 the address names a register.
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 function, u32 reference);
// Holds the queue until display buffer `index` of the video-out port has
// left the screen (its label reads 0).
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 index);

// Debug markers in NOPs; the slot's size follows from the text's length.
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* text);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* text);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* text, u32 colour);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);

} // namespace Libraries::GnmDriver
