/*
 * Checks the pixel format queries against tables written out by hand: the sizes and names of data
 * formats, and the host view and number conversion picked for a number format and data format
 * together. The first two tests call the functions in this process and compare row by row. The
 * last one passes the inputs that end the process to AmdGpuProbe and checks the exit status and
 * both output streams it hands back. The tests share no state.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "amdgpu_probe.h"
#include "video_core/amdgpu/pixel_format.h"

namespace {

using namespace AmdGpu;
using DF = DataFormat;
using NF = NumberFormat;
using NC = NumberConversion;

// Block and element sizes differ only in the Bc rows, where a block covers 16 elements: FormatBc1
// has 64 / 16 = 4 bits per element, FormatBc7 128 / 16 = 8.
TEST(PixelFormat, EveryDataFormatHasItsSizes) {
    struct Row {
        u32 value;
        const char* name; // null: no name
        u32 components, bits_per_block, bits_per_element;
    };
    // Both size functions must return this for the holes in the numbering (15 and 23 to 31), while
    // NumComponents returns 0 for them.
    constexpr u32 kNone = 0xFFFFFFFF;
    const Row rows[] = {
        {0, "FormatInvalid", 0, 0, 0},          {1, "Format8", 1, 8, 8},
        {2, "Format16", 1, 16, 16},             {3, "Format8_8", 2, 16, 16},
        {4, "Format32", 1, 32, 32},             {5, "Format16_16", 2, 32, 32},
        {6, "Format10_11_11", 3, 32, 32},       {7, "Format11_11_10", 3, 32, 32},
        {8, "Format10_10_10_2", 4, 32, 32},     {9, "Format2_10_10_10", 4, 32, 32},
        {10, "Format8_8_8_8", 4, 32, 32},       {11, "Format32_32", 2, 64, 64},
        {12, "Format16_16_16_16", 4, 64, 64},   {13, "Format32_32_32", 3, 96, 96},
        {14, "Format32_32_32_32", 4, 128, 128}, {15, nullptr, 0, kNone, kNone},
        {16, "Format5_6_5", 3, 16, 16},         {17, "Format1_5_5_5", 4, 16, 16},
        {18, "Format5_5_5_1", 4, 16, 16},       {19, "Format4_4_4_4", 4, 16, 16},
        {20, "Format8_24", 2, 32, 32},          {21, "Format24_8", 2, 32, 32},
        {22, "FormatX24_8_32", 2, 64, 64},      {23, nullptr, 0, kNone, kNone},
        {24, nullptr, 0, kNone, kNone},         {25, nullptr, 0, kNone, kNone},
        {26, nullptr, 0, kNone, kNone},         {27, nullptr, 0, kNone, kNone},
        {28, nullptr, 0, kNone, kNone},         {29, nullptr, 0, kNone, kNone},
        {30, nullptr, 0, kNone, kNone},         {31, nullptr, 0, kNone, kNone},
        {32, "FormatGB_GR", 3, 16, 16},         {33, "FormatBG_RG", 3, 16, 16},
        {34, "Format5_9_9_9", 4, 32, 32},       {35, "FormatBc1", 4, 64, 4},
        {36, "FormatBc2", 4, 128, 8},           {37, "FormatBc3", 4, 128, 8},
        {38, "FormatBc4", 1, 64, 4},            {39, "FormatBc5", 2, 128, 8},
        {40, "FormatBc6", 3, 128, 8},           {41, "FormatBc7", 4, 128, 8},
    };
    // The rows cover 0 to 41 without a gap; 42 already counts as invalid, as the last test shows.
    ASSERT_EQ(std::size(rows), 42u);
    for (const auto& r : rows) {
        const auto f = static_cast<DF>(r.value);
        EXPECT_EQ(NumComponents(f), r.components) << r.value;
        EXPECT_EQ(NumBitsPerBlock(f), r.bits_per_block) << r.value;
        EXPECT_EQ(NumBitsPerElement(f), r.bits_per_element) << r.value;
        // A hole has no name to ask for: the lookup ends the process and would take this test down
        // with it. The last test covers that with value 15.
        if (r.name) {
            EXPECT_EQ(NameOf(f), r.name);
            EXPECT_EQ(fmt::format("{}", f), r.name);
        }
    }
    EXPECT_EQ(fmt::format("{}", NF::SnormNz), "SnormNz");
    EXPECT_EQ(NameOf(NF::Unscaled), "Unscaled");
}

TEST(PixelFormat, HostViewAndConversionComeInPairs) {
    struct Row {
        NF number;
        DF data;
        NF view;
        NC conversion;
    };
    // The data format matters as much as the number format. Unorm stays Unorm on Format16 but
    // becomes Uint on 32-bit components, SnormNz picks its conversion by component width, and Srgb
    // gets a conversion on FormatBc6 but none on FormatBc4 or FormatBc5. Value 8 must come back
    // unchanged.
    const Row rows[] = {
        {NF::Unorm, DF::Format16, NF::Unorm, NC::NoConversion},
        {NF::Unorm, DF::Format32, NF::Uint, NC::Uint32AsUnorm},
        {NF::Unorm, DF::Format32_32, NF::Uint, NC::Uint32AsUnorm},
        {NF::Unorm, DF::Format32_32_32_32, NF::Uint, NC::Uint32AsUnorm},
        {NF::Uscaled, DF::Format8_8_8_8, NF::Uint, NC::UintAsUscaled},
        {NF::Sscaled, DF::Format16_16, NF::Sint, NC::SintAsSscaled},
        {NF::SnormNz, DF::Format8, NF::Sint, NC::Sint8AsSnormNz},
        {NF::SnormNz, DF::Format8_8_8_8, NF::Sint, NC::Sint8AsSnormNz},
        {NF::SnormNz, DF::Format16_16_16_16, NF::Sint, NC::Sint16AsSnormNz},
        {NF::Float, DF::Format8, NF::Uint, NC::NoConversion},
        {NF::Float, DF::Format32, NF::Float, NC::NoConversion},
        {NF::Srgb, DF::FormatBc7, NF::Srgb, NC::NoConversion},
        {NF::Srgb, DF::FormatBc6, NF::Unorm, NC::UnormAsSrgb},
        {NF::Srgb, DF::FormatBc4, NF::Unorm, NC::NoConversion},
        {NF::Srgb, DF::FormatBc5, NF::Unorm, NC::NoConversion},
        {NF::Srgb, DF::Format8_8_8_8, NF::Srgb, NC::NoConversion},
        {NF::Ubnorm, DF::Format8_8, NF::Unorm, NC::UnormAsUbnorm},
        {NF::Snorm, DF::Format32, NF::Snorm, NC::NoConversion},
        {NF::Uint, DF::Format32, NF::Uint, NC::NoConversion},
        {NF::UbnormNz, DF::Format8, NF::UbnormNz, NC::NoConversion},
        {static_cast<NF>(8), DF::Format8, static_cast<NF>(8), NC::NoConversion},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(RemapNumberFormat(r.number, r.data), r.view)
            << static_cast<u32>(r.number) << "/" << static_cast<u32>(r.data);
        EXPECT_EQ(MapNumberConversion(r.number, r.data), r.conversion)
            << static_cast<u32>(r.number) << "/" << static_cast<u32>(r.data);
    }
}

TEST(PixelFormat, UndefinedValuesStop) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Data format 4 is Format32 in the first test's table. The value 0xFFFFFFFF must appear in the
    // message as an unsigned decimal.
    const Case cases[] = {
        {{"components", "42"}, "Assertion Failed!\nInvalid data format = 42"},
        {{"components", "0xFFFFFFFF"}, "Assertion Failed!\nInvalid data format = 4294967295"},
        {{"name-data", "15"}, "Unreachable code!"},
        {{"conversion", "6", "4"}, "Unreachable code!\ndata_fmt = 4"},
    };
    for (const auto& c : cases) {
        const auto r = AmdGpuProbe(c.args);
        EXPECT_EQ(r.status, 23) << c.args[0];
        EXPECT_EQ(r.out, "");
        // Only the end of the error output is compared, since other text comes before the message.
        EXPECT_TRUE(r.err.ends_with(": " + StopText(c.message))) << r.err;
    }
}

} // namespace
