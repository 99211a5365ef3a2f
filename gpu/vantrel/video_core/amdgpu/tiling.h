// The console GPU's tiling configuration: what a tile mode index means, the
// bank layout of each macro-tile mode, and how a surface's tile split and
// macro-tile mode follow from its element size and sample count.
#pragma once

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

// X(value, name, array mode, micro-tile mode, pipe config, alt pipe config,
//   sample split, tile split in bytes)
#define KW_AMDGPU_TILE_MODES(X)                        \
    X(0, Depth2DThin64, 4, 2, 12, 16, 1, 64)           \
    X(1, Depth2DThin128, 4, 2, 12, 16, 1, 128)         \
    X(2, Depth2DThin256, 4, 2, 12, 16, 1, 256)         \
    X(3, Depth2DThin512, 4, 2, 12, 16, 1, 512)         \
    X(4, Depth2DThin1K, 4, 2, 12, 16, 1, 1024)         \
    X(5, Depth1DThin, 2, 2, 12, 16, 1, 64)             \
    X(6, Depth2DThinPrt256, 6, 2, 12, 16, 1, 256)      \
    X(7, Depth2DThinPrt1K, 6, 2, 12, 16, 1, 1024)      \
    X(8, DisplayLinearAligned, 1, 0, 12, 16, 1, 64)    \
    X(9, Display1DThin, 2, 0, 12, 16, 1, 64)           \
    X(10, Display2DThin, 4, 0, 12, 16, 2, 64)          \
    X(11, DisplayThinPrt, 5, 0, 10, 16, 2, 64)         \
    X(12, Display2DThinPrt, 6, 0, 12, 16, 2, 64)       \
    X(13, Thin1DThin, 2, 1, 12, 16, 1, 64)             \
    X(14, Thin2DThin, 4, 1, 12, 16, 2, 64)             \
    X(15, Thin3DThin, 12, 1, 10, 16, 2, 64)            \
    X(16, ThinThinPrt, 5, 1, 10, 16, 2, 64)            \
    X(17, Thin2DThinPrt, 6, 1, 12, 16, 2, 64)          \
    X(18, Thin3DThinPrt, 12, 1, 12, 16, 2, 64)         \
    X(19, Thick1DThick, 3, 4, 12, 16, 1, 64)           \
    X(20, Thick2DThick, 7, 4, 12, 16, 1, 64)           \
    X(21, Thick3DThick, 13, 4, 10, 16, 1, 64)          \
    X(22, ThickThickPrt, 9, 4, 10, 16, 1, 64)          \
    X(23, Thick2DThickPrt, 10, 4, 12, 16, 1, 64)       \
    X(24, Thick3DThickPrt, 15, 4, 10, 16, 1, 64)       \
    X(25, Thick2DXThick, 8, 4, 12, 16, 1, 64)          \
    X(26, Thick3DXThick, 14, 4, 10, 16, 1, 64)         \
    X(31, DisplayLinearGeneral, 0, 0, 0, 0, 1, 64)

// X(value, name, macro-tiled, partially resident, micro-tile thickness)
#define KW_AMDGPU_ARRAY_MODES(X)               \
    X(0, ArrayLinearGeneral, false, false, 1)  \
    X(1, ArrayLinearAligned, false, false, 1)  \
    X(2, Array1DTiledThin1, false, false, 1)   \
    X(3, Array1DTiledThick, false, false, 4)   \
    X(4, Array2DTiledThin1, true, false, 1)    \
    X(5, ArrayPrtTiledThin1, true, true, 1)    \
    X(6, ArrayPrt2DTiledThin1, true, true, 1)  \
    X(7, Array2DTiledThick, true, false, 4)    \
    X(8, Array2DTiledXThick, true, false, 8)   \
    X(9, ArrayPrtTiledThick, true, true, 4)    \
    X(10, ArrayPrt2DTiledThick, true, true, 4) \
    X(11, ArrayPrt3DTiledThin1, true, true, 1) \
    X(12, Array3DTiledThin1, true, false, 1)   \
    X(13, Array3DTiledThick, true, false, 4)   \
    X(14, Array3DTiledXThick, true, false, 8)  \
    X(15, ArrayPrt3DTiledThick, true, true, 4)

// X(value, bank width, bank height, banks, aspect, alt height, alt banks,
//   alt aspect). 0..7 serve ordinary surfaces, 8..15 partially resident ones.
#define KW_AMDGPU_MACRO_TILE_MODES(X) \
    X(0, 1, 4, 16, 4, 4, 8, 2)        \
    X(1, 1, 2, 16, 2, 4, 8, 2)        \
    X(2, 1, 1, 16, 2, 2, 8, 1)        \
    X(3, 1, 1, 16, 2, 2, 8, 1)        \
    X(4, 1, 1, 8, 1, 1, 8, 1)         \
    X(5, 1, 1, 4, 1, 1, 8, 1)         \
    X(6, 1, 1, 2, 1, 1, 4, 1)         \
    X(7, 1, 1, 2, 1, 1, 2, 1)         \
    X(8, 1, 8, 16, 4, 4, 16, 2)       \
    X(9, 1, 4, 16, 4, 4, 8, 2)        \
    X(10, 1, 2, 16, 2, 2, 8, 1)       \
    X(11, 1, 1, 16, 2, 1, 8, 1)       \
    X(12, 1, 1, 8, 1, 1, 4, 1)        \
    X(13, 1, 1, 4, 1, 1, 4, 1)        \
    X(14, 1, 1, 2, 1, 1, 2, 1)        \
    X(15, 1, 1, 2, 1, 1, 2, 1)

enum class TileMode : u32 {
#define KW_X(value, name, ...) name = value,
    KW_AMDGPU_TILE_MODES(KW_X)
#undef KW_X
};

enum class ArrayMode : u32 {
#define KW_X(value, name, ...) name = value,
    KW_AMDGPU_ARRAY_MODES(KW_X)
#undef KW_X
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Thick = 4,
};

enum class PipeConfig : u32 {
    P2 = 0,
    P8_32x32_8x16 = 10,
    P8_32x32_16x16 = 12,
    P16_32x32_8x16 = 16,
};

// 0..15; CalculateMacrotileMode gives 0xFFFFFFFF for a tile under 64 bytes.
enum class MacroTileMode : u32 {};

// Empty for a value that is not a tile mode.
std::string_view NameOf(TileMode mode);

// Lookups of a value outside its table are fatal ("Unreachable code!").
ArrayMode GetArrayMode(TileMode mode);
MicroTileMode GetMicroTileMode(TileMode mode);
PipeConfig GetPipeConfig(TileMode mode);
PipeConfig GetAltPipeConfig(TileMode mode);
u32 GetSampleSplit(TileMode mode);
u32 GetTileSplitHw(TileMode mode); // in bytes

u32 GetBankWidth(MacroTileMode mode);
u32 GetBankHeight(MacroTileMode mode);
u32 GetNumBanks(MacroTileMode mode);
u32 GetMacrotileAspect(MacroTileMode mode);
u32 GetAltBankHeight(MacroTileMode mode);
u32 GetAltNumBanks(MacroTileMode mode);
u32 GetAltMacrotileAspect(MacroTileMode mode);

bool IsMacroTiled(ArrayMode mode);
bool IsPrt(ArrayMode mode);
u32 GetMicroTileThickness(ArrayMode mode);

u32 GetPipeCount(PipeConfig config);

// bpp is the surface's bits per element. The split is in bytes, 256..1024
// except for depth modes, which take the mode's own split.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_mode, u32 bpp);
// Fatal for a sample count that is not a power of two up to 16, a bpp
// outside 1..128, or a tile mode that is not macro-tiled.
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu
