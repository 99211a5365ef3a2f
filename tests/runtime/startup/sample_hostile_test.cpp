// The sample game's hostile scenarios through the whole road: the game hands
// the graphics driver, the compute queues, video out and the command
// processor what they cannot run, then good work. The run goes on past the
// bad call (no fault, no assertion stop), the good work lands, the game
// ends with its own status and the library says what it skipped. Every run
// has an X server of its own.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "output.h"
#include "private_x.h"
#include "process.h"
#include "sample_run.h"

namespace {

constexpr char kScreen[] = "1920x1128x24";

struct Hostile {
    const char* scenario;
    std::vector<std::string> sample;   // the game's lines, in order
    std::vector<std::string> skipped;  // lines of the library's log, each at least once
};

void PrintTo(const Hostile& h, std::ostream* out) {
    *out << h.scenario;
}

class SampleHostile : public testing::TestWithParam<Hostile> {};

TEST_P(SampleHostile, TheRunGoesOnAndTheGoodWorkLands) {
    const Hostile& h = GetParam();
    const kwtest::PrivateX x(kScreen);
    ASSERT_FALSE(x.display().empty()) << x.error();
    // The window and the presenter come up first, which takes a loaded
    // machine longer than the watchdog's default 10 s.
    const kwtest::Result r = kwtest::RunSample({"--timeout", "120"}, {}, x.display(), h.scenario);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> sample;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        if (line.rfind("sample: ", 0) == 0) {
            sample.push_back(line);
        }
    }
    std::vector<std::string> expected = h.sample;
    expected.push_back("sample: all checks passed");
    EXPECT_EQ(sample, expected) << r.out << r.err;
    for (const std::string& line : h.skipped) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("Assertion Failed!"), std::string::npos) << r.err;
    for (const std::string& text : {r.out, r.err}) {
        for (const std::string& line : kwtest::lines_of(text)) {
            EXPECT_NE(line.rfind("STOP:", 0), 0u) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SampleHostile,
    testing::Values(
        Hostile{"hostile-dcb",
                {"sample: submission with an unmapped DCB and CCB returned 0x0",
                 "sample: the good command buffers ran"},
                {"dcbGpuAddrs[0] at guest address 0xf000000000 reaches 256 bytes that are not mapped; buffer skipped",
                 "ccbGpuAddrs[2] at guest address 0xf000001000 reaches 256 bytes that are not mapped; buffer "
                 "skipped"}},
        Hostile{"hostile-compute",
                {"sample: a ring at an unmapped address mapped as vqueue 0x1", "sample: its doorbell returned",
                 "sample: a read pointer at an unmapped address: 0x80d17004", "sample: the good ring ran"},
                {"Doorbell of vqueue 1: dwords 0 to 16 of its ring at 0xf000000000 or its read pointer at ",
                 "The read pointer of pipe 0 queue 1 at 0xf000000000 is not mapped guest memory"}},
        Hostile{"hostile-flip",
                {"sample: the flips whose packets were skipped came", "sample: the good flip came"},
                {"PM4 type 1 packet: the rest of the command buffer is skipped",
                 "The flip request at the end of a command buffer was skipped with its packets; the flip is raised "
                 "at the end of the buffer"}},
        Hostile{"hostile-packets",
                {"sample: the DCB ran past its bad packets", "sample: the ring ran past its garbage"},
                {"Unknown PM4 type 3 opcode 0xee with count 2: packet skipped",
                 "SetBase (0x11) with a base index other than 1 (the indirect-arguments base): packet skipped",
                 "PM4 type 1 packet: the rest of the command buffer is skipped",
                 "PM4 type 1 packet in compute queue 1: the rest of the slice (2 dwords) is skipped",
                 "Unknown PM4 type 3 opcode 0xee with count 1 in compute queue 1: packet skipped"}},
        Hostile{"hostile-mode",
                {"sample: sceVideoOutModeSetAny_ of 0x10000000 bytes returned 0x0",
                 "sample: sceVideoOutModeSetAny_ at an unmapped address returned 0x80290002",
                 "sample: the record kept to its size"},
                {"Mode record of 268435456 bytes: 64 bytes filled", "Mode record at 0xf000000000 is not writable"}}),
    [](const testing::TestParamInfo<Hostile>& h) {
        std::string name;
        for (const char c : std::string(h.param.scenario)) {
            if (c != '-') {
                name += c;
            }
        }
        return name;
    });

} // namespace
