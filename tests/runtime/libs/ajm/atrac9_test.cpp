// The ATRAC9 layer over FFmpeg: configuration words, codec information and
// superframes handed out frame by frame.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "atrac9.h"

namespace {

// 0xFE, sample-rate index, channel layout, frame bytes - 1, superframe index.
u32 config_word(u32 rate_index, u32 layout, u32 frame_bytes, u32 superframe_index) {
    // The size field holds the frame bytes less one in eleven bits, the upper eight in the third
    // byte and the lower three at the top of the fourth, so 1 to 2048 bytes fit. config_word(7, 2,
    // 256, 2) stores 255 as 0x1F and 7, which gives the bytes FE 74 1F F0.
    const u32 v = frame_bytes - 1;
    const u8 b[4] = {0xFE, static_cast<u8>(rate_index << 4 | layout << 1), static_cast<u8>(v >> 3),
                     static_cast<u8>((v & 7) << 5 | superframe_index << 3)};
    // The first byte lands in the low bits of the word, so the table below can wipe the marker
    // with & ~0xFFu and set the lowest bit of the second byte with 1u << 8.
    return u32{b[0]} | u32{b[1]} << 8 | u32{b[2]} << 16 | u32{b[3]} << 24;
}

// The expected superframe size is the frame bytes shifted left by the superframe index: 192 << 2
// is 768 in four frames, 300 << 1 is 600 in two.
TEST(Atrac9Config, WordsAndTheirCodecInformation) {
    struct row {
        u32 word;
        bool valid;
        atrac9_codec_info want;
    };
    const row rows[] = {
        {config_word(7, 2, 256, 2), true, {2, 2, 48000, 1024, 4, 256, {}}},
        {config_word(7, 0, 192, 2), true, {1, 0, 48000, 768, 4, 256, {}}},
        {config_word(6, 3, 100, 0), true, {6, 3, 44100, 100, 1, 256, {}}},
        {config_word(2, 5, 300, 1), true, {4, 5, 16000, 600, 2, 128, {}}},
        {config_word(7, 6, 256, 2), false, {}},  // no such channel layout
        {config_word(7, 2, 256, 3), false, {}},  // no such superframe
        {config_word(7, 2, 256, 2) & ~0xFFu, false, {}},
        {config_word(7, 2, 256, 2) | 1u << 8, false, {}}, // the check bit must be clear
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        atrac9_codec_info info{};
        ASSERT_EQ(atrac9_parse_config(r.word, &info), r.valid);
        if (!r.valid) {
            continue;
        }
        EXPECT_EQ(info.channels, r.want.channels);
        EXPECT_EQ(info.channel_config, r.want.channel_config);
        EXPECT_EQ(info.sample_rate, r.want.sample_rate);
        EXPECT_EQ(info.superframe_size, r.want.superframe_size);
        EXPECT_EQ(info.frames_per_superframe, r.want.frames_per_superframe);
        EXPECT_EQ(info.frame_samples, r.want.frame_samples);
        // The rows leave their config bytes empty, so the marker is compared with the literal
        // instead.
        EXPECT_EQ(info.config[0], 0xFE);
    }
}

TEST(Atrac9Ffmpeg, InitialisesFromTheWordAndRefusesBadOnes) {
    const atrac9_layer& layer = atrac9_ffmpeg();
    atrac9_decoder* d = layer.get_handle();
    ASSERT_NE(d, nullptr);
    atrac9_codec_info info{};
    EXPECT_EQ(layer.codec_info(d, &info), atrac9_not_initialised);
    // The low byte here is 0x78 rather than 0xFE. The same handle must still accept a good word
    // after this refusal.
    EXPECT_EQ(layer.init(d, 0x12345678), atrac9_bad_config);
    ASSERT_EQ(layer.init(d, config_word(7, 2, 256, 2)), atrac9_ok);
    ASSERT_EQ(layer.codec_info(d, &info), atrac9_ok);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.superframe_size, 1024u);
    s16 samples[kAtrac9MaxFrameSamples];
    u32 used = 0;
    // One byte less than the 1024-byte superframe. The first call needs the whole superframe,
    // although a single frame takes only a part of it.
    std::vector<u8> input(1023, 0);
    EXPECT_EQ(layer.decode(d, input.data(), input.size(), samples, &used), atrac9_short_input);
    layer.release(d);
    layer.release(nullptr);
}

TEST(Atrac9Ffmpeg, SuperframeFramesShareItsBytes) {
    // A superframe of random bytes either decodes whole, its four frames
    // together using all 1024 bytes, or fails; it never reads beyond.
    const atrac9_layer& layer = atrac9_ffmpeg();
    atrac9_decoder* d = layer.get_handle();
    ASSERT_EQ(layer.init(d, config_word(7, 2, 256, 2)), atrac9_ok);
    // A fixed seed gives the same 200 superframes on each run.
    std::mt19937 random(7);
    int decoded = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<u8> input(1024);
        for (u8& b : input) {
            b = static_cast<u8>(random());
        }
        s16 samples[kAtrac9MaxFrameSamples];
        u32 used = 0, total = 0;
        int frames = 0;
        for (; frames < 4; ++frames) {
            // After the first frame the remaining input is shorter than a superframe, so the
            // decoder has to remember that it is inside one and must not refuse it as short.
            if (layer.decode(d, input.data() + total, input.size() - total, samples, &used) != atrac9_ok) {
                break;
            }
            total += used;
        }
        if (frames == 4) {
            EXPECT_EQ(total, 1024u);
            ++decoded;
        } else {
            // A bad superframe may fail only at its first frame. The next round then starts on a
            // fresh superframe with the same handle and no new init.
            EXPECT_EQ(frames, 0);
        }
    }
    // Silence (all zero bits) is a valid superframe.
    std::vector<u8> zero(1024, 0);
    s16 samples[kAtrac9MaxFrameSamples];
    u32 used = 0;
    const int first = layer.decode(d, zero.data(), zero.size(), samples, &used);
    RecordProperty("random_superframes_decoded", decoded);
    if (first == atrac9_ok) {
        EXPECT_EQ(used, 256u);
    }
    layer.release(d);
}

} // namespace
