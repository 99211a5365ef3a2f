// Conversion of one buffer: per-channel volume with truncation toward zero,
// the eight-channel order, and the eight-to-two downmix with its clamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio_convert.h"

namespace {

// Volumes are fractions of this value, 0x8000, so 0x4000 is one half.
constexpr s32 kUnity = kAudioUnityVolume;
// One over the square root of two, the weight of the channels mixed into a side.
constexpr float kCentre = 0.70710677f;

// One source frame and its converted form. Volumes are indexed by source channel, before any
// reordering, and entries not listed are zero.
struct S16Case {
    const char* what;
    int channels;
    bool std_layout;
    s32 volume[8];
    std::vector<s16> frame; // one source frame
    std::vector<s16> expected;
};

// Half volume takes -3 to -1.5 and then to -1, not -2. In the remap row with one halved channel,
// source channel 4 holds 100 and comes out as 50 at position 6, which shows that the gain belongs
// to the source channel and not to the position it is played at.
TEST(AudioConvert, S16FramesTakeVolumeAndOrder) {
    const S16Case cases[] = {
        {"half volume truncates toward zero", 1, false, {0x4000}, {-3}, {-1}},
        {"half volume of a positive odd sample", 1, false, {0x4000}, {3}, {1}},
        {"half volume at the extremes", 2, false, {0x4000, 0x4000}, {-32768, 32767}, {-16384, 16383}},
        {"unity and silence per channel", 2, false, {kUnity, 0}, {-1234, 1234}, {-1234, 0}},
        {"remapped order swaps 4-5 with 6-7",
         8,
         false,
         {kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity},
         {1, 2, 3, 4, 5, 6, 7, 8},
         {1, 2, 3, 4, 7, 8, 5, 6}},
        {"volume follows the source channel through the remap",
         8,
         false,
         {kUnity, kUnity, kUnity, kUnity, 0x4000, kUnity, kUnity, kUnity},
         {1, 2, 3, 4, 100, 6, 7, 8},
         {1, 2, 3, 4, 7, 8, 50, 6}},
        {"standard order stays",
         8,
         true,
         {kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity},
         {1, 2, 3, 4, 5, 6, 7, 8},
         {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const S16Case& c : cases) {
        const int frames = 256;
        std::vector<s16> source;
        for (int f = 0; f < frames; ++f) {
            source.insert(source.end(), c.frame.begin(), c.frame.end());
        }
        alignas(16) static u8 work[kAudioWorkBytes];
        // The three flags are float samples, standard channel order and downmix to two.
        const audio_layout layout{frames, c.channels, false, c.std_layout, false};
        // The result is the number of bytes written: two per sample, so 4096 for eight channels.
        ASSERT_EQ(audio_convert(layout, c.volume, source.data(), work), 2u * frames * c.channels) << c.what;
        std::vector<s16> out(static_cast<std::size_t>(frames) * c.channels);
        std::memcpy(out.data(), work, out.size() * sizeof(s16));
        // The step of 255 visits just frames 0 and 255, the first and the last.
        for (int f = 0; f < frames; f += 255) {
            const std::vector<s16> got(out.begin() + f * c.channels, out.begin() + (f + 1) * c.channels);
            EXPECT_EQ(got, c.expected) << c.what << ", frame " << f;
        }
    }
}

TEST(AudioConvert, FloatSamplesAreScaledByTheirVolume) {
    // The gains are 0.5 and 0.25. These products are exact in binary, so the results can be
    // compared without a tolerance.
    const s32 volume[8] = {0x4000, 0x2000};
    std::vector<float> source(2 * 256);
    for (std::size_t i = 0; i < source.size(); i += 2) {
        source[i] = 0.5f;
        source[i + 1] = -1.0f;
    }
    alignas(16) static u8 work[kAudioWorkBytes];
    ASSERT_EQ(audio_convert({256, 2, true, false, false}, volume, source.data(), work), 4u * 256 * 2);
    float out[2];
    // Skips 255 frames of two four-byte samples to reach the last one.
    std::memcpy(out, work + 4 * 2 * 255, sizeof out);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], -0.25f);
}

// The downmix of one eight-channel frame, positions as played.
void downmix_of(const float p[8], float* left, float* right) {
    *left = std::clamp(p[0] + kCentre * (p[2] + p[4] + p[6]), -1.0f, 1.0f);
    *right = std::clamp(p[1] + kCentre * (p[2] + p[5] + p[7]), -1.0f, 1.0f);
}

// Compares the downmix with the plain formula for float input in the remapped order, then for
// 16-bit input in the standard order.
TEST(AudioConvert, EightChannelsDownmixToTwoAfterTheRemap) {
    const s32 unity[8] = {kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity, kUnity};
    // Channel 3 never reaches either side; the last frame clamps both ways.
    const float frames[3][8] = {
        {0.1f, 0.2f, 0.3f, 0.9f, 0.01f, 0.02f, 0.04f, 0.08f},
        {-0.5f, 0.25f, 0.0f, -0.9f, 0.125f, -0.125f, 0.0625f, 0.03125f},
        {0.9f, -0.9f, 0.0f, 0.0f, 0.9f, -0.9f, 0.9f, -0.9f},
    };
    // Only the first three frames carry sound; the rest of the buffer stays silent.
    std::vector<float> source(8 * 256, 0.0f);
    for (int f = 0; f < 3; ++f) {
        std::memcpy(&source[static_cast<std::size_t>(f) * 8], frames[f], sizeof frames[f]);
    }
    alignas(16) static u8 work[kAudioWorkBytes];
    // Eight channels go in but two come out, so the size is 2048 bytes.
    ASSERT_EQ(audio_convert({256, 8, true, false, true}, unity, source.data(), work), 4u * 256 * 2);
    float out[6];
    std::memcpy(out, work, sizeof out);
    for (int f = 0; f < 3; ++f) {
        float played[8];
        for (int j = 0; j < 8; ++j) {
            // The remap table gives the playing position of source channel j, so the formula sees
            // the channels after reordering. Leaving this out would mix source channels 4 to 7 in
            // the wrong places in the sum.
            played[kAudioRemap[j]] = frames[f][j];
        }
        float left, right;
        downmix_of(played, &left, &right);
        // Equality is exact, so a change in the order of the converter's additions can fail here
        // through rounding alone.
        EXPECT_EQ(out[2 * f], left) << "frame " << f;
        EXPECT_EQ(out[2 * f + 1], right) << "frame " << f;
    }
    // The last frame sums to 0.9 + 0.7071 * 1.8, about 2.17, on the left and to the negative of
    // that on the right, so both limits are reached.
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[5], -1.0f);

    // Signed 16-bit: read as x 2^-15, written back as x 32767, truncated.
    std::vector<s16> ints(8 * 256, 0);
    // Channel 3 is at full scale, so any leak of it into a side would show.
    const s16 frame[8] = {16384, -16384, 8192, 32767, 4096, 0, 0, -4096};
    std::memcpy(ints.data(), frame, sizeof frame);
    ASSERT_EQ(audio_convert({256, 8, false, true, true}, unity, ints.data(), work), 2u * 256 * 2);
    s16 pair[2];
    std::memcpy(pair, work, sizeof pair);
    // The left side is about 0.76517, which becomes 25072 after scaling and truncation; the right
    // is about -0.41161 and becomes -13487.
    const float left = 0.5f + kCentre * (0.25f + 0.125f + 0.0f);
    const float right = -0.5f + kCentre * (0.25f + 0.0f - 0.125f);
    EXPECT_EQ(pair[0], static_cast<s16>(left * 32767.0f));
    EXPECT_EQ(pair[1], static_cast<s16>(right * 32767.0f));
}

// Whole buffers, whose bulk runs four, eight or sixteen samples at a time:
// every sample value at volumes from silence to unity, against the scalar
// rule, including the frames past the last whole vector, in the widest
// vectors the CPU has and in the narrow ones.
TEST(AudioConvert, WholeBuffersMatchTheScalarRuleEverywhere) {
    // Mono runs use only the first volume of a pair. Unequal pairs catch a gain applied to the
    // wrong channel of a vector.
    const s32 volumes[][2] = {{0, 1}, {1, 0x7FFF}, {0x4000, 0x6000}, {0x5000, kUnity}, {kUnity, kUnity}, {0x7FFF, 3}};
    std::vector<s16> source(2048 * 2);
    alignas(16) static u8 work[kAudioWorkBytes];
    for (const bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "narrow vectors" : "widest vectors");
        // The switch outlasts the call, so it holds for the conversions in this pass and has to be
        // put back at the end of the test.
        audio_convert_narrow_only(narrow);
        for (const int channels : {1, 2}) {
            for (const auto& v : volumes) {
                const s32 volume[8] = {v[0], v[1]};
                for (int start = -32768; start < 32768; start += static_cast<int>(source.size())) {
                    for (std::size_t i = 0; i < source.size(); ++i) {
                        source[i] = static_cast<s16>(std::clamp<int>(start + static_cast<int>(i), -32768, 32767));
                    }
                    // This leaves 2047 samples for mono and 2046 for stereo. Neither divides by 4,
                    // 8 or 16, so each vector width has a remainder: 15 or 14 samples for sixteen
                    // at a time.
                    const int frames = channels == 1 ? 2048 - 1 : 1024 - 1; // a tail past the vectors
                    const audio_layout layout{frames, channels, false, false, false};
                    audio_convert(layout, volume, source.data(), work);
                    const s16* out = reinterpret_cast<const s16*>(work);
                    for (int i = 0; i < frames * channels; ++i) {
                        const s32 gain = volume[i % channels];
                        // The product is formed in 32 bits, where even -32768 * 0x8000 fits.
                        // Division truncates toward zero, while an arithmetic right shift would
                        // round negative results down.
                        ASSERT_EQ(out[i], static_cast<s16>(static_cast<s32>(source[i]) * gain / kUnity))
                            << "sample " << source[i] << " at volume " << gain;
                    }
                    // The floats keep the integer values, far outside -1 to 1, so this also shows
                    // that plain scaling does not clamp as the downmix does.
                    std::vector<float> floats(source.begin(), source.end());
                    const audio_layout float_layout{frames, channels, true, false, false};
                    // This overwrites the work buffer, so the 16-bit results have to be checked
                    // before it.
                    audio_convert(float_layout, volume, floats.data(), work);
                    const float* fout = reinterpret_cast<const float*>(work);
                    for (int i = 0; i < frames * channels; ++i) {
                        // Unity is a power of two, so the gain is exact and the single
                        // multiplication below must match to the last bit.
                        const float gain = static_cast<float>(volume[i % channels]) / static_cast<float>(kUnity);
                        ASSERT_EQ(fout[i], gain * floats[i]) << i;
                    }
                }
            }
        }
    }
    // Later tests in the same process would otherwise keep whatever width was set last.
    audio_convert_narrow_only(false);
}

} // namespace
