// The runtime program on the sample game's mixer scenario
// (samples/game/ngs2.c): a parsed waveform played on a sampler voice,
// rendered into the game's memory and handed to audio output.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

TEST(SampleNgs2, GameRendersAVoiceAndPlaysIt) {
    kwtest::RunOptions options;
    options.set_env = {"KW_AUDIO=none"};
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-ngs2.bin", "--cpu-only"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
    for (const char* line : {
             "Runtime: Ngs2 system '' created: 48000 Hz, 256-sample grain",
             "Runtime: Ngs2 sampler rack '' (0x1000): 256 voices, 1 ports, 1 matrices",
             "sample: Ngs2 waveform type 0x12",
             "sample: Ngs2 rendered peak 0x2000",
             "sample: Ngs2 samples played 0x400",
             "sample: all checks passed",
             "Runtime: Ngs2 renders=5, voices played=1, blocks finished=1, decode errors=0",
         }) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
