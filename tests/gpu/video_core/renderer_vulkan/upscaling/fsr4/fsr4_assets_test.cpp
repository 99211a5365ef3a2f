// The FSR 4 model's presets, tiers, file names and work sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"

namespace {

// Width and height both have to fit, so the side that needs the larger tier decides: 3841x1 is
// already "4320". The rows sit on the limits 1920x1080, 3840x2160 and 7680x4320 and one pixel past
// them. A zero side or one beyond the last limit gives null.
TEST(Fsr4Assets, TiersByOutputSize) {
    struct Case {
        uint32_t width, height;
        const char* tier;
    };
    const Case cases[] = {
        {1920, 1080, "1080"}, {1, 1, "1080"},      {1921, 1080, "2160"}, {1920, 1081, "2160"},
        {3840, 2160, "2160"}, {3841, 1, "4320"},   {1, 2161, "4320"},    {7680, 4320, "4320"},
        {0, 1080, nullptr},   {7681, 1, nullptr},  {1, 0, nullptr},      {1, 4321, nullptr},
    };
    for (const Case& c : cases) {
        const char* tier = ffxFsr4V07SelectAssetTier(c.width, c.height);
        if (c.tier == nullptr) {
            EXPECT_EQ(tier, nullptr) << c.width << "x" << c.height;
        } else {
            // Ends the test at the first size that wrongly has no tier, whereas a wrong name lets
            // the remaining sizes run.
            ASSERT_NE(tier, nullptr) << c.width << "x" << c.height;
            EXPECT_STREQ(tier, c.tier) << c.width << "x" << c.height;
        }
    }
}

TEST(Fsr4Assets, PresetNamesAndChoiceByRatio) {
    // Presets 0 to 5 have names. 6, 7 and the largest 32-bit value all give "unknown" and not
    // null.
    const char* names[] = {"native", "quality", "balanced", "performance", "ultraperf", "drs", "unknown", "unknown"};
    for (uint32_t p = 0; p < 8; ++p) {
        EXPECT_STREQ(ffxFsr4ModelPresetName(p), names[p]) << p;
    }
    EXPECT_STREQ(ffxFsr4ModelPresetName(UINT32_MAX), "unknown");

    struct Case {
        uint32_t render, output;
        bool dynamic;
        FfxFsr4ModelPreset preset;
    };
    // The pairs straddle the steps of output over render: 2.99 is preset 4 and 2.98 is 3, 1.99 is
    // 3 and 1.98 is 2, 1.69 is 2 and 1.68 is 1, 1.50 is 1 and 1.49 is 0. A render size of 0 gives
    // preset 0. The dynamic flag outranks the ratio and gives 5 even for 0 and 0.
    const Case cases[] = {
        {1280, 3840, false, 4}, {100, 299, false, 4}, {100, 298, false, 3}, {100, 199, false, 3},
        {100, 198, false, 2},   {100, 169, false, 2}, {100, 168, false, 1}, {100, 150, false, 1},
        {100, 149, false, 0},   {1920, 1920, false, 0}, {0, 1920, false, 0}, {1280, 3840, true, 5},
        {0, 0, true, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ffxFsr4SelectModelPreset(c.render, c.output, c.dynamic), c.preset)
            << c.render << " -> " << c.output << (c.dynamic ? " dynamic" : "");
    }
}

TEST(Fsr4Assets, AssetSetOfQualityAt2160) {
    FfxFsr4AssetSet set;
    // Filled with a non-zero byte first, so the zeroes looked for at the end must have been
    // written by the call.
    std::memset(&set, 0xAB, sizeof(set));
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 3840, 2160, &set));
    EXPECT_EQ(set.preset, 1u);
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.pre_pass, "fsr4_model_v07_i8_quality_2160_pre.spv");
    // Pass numbers in the file names start at 1, the array at 0: passes[0] is "pass1". The
    // initializers and the weights carry the preset but no tier, and the last two files carry
    // neither.
    for (unsigned n = 1; n <= 12; ++n) {
        EXPECT_EQ(std::string(set.passes[n - 1]), "fsr4_model_v07_i8_quality_2160_pass" + std::to_string(n) + ".spv");
    }
    EXPECT_STREQ(set.post_pass, "fsr4_model_v07_i8_quality_2160_post.spv");
    EXPECT_STREQ(set.initializers, "fsr4_model_v07_i8_quality_initializers.bin");
    EXPECT_STREQ(set.pre_pass_weights, "fsr4_model_v07_i8_quality_pre_weights.bin");
    EXPECT_STREQ(set.sharpen_pass, "rcas.spv");
    EXPECT_STREQ(set.exposure_pass, "spd_auto_exposure.spv");
    // The record is zeroed first: every field's tail after its text.
    const size_t used = std::strlen(set.pre_pass);
    // Starts at the terminator itself and runs to the end of the field.
    for (size_t i = used; i < sizeof(set.pre_pass); ++i) {
        ASSERT_EQ(set.pre_pass[i], 0) << i;
    }
    EXPECT_EQ(set.tier[4], 0);
}

// Preset 5 and the 4320 tier are the highest accepted, and preset 6 is the first refused. The
// other refusals are a zero side, a side one past 7680x4320 and a null record.
TEST(Fsr4Assets, AssetSetRefusals) {
    FfxFsr4AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(5, 1920, 1080, &set));
    EXPECT_STREQ(set.pre_pass, "fsr4_model_v07_i8_drs_1080_pre.spv");
    EXPECT_STREQ(set.initializers, "fsr4_model_v07_i8_drs_initializers.bin");
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(4, 7680, 4320, &set));
    EXPECT_STREQ(set.passes[11], "fsr4_model_v07_i8_ultraperf_4320_pass12.spv");

    // Four bytes of 0x5A read as the 0x5A5A5A5A compared below, which no valid preset equals. It
    // also wipes what the successful calls above stored.
    std::memset(&set, 0x5A, sizeof(set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 0, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 7681, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 1920, 4321, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 1920, 1080, nullptr));
    // A refusal leaves the record as it was.
    EXPECT_EQ(set.preset, 0x5A5A5A5Au);
}

// The depth is expected to be 1 for each dispatch checked through here. "what" names the dispatch
// in a failure, since the line number is the same for all callers.
void ExpectGroups(const FfxFsr4DispatchSize& d, uint32_t x, uint32_t y, const std::string& what) {
    EXPECT_EQ(d.x, x) << what;
    EXPECT_EQ(d.y, y) << what;
    EXPECT_EQ(d.z, 1u) << what;
}

TEST(Fsr4Assets, Dot4ScheduleOf1080p) {
    FfxFsr4Dot4Schedule s;
    std::memset(&s, 0xCD, sizeof(s));
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &s));
    EXPECT_EQ(s.width8, 1920u);
    EXPECT_EQ(s.height8, 1080u);
    ExpectGroups(s.pre_pass, 120, 68, "pre");
    // The counts fit the output size divided and rounded up. 15x540 is 1920/128 and 1080/2, 8x270
    // is 1920/256 (7.5) and 1080/4, 4x135 is 1920/512 (3.75) and 1080/8, and pass 9 is 1920/64 by
    // 1080/64. The pre, post and sharpening passes take 1920/16 by 1080/16, where 67.5 becomes 68.
    const uint32_t passes[12][2] = {{15, 540}, {15, 540}, {8, 270}, {8, 270}, {8, 270}, {4, 135},
                                    {4, 135},  {4, 135},  {30, 17}, {8, 270}, {8, 270}, {15, 540}};
    for (int n = 0; n < 12; ++n) {
        ExpectGroups(s.passes[n], passes[n][0], passes[n][1], "pass " + std::to_string(n + 1));
    }
    ExpectGroups(s.post_pass, 120, 68, "post");
    ExpectGroups(s.sharpen_pass, 120, 68, "sharpen");
}

// Sizes go up to the next multiple of 8 before the groups are worked out. 1921 becomes 1928, and
// 1928/16 = 120.5 gives the 121 groups of the pre pass; 1081 becomes 1088, whose half is the 544
// of pass 1. An output of 1x1 counts as 8x8 and still gets one group everywhere checked.
TEST(Fsr4Assets, Dot4ScheduleRoundsToEightsAndRefusesOutOfRange) {
    FfxFsr4Dot4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1921, 1081, &s));
    EXPECT_EQ(s.width8, 1928u);
    EXPECT_EQ(s.height8, 1088u);
    ExpectGroups(s.pre_pass, 121, 68, "pre");
    ExpectGroups(s.passes[0], 16, 544, "pass 1");
    ExpectGroups(s.passes[5], 4, 136, "pass 6");
    ExpectGroups(s.passes[8], 31, 17, "pass 9");
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1, 1, &s));
    EXPECT_EQ(s.width8, 8u);
    ExpectGroups(s.pre_pass, 1, 1, "pre of 1x1");
    ExpectGroups(s.passes[5], 1, 1, "pass 6 of 1x1");
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(7680, 4320, &s));
    ExpectGroups(s.sharpen_pass, 480, 270, "sharpen of 7680x4320");

    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(0, 1080, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(7681, 1080, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 0, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 4321, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 1080, nullptr));
}

TEST(Fsr4Assets, SpdSchedules) {
    struct Case {
        uint32_t width, height;
        FfxFsr4SpdSchedule expected;
    };
    // Expected values are groups in x, y and z, their product, and the mips. Groups are the side
    // over 64 rounded up: 65 needs 2, 100000 needs 1563. Mips are the whole part of the base 2
    // logarithm of the longer side, at most 12: 1920 gives 10, while 8192 would give 13 and is
    // held at 12.
    const Case cases[] = {
        {1920, 1080, {30, 17, 1, 510, 10}}, {1, 1, {1, 1, 1, 1, 0}},       {2, 1, {1, 1, 1, 1, 1}},
        {1, 3, {1, 1, 1, 1, 1}},            {4, 4, {1, 1, 1, 1, 2}},       {65, 64, {2, 1, 1, 2, 6}},
        {8192, 2, {128, 1, 1, 128, 12}},    {100000, 1, {1563, 1, 1, 1563, 12}},
    };
    for (const Case& c : cases) {
        FfxFsr4SpdSchedule s{};
        ASSERT_TRUE(ffxFsr4BuildSpdSchedule(c.width, c.height, &s)) << c.width << "x" << c.height;
        // Compares the record as a block of bytes, which cannot say what differs, so the message
        // prints the fields one by one.
        EXPECT_EQ(std::memcmp(&s, &c.expected, sizeof(s)), 0)
            << c.width << "x" << c.height << ": " << s.groups_x << " " << s.groups_y << " " << s.groups_z << " "
            << s.total_groups << " " << s.mips;
    }
    FfxFsr4SpdSchedule s{};
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 1, &s));
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(1, 0, &s));
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(1, 1, nullptr));
    // The group count must fit in 32 bits.
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(UINT32_MAX, UINT32_MAX, &s));
    // One row of groups still fits: 4294967295/64 rounds up to 67108864. Adding 63 in 32 bits
    // before the division would wrap and give 0. With both sides at the maximum the product is
    // 2^52, hence the refusal above.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(UINT32_MAX, 64, &s));
    EXPECT_EQ(s.total_groups, 67108864u);
}

// The size depends on the tier and not on the exact output, so 1x1 needs as much as 1920x1080. The
// steps fall at the same limits as in TiersByOutputSize, and a size outside them gives 0 bytes.
TEST(Fsr4Assets, ScratchSizesByLargestOutput) {
    struct Case {
        uint32_t width, height, bytes;
    };
    const Case cases[] = {
        {1920, 1080, 20880256},  {1, 1, 20880256},       {1920, 1081, 83232256}, {1921, 1, 83232256},
        {3840, 2160, 83232256},  {3840, 2161, 332352256}, {7680, 4320, 332352256}, {0, 1, 0},
        {7681, 1, 0},            {1, 4321, 0},            {1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ffxFsr4GetDot4ScratchSize(c.width, c.height), c.bytes) << c.width << "x" << c.height;
    }
}

} // namespace
