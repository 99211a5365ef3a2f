/*
 * Checks at compile time that the register list is well formed, maps a register number back to its
 * listed name, and loads the reset state. The name lookup is a binary search that relies on the
 * ordering and non-overlap the compile-time check enforces. Resetting works on raw dwords, so
 * typed views of the same registers see the new values.
 */
#include "video_core/amdgpu/registers.h"

#include <algorithm>

namespace AmdGpu {
namespace {

// Exclusive end. The last element adds only its own dwords, not a whole stride: CB_BLEND_RGBA
// gives 0xA105 + 3 * 1 + 1 = 0xA109. Needs a nonzero count, or the subtraction wraps.
constexpr u32 EndOf(const RegisterEntry& e) {
    return e.offset + (e.count - 1) * e.stride + e.dwords;
}

// The rules between the columns: rows in ascending order, inside the file,
// array elements that do not overlap, and no row reaching into the next.
constexpr bool TableConsistent() {
    const std::size_t n = std::size(kRegisterTable);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = kRegisterTable[i];
        if (e.count == 0 || e.dwords == 0 || EndOf(e) > kNumRegs) {
            return false;
        }
        if ((e.count > 1 && e.stride < e.dwords) || (e.count == 1 && e.stride != 0)) {
            return false;
        }
        if (i + 1 < n && EndOf(e) > kRegisterTable[i + 1].offset) {
            return false;
        }
    }
    return true;
}
static_assert(TableConsistent());

} // namespace

std::string_view RegisterName(u32 reg) {
    const auto it = std::upper_bound(std::begin(kRegisterTable), std::end(kRegisterTable), reg,
                                     [](u32 r, const RegisterEntry& e) { return r < e.offset; });
    if (it == std::begin(kRegisterTable)) {
        return {};
    }
    // The last row starting at or below reg is the only one that can cover it.
    const RegisterEntry& e = *(it - 1);
    if (reg >= EndOf(e)) {
        return {};
    }
    const u32 rel = reg - e.offset;
    // Single rows have stride 0, so they must not reach the modulo. For arrays the remainder is
    // the position within an element; a remainder past the view is a gap between elements. 0x2C48
    // gives 0x40 % 0x40 = 0, the start of element 1.
    const bool inside = e.count == 1 ? rel < e.dwords : rel % e.stride < e.dwords;
    return inside ? e.name : std::string_view{};
}

void Regs::SetDefaults() {
    reg_array.fill(0);
    const auto set = [this](u32 reg, u32 value) { reg_array[reg] = value; };
    constexpr u32 kOne = 0x3F800000; // 1.0f

    set(0xA00D, 0x40004000);
    set(0xA081, 0x80000000);
    set(0xA082, 0x40004000);
    set(0xA083, 0xDEADBEEF);
    for (u32 reg : {0xA085u, 0xA087u, 0xA089u, 0xA08Bu}) {
        set(reg, 0x40004000);
    }
    set(0xA08C, 0xAA99AAAA);
    set(0xA08E, 0xDEADBEEF);
    set(0xA08F, 0xDEADBEEF);
    set(0xA090, 0x80000000);
    set(0xA091, 0x40004000);
    // The last pass ends at 0xA0D3. Each viewport z min, at 0xA0B4 + 2 * k, keeps the 0 from the
    // fill.
    for (u32 k = 0; k < 16; ++k) {
        set(0xA094 + 2 * k, 0x80000000); // viewport scissor top-left
        set(0xA095 + 2 * k, 0x40004000); // viewport scissor bottom-right
        set(0xA0B5 + 2 * k, kOne);       // viewport z max
    }
    set(0xA0D4, 0x2A00161A);
    set(0xA1B6, 2);
    set(0xA204, 0x00090000);
    set(0xA205, 4);
    set(0xA295, 0x100);
    set(0xA296, 0x80);
    set(0xA297, 2);
    set(0xA2AA, 0x1000);
    set(0xA2F7, 0x1000);
    set(0xA2F9, 5);
    for (u32 reg = 0xA2FA; reg <= 0xA2FD; ++reg) {
        set(reg, kOne);
    }
    set(0xA316, 0xE);
    set(0xA317, 0x10);
}

} // namespace AmdGpu
