// The rasterizer's submissions over its real caches on the device, each
// scenario in a fresh process with the validation layer on: what the GPU
// reads is what guest memory held, with no wait of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

TEST(RasterizerSubmit, WaitsForTheGuestCopiesItReads) {
    // Without a recorder the copy sits in the caller's batch; in direct mode
    // as well.
    ExpectProbe({"stream", {"KW_VK_RECORD_THREAD=0"}, {"direct 0", "stream_path 1", "stream_same 1"}});
    ExpectProbe({"stream-direct", {}, {"direct 1", "stream_path 1", "stream_same 1"}});
    ExpectProbe({"stream", {}, {"stream_path 1", "stream_same 1"}});
    // The batch of a thread that does not end.
    ExpectProbe({"other-thread", {"KW_VK_RECORD_THREAD=0"}, {"other_thread_same 1"}});
}

TEST(RasterizerSubmit, WaitsForThePoolJobsOfLargeUploads) {
    ExpectProbe({"image-rounds",
                 {"KW_COPY_THREADS=2", "KW_FRAME_STATS=1"},
                 {"image_rounds 40", "image_stale 0", "copy_wait_rises 1", "empty_flush_copy_waits 0"}});
}

TEST(RasterizerSubmit, WrittenObtainAfterAStreamedOneInEveryReadbacksMode) {
    for (const char* mode : {"KW_READBACKS=2", "KW_READBACKS=1", "KW_READBACKS=0"}) {
        const std::string out = ExpectProbe({"written-after-stream", {mode}, {"stream_path 1", "first_same 1"}});
        EXPECT_FALSE(HasLine(out, "stuck 1")) << mode;
    }
}

TEST(RasterizerSubmit, GuestSizedUploadRecordsWhole) {
    for (const char* recorder : {"KW_VK_RECORD_THREAD=1", "KW_VK_RECORD_THREAD=0"}) {
        ExpectProbe({"guest-sized-obtain", {recorder}, {"guest_sized_same 1"}});
    }
}

// Under the draw pipe, work recorded from the constant ring as well.
TEST(RasterizerSubmit, TeardownRunsTheRecordedWorkFirst) {
    for (const char* recorder : {"KW_VK_RECORD_THREAD=1", "KW_VK_RECORD_THREAD=0"}) {
        for (const char* pipe : {"KW_DRAW_PIPE=0", "KW_DRAW_PIPE=1"}) {
            ExpectProbe({"teardown-recorded",
                         {recorder, pipe},
                         {"arena_path 1", "rasterizer_gone 1", "teardown_same 1", "ring_same 1"}});
        }
    }
}

TEST(RasterizerSubmit, RefusedTsharpBindsANullView) {
    ExpectProbe({"refused-tsharp", {}, {"bound 1", "infos 2", "refused_null 1", "taken_null 0", "used 1024"}});
}

} // namespace
