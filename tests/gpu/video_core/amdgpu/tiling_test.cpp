/*
 * Compares the tiling lookup tables and the calculations built on them with fixed rows of expected
 * values. Tile modes lead to an array mode, micro tile mode, pipe configuration and split, and
 * these in turn feed the tile split and the macro tile mode. The table tests come first because a
 * wrong entry there also shifts the calculated results. Values outside the tables must stop the
 * program, so they are tried through AmdGpuProbe, which reports a status and an error text for
 * each call.
 */
#include <gtest/gtest.h>

#include "amdgpu_probe.h"
#include "video_core/amdgpu/tiling.h"

namespace {

using namespace AmdGpu;
using TM = TileMode;
using AM = ArrayMode;

TEST(Tiling, TileModeTable) {
    struct Row {
        TM mode;
        const char* name;
        AM array;
        MicroTileMode micro;
        PipeConfig pipe;
        // The two splits have different units. split is a factor for colour tiles, while split_hw
        // is a size in bytes, as in 512 for Depth2DThin512.
        u32 split, split_hw;
    };
    const Row rows[] = {
        {TM::Depth2DThin512, "Depth2DThin512", AM::Array2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16, 1, 512},
        {TM::Depth2DThinPrt1K, "Depth2DThinPrt1K", AM::ArrayPrt2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16, 1, 1024},
        {TM::DisplayThinPrt, "DisplayThinPrt", AM::ArrayPrtTiledThin1, MicroTileMode::Display, PipeConfig::P8_32x32_8x16, 2, 64},
        {TM::Thin2DThin, "Thin2DThin", AM::Array2DTiledThin1, MicroTileMode::Thin, PipeConfig::P8_32x32_16x16, 2, 64},
        {TM::Thin3DThin, "Thin3DThin", AM::Array3DTiledThin1, MicroTileMode::Thin, PipeConfig::P8_32x32_8x16, 2, 64},
        {TM::Thick2DXThick, "Thick2DXThick", AM::Array2DTiledXThick, MicroTileMode::Thick, PipeConfig::P8_32x32_16x16, 1, 64},
        {TM::Thick3DThickPrt, "Thick3DThickPrt", AM::ArrayPrt3DTiledThick, MicroTileMode::Thick, PipeConfig::P8_32x32_8x16, 1, 64},
        {TM::DisplayLinearGeneral, "DisplayLinearGeneral", AM::ArrayLinearGeneral, MicroTileMode::Display, PipeConfig::P2, 1, 64},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(NameOf(r.mode), r.name);
        EXPECT_EQ(GetArrayMode(r.mode), r.array) << r.name;
        EXPECT_EQ(GetMicroTileMode(r.mode), r.micro) << r.name;
        EXPECT_EQ(GetPipeConfig(r.mode), r.pipe) << r.name;
        // The alternate pipe configuration is the 16-pipe one for all rows but the linear mode,
        // which keeps P2.
        EXPECT_EQ(GetAltPipeConfig(r.mode), r.mode == TM::DisplayLinearGeneral ? PipeConfig::P2 : PipeConfig::P16_32x32_8x16);
        EXPECT_EQ(GetSampleSplit(r.mode), r.split) << r.name;
        EXPECT_EQ(GetTileSplitHw(r.mode), r.split_hw) << r.name;
    }
    // Names are empty for values with no mode, so NameOf can be used in messages on any number.
    // This loop covers the gap from 27 to 30, and the check after it covers 32, past the end.
    for (u32 v = 27; v <= 30; ++v) {
        EXPECT_EQ(NameOf(static_cast<TM>(v)), "");
    }
    EXPECT_EQ(NameOf(static_cast<TM>(32)), "");
}

TEST(Tiling, ArrayAndMacroTileModeTables) {
    struct ArrayRow {
        AM mode;
        bool macro, prt;
        // Slices in one micro tile: 1 for linear and thin modes, 4 for thick and 8 for extra
        // thick.
        u32 thickness;
    };
    const ArrayRow arrays[] = {
        {AM::ArrayLinearGeneral, false, false, 1}, {AM::Array1DTiledThick, false, false, 4},
        {AM::Array2DTiledThin1, true, false, 1},   {AM::ArrayPrtTiledThin1, true, true, 1},
        {AM::Array2DTiledXThick, true, false, 8},  {AM::ArrayPrt3DTiledThin1, true, true, 1},
        {AM::Array3DTiledXThick, true, false, 8},  {AM::ArrayPrt3DTiledThick, true, true, 4},
    };
    for (const auto& a : arrays) {
        EXPECT_EQ(IsMacroTiled(a.mode), a.macro) << static_cast<u32>(a.mode);
        EXPECT_EQ(IsPrt(a.mode), a.prt) << static_cast<u32>(a.mode);
        EXPECT_EQ(GetMicroTileThickness(a.mode), a.thickness) << static_cast<u32>(a.mode);
    }
    struct MacroRow {
        // The alt columns hold the values for the alternate pipe setup. There is no alternate bank
        // width, so width stands alone.
        u32 mode, width, height, banks, aspect, alt_height, alt_banks, alt_aspect;
    };
    const MacroRow macros[] = {
        {0, 1, 4, 16, 4, 4, 8, 2}, {2, 1, 1, 16, 2, 2, 8, 1}, {6, 1, 1, 2, 1, 1, 4, 1},
        {8, 1, 8, 16, 4, 4, 16, 2}, {11, 1, 1, 16, 2, 1, 8, 1}, {15, 1, 1, 2, 1, 1, 2, 1},
    };
    for (const auto& m : macros) {
        const auto mode = static_cast<MacroTileMode>(m.mode);
        EXPECT_EQ(GetBankWidth(mode), m.width) << m.mode;
        EXPECT_EQ(GetBankHeight(mode), m.height) << m.mode;
        EXPECT_EQ(GetNumBanks(mode), m.banks) << m.mode;
        EXPECT_EQ(GetMacrotileAspect(mode), m.aspect) << m.mode;
        EXPECT_EQ(GetAltBankHeight(mode), m.alt_height) << m.mode;
        EXPECT_EQ(GetAltNumBanks(mode), m.alt_banks) << m.mode;
        EXPECT_EQ(GetAltMacrotileAspect(mode), m.alt_aspect) << m.mode;
    }
    // Both 8-pipe layouts must give 8: they differ in how tiles are spread, not in the number of
    // pipes.
    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_8x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_16x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P16_32x32_8x16), 16u);
}

TEST(Tiling, TileSplitAndMacroTileMode) {
    // Depth tiles take the split in bytes from the table, whatever the tile's own size.
    EXPECT_EQ(CalculateTileSplit(TM::Depth2DThin512, AM::Array2DTiledThin1, MicroTileMode::Depth, 32), 512u);
    // For colour, a 32-bit tile of 8x8 texels holds 64 * 4 = 256 bytes and is expected to give
    // 512. A 128-bit tile already holds 1024 and gives 1024, while an 8-bit tile holds just 64 and
    // is raised to 256.
    EXPECT_EQ(CalculateTileSplit(TM::Display2DThin, AM::Array2DTiledThin1, MicroTileMode::Display, 32), 512u);
    EXPECT_EQ(CalculateTileSplit(TM::Display2DThin, AM::Array2DTiledThin1, MicroTileMode::Display, 128), 1024u);
    EXPECT_EQ(CalculateTileSplit(TM::Thin1DThin, AM::Array1DTiledThin1, MicroTileMode::Thin, 8), 256u);

    struct Row {
        TM mode;
        // expect is the base-2 logarithm of the tile's bytes over 64, after limiting those bytes
        // to the split. For 32 bits and 4 samples, 256 * 4 = 1024 is cut to 512, and 512 / 64 = 8
        // gives 3. Partially resident modes add 8, so 2 becomes 10. Under 64 bytes the quotient is
        // 0 and the result is -1, which reads as 0xFFFFFFFF, or 7 once the 8 is added.
        u32 bpp, samples, expect;
    };
    const Row rows[] = {
        {TM::Thin2DThin, 32, 1, 2},          // 256 bytes, split 512
        {TM::Thin2DThin, 32, 4, 3},          // 1024 bytes limited to the split of 512
        {TM::Thin2DThin, 128, 16, 4},        // limited to the split of 1024
        {TM::Thin2DThin, 8, 1, 0},           // 64 bytes
        {TM::Thin2DThin, 4, 1, 0xFFFFFFFF},  // 32 bytes: under one unit
        {TM::Thin2DThinPrt, 32, 1, 10},
        {TM::Thin2DThinPrt, 4, 1, 7},
        {TM::Thick2DThick, 32, 1, 4},        // 1024 bytes, split 1024
        {TM::Depth2DThin64, 32, 1, 0},       // 256 bytes limited to the depth split of 64
        {TM::Display2DThin, 16, 2, 2},
    };
    for (const auto& r : rows) {
        // Compared as numbers, because the result can be a value that no macro tile mode has.
        EXPECT_EQ(static_cast<u32>(CalculateMacrotileMode(r.mode, r.bpp, r.samples)), r.expect)
            << NameOf(r.mode) << " bpp " << r.bpp << " samples " << r.samples;
    }
}

TEST(Tiling, OutOfTableValuesStop) {
    struct Case {
        // The first word picks the function to call and the rest are its arguments. Each case has
        // at least two words, which the failure message below relies on.
        std::vector<std::string> args;
        const char* message;
    };
    // The cases sit just outside what is accepted: 129 bits against a limit of 128, and 0, 3 and
    // 32 samples where 16 is still valid above. The bank lookup of 0xFFFFFFFF is what a tile under
    // 64 bytes would lead to, so such a result must not be used as an index. Mode 28 has to be
    // reported as unknown before its tiling is judged.
    const Case cases[] = {
        {{"array-mode", "27"}, "Unreachable code!\nUnknown tile mode = 27"},
        {{"array-mode", "30"}, "Unreachable code!\nUnknown tile mode = 30"},
        {{"array-mode", "32"}, "Unreachable code!\nUnknown tile mode = 32"},
        {{"thickness", "16"}, "Unreachable code!\nUnknown array mode = 16"},
        {{"banks", "16"}, "Unreachable code!\nUnknown macro tile mode = 16"},
        {{"banks", "0xFFFFFFFF"}, "Unreachable code!\nUnknown macro tile mode = 4294967295"},
        {{"pipes", "3"}, "Unreachable code!\nUnknown pipe config = 3"},
        {{"macrotile", "14", "32", "0"}, "Assertion Failed!\nInvalid sample count 0"},
        {{"macrotile", "14", "32", "3"}, "Assertion Failed!\nInvalid sample count 3"},
        {{"macrotile", "14", "32", "32"}, "Assertion Failed!\nInvalid sample count 32"},
        {{"macrotile", "14", "0", "1"}, "Assertion Failed!\nInvalid bpp 0"},
        {{"macrotile", "14", "129", "1"}, "Assertion Failed!\nInvalid bpp 129"},
        {{"macrotile", "13", "32", "1"}, "Assertion Failed!\nTile mode not macro tiled"},
        {{"macrotile", "28", "32", "1"}, "Unreachable code!\nUnknown tile mode = 28"},
    };
    for (const auto& c : cases) {
        const auto r = AmdGpuProbe(c.args);
        EXPECT_EQ(r.status, 23) << c.args[0] << " " << c.args[1];
        // Just the end of the text is compared, so whatever is printed before the message, such as
        // a source position, may change freely.
        EXPECT_TRUE(r.err.ends_with(": " + StopText(c.message))) << r.err;
    }
}

} // namespace
