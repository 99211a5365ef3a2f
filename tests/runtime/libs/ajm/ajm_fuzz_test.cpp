// Random bytes as MP3 and as ATRAC9 input: every job ends with an error
// result, and nothing reads or writes beyond its buffers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ajm_fixture.h"

namespace {

using ajmtest::Context;
using ajmtest::sideband;

using AjmFuzz = Context;

// Random bytes, some of them behind a plausible frame header, so that the
// decoders and not only the header checks see them.
std::vector<u8> random_input(std::mt19937& random, bool mp3) {
    std::vector<u8> input(1 + random() % 6000);
    for (u8& b : input) {
        b = static_cast<u8>(random());
    }
    if (mp3 && random() % 2 == 0 && input.size() >= 4) {
        input[0] = 0xFF;
        input[1] = 0xFB;
        input[2] = static_cast<u8>(input[2] & 0xF0);
    }
    return input;
}

TEST_F(AjmFuzz, RandomInputGivesErrorResults) {
    std::mt19937 random(2026);
    const u64 flags = kAjmFlagSeveralFrames | kAjmFlagStream | kAjmFlagGapless | kAjmFlagFormat |
                      kAjmFlagCodecInfo;
    // ATRAC9 streams of 1 and 4 frames per superframe, read through the
    // RIFF walk as well.
    const u32 configs[2] = {0xF01F74FE, 0x004054FE};
    for (int round = 0; round < 300; ++round) {
        const bool mp3 = round % 2 == 0;
        const u64 create_flags = ajmtest::kChannels2 | u64(round % 3) << 7 | (round % 5 == 1 ? 1ull << 32 : 0);
        const u32 id = create(mp3 ? kAjmCodecMp3 : kAjmCodecAtrac9, create_flags);
        if (!mp3) {
            const u32 init[2] = {configs[round / 2 % 2], 0};
            ASSERT_EQ(control(id, kAjmFlagInitialise, init, sizeof init).result, 0u);
        }
        std::vector<u8> input = random_input(random, mp3);
        if (!mp3 && round % 5 == 1) {
            input.insert(input.begin(), {'R', 'I', 'F', 'F'});
        }
        // The output has guard bytes behind the size the job is given.
        std::vector<u8> output(1 + random() % 40000 + 64, 0xA5);
        const u64 room = output.size() - 64;
        const sideband s = run(id, flags, input.data(), input.size(), output.data(), room);
        EXPECT_NE(s.result, 0u) << round;
        for (std::size_t i = room; i < output.size(); ++i) {
            ASSERT_EQ(output[i], 0xA5) << round;
        }
        EXPECT_LE(block_at<u32>(s, 0), input.size());
        EXPECT_EQ(ajm_instance_destroy(context, id), 0);
    }
}

} // namespace
