// The runtime program on the sample game's audio-decoding scenario
// (samples/game/audio.c): bound imports, a decoding job and the exit report.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

TEST(SampleAjm, GameDecodesMp3FramesThroughABatch) {
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-ajm.bin", "--cpu-only"}, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
    for (const char* line : {
             "Runtime: Ajm context initialized (ATRAC9 and MP3 via FFmpeg)",
             "sample: Ajm MP3 frames decoded 0x3",
             "sample: Ajm MP3 samples 0xd80",
             "sample: Ajm ATRAC9 without initialisation is not ready",
             "sample: Ajm malformed batch refused",
             "sample: all checks passed",
             "Runtime: Ajm batches=2, jobs=2, ATRAC9 frames decoded=3",
         }) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
