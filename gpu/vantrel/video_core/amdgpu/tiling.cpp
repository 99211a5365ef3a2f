/*
 * Expands the header's macro lists into compile-time tables and answers questions about tiling
 * modes from them. The InfoOf overloads check a raw value and return its table row, and the
 * one-line getters read a field of that row. CalculateMacrotileMode chains these lookups: tile
 * mode to array and micro mode, then thickness, then the split from CalculateTileSplit, and last a
 * bank-table index. There is no mutable state, so the functions can be called in any order and
 * from any thread.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {
namespace {

struct TileModeInfo {
    bool valid;
    ArrayMode array;
    MicroTileMode micro;
    PipeConfig pipe;
    PipeConfig alt_pipe;
    u32 sample_split;
    u32 tile_split_hw;
};

constexpr u32 kNumTileModeValues = 32;

// Rows are stored by value, so gaps in the list are harmless: 27..30 are not listed and keep
// `valid` false from the zeroed table, which InfoOf rejects.
constexpr std::array<TileModeInfo, kNumTileModeValues> kTileModes = [] {
    std::array<TileModeInfo, kNumTileModeValues> table{};
#define KW_X(value, name, array, micro, pipe, alt, split, split_hw)                                          \
    table[value] = {true,        static_cast<ArrayMode>(array), static_cast<MicroTileMode>(micro),          \
                    static_cast<PipeConfig>(pipe), static_cast<PipeConfig>(alt), split, split_hw};
    KW_AMDGPU_TILE_MODES(KW_X)
#undef KW_X
    return table;
}();

struct ArrayModeInfo {
    bool macro_tiled;
    bool prt;
    // Depth of a micro tile in slices: 1, 4 or 8. It multiplies the byte size of the 8x8 tile.
    u32 thickness;
};

constexpr std::array<ArrayModeInfo, 16> kArrayModes = {{
#define KW_X(value, name, macro, prt, thickness) {macro, prt, thickness},
    KW_AMDGPU_ARRAY_MODES(KW_X)
#undef KW_X
}};

// The alt_ fields hold a second bank height, bank count and aspect; bank width has no alternate.
struct MacroTileInfo {
    u32 bank_width;
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

constexpr std::array<MacroTileInfo, 16> kMacroTileModes = {{
#define KW_X(value, w, h, banks, aspect, alt_h, alt_banks, alt_aspect) {w, h, banks, aspect, alt_h, alt_banks, alt_aspect},
    KW_AMDGPU_MACRO_TILE_MODES(KW_X)
#undef KW_X
}};

// The tables are listed in value order, so an entry's index is its value.
constexpr bool InValueOrder() {
    u32 i = 0;
    bool ok = true;
// Once `ok` is false the `&&` stops evaluating, so one mismatch fails the whole check. The counter
// restarts at 0 for the second list.
#define KW_X(value, ...) ok = ok && (value) == i++;
    KW_AMDGPU_ARRAY_MODES(KW_X)
    i = 0;
    KW_AMDGPU_MACRO_TILE_MODES(KW_X)
#undef KW_X
    // Every array mode a tile mode names exists, and the thick micro mode
    // goes with thick array modes only.
    for (const auto& t : kTileModes) {
        if (!t.valid) {
            continue;
        }
        const u32 array = static_cast<u32>(t.array);
        ok = ok && array < kArrayModes.size();
        // Reached only while `ok` holds, so an array value outside the table fails the check above
        // instead of indexing past the end.
        ok = ok && ((t.micro == MicroTileMode::Thick) == (kArrayModes[array].thickness > 1));
    }
    return ok;
}
// InfoOf indexes the array and macro tables by position, so a row inserted out of order must stop
// the build rather than shift later lookups.
static_assert(InValueOrder());

const TileModeInfo& InfoOf(TileMode mode) {
    const u32 v = static_cast<u32>(mode);
    // The range test has to come first, as it guards the read of `valid`.
    if (v >= kNumTileModeValues || !kTileModes[v].valid) [[unlikely]] {
        UNREACHABLE_MSG("Unknown tile mode = {}", v);
    }
    return kTileModes[v];
}

const ArrayModeInfo& InfoOf(ArrayMode mode) {
    const u32 v = static_cast<u32>(mode);
    if (v >= kArrayModes.size()) [[unlikely]] {
        UNREACHABLE_MSG("Unknown array mode = {}", v);
    }
    return kArrayModes[v];
}

const MacroTileInfo& InfoOf(MacroTileMode mode) {
    const u32 v = static_cast<u32>(mode);
    if (v >= kMacroTileModes.size()) [[unlikely]] {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", v);
    }
    return kMacroTileModes[v];
}

} // namespace

std::string_view NameOf(TileMode mode) {
    // Without a default case, an unlisted value such as 27 leaves the switch and yields an empty
    // view; unlike InfoOf, this lookup is not fatal.
    switch (mode) {
#define KW_X(value, name, ...) \
    case TileMode::name:       \
        return #name;
        KW_AMDGPU_TILE_MODES(KW_X)
#undef KW_X
    }
    return {};
}

ArrayMode GetArrayMode(TileMode mode) {
    return InfoOf(mode).array;
}
MicroTileMode GetMicroTileMode(TileMode mode) {
    return InfoOf(mode).micro;
}
PipeConfig GetPipeConfig(TileMode mode) {
    return InfoOf(mode).pipe;
}
PipeConfig GetAltPipeConfig(TileMode mode) {
    return InfoOf(mode).alt_pipe;
}
u32 GetSampleSplit(TileMode mode) {
    return InfoOf(mode).sample_split;
}
u32 GetTileSplitHw(TileMode mode) {
    return InfoOf(mode).tile_split_hw;
}

u32 GetBankWidth(MacroTileMode mode) {
    return InfoOf(mode).bank_width;
}
u32 GetBankHeight(MacroTileMode mode) {
    return InfoOf(mode).bank_height;
}
u32 GetNumBanks(MacroTileMode mode) {
    return InfoOf(mode).num_banks;
}
u32 GetMacrotileAspect(MacroTileMode mode) {
    return InfoOf(mode).aspect;
}
u32 GetAltBankHeight(MacroTileMode mode) {
    return InfoOf(mode).alt_bank_height;
}
u32 GetAltNumBanks(MacroTileMode mode) {
    return InfoOf(mode).alt_num_banks;
}
u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return InfoOf(mode).alt_aspect;
}

bool IsMacroTiled(ArrayMode mode) {
    return InfoOf(mode).macro_tiled;
}
bool IsPrt(ArrayMode mode) {
    return InfoOf(mode).prt;
}
u32 GetMicroTileThickness(ArrayMode mode) {
    return InfoOf(mode).thickness;
}

u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    }
    UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(config));
}

// The depth branch uses neither bpp nor array_mode. The 1024-byte cap applies to both branches,
// the 256-byte floor only to the other one.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_mode, u32 bpp) {
    u32 split;
    if (micro_mode == MicroTileMode::Depth) {
        split = GetTileSplitHw(tile_mode);
    } else {
        // One 8x8 micro tile of one sample, in bytes.
        const u32 micro_tile_bytes = bpp * GetMicroTileThickness(array_mode) * 64 / 8;
        // At 32 bpp a thin tile is 256 bytes, so a sample split of 2 gives 512. At 128 bpp it is
        // 1024 * 2 = 2048, which the cap below cuts to 1024.
        split = std::max(256u, micro_tile_bytes * GetSampleSplit(tile_mode));
    }
    return std::min(split, 1024u);
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    // has_single_bit is false for 0, so a zero sample count is refused too.
    ASSERT_MSG(std::has_single_bit(num_samples) && num_samples <= 16, "Invalid sample count {}", num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array), "Tile mode not macro tiled");

    const MicroTileMode micro = GetMicroTileMode(tile_mode);
    const u32 thickness = GetMicroTileThickness(array);
    const u32 split = CalculateTileSplit(tile_mode, array, micro, bpp);
    // All samples of a micro tile count here, but no more than one split's worth. Thin2DThin at 32
    // bpp with 4 samples: 256 * 4 = 1024, limited by the split to 512.
    const u32 tile_bytes = std::min(bpp * thickness * 64 / 8 * num_samples, split);
    // floor(log2(tile_bytes / 64)), and -1 (all ones) for a tile under 64 bytes.
    const u32 units = tile_bytes / 64;
    // 512 bytes are 8 units, bit_width 4, index 3. The split never exceeds 1024 bytes, or 16
    // units, so a tile of 64 bytes or more gives 0..4, moved to 8..12 for partially resident
    // modes.
    const u32 index = units == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::bit_width(units) - 1);
    return static_cast<MacroTileMode>(IsPrt(array) ? index + 8 : index);
}

} // namespace AmdGpu
