/*
 * Writes the PM4 packets that put the graphics or compute state at its defaults into a game's
 * command buffer. One table of rows is expanded at compile time into eight ready packet lists,
 * each row marked with the lists it belongs to. The draw writers choose a list by entry point and
 * by the driver's Neo mode, copy it and pad the block to its fixed size; the small context block
 * and the compute block are written packet by packet. The writers return the dwords written, or 0
 * for a buffer they refuse.
 */
#include "core/libraries/gnmdriver/default_state.h"

#include <algorithm>
#include <array>

#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/pm4_writers.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

// The eight default-state lists share one row order; a row names the lists
// it belongs to.
enum List : u8 {
    // One bit for each list, so that a row can name several. The eight lists fill the u8; a ninth
    // would need a wider type here and in Row::lists.
    kPlain = 1 << 0,
    k175 = 1 << 1,
    k200 = 1 << 2,
    k200Neo = 1 << 3,
    k350 = 1 << 4,
    k350Neo = 1 << 5,
    kCtx400 = 1 << 6,
    kCtx400Neo = 1 << 7,
};
constexpr u8 kAll = 0xFF;
constexpr u8 kHw = kPlain | k175 | k200 | k200Neo | k350 | k350Neo; // the hardware-state lists
constexpr u8 kEarly = kPlain | k175;                                // before SDK 2.00
constexpr u8 kLate = k200 | k200Neo | k350 | k350Neo;
constexpr u8 kNeoHw = k200Neo | k350Neo;
constexpr u8 kNeo = k200Neo | k350Neo | kCtx400Neo;

// One packet before encoding. Only the first num_values entries of values are written; the rest
// are padding of the array.
struct Row {
    PM4ItOpcode opcode;
    bool has_offset; // a register packet: the offset dword precedes the values
    u32 offset;
    u8 num_values;
    std::array<u32, 3> values;
    u8 lists;

    // Header, offset and values: 3 for a register row with one value, 5 for the row at 0x295 with
    // three, 2 for CLEAR_STATE.
    constexpr u32 Dwords() const { return 1u + (has_offset ? 1u : 0u) + num_values; }
};

constexpr Row Plain(PM4ItOpcode opcode, std::array<u32, 3> values, u8 num_values, u8 lists) {
    return {opcode, false, 0, num_values, values, lists};
}
// Several values go to consecutive registers: three from 0x295 on set 0x295, 0x296 and 0x297.
constexpr Row Reg(PM4ItOpcode opcode, u32 offset, std::array<u32, 3> values, u8 num_values, u8 lists) {
    return {opcode, true, offset, num_values, values, lists};
}
constexpr Row Sh(u32 offset, u32 value, u8 lists) {
    return Reg(PM4ItOpcode::SetShReg, offset, {value}, 1, lists);
}
constexpr Row Ctx(u32 offset, u32 value, u8 lists) {
    return Reg(PM4ItOpcode::SetContextReg, offset, {value}, 1, lists);
}
constexpr Row Uconfig(u32 offset, u32 value, u8 lists) {
    return Reg(PM4ItOpcode::SetUconfigReg, offset, {value}, 1, lists);
}

constexpr u32 kOne = 0x3F800000; // 1.0f

// The order here is the packet order in every list. CLEAR_STATE must stay the first row of the
// hardware-state lists, because WriteDrawHardwareState drops their first two dwords. A row added
// or removed also changes the sizes asserted below.
constexpr Row kRows[] = {
    Plain(PM4ItOpcode::ContextControl, {0x80000000, 0x80000000}, 2, kCtx400 | kCtx400Neo),
    Plain(PM4ItOpcode::ClearState, {0}, 1, kAll),
    Sh(0x216, 0xFFFFFFFF, kHw),
    Sh(0x217, 0xFFFFFFFF, kHw),
    Sh(0x219, 0xFFFFFFFF, kNeoHw),
    Sh(0x21A, 0xFFFFFFFF, kNeoHw),
    Sh(0x215, 0, kHw),
    Ctx(0x2F9, 0x2D, kAll),
    Ctx(0x282, 0x8, kAll),
    Ctx(0x280, 0x80008, kAll),
    Ctx(0x281, 0xFFFF0000, kAll),
    Ctx(0x204, 0, kAll),
    Ctx(0x206, 0x43F, kAll),
    Ctx(0x083, 0xFFFF, kAll),
    Ctx(0x317, 0x10, kAll),
    Ctx(0x2FA, kOne, kAll),
    Ctx(0x2FC, kOne, kAll),
    Ctx(0x2FB, kOne, kAll),
    Ctx(0x2FD, kOne, kAll),
    Ctx(0x202, 0xCC0010, kAll),
    Ctx(0x30E, 0xFFFFFFFF, kAll),
    Ctx(0x30F, 0xFFFFFFFF, kAll),
    Plain(PM4ItOpcode::NumInstances, {1}, 1, kAll),
    // Rows that took other values from SDK 2.00 on: one row per value.
    Sh(0x007, 0x1FF, kEarly),
    Sh(0x007, 0x1701FF, kLate),
    Sh(0x046, 0x1FF, kEarly),
    Sh(0x046, 0x1701FD, kLate),
    Sh(0x087, 0x1FF, kEarly),
    Sh(0x087, 0x1701FF, kLate),
    Sh(0x0C7, 0x1FF, kEarly),
    Sh(0x0C7, 0x1701FD, kLate),
    Sh(0x107, 0, kEarly),
    Sh(0x107, 0x17, kLate),
    Sh(0x147, 0x1FF, kEarly),
    Sh(0x147, 0x1701FD, kLate),
    Sh(0x047, 0x1C, kLate),
    Ctx(0x1B1, 0x2, kAll),
    Ctx(0x101, 0, kAll),
    Ctx(0x100, 0xFFFFFFFF, kAll),
    Ctx(0x103, 0, kAll),
    Ctx(0x284, 0, kAll),
    Ctx(0x290, 0, kAll),
    Ctx(0x2AE, 0, kAll),
    Ctx(0x102, 0, k350 | k350Neo | kCtx400 | kCtx400Neo),
    Ctx(0x292, 0, kAll),
    Ctx(0x293, 0x6000000, kPlain),
    Ctx(0x293, 0x6020000, kAll & ~kPlain),
    Ctx(0x2F8, 0, kAll),
    Ctx(0x2DE, 0x1E9, kAll),
    Reg(PM4ItOpcode::SetContextReg, 0x0EB, {0xFF00FF00, 0xFF00}, 2, kNeo),
    Reg(PM4ItOpcode::SetContextReg, 0x295, {0x100, 0x100, 0x4}, 3, kAll),
    Uconfig(0x200, 0xE0000000, kHw),
    Ctx(0x2AA, 0xFF, k350 | kCtx400),
    // Only the offset dword's low 16 bits name the register (0x258).
    Uconfig(0x40000258, 0x6D007F, kNeo),
};

constexpr std::size_t ListLength(u8 list) {
    std::size_t length = 0;
    for (const Row& row : kRows) {
        if (row.lists & list) {
            length += row.Dwords();
        }
    }
    return length;
}

// ListLength applies the same filter to the same rows, so the array is filled exactly to its end.
template <u8 list>
constexpr std::array<u32, ListLength(list)> BuildList() {
    std::array<u32, ListLength(list)> out{};
    std::size_t at = 0;
    for (const Row& row : kRows) {
        if (!(row.lists & list)) {
            continue;
        }
        // The second argument counts the dwords after the header: 2 for a register row with one
        // value.
        out[at++] = AmdGpu::MakeType3Header(row.opcode, row.Dwords() - 1);
        if (row.has_offset) {
            out[at++] = row.offset;
        }
        for (u8 i = 0; i < row.num_values; ++i) {
            out[at++] = row.values[i];
        }
    }
    return out;
}

constexpr auto kListPlain = BuildList<kPlain>();
constexpr auto kList175 = BuildList<k175>();
constexpr auto kList200 = BuildList<k200>();
constexpr auto kList200Neo = BuildList<k200Neo>();
constexpr auto kList350 = BuildList<k350>();
constexpr auto kList350Neo = BuildList<k350Neo>();
constexpr auto kListCtx400 = BuildList<kCtx400>();
constexpr auto kListCtx400Neo = BuildList<kCtx400Neo>();
// Catches a row that slipped into or out of a list. For example, k200Neo is 13 dwords longer than
// k200: two SH rows of 3, the 0x0EB row of 4 and the last Uconfig row of 3.
static_assert(kListPlain.size() == 117 && kList175.size() == 117 && kList200.size() == 120 &&
              kList200Neo.size() == 133 && kList350.size() == 126 && kList350Neo.size() == 136 &&
              kListCtx400.size() == 96 && kListCtx400Neo.size() == 100);

// Block sizes are in dwords, as are the sizes the game passes.
constexpr u32 kBlock = 256;
constexpr u32 kSmallContextBlock = 32;
constexpr u32 kSdk400 = 0x4000000;

bool Neo() {
    return CurrentDriver().Neo();
}

// The prologue of every draw hardware-state block, 12 dwords.
u32* WritePrologue(u32* out) {
    out = Pm4::Packet(out, PM4ItOpcode::ContextControl, {0x80000000, 0x80000000});
    out = Pm4::Packet(out, PM4ItOpcode::ClearState, {0});
    return Pm4::Packet(out, PM4ItOpcode::AcquireMem, {0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 10});
}

// Needs room for 256 dwords and writes exactly that many, even into a larger buffer. A null or
// shorter buffer is left untouched and gives 0.
u32 WriteDrawHardwareState(u32* cmdbuf, u32 size, std::span<const u32> list) {
    if (!cmdbuf || size < kBlock) {
        return 0;
    }
    u32* out = WritePrologue(cmdbuf);
    // The prologue brings its own CLEAR_STATE: the list's is left out.
    const std::span<const u32> rest = list.subspan(2);
    out = std::copy(rest.begin(), rest.end(), out);
    // The longest list, k350Neo, takes 12 + 136 - 2 = 146 dwords with the prologue, so 110 remain
    // to be filled.
    Pm4::FillTo(out, cmdbuf + kBlock);
    return kBlock;
}

} // namespace

// Hands out the list itself, with its CLEAR_STATE but without prologue or padding; the span refers
// to static data and stays valid. Below 0x2000000 `neo` makes no difference. The 350 lists begin
// only at 0x4000000: version 0x3500000 still gets a 200 list.
std::span<const u32> DefaultStatePacket(u32 compiled_sdk_version, bool neo) {
    if (compiled_sdk_version < 0x2000000) {
        return kListPlain;
    }
    if (compiled_sdk_version < kSdk400) {
        // The arrays differ in length and so in type; the conversion to a span gives both branches
        // a common one.
        return neo ? std::span<const u32>{kList200Neo} : std::span<const u32>{kList200};
    }
    return neo ? std::span<const u32>{kList350Neo} : std::span<const u32>{kList350};
}

u32 DefaultContextStateSize(u32 compiled_sdk_version) {
    return compiled_sdk_version < kSdk400 ? kSmallContextBlock : kBlock;
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    return WriteDrawHardwareState(cmdbuf, size, kListPlain);
}

// Differs from the plain variant in a single register: 0x293 gets 0x6020000 instead of 0x6000000.
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    return WriteDrawHardwareState(cmdbuf, size, kList175);
}

u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    return WriteDrawHardwareState(cmdbuf, size, Neo() ? std::span<const u32>{kList200Neo} : kList200);
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    return WriteDrawHardwareState(cmdbuf, size, Neo() ? std::span<const u32>{kList350Neo} : kList350);
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    // Exactly 32 dwords are accepted, while the hardware-state writers also take a larger buffer.
    if (!cmdbuf || size != kSmallContextBlock) {
        return 0;
    }
    u32* out = Pm4::Packet(cmdbuf, PM4ItOpcode::ContextControl, {0x80000000, 0x80000000});
    out = Pm4::Packet(out, PM4ItOpcode::ClearState, {0});
    out = Pm4::Packet(out, PM4ItOpcode::NumInstances, {1});
    out = Pm4::Ctx(out, 0x102, {0});
    out = Pm4::Ctx(out, 0x202, {0xCC0010});
    if (Neo()) {
        out = Pm4::Ctx(out, 0x0EB, {0xFF00FF00, 0xFF00});
    }
    // The packets take 13 dwords, or 17 on Neo, which leaves 19 or 15 to fill.
    Pm4::FillTo(out, cmdbuf + kSmallContextBlock);
    return kSmallContextBlock;
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size != kBlock) {
        return 0;
    }
    // These lists carry their own CONTEXT_CONTROL and CLEAR_STATE in front, so they are copied
    // whole and without the prologue.
    const std::span<const u32> list = Neo() ? std::span<const u32>{kListCtx400Neo} : kListCtx400;
    u32* out = std::copy(list.begin(), list.end(), cmdbuf);
    Pm4::FillTo(out, cmdbuf + kBlock);
    return kBlock;
}

// Both writers insist on their exact size, so the caller has to pass what
// sceGnmDrawInitToDefaultContextStateInternalSize returns; 256 dwords below version 0x4000000 give
// 0 and write nothing.
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    if (DefaultContextStateSize(CurrentDriver().CompiledSdkVersion()) == kSmallContextBlock) {
        return sceGnmDrawInitToDefaultContextState(cmdbuf, size);
    }
    return sceGnmDrawInitToDefaultContextState400(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    GNM_LOG_CALLED();
    return DefaultContextStateSize(CurrentDriver().CompiledSdkVersion());
}

// The compute counterpart has no CONTEXT_CONTROL or CLEAR_STATE and uses compute register writes
// throughout. Like the draw blocks it takes 256 dwords or more and fills 256.
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size < kBlock) {
        return 0;
    }
    u32* out = Pm4::ShCompute(cmdbuf, 0x216, {0xFFFFFFFF});
    out = Pm4::ShCompute(out, 0x217, {0xFFFFFFFF});
    if (Neo()) {
        out = Pm4::ShCompute(out, 0x219, {0xFFFFFFFF});
        out = Pm4::ShCompute(out, 0x21A, {0xFFFFFFFF});
    }
    // The draw lists set this register to 0 instead, so the two blocks are not interchangeable.
    out = Pm4::ShCompute(out, 0x215, {0x170});
    out = Pm4::Packet(out, PM4ItOpcode::AcquireMem, {0x28000000, 0, 0, 0, 0, 10});
    Pm4::FillTo(out, cmdbuf + kBlock);
    return kBlock;
}

} // namespace Libraries::GnmDriver
