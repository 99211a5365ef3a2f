/*
 * Looks up pairs of Vulkan formats and compares the answers with fixed expectations. The left and
 * right formats are not interchangeable: BC1 RGBA against R16G16B16A16 matches, and the reverse
 * does not. A second test covers a format with no table entry and the bits that make up a
 * compatibility class.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "video_core/texture_cache/format_compatibility.h"

namespace {

using VideoCore::IsVulkanFormatCompatible;
using F = vk::Format;

TEST(FormatCompatibility, Table) {
    struct Row {
        F lhs, rhs;
        bool expected;
    };
    const Row rows[] = {
        {F::eR8G8B8A8Unorm, F::eB8G8R8A8Srgb, true},
        {F::eB8G8R8A8Srgb, F::eR8G8B8A8Unorm, true},
        {F::eR32Sfloat, F::eA2B10G10R10UnormPack32, true},
        {F::eBc1RgbaUnormBlock, F::eR16G16B16A16Sfloat, true},
        {F::eR16G16B16A16Sfloat, F::eBc1RgbaUnormBlock, false},
        {F::eBc7UnormBlock, F::eR32G32B32A32Uint, true},
        {F::eBc1RgbUnormBlock, F::eBc4UnormBlock, false},
        {F::eBc2UnormBlock, F::eBc3UnormBlock, false},
        {F::eBc1RgbUnormBlock, F::eBc1RgbSrgbBlock, true},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eR32Sfloat, F::eD32Sfloat, false},
        {F::eD32Sfloat, F::eD32Sfloat, true},
        {F::eR8Unorm, F::eUndefined, true},
        {F::eUndefined, F::eR8Unorm, false},
        {F::eR8Unorm, F::eR16Unorm, false},
        {F::eAstc4x4UnormBlock, F::eAstc4x4UnormBlock, true},
        {F::eA4B4G4R4UnormPack16, F::eR8G8Uint, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IsVulkanFormatCompatible(r.lhs, r.rhs), r.expected)
            << vk::to_string(r.lhs) << " / " << vk::to_string(r.rhs);
    }
}

// ASTC 4x4 paired with itself is true in the table above, so identical formats must be answered
// before the lookup that throws here.
TEST(FormatCompatibility, FormatOutsideTableIsAnError) {
    EXPECT_THROW((void)IsVulkanFormatCompatible(F::eAstc4x4UnormBlock, F::eR8Unorm), std::out_of_range);
    // A shared 64-bit size is not enough, which is why BC1 against BC4 fails.
    EXPECT_EQ(VideoCore::GetCompatibilityClass(F::eBc1RgbUnormBlock),
              VideoCore::CompatibilityClass::Bits64 | VideoCore::CompatibilityClass::Bc1Rgb);
}

} // namespace
