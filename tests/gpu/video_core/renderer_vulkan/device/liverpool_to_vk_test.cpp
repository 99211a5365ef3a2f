// The guest-to-Vulkan format tables, clear colours and state mappings.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace {
namespace liverpool_to_vk {

namespace L = Vulkan::LiverpoolToVK;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;

// The critical line of a fatal check, then the stop line.
std::string Stop(const std::string& message) {
    // The result is a regular expression that EXPECT_EXIT matches against the child's stderr, so
    // the bracket and the parentheses of the fixed text are escaped. The message goes in
    // unescaped: a caller whose text holds characters such as ( or * must escape them itself. The
    // ".*" skips whatever stands between the level and the message, and the final $ makes the stop
    // line the last thing printed.
    return "Debug\\] <Critical> .*: " + message + "\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$";
}

// Runs the body with stderr redirected and returns what it wrote. GoogleTest allows one stderr
// capture at a time, so calls must not be nested, and a failure message printed inside the body
// would end up in the returned text.
template <typename F>
std::string Captured(F&& body) {
    testing::internal::CaptureStderr();
    std::forward<F>(body)();
    return testing::internal::GetCapturedStderr();
}

// Walks the table and asks both lookups for each row's own pair, so the table and the search are
// checked against each other. The literal cases further down then pin some rows to fixed values,
// which the walk alone can't do because it takes its expectations from the table.
TEST(LiverpoolFormats, EveryRowIsWhatTheLookupGives) {
    ASSERT_EQ(L::SurfaceFormats().size(), 80u);
    std::set<std::pair<u32, u32>> seen;
    for (const L::SurfaceFormatEntry& row : L::SurfaceFormats()) {
        // insert().second is false when the pair was already there. Two rows with one key would
        // leave the answer dependent on the search order.
        EXPECT_TRUE(seen.insert({row.format, row.second}).second) << row.format << " " << row.second;
        const auto data = static_cast<DataFormat>(row.format);
        const auto number = static_cast<NumberFormat>(row.second);
        EXPECT_EQ(L::TrySurfaceFormat(data, number), row.vk_format);
        // SurfaceFormat ends the process for a pair it doesn't know, so this also shows that every
        // row, those of FormatInvalid included, gets through without a stop.
        EXPECT_EQ(L::SurfaceFormat(data, number), row.vk_format);
        // Compares two booleans and so checks both directions: FormatInvalid rows must give
        // eUndefined, and no other row may. TrySurfaceFormat also answers eUndefined for a pair
        // without a row, so a real format mapped to it would look like a missing one.
        EXPECT_EQ(row.vk_format == vk::Format::eUndefined, data == DataFormat::FormatInvalid);
    }
    const struct {
        DataFormat data;
        NumberFormat number;
        vk::Format format;
        u64 flags;
    } cases[] = {
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, vk::Format::eR8G8B8A8Unorm, 0x18000C0C3},
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb, vk::Format::eR8G8B8A8Srgb, 0xC081},
        {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, vk::Format::eR16G16B16A16Snorm, 0xC041},
        {DataFormat::Format32_32_32, NumberFormat::Float, vk::Format::eR32G32B32Sfloat, 0xC041},
        {DataFormat::Format10_11_11, NumberFormat::Float, vk::Format::eB10G11R11UfloatPack32, 0x18000C0C3},
        {DataFormat::Format2_10_10_10, NumberFormat::Sint, vk::Format::eA2B10G10R10SintPack32, 0x18000C0C3},
        {DataFormat::Format5_6_5, NumberFormat::Unorm, vk::Format::eR5G6B5UnormPack16, 0x18000C083},
        {DataFormat::Format4_4_4_4, NumberFormat::Unorm, vk::Format::eB4G4R4A4UnormPack16, 0x18000C083},
        {DataFormat::Format5_9_9_9, NumberFormat::Float, vk::Format::eE5B9G9R9UfloatPack32, 0xC001},
        {DataFormat::FormatBc6, NumberFormat::Snorm, vk::Format::eBc6HSfloatBlock, 0xC001},
        {DataFormat::FormatInvalid, NumberFormat::Srgb, vk::Format::eUndefined, 0xC081},
    };
    for (const auto& c : cases) {
        // The comparisons sit inside the if, so a pair missing from the table would pass without a
        // single check. This flag turns that into a failure.
        bool found = false;
        for (const L::SurfaceFormatEntry& row : L::SurfaceFormats()) {
            if (row.format == static_cast<u32>(c.data) && row.second == static_cast<u32>(c.number)) {
                found = true;
                EXPECT_EQ(row.vk_format, c.format) << vk::to_string(c.format);
                // Compares the whole mask, so an extra flag fails as much as a missing one.
                EXPECT_EQ(static_cast<u64>(row.flags), c.flags) << vk::to_string(c.format);
            }
        }
        EXPECT_TRUE(found) << vk::to_string(c.format);
    }
}

// TrySurfaceFormat must answer eUndefined for pairs of named values without a row and also for raw
// numbers cast to the enums, without ending the process.
TEST(LiverpoolFormats, PairsWithoutARow) {
    EXPECT_EQ(L::TrySurfaceFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm), vk::Format::eUndefined);
    EXPECT_EQ(L::TrySurfaceFormat(DataFormat::Format32, NumberFormat::Unorm), vk::Format::eUndefined);
    EXPECT_EQ(L::TrySurfaceFormat(static_cast<DataFormat>(64), NumberFormat::Unorm), vk::Format::eUndefined);
    EXPECT_EQ(L::TrySurfaceFormat(DataFormat::Format8, static_cast<NumberFormat>(16)), vk::Format::eUndefined);
    // Here eUndefined is a regular answer even from the strict lookup, which would exit with code
    // 23 for an unknown pair.
    EXPECT_EQ(L::SurfaceFormat(DataFormat::FormatInvalid, NumberFormat::Float), vk::Format::eUndefined);
}

TEST(LiverpoolFormatsDeathTest, UnknownPairsStop) {
    // The threadsafe style starts the test binary again for each death check instead of only
    // forking, so threads already running in the parent can't disturb the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(L::SurfaceFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm), testing::ExitedWithCode(23),
                Stop("Assertion Failed!\nUnknown data_format=8 and num_format=0"));
    // 2 is the gap in the depth table, whose z values are 0, 1 and 3. The message prints both
    // values as plain numbers.
    EXPECT_EXIT(L::DepthFormat(static_cast<ZFormat>(2), StencilFormat::Invalid), testing::ExitedWithCode(23),
                Stop("Assertion Failed!\nUnknown z_format=2 and stencil_format=0"));
}

TEST(LiverpoolFormats, DepthTable) {
    ASSERT_EQ(L::DepthFormats().size(), 6u);
    // Three z values times two stencil values give the six rows. Stencil without depth (0, 1)
    // still gets a combined format, the same one as (3, 1), and only (0, 0) is undefined.
    const struct {
        u32 z, stencil;
        vk::Format format;
    } cases[] = {
        {0, 0, vk::Format::eUndefined},  {0, 1, vk::Format::eD32SfloatS8Uint}, {1, 0, vk::Format::eD16Unorm},
        {1, 1, vk::Format::eD16UnormS8Uint}, {3, 0, vk::Format::eD32Sfloat},    {3, 1, vk::Format::eD32SfloatS8Uint},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L::DepthFormat(static_cast<ZFormat>(c.z), static_cast<StencilFormat>(c.stencil)), c.format)
            << c.z << " " << c.stencil;
    }
    for (const L::SurfaceFormatEntry& row : L::DepthFormats()) {
        EXPECT_EQ(static_cast<u64>(row.flags), 0x200u);
    }
}

// Builds a colour buffer that is zero except for the fields set here. The two words are the raw
// clear registers; w1 matters only for formats wider than 32 bits, so most cases leave it at 0.
AmdGpu::ColorBuffer Target(DataFormat format, u32 number_type, u32 comp_swap, u32 w0, u32 w1 = 0) {
    AmdGpu::ColorBuffer cb{};
    cb.info.format = static_cast<u32>(format);
    cb.info.number_type = number_type;
    cb.info.comp_swap = comp_swap;
    cb.clear_word = {w0, w1};
    return cb;
}

// Gives the bit pattern of a float, so that float and integer results fit one u32 array and
// compare exactly. 0.0f has the pattern 0, which is why a plain 0 stands for it in float cases.
constexpr u32 F(float value) {
    return std::bit_cast<u32>(value);
}

TEST(LiverpoolClearValues, DecodedAndSwizzled) {
    constexpr u32 kUnorm = 0, kSnorm = 1, kUint = 4, kSrgbCode = 6, kFloat = 7;
    // In the first case 0x80FF0040 holds the bytes 0x40, 0x00, 0xFF, 0x80 from the lowest up. Swap
    // 1 exchanges the first and third, giving 255/255, 0, 64/255 and 128/255. In "4444" the lowest
    // nibble of 0xF00F lands in blue and the highest in alpha. In "32323232 float" the first three
    // components all read word 0 and the fourth reads word 1. Unsupported buffer formats give 0,
    // 0, 0 and a one in alpha: integer 1 for Uint, 1.0f for the other number types used.
    const struct {
        const char* name;
        AmdGpu::ColorBuffer cb;
        std::array<u32, 4> expected;
        const char* log; // an error line that must appear, or null for none
    } cases[] = {
        {"8888 swap 1", Target(DataFormat::Format8_8_8_8, kUnorm, 1, 0x80FF0040u),
         {F(1.0f), F(0.0f), F(64 / 255.0f), F(128 / 255.0f)}, nullptr},
        {"8 uint", Target(DataFormat::Format8, kUint, 0, 5), {5, 0, 0, 0}, nullptr},
        {"565 red", Target(DataFormat::Format5_6_5, kUnorm, 0, 0xF800), {F(1.0f), 0, 0, 0}, nullptr},
        {"1010102 float", Target(DataFormat::Format10_10_10_2, kFloat, 0, 0x12345678), {F(1.0f), 0, 0, 0},
         "Unsupported number type Float for format Format10_10_10_2"},
        {"32323232 float", Target(DataFormat::Format32_32_32_32, kFloat, 0, F(1.0f), 0),
         {F(1.0f), F(1.0f), F(1.0f), 0}, nullptr},
        {"8888 srgb code", Target(DataFormat::Format8_8_8_8, kSrgbCode, 0, 0xFF000000u), {0, 0, 0, F(1.0f)}, nullptr},
        {"88 snorm", Target(DataFormat::Format8_8, kSnorm, 0, 0x0081u), {F(-127 / 127.0f), 0, 0, 0}, nullptr},
        // One-component formats read the fourth selector as the first.
        {"32 float swap 3", Target(DataFormat::Format32, kFloat, 3, F(0.5f)), {F(0.5f), 0, 0, 0}, nullptr},
        {"16 float", Target(DataFormat::Format16, kFloat, 0, 0x3C00), {F(1.0f), 0, 0, 0}, nullptr},
        {"4444", Target(DataFormat::Format4_4_4_4, kUnorm, 0, 0xF00F), {0, 0, F(1.0f), F(1.0f)}, nullptr},
        {"32 unorm", Target(DataFormat::Format32, kUnorm, 0, 7), {0, 0, 0, 0},
         "Unsupported number type Unorm for format Format32"},
        {"323232", Target(DataFormat::Format32_32_32, kUint, 0, 7), {0, 0, 0, 1},
         "Unsupported color buffer format: Format32_32_32"},
        // No components: the result without a selector row, and a number for
        // a value without a name.
        {"invalid", Target(DataFormat::FormatInvalid, kFloat, 3, 7), {0, 0, 0, F(1.0f)},
         "Unsupported color buffer format: FormatInvalid"},
        {"unnamed 15", Target(static_cast<DataFormat>(15), kUnorm, 3, 7), {0, 0, 0, F(1.0f)},
         "Unsupported color buffer format: 15"},
        {"unnamed 31", Target(static_cast<DataFormat>(31), kUint, 0, 7), {0, 0, 0, 1},
         "Unsupported color buffer format: 31"},
    };
    for (const auto& c : cases) {
        vk::ClearValue value{};
        // Only the conversion runs under capture. The checks come afterwards, so their failure
        // output isn't swallowed.
        const std::string log = Captured([&] { value = L::ColorBufferClearValue(c.cb); });
        EXPECT_EQ(value.color.uint32[0], c.expected[0]) << c.name;
        EXPECT_EQ(value.color.uint32[1], c.expected[1]) << c.name;
        EXPECT_EQ(value.color.uint32[2], c.expected[2]) << c.name;
        EXPECT_EQ(value.color.uint32[3], c.expected[3]) << c.name;
        if (c.log) {
            // Two searches, one for the prefix and one for the message with its line end, leave
            // the source location between them open.
            EXPECT_NE(log.find(std::string("GPU [Render.Vulkan] <Error> ")), std::string::npos) << c.name << log;
            EXPECT_NE(log.find(std::string(": ") + c.log + "\n"), std::string::npos) << c.name << log;
        } else {
            // A supported format must write nothing at all to stderr, not merely no error.
            EXPECT_EQ(log, "") << c.name;
        }
    }
}

TEST(LiverpoolClearValues, SpecExampleFloats) {
    // The same clear word as in the first table case, read as floats: the low byte 0x40 moves to
    // blue as 64/255 = 0.25098, and 0x80 stays in alpha as 128/255 = 0.50196.
    const vk::ClearValue v = L::ColorBufferClearValue(Target(DataFormat::Format8_8_8_8, 0, 1, 0x80FF0040u));
    EXPECT_NEAR(v.color.float32[2], 0.25098f, 1e-5);
    EXPECT_NEAR(v.color.float32[3], 0.50196f, 1e-5);
}

} // namespace liverpool_to_vk
} // namespace
