// The FSR 4 context's resources and GPU jobs on lavapipe with the validation
// layer on (failing on any message): the creation and registration rules,
// constant staging, the job queue, and frames of the stand-in passes read
// back, the frames under synchronisation validation as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "profile_block.h"
#include "vk_probe_run.h"

namespace {

std::string R(uint32_t result) {
    return std::to_string(static_cast<int32_t>(result));
}

const std::string kNull = R(0x80000000u);
const std::string kSize = R(0x80000002u);
const std::string kKind = R(0x80000009u);
const std::string kInvalid = R(0x8000000Au);
const std::string kFull = R(0x8000000Bu);
const std::string kSync = "KW_VK_VALIDATION_SYNC=1";

TEST(Fsr4Jobs, CreationRules) {
    ExpectProbe({"create",
                 {},
                 {
                     // Result, id, records and uploads added, then the description.
                     "buffer-width-0 0 id 0 added 1 uploads 0 desc 0 4 1 1 1",
                     "buffer-width-10 0 id 1 added 1 uploads 0 desc 0 40 1 1 1",
                     "buffer-size-6 0 id 2 added 1 uploads 0 desc 0 6 1 1 1",
                     "buffer-data 0 id 3 added 1 uploads 1 desc 0 16 1 1 1",
                     "data-without-size " + kSize + " id -1 added 0 uploads 0 desc 0 0 0 0 0",
                     "image-kind-2 0 id 4 added 1 uploads 0 desc 2 8 4 1 1",
                     "image-kind-1-height-0 0 id 5 added 1 uploads 0 desc 2 8 1 1 1",
                     "image-kind-2-height-0 " + kInvalid + " id -1 added 0 uploads 0 desc 0 0 0 0 0",
                     "image-width-0 " + kInvalid + " id -1 added 0 uploads 0 desc 0 0 0 0 0",
                     "image-format-5 " + kInvalid + " id -1 added 0 uploads 0 desc 0 0 0 0 0",
                     "image-format-29 " + kInvalid + " id -1 added 0 uploads 0 desc 0 0 0 0 0",
                     "kind-3 " + kKind + " id -1 added 0 uploads 0 desc 0 0 0 0 0",
                     "formats 11",
                     "get buffer 1 image 1 past 1 kind 0",
                     "map 0 1 unmap 0 image " + kInvalid + " " + kInvalid + " past " + kInvalid,
                     "destroy 0 empty 1 count-kept 1 less-memory 1 past " + kFull,
                     "uploads 32 33rd " + kFull + " id -1 added 0 plain 0",
                     "count 192 193rd " + kFull + " id -1",
                     "destroy-backend 0 resources 0 uploads 0 memory 1",
                     "null " + kNull + " " + kNull + " " + kNull + " " + kNull,
                 }});
}

TEST(Fsr4Jobs, RegistrationAndConstantStaging) {
    ExpectProbe({"register",
                 {},
                 {
                     "unknown-view " + kInvalid + " id -1 count 1",
                     "null-handle 0 id -1 count 1",
                     "null-resource 0 id -1",
                     "bad-format " + kInvalid + " id -1",
                     "no-height " + kInvalid + " id -1",
                     "kind-5 " + kKind + " id -1",
                     "buffer-width-0 " + kSize + " id -1",
                     "buffer 0 id 1",
                     "image 0 id 2",
                     // GENERAL now, SHADER_READ_ONLY_OPTIMAL at the end.
                     "record external 1 image 1 view 1 state 6 layout 1 final 5 valid 1",
                     "registered-buffer width 256 map " + kInvalid,
                     // Offsets within slot 1's part of the ring.
                     "staged 0 0 slot 1 offsets 0 256 sizes 104 1024 copied 1 full " + kFull + " used 1280",
                     "stage-size " + kSize + " " + kSize + " null " + kNull,
                     "no-frame " + kInvalid,
                     "fresh-slot 0 slot 0 offset 0",
                 }});
}

TEST(Fsr4Jobs, QueueRulesAndFailedFrames) {
    ExpectProbe({"jobs",
                 {},
                 {
                     "copy-to-both-ends 0",
                     "copy-source-byte-over " + kInvalid,
                     "copy-destination-byte-over " + kInvalid,
                     "copy-size-0 " + kInvalid,
                     "copy-from-image " + kInvalid,
                     "copy-past-count " + kInvalid,
                     "compute-pipeline-17 " + kInvalid,
                     "compute-dispatch-0 " + kInvalid,
                     "clear-past-count " + kInvalid,
                     "clear-image 0",
                     "kind-7 " + kKind,
                     "queue 96 97th " + kFull,
                     "no-frame " + kInvalid + " jobs 0 current -1",
                     "no-command-buffer " + kNull + " jobs 0",
                     "one-read-buffer scheduled 0 execute " + kInvalid + " jobs 0 current -1",
                     "general-read-buffer " + kFull,
                     "general-nothing-written " + kInvalid,
                     // Only the clear of the model's own image is kept, and it
                     // runs at the next execution.
                     "failed-frame unregister 0 resources 3 of 4 jobs 1 kind 0 resource 2",
                     "next-frame execute 0 texel 0 255 0 255",
                     "unregister-null " + kNull + " " + kNull,
                     "destroyed-before-upload 0 pending 1 execute 0 upload-of 3 recorded 1",
                 }});
}

TEST(Fsr4Jobs, FrameOfThePrePassOnRegisteredImages) {
    ExpectProbe({"frame",
                 {kSync},
                 {
                     "frame scheduled 0 execute 0 unregister 0 resources 3 jobs 0 uploads 0",
                     // The pre pass's mark with sound weights, its band over
                     // the uploaded words, and the upload beyond it.
                     "marks f4a00003 zeroed 1 band 1 255 upload a5a5a5a5 a5a5a5a5",
                     // The cleared history, read into the image handed over
                     // in UNDEFINED.
                     "output 0.500 0.250 0.125 1.000",
                     "motion read",
                     "destroy-backend 0 resources 0",
                 }});
}

TEST(Fsr4Jobs, FillsAndCopiesAreOrderedAgainstThePasses) {
    // Fill, pass, copy of the pass's output back into its input, pass: the
    // second pass sees the first's output.
    ExpectProbe({"fill", {kSync}, {"fill scheduled 0 execute 0 twice 64 of 64 mark f4a00101"}});
}

TEST(Fsr4Jobs, ProfileOfThePassesThatRan) {
    const kwtest::Result on = RunProbe({"profile", "300"}, {"KW_FSR4_PROFILE=1"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(LayerMessages(on.err), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(on.out, "frames 300 failed 0 profiled 300")) << on.out;
    ExpectOneProfileBlock(on.out, {"pre", "model 1"});

    const kwtest::Result off = RunProbe({"profile", "300"}, {"KW_FSR4_PROFILE=yes"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(HasLine(off.out, "query-pool 0")) << off.out;
    EXPECT_TRUE(HasLine(off.out, "frames 300 failed 0 profiled 0")) << off.out;
    EXPECT_EQ(Occurrences(off.out, "FSR 4 profile"), 0u) << off.out;
}

} // namespace
