// The stand-alone rules of texture and sampler binding: usable T#s, the
// descriptor count, the image key, video-frame recognition, the access
// table and the sampler dword-0 fix-ups.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_texture_sets.h"

namespace {

using Vulkan::TsharpUse;

// Builds the smallest T# the rules can judge, with every field not set here left zero, so base and
// last level are both 0. Tests that need mip levels write them into the returned value.
AmdGpu::Image Tsharp(u64 address, u32 data_format, u32 num_format, u32 width = 64, u32 height = 64) {
    AmdGpu::Image image{};
    // The field counts units of 256 bytes: 0x10000 is stored as 0x100, and the low eight address
    // bits are lost. The 2^40 row stores 2^32, so that case relies on a field wider than 32 bits.
    image.base_address = address >> 8;
    image.data_format = data_format;
    image.num_format = num_format;
    // Sizes are stored less one, 64 as 63. A width of 0 would wrap, so callers pass at least 1.
    image.width = width - 1;
    image.height = height - 1;
    image.type = 9; // 2D
    return image;
}

TEST(TextureRules, TsharpTable) {
    struct Case {
        const char* name;
        AmdGpu::Image image;
        TsharpUse use;
    };
    // Level order is a rule of its own: both images share a valid address and format, so only base
    // 5 with last 2 can cause the rejection, while 2 to 5 passes.
    AmdGpu::Image inverted = Tsharp(0x10000, 10, 0);
    inverted.base_level = 5;
    inverted.last_level = 2;
    AmdGpu::Image levels = Tsharp(0x10000, 10, 0);
    levels.base_level = 2;
    levels.last_level = 5;
    const std::vector<Case> cases = {
        {"plain 8_8_8_8 unorm", Tsharp(0x10000, 10, 0), TsharpUse::Usable},
        {"address 0", Tsharp(0, 10, 0), TsharpUse::Null},
        {"data format 0", Tsharp(0x10000, 0, 0), TsharpUse::Null},
        {"number format 8", Tsharp(0x10000, 10, 8), TsharpUse::Rejected},
        {"number format 14", Tsharp(0x10000, 10, 14), TsharpUse::Rejected},
        {"data format 15", Tsharp(0x10000, 15, 0), TsharpUse::Rejected},
        {"data format 42", Tsharp(0x10000, 42, 0), TsharpUse::Rejected},
        {"data format 18 is 17", Tsharp(0x10000, 18, 0), TsharpUse::Usable},
        {"address at 2^40", Tsharp(u64{1} << 40, 10, 0), TsharpUse::Rejected},
        {"last level below base level", inverted, TsharpUse::Rejected},
        {"levels 2 to 5", levels, TsharpUse::Usable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ClassifyTsharp(c.image), c.use) << c.name;
    }
    // Formats 7, 8 and 18 are replaced by a neighbour before the usable test, so callers have to
    // judge the result and not the raw field.
    EXPECT_EQ(Vulkan::EffectiveDataFormat(7), 6u);
    EXPECT_EQ(Vulkan::EffectiveDataFormat(8), 9u);
    EXPECT_EQ(Vulkan::EffectiveDataFormat(18), 17u);
}

// The usable formats are those of the remapped data and number formats, for
// every pair of the two fields.
TEST(TextureRules, TsharpFormatsAsRemapped) {
    // The gaps are 15, 23 to 31, 42 and 43. They apply to the remapped format, so raw 8 is looked
    // up as 9.
    const auto usable_data = [](u32 f) { return f <= 14 || (f >= 16 && f <= 22) || (f >= 32 && f <= 41) || f >= 44; };
    // Leaves out 8, 14 and 15, the remaining values of a four-bit field.
    const auto usable_num = [](u32 f) { return f <= 7 || (f >= 9 && f <= 13); };
    // Starts at 1 because data format 0 gives Null, an outcome the two-way expectation below can't
    // express.
    for (u32 data = 1; data < 64; ++data) {
        for (u32 num = 0; num < 16; ++num) {
            const AmdGpu::Image image = Tsharp(0x10000, data, num);
            // Both halves must pass. The number format is worked out from the whole T# and not
            // from its own field alone, which is why the image is built first.
            const bool usable = usable_data(Vulkan::EffectiveDataFormat(data)) &&
                                usable_num(Vulkan::EffectiveNumFormat(image));
            EXPECT_EQ(Vulkan::ClassifyTsharp(image), usable ? TsharpUse::Usable : TsharpUse::Rejected)
                << "data format " << data << ", number format " << num;
        }
    }
}

// Only Dynamic mip storage takes one descriptor per level. Levels 2 to 5 give 5 - 2 + 1 = 4, while
// the default and Fixed kinds stay at 1 for the same image.
TEST(TextureRules, DescriptorCountFollowsMipKind) {
    AmdGpu::Image image = Tsharp(0x10000, 10, 0);
    image.base_level = 2;
    image.last_level = 5;
    Shader::ImageResource resource{};
    EXPECT_EQ(Vulkan::DescriptorCount(image, resource), 1u);
    resource.mip_storage = Shader::MipStorage::Dynamic;
    EXPECT_EQ(Vulkan::DescriptorCount(image, resource), 4u);
    resource.mip_storage = Shader::MipStorage::Fixed;
    EXPECT_EQ(Vulkan::DescriptorCount(image, resource), 1u);
    // Never a wrapped count, whoever asks.
    image.last_level = 1;
    resource.mip_storage = Shader::MipStorage::Dynamic;
    // Levels 2 to 1 would come to 1 - 2 + 1 = 0 by plain arithmetic, and a still lower last level
    // would wrap to a huge u32. The floor of 1 covers both.
    EXPECT_EQ(Vulkan::DescriptorCount(image, resource), 1u);
}

// The key has to separate one T# used in different ways, since depth and written uses differ only
// in the resource flags, and it has to repeat for equal input. The last part pins the exact
// arithmetic, so a change to the hash fails here even if keys stay distinct.
TEST(TextureRules, ImageKeyTellsVariantsApart) {
    const AmdGpu::Image image = Tsharp(0x10000, 10, 0);
    Shader::ImageResource plain{};
    Shader::ImageResource depth{};
    depth.is_depth = true;
    Shader::ImageResource written{};
    written.is_written = true;
    const u64 key = Vulkan::ImageKey(image, plain);
    EXPECT_EQ(key, Vulkan::ImageKey(image, plain));
    EXPECT_NE(key, Vulkan::ImageKey(image, depth));
    EXPECT_NE(key, Vulkan::ImageKey(image, written));
    EXPECT_NE(key, Vulkan::ImageKey(Tsharp(0x20000, 10, 0), plain));
    // The definition: flags times the golden ratio, then the four words.
    u64 expected = 0;
    // Four u64 words are the first 32 bytes of the T#. They are copied with memcpy because reading
    // the struct through a u64 pointer would break the aliasing rules.
    std::array<u64, 4> words;
    std::memcpy(words.data(), &image, sizeof(words));
    // Each word is mixed into the result of the one before, so word order matters. The plain
    // resource has no flags set, which is why the running value can start at 0.
    for (const u64 word : words) {
        expected = (expected ^ word) * 0xFF51AFD7ED558CCDull;
        // Folds the high half into the low half, because a multiplication alone never carries high
        // bits downwards. The product wraps modulo 2^64, which is defined for unsigned values.
        expected ^= expected >> 32;
    }
    EXPECT_EQ(key, expected);
}

// Two images count as a video frame when the second has exactly half the first's width and height,
// but the ratio alone isn't enough: 318x180 with 159x90 is an exact half and is still refused.
// 320x181 shows that one row too many also fails.
TEST(TextureRules, VideoFrameNeedsHalfSizeChroma) {
    struct Case {
        u32 luma_width;
        u32 luma_height;
        u32 chroma_width;
        u32 chroma_height;
        bool video;
    };
    const std::vector<Case> cases = {
        {640, 360, 320, 180, true},
        {320, 180, 160, 90, true},
        {318, 180, 159, 90, false},
        {640, 360, 320, 181, false},
        {640, 360, 640, 360, false},
    };
    for (const Case& c : cases) {
        // Order and formats are fixed: the full-size image comes first with data format 1, the
        // half-size one second with data format 3. Only the sizes vary between rows.
        const std::array<AmdGpu::Image, 2> images = {Tsharp(0x10000, 1, 0, c.luma_width, c.luma_height),
                                                     Tsharp(0x20000, 3, 0, c.chroma_width, c.chroma_height)};
        EXPECT_EQ(Vulkan::IsVideoFrame(images), c.video) << c.luma_width << "x" << c.luma_height;
    }
    // A lone first image of an accepted size must be refused without looking for a second one.
    const std::array<AmdGpu::Image, 1> luma_only = {Tsharp(0x10000, 1, 0, 640, 360)};
    EXPECT_FALSE(Vulkan::IsVideoFrame(luma_only));
}

TEST(TextureRules, AccessTable) {
    using L = vk::ImageLayout;
    struct Case {
        // These six are passed to ChooseTextureAccess in this order. In the table the whole image
        // is asked for only when it is attached and not depth, and a proxy is tried only in the
        // row that sets proxy.
        bool attached, storage, depth, proxy, feedback, target;
        // With attached and target set and no storage or depth, feedback decides the layout: the
        // feedback-loop layout when true, eGeneral when false. Depth images read without storage
        // get the read-only depth layout, attached or not.
        L layout;
        bool whole;
        bool try_proxy;
    };
    const std::vector<Case> cases = {
        {false, true, false, false, true, false, L::eGeneral, false, false},
        {true, true, true, false, true, true, L::eGeneral, false, false},
        {true, false, false, false, true, true, L::eAttachmentFeedbackLoopOptimalEXT, true, false},
        {true, false, false, false, false, true, L::eGeneral, true, false},
        {true, true, false, false, true, false, L::eGeneral, true, false},
        {true, false, true, false, true, true, L::eDepthStencilReadOnlyOptimal, false, false},
        {false, false, false, true, true, false, L::eShaderReadOnlyOptimal, false, true},
        {false, false, false, false, true, false, L::eShaderReadOnlyOptimal, false, false},
        {false, false, true, false, true, false, L::eDepthStencilReadOnlyOptimal, false, false},
    };
    // Rows have no names, so the index printed on failure identifies the row.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Vulkan::TextureAccess a =
            Vulkan::ChooseTextureAccess(c.attached, c.storage, c.depth, c.proxy, c.feedback, c.target);
        EXPECT_EQ(a.layout, c.layout) << i;
        EXPECT_EQ(a.whole_image, c.whole) << i;
        EXPECT_EQ(a.try_proxy, c.try_proxy) << i;
    }
}

TEST(TextureRules, SamplerFixups) {
    using Shader::SamplerSharpPatch;
    // Word 0 has bits 12 to 19 set and word 1 is zero. Only the DisableAnisoAtLevel0 rows select
    // between them, through aux; the other rows pass 0xFFFF, which lies past the list, so their
    // results can't depend on it.
    const std::vector<u32> flat = {0x000FF000u, 0u};
    struct Case {
        SamplerSharpPatch kind;
        u32 dword0;
        u16 aux;
        // ClampToLastTexel replaces the low nine bits with 0x12, ClampToWrap clears them, and
        // ClearAniso clears bits 9 to 11 and 16 to 18. DisableAnisoAtLevel0 clears bits 9 to 11
        // for aux 1, where the selected word is 0, and changes nothing for aux 0.
        u32 expected;
    };
    const std::vector<Case> cases = {
        {SamplerSharpPatch::ClampToLastTexel, 0xFFFFFFFFu, 0xFFFF, 0xFFFFFE12u},
        {SamplerSharpPatch::ClampToLastTexel, 0u, 0xFFFF, 0x12u},
        {SamplerSharpPatch::ClampToWrap, 0xFFFFFFFFu, 0xFFFF, 0xFFFFFE00u},
        {SamplerSharpPatch::ClearAniso, 0xFFFFFFFFu, 0xFFFF, 0xFFF8F1FFu},
        {SamplerSharpPatch::DisableAnisoAtLevel0, 0xFFFFFFFFu, 1, 0xFFFFF1FFu},
        {SamplerSharpPatch::DisableAnisoAtLevel0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
        {SamplerSharpPatch::None, 0x1234u, 0xFFFF, 0x1234u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::FixSamplerDword0(c.kind, c.dword0, flat, c.aux), c.expected)
            << static_cast<u32>(c.kind) << " " << c.aux;
    }
}

// Each mask bit picks the source of one dword: set takes flat[sharp_dw[i]], clear keeps the inline
// value. With 0b0101, dword 0 is flat[3] = 0x44 and dword 2 is flat[1] = 0x22, while dwords 1 and
// 3 stay 0xA1 and 0xA3 and their indices are ignored.
TEST(TextureRules, SsharpAssembly) {
    const std::vector<u32> flat = {0x11u, 0x22u, 0x33u, 0x44u};
    Shader::SamplerResource resource{};
    resource.inline_sharp = {0xA0u, 0xA1u, 0xA2u, 0xA3u};
    resource.sharp_dw = {3, 2, 1, 0};
    resource.sharp_mask = 0b0101;
    EXPECT_EQ(Vulkan::AssembleSsharp(resource, flat), (std::array<u32, 4>{0x44u, 0xA1u, 0x22u, 0xA3u}));
    resource.sharp_patch = Shader::SamplerSharpPatch::ClampToLastTexel;
    // The fix-up works on the assembled dword: 0x44 loses its low nine bits and gains 0x12.
    EXPECT_EQ(Vulkan::AssembleSsharp(resource, flat)[0], 0x12u);
    // An unknown index gives an all-zero S#, fix-up or not.
    resource.sharp_dw[2] = Shader::UnknownSharpDword;
    // The patch is still ClampToLastTexel here, so dword 0 would read 0x12 if the fix-up ran on
    // the failed result.
    EXPECT_EQ(Vulkan::AssembleSsharp(resource, flat), (std::array<u32, 4>{}));
    // So does an index past the flattened dwords.
    resource.sharp_dw = {9, 2, 1, 0};
    EXPECT_EQ(Vulkan::AssembleSsharp(resource, flat), (std::array<u32, 4>{}));
}

// The slot ignores bit 0 of the key and comes out odd, so a key and its partner with that bit
// flipped land together. The upper bound keeps the slot usable as an index among kSets entries.
TEST(TextureRules, KeysDifferingInBitZeroShareASetSlot) {
    for (const u64 key : {0x1234'5678'9ABC'DEF0ull, 0x7FFEull, 0ull}) {
        EXPECT_EQ(Vulkan::TextureSetSlot(key), Vulkan::TextureSetSlot(key ^ 1));
        EXPECT_EQ(Vulkan::TextureSetSlot(key) & 1u, 1u);
        EXPECT_LT(Vulkan::TextureSetSlot(key), Vulkan::TextureBindState::kSets);
    }
}

} // namespace
