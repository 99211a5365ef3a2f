/*
 * Turns sampler descriptors into Vulkan sampler parameters and checks the result against the
 * device limits and the user's anisotropy setting. It also checks that the sampler key changes
 * with whatever changes the sampler: the compare flag, the LOD bias and the border colour.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "video_core/texture_cache/sampler.h"

namespace {

using namespace VideoCore;

// Fields not given here stay zero, so a test sees no LOD bias or border colour unless it sets one.
// max_aniso is an exponent: 2 means a ratio of 4, and 4 means 16.
AmdGpu::Sampler Descriptor(u32 mag, u32 min, u32 mip, u32 aniso) {
    AmdGpu::Sampler s{};
    s.xy_mag_filter = mag;
    s.xy_min_filter = min;
    s.mip_filter = mip;
    s.max_aniso = aniso;
    return s;
}

struct AnisoCase {
    const char* name;
    AmdGpu::Sampler sampler;
    s32 setting;
    bool compare;
    bool supported;
    bool enabled;
    float max_anisotropy;
};

// A setting above 0 forces anisotropy only on samplers with bilinear filters, mips and no compare.
// A descriptor with anisotropic filters keeps its own ratio, even 16 against a setting of 8, and
// even with compare. Without device support the result is off and 1.0.
TEST(SamplerParams, Anisotropy) {
    const AnisoCase cases[] = {
        {"bilinear ratio 4, no setting", Descriptor(1, 1, 1, 2), 0, false, true, false, 1.0f},
        {"bilinear, setting 8, point mips", Descriptor(1, 1, 1, 2), 8, false, true, true, 8.0f},
        {"bilinear, setting 8, linear mips", Descriptor(1, 1, 2, 2), 8, false, true, true, 8.0f},
        {"setting 8, no mips", Descriptor(1, 1, 0, 2), 8, false, true, false, 1.0f},
        {"setting 8, point min filter", Descriptor(1, 0, 1, 2), 8, false, true, false, 1.0f},
        {"setting 8, compare", Descriptor(1, 1, 1, 2), 8, true, true, false, 1.0f},
        {"setting 8, aniso filter ratio 16", Descriptor(3, 3, 1, 4), 8, false, true, true, 16.0f},
        {"aniso filter ratio 4", Descriptor(3, 3, 1, 2), 0, false, true, true, 4.0f},
        {"aniso filter, compare", Descriptor(3, 3, 1, 2), 0, true, true, true, 4.0f},
        {"aniso filter, unsupported", Descriptor(3, 3, 1, 2), 0, false, false, false, 1.0f},
        {"field above the table", Descriptor(2, 2, 1, 7), 0, false, true, true, 16.0f},
        {"forced, unsupported", Descriptor(1, 1, 1, 2), 8, false, false, false, 1.0f},
    };
    for (const AnisoCase& c : cases) {
        SamplerLimits limits{c.supported, 16.0f, 15.0f, true, c.setting};
        const SamplerParams p = MakeSamplerParams(c.sampler, limits, c.compare, 0.0f);
        EXPECT_EQ(p.anisotropy_enable, c.enabled) << c.name;
        EXPECT_EQ(p.max_anisotropy, c.max_anisotropy) << c.name;
    }
    // The device limit caps a forced value.
    SamplerLimits low{true, 4.0f, 15.0f, true, 8};
    EXPECT_EQ(MakeSamplerParams(Descriptor(1, 1, 1, 0), low, false, 0.0f).max_anisotropy, 4.0f);
}

TEST(SamplerParams, LodBiasAndLods) {
    AmdGpu::Sampler s = Descriptor(1, 1, 1, 0);
    s.lod_bias = 0x3F00;
    s.min_lod = 0x180;
    s.max_lod = 0xFFF;
    EXPECT_EQ(DescriptorLodBias(0x3F00), -1.0f);
    EXPECT_EQ(DescriptorLodBias(0x0180), 1.5f);
    EXPECT_EQ(MakeSamplerParams(s, {true, 16.0f, 15.0f, true, 0}, false, -0.5f).mip_lod_bias, -1.5f);
    EXPECT_EQ(MakeSamplerParams(s, {true, 16.0f, 1.0f, true, 0}, false, -0.5f).mip_lod_bias, -1.0f);
    const SamplerParams p = MakeSamplerParams(s, {true, 16.0f, 15.0f, true, 0}, false, 0.0f);
    EXPECT_EQ(p.min_lod, 1.5f);
    // The LOD range is unsigned, and the bias limit of 15 does not cut it.
    EXPECT_EQ(p.max_lod, 4095.0f / 256.0f);
}

// Type 3 needs custom border support; without it the colour falls back to opaque black and
// border_fallback records the substitution.
TEST(SamplerParams, BorderColours) {
    AmdGpu::Sampler s = Descriptor(1, 1, 1, 0);
    s.border_color_type = 3;
    const SamplerParams with = MakeSamplerParams(s, {true, 16.0f, 15.0f, true, 0}, false, 0.0f);
    EXPECT_TRUE(with.custom_border);
    EXPECT_EQ(with.border_color, vk::BorderColor::eFloatCustomEXT);
    const SamplerParams without = MakeSamplerParams(s, {true, 16.0f, 15.0f, false, 0}, false, 0.0f);
    EXPECT_FALSE(without.custom_border);
    EXPECT_TRUE(without.border_fallback);
    EXPECT_EQ(without.border_color, vk::BorderColor::eFloatOpaqueBlack);
    s.border_color_type = 2;
    EXPECT_EQ(MakeSamplerParams(s, {}, false, 0.0f).border_color, vk::BorderColor::eFloatOpaqueWhite);
}

TEST(SamplerKey, FlagsBiasAndBorder) {
    const AmdGpu::Sampler s = Descriptor(1, 1, 1, 0);
    EXPECT_EQ(SamplerKey(s, false, 0.0f, nullptr), SamplerKey(s, false, 0.0f, nullptr));
    // 0.0f and -0.0f compare equal as floats, so the key must depend on the bits of the bias.
    EXPECT_NE(SamplerKey(s, false, 0.0f, nullptr), SamplerKey(s, false, -0.0f, nullptr));
    EXPECT_NE(SamplerKey(s, false, 0.0f, nullptr), SamplerKey(s, true, 0.0f, nullptr));
    const BorderColorValue red{1, 0, 0, 1};
    const BorderColorValue blue{0, 0, 1, 1};
    EXPECT_NE(SamplerKey(s, false, 0.0f, &red), SamplerKey(s, false, 0.0f, &blue));
}

} // namespace
