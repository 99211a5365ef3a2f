// The runtime program on the sample game's video decoding scenario
// (samples/game/videodec.c): bound imports decode the game's own stream.
#include <gtest/gtest.h>

#include "output.h"
#include "process.h"

namespace {

TEST(SampleVideodec, GameDecodesItsStreamIntoPictures) {
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-videodec.bin", "--cpu-only"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
    for (const char* line : {"sample: picture 0x0", "sample: picture 0x2", "sample: video decoded",
                             "Runtime: video decoders=1, pictures=3"}) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
