// The FSR 4 model's Vulkan context on lavapipe with the validation layer on
// (failing on any message): creation over the stand-in model and each way it
// fails, the frame slots, the caller's images and the sixteen pipelines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "profile_block.h"
#include "vk_probe_run.h"

namespace {

// The expected lines hold results as signed decimals, so the unsigned constant is cast first:
// 0x80000000 becomes -2147483648, where printing it unsigned would give 2147483648 and match
// nothing.
std::string R(uint32_t result) {
    return std::to_string(static_cast<int32_t>(result));
}

// Reads -1000012000 in a line. The creation test expects it for the malformed shader in slot 3 and
// for a model shader put in the pre pass's slot.
const std::string kShader = R(0xC4650720u);
// Reads -1000011001. Expected when a frame slot is opened or retired out of turn and for the
// external image states with one bad field.
const std::string kFrameState = R(0xC4650B07u);
// Reads -1000069000. Expected for the ninth distinct view within one frame.
const std::string kTableFull = R(0xC4642878u);

// Each failure row must say "zeroed 1", so a refused creation leaves nothing behind, and the three
// rows with result 0 say "zeroed 0". The last two columns show how far creation got before it
// stopped: the block and device checks fail with both at 0, before the features are read.
TEST(Fsr4Context, CreationOverTheStandinsAndItsFailures) {
    ExpectProbe({"create",
                 {},
                 {
                     "standin 0 slots 21 current -1 block 1",
                     "standin version 0x800000 capabilities 100 0 1 1",
                     "standin ring 1 memory 1 weights 89216 1024 1",
                     "standin missing " + R(0x80000000u) + " " + R(0x80000000u) + " " + R(0x80000000u) + " static 0",
                     "small-block -3 zeroed 1 derivatives 0 float16 0",
                     "misaligned-block -3 zeroed 1 derivatives 0 float16 0",
                     "no-device -3 zeroed 1 derivatives 0 float16 0",
                     // The features are still read and kept.
                     "no-extension -8 zeroed 1 derivatives 0 float16 1",
                     "no-linear-group -8 zeroed 1 derivatives 0 float16 1",
                     "no-r32-filter -11 zeroed 1 derivatives 1 float16 1",
                     "slot15-empty 0 zeroed 0 derivatives 1 float16 1",
                     "slot3-six-bytes " + kShader + " zeroed 1 derivatives 1 float16 1",
                     "slot3-size-only " + kShader + " zeroed 1 derivatives 1 float16 1",
                     "model-in-pre-slot " + kShader + " zeroed 1 derivatives 1 float16 1",
                     "slot5-no-resources 0 zeroed 0 derivatives 1 float16 1",
                     "weights-size-0 -3 zeroed 1 derivatives 1 float16 1",
                     "weights-null -3 zeroed 1 derivatives 1 float16 1",
                     "no-weights 0 zeroed 0 derivatives 1 float16 1",
                     "null -3 -3",
                 }});
}

// After "current" comes the open slot, -1 for none, then the frame held by each of the three slots
// with "-" for an empty one. In the "gap" row frame 12 takes slot 1, which an earlier retirement
// had emptied between frames 10 and 11. With all three taken, "full" returns 1 and opens nothing.
TEST(Fsr4Context, FrameSlotsOpenInOrderAndRetireUpToAFrame) {
    ExpectProbe({"frames",
                 {},
                 {
                     "begin 0",
                     "begin-again " + kFrameState + " current 0 1 - -",
                     "retire-all 0 current -1 - - -",
                     "retire-2 0 current -1 10 - 11",
                     "gap 0 current 1 10 12 11",
                     "full 1 current -1 10 12 11",
                     "retire-older " + kFrameState + " current 1 3 7 -",
                     "retire-open 0 current -1 - - -",
                     "no-context -3 -3",
                 }});
}

TEST(Fsr4Context, ExternalImagesEightViewsPerFrame) {
    ExpectProbe({"images",
                 {},
                 {
                     "eight 0 ninth " + kTableFull + " known 0 layout 5 count 8",
                     // A new frame takes eight views the last one never saw.
                     "next-frame 0 count 8",
                     "bad-size " + kFrameState,
                     "bad-image " + kFrameState,
                     "bad-stage " + kFrameState,
                     "bad-final-stage " + kFrameState,
                     "bad-final-undefined " + kFrameState,
                     "bad-final-preinitialized " + kFrameState,
                     "no-context -3",
                     "buffer image 1 width 0",
                     "image 1 64 32",
                     "past-count 0 0 1 0",
                     "no-context-weights 1 0",
                 }});
}

// Both pipeline tests compare against this one list, which is what proves that asking for
// statistics changes no result. A numbered model pass has the id one above its number, so pass 7
// gives 8, and pass 16 is refused with id 0.
const std::vector<std::string> kPipelineLines = {
    "wrong-effect " + R(0x8000000Au),
    "backend 0 id 0",
    "built 1111111111111111 writers 1000000000000111 bindings 1111111111111111",
    "name FSR4_MODEL_PASS_7 0 id 8 counts 0 0 0 2 2",
    "name FSR4_MODEL_PASS_16 " + R(0x8000000Au) + " id 0 counts 0 0 0 0 0",
    "name FSR4_MODEL_PASS 0 id 5 counts 0 0 0 2 2",
    "name FSR4_PRE_PASS_12 0 id 1 counts 1 2 3 4 5",
    "name FSR4_POST 0 id 14 counts 0 0 0 2 2",
    "name FSR4_RCAS 0 id 15 counts 0 0 0 2 2",
    "name FSR4_SPD_AUTO 0 id 16 counts 0 0 0 2 2",
    "name (null) 0 id 7 counts 0 0 0 2 2",
    "destroyed 0 id 0",
    "empty-module create 0 backend " + R(0x8000000Du) + " left 0",
    "no-post backend " + R(0x8000000Au),
};

TEST(Fsr4Context, SixteenPipelinesFromTheShadersOwnLayout) {
    const std::string out = ExpectProbe({"pipelines", {}, kPipelineLines});
    // Without KW_FSR4_STATS in the environment the statistics text must not appear at all.
    EXPECT_EQ(Occurrences(out, "FSR 4 pass"), 0u);
}

TEST(Fsr4Context, StatisticsAskedForOnADeviceWithoutThem) {
    // Lavapipe offers no pipeline statistics: nothing is printed and the
    // pipelines are built the same.
    const std::string out = ExpectProbe({"pipelines", {"KW_FSR4_STATS=1"}, kPipelineLines});
    EXPECT_EQ(Occurrences(out, "FSR 4 pass"), 0u);
}

TEST(Fsr4Context, ProfileSummaryEveryThreeHundredRetiredFrames) {
    // 599 is one frame short of a second summary: 300 frames complete the first and 299 are left
    // over, so exactly one block is due.
    const kwtest::Result on = RunProbe({"profile", "599"}, {"KW_FSR4_PROFILE=1"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    // The exit status alone does not show validation messages, so the layer's output is checked
    // separately.
    EXPECT_EQ(LayerMessages(on.err), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(on.out, "query-pool 1")) << on.out;
    EXPECT_TRUE(HasLine(on.out, "profiled 599")) << on.out;
    ExpectOneProfileBlock(on.out, {"pre", "rcas"});

    // Here the variable is set, but to 2, and 300 frames would be enough for a summary. The
    // missing block is therefore due to the value and not to a short run.
    const kwtest::Result off = RunProbe({"profile", "300"}, {"KW_FSR4_PROFILE=2"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(HasLine(off.out, "query-pool 0")) << off.out;
    EXPECT_EQ(Occurrences(off.out, "FSR 4 profile"), 0u) << off.out;
}

} // namespace
