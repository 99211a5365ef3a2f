/*
 * Encodes draws and dispatches as PM4 packets in fixed-size slots. Apart from the two unsupported
 * draws and sceGnmDispatchIndirectOnMec, the public entries go through GNM_WRITER_ENTRY to an
 * inline worker, which checks its arguments before it stores anything and then lays out the packet
 * with WriteSlot. Small helpers turn `modifier` into a header bit and an initiator dword, and a
 * stage and slot into a register offset. The accepted size, the count in the packet header, the
 * body and the NOP fill describe the same slot, so a change to one needs the others changed with
 * it.
 */
#include "core/libraries/gnmdriver/draw_writers.h"

#include <array>
#include <cstddef>

#include "common/assert.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/pm4_writers.h"
#include "core/libraries/gnmdriver/writer_mode.h"
#include "video_core/amdgpu/registers.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

// Draw initiators: indices from an index buffer, or generated.
constexpr u32 kIndexedDraw = 0;
constexpr u32 kAutoIndexDraw = 2;
// Modifier bits a draw without a predicate refuses.
constexpr u32 kDrawModifierRefused = 0x1FFFFFFE;

// Bit 0 of a packet header is its predicate bit, so the result can be ORed straight into the
// header.
constexpr u32 Predicate(u32 modifier) {
    return modifier & 1;
}

// On a Neo console the modifier's bits 29-31 go into the draw initiator.
u32 DrawInitiator(u32 base, u32 modifier) {
    // With base 2 and modifier 0x20000001, a Neo console gets 0x20000002 and any other gets 2:
    // there the upper bits are dropped without an error.
    return NeoMode() ? base | (modifier & 0xE0000000) : base;
}

// Bit 0 of the initiator is set whatever the modifier says, because the modifier's own bit 0 is
// the predicate and belongs in the header. Only bits 3 and 4 carry over: modifier 0x19 gives 0x19,
// and so does 0x18.
constexpr u32 DispatchInitiator(u32 modifier) {
    return 1 | (modifier & 0x18);
}

// The first user-data register of a hardware stage, as an offset in the SH
// window.
constexpr u32 FirstUserData(AmdGpu::HwStage stage) {
    // offsetof counts bytes while registers are numbered in dwords, hence the division by 4.
    // Taking off the window's base leaves the relative offset that the packets carry.
    return AmdGpu::RegElement<AmdGpu::Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(stage)) +
           offsetof(AmdGpu::ShaderProgram, user_data) / 4 - AmdGpu::kShRegBase;
}

// A user-data slot of a stage as the draw packet names it: slots count from
// the stage's first user-data register; slot 0 is none.
constexpr std::array<u32, 7> kStageUserData = {0, 0, FirstUserData(AmdGpu::HwStage::Vs),
                                               0, FirstUserData(AmdGpu::HwStage::Es),
                                               0, FirstUserData(AmdGpu::HwStage::Ls)};
// `stage` indexes the table unchecked, so SlotsFit must have passed first. Slot 3 of stage 2
// becomes 3 plus the vertex stage's first user-data offset; for stages 0, 1, 3 and 5 the table
// adds nothing.
constexpr u32 UserData(u32 stage, u32 slot) {
    return slot == 0 ? 0 : slot + kStageUserData[stage];
}
// Slot 0 passes, since it means that the offset is not wanted. The stage bound matches the last
// index of kStageUserData.
constexpr bool SlotsFit(u32 stage, u32 vertex_slot, u32 instance_slot) {
    return stage <= 6 && vertex_slot <= 15 && instance_slot <= 15;
}
// These are the stages with an entry of their own in kStageUserData.
constexpr bool IndexedMultiStage(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

// The packet `body` after `header` (with the predicate), then a NOP of
// `fill` body dwords up to the slot's end.
void WriteSlot(u32* cmdbuf, u32 header, std::initializer_list<u32> body, u32 fill) {
    // The header's count field, bits 16 to 29, holds the body length less one, and nothing here
    // compares it with `body`. The slot comes to 1 + body + 1 + `fill` dwords: DrawIndexAuto has
    // two body dwords and a fill of 3, which makes the 7 it demands as its size.
    cmdbuf[0] = header;
    u32* out = cmdbuf + 1;
    for (const u32 value : body) {
        *out++ = value;
    }
    // `out` now points just past the body, so the NOP header follows the packet directly and a
    // parser steps from one to the other without a gap.
    Pm4::Fill(out, fill);
}

// The writers' work, each entered through GNM_WRITER_ENTRY below (inline:
// a call into it would cost as much as its stores).

[[gnu::always_inline]] inline s32 DrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 modifier) {
    // Indices are at least 16 bits wide, so an odd address is refused. Modifier bits 0 and 29 to
    // 31 get through the mask: 0x20000001 is accepted, 0x2 is not. An index count of 0 is not
    // refused.
    if (!cmdbuf || size != 10 || index_addr == 0 || (index_addr & 1) || (modifier & kDrawModifierRefused)) {
        return kRefused;
    }
    // The predicate bit stays clear.
    WriteSlot(cmdbuf, 0xC0042700,
              {index_count, static_cast<u32>(index_addr), static_cast<u32>(index_addr >> 32), index_count,
               DrawInitiator(kIndexedDraw, modifier)},
              3);
    return 0;
}

[[gnu::always_inline]] inline s32 DrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 modifier) {
    // The modifier rule is DrawIndex's: bit 0 is let through but does not reach the header.
    if (!cmdbuf || size != 7 || (modifier & kDrawModifierRefused)) {
        return kRefused;
    }
    WriteSlot(cmdbuf, 0xC0012D00, {index_count, DrawInitiator(kAutoIndexDraw, modifier)}, 3);
    return 0;
}

[[gnu::always_inline]] inline s32 DrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 modifier) {
    if (!cmdbuf || size != 9) {
        return kRefused;
    }
    // Unlike DrawIndex, this ignores modifier bits 1 to 28 instead of refusing them. The packet
    // carries an offset and no index address, so the index buffer has to be set by an earlier
    // packet.
    WriteSlot(cmdbuf, 0xC0033500 | Predicate(modifier),
              {index_count, index_offset, index_count, DrawInitiator(kIndexedDraw, modifier)}, 3);
    return 0;
}

// The indirect draws with one draw: 9 dwords.
template <u32 kHeader, u32 kInitiator>
[[gnu::always_inline]] inline s32 DrawIndirectOne(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot, u32 instance_slot,
                    u32 modifier) {
    if (!cmdbuf || size != 9 || !SlotsFit(stage, vertex_slot, instance_slot)) {
        return kRefused;
    }
    // `data_offset` is relative to an indirect-argument base that an earlier packet sets. A slot
    // of 0 stays 0 in the body rather than becoming a register offset.
    WriteSlot(cmdbuf, kHeader | Predicate(modifier),
              {data_offset, UserData(stage, vertex_slot), UserData(stage, instance_slot),
               DrawInitiator(kInitiator, modifier)},
              3);
    return 0;
}

// The multi-draws without a count address: 11 dwords.
template <u32 kHeader, u32 kStride, u32 kInitiator, bool kIndexedStages>
[[gnu::always_inline]] inline s32 DrawIndirectMultiple(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage, u32 vertex_slot,
                         u32 instance_slot, u32 modifier) {
    // With kIndexedStages false, stages 0 to 6 all pass; with it true, only 2, 4 and 6 do. Both
    // tests must come before UserData, which indexes a table by stage.
    if (!cmdbuf || size != 11 || (kIndexedStages && !IndexedMultiStage(stage)) ||
        !SlotsFit(stage, vertex_slot, instance_slot)) {
        return kRefused;
    }
    // Six body dwords, two more than the single draw: the maximum draw count and the stride
    // between argument records, 16 for generated indices and 20 for indexed ones. The slot grows
    // by the same two, from 9 to 11.
    WriteSlot(cmdbuf, kHeader | Predicate(modifier),
              {data_offset, UserData(stage, vertex_slot), UserData(stage, instance_slot), max_count, kStride,
               DrawInitiator(kInitiator, modifier)},
              3);
    return 0;
}

[[gnu::always_inline]] inline s32 DrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr, u32 stage,
                                u32 vertex_slot, u32 instance_slot, u32 modifier) {
    // A null `count_addr` is not an error: the flag and both address dwords are then 0, and
    // `max_count` alone gives the number of draws.
    if (!cmdbuf || size != 16 || !IndexedMultiStage(stage) || !SlotsFit(stage, vertex_slot, instance_slot)) {
        return kRefused;
    }
    // This NOP takes the first three dwords, so the draw starts at dword 3. The slot adds up as 3
    // + 10 for the draw + 3 for the closing NOP = 16.
    Pm4::Fill(cmdbuf, 2);
    // 0x40000000: the draw count is read from the count address.
    WriteSlot(cmdbuf + 3, 0xC0089D00 | Predicate(modifier),
              {data_offset, UserData(stage, vertex_slot), UserData(stage, instance_slot),
               count_addr != 0 ? 0x40000000u : 0u, max_count, static_cast<u32>(count_addr),
               static_cast<u32>(count_addr >> 32), 20, DrawInitiator(kIndexedDraw, modifier)},
              2);
    return 0;
}

[[gnu::always_inline]] inline s32 DispatchDirect(u32* cmdbuf, u32 size, u32 groups_x, u32 groups_y, u32 groups_z, u32 modifier) {
    // ORing the counts tests all three top bits at once, so a count above 0x7FFFFFFF in any
    // dimension is refused. Zero counts pass and are written as given.
    if (!cmdbuf || size != 9 || ((groups_x | groups_y | groups_z) & 0x80000000)) {
        return kRefused;
    }
    // The 2 in the header's low byte is the shader-type bit, which marks the packet as compute;
    // the predicate is ORed in beside it.
    WriteSlot(cmdbuf, 0xC0031502 | Predicate(modifier), {groups_x, groups_y, groups_z, DispatchInitiator(modifier)},
              3);
    return 0;
}

[[gnu::always_inline]] inline s32 DispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 modifier) {
    if (!cmdbuf || size != 7) {
        return kRefused;
    }
    // Two body dwords suffice because the arguments are named by an offset from a base set
    // earlier, not by a full address.
    WriteSlot(cmdbuf, 0xC0011602 | Predicate(modifier), {data_offset, DispatchInitiator(modifier)}, 3);
    return 0;
}

} // namespace

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 modifier, u32) {
    return GNM_WRITER_ENTRY(DrawIndex, cmdbuf, size, index_count, index_addr, modifier);
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 modifier) {
    return GNM_WRITER_ENTRY(DrawIndexAuto, cmdbuf, size, index_count, modifier);
}

s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 modifier) {
    return GNM_WRITER_ENTRY(DrawIndexOffset, cmdbuf, size, index_offset, index_count, modifier);
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot, u32 instance_slot,
                       u32 modifier) {
    // The parentheses around the template arguments keep the macro from splitting them at the
    // comma.
    return GNM_WRITER_ENTRY((DrawIndirectOne<0xC0032400, kAutoIndexDraw>), cmdbuf, size, data_offset, stage,
                            vertex_slot, instance_slot, modifier);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot,
                            u32 instance_slot, u32 modifier) {
    return GNM_WRITER_ENTRY((DrawIndirectOne<0xC0032500, kIndexedDraw>), cmdbuf, size, data_offset, stage,
                            vertex_slot, instance_slot, modifier);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage, u32 vertex_slot,
                            u32 instance_slot, u32 modifier) {
    return GNM_WRITER_ENTRY((DrawIndirectMultiple<0xC0052C00, 16, kAutoIndexDraw, false>), cmdbuf, size,
                            data_offset, max_count, stage, vertex_slot, instance_slot, modifier);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage,
                                 u32 vertex_slot, u32 instance_slot, u32 modifier) {
    return GNM_WRITER_ENTRY((DrawIndirectMultiple<0xC0053800, 20, kIndexedDraw, true>), cmdbuf, size, data_offset,
                            max_count, stage, vertex_slot, instance_slot, modifier);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr,
                                      u32 stage, u32 vertex_slot, u32 instance_slot, u32 modifier) {
    return GNM_WRITER_ENTRY(DrawIndexIndirectCountMulti, cmdbuf, size, data_offset, max_count, count_addr, stage,
                            vertex_slot, instance_slot, modifier);
}

s32 sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    // The declaration is [[noreturn]], so control must not run off the end here.
    UNREACHABLE();
}

s32 sceGnmDrawIndirectCountMulti() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    UNREACHABLE();
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 groups_x, u32 groups_y, u32 groups_z, u32 modifier) {
    return GNM_WRITER_ENTRY(DispatchDirect, cmdbuf, size, groups_x, groups_y, groups_z, modifier);
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 modifier) {
    return GNM_WRITER_ENTRY(DispatchIndirect, cmdbuf, size, data_offset, modifier);
}

// Logs nothing.
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier) {
    // Here the arguments are named by a full address, which must be non-null and a multiple of 4.
    // The extra address dword makes the slot 8 instead of the 7 of DispatchIndirect.
    if (!cmdbuf || size != 8 || args == 0 || (args & 3)) {
        return kRefused;
    }
    WriteSlot(cmdbuf, 0xC0021602 | Predicate(modifier),
              {static_cast<u32>(args), static_cast<u32>(args >> 32), DispatchInitiator(modifier)}, 3);
    return 0;
}

} // namespace Libraries::GnmDriver
