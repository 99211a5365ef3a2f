// Cached graphics pipeline creation on the device (lavapipe, which offers no
// pipeline binaries), validation layer on.
#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

TEST(PipelineBinaryDevice, PlainCreationWithoutBinaries) {
    kwtest::TempDir dir;
    const std::string directory = dir.path() + "/pipeline-binaries";
    const kwtest::Result r = RunProbe({"plain", directory});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(LayerMessages(r.err).empty()) << r.err;
    for (const char* line : {"result_ok 1", "pipeline 1", "binary_key_size 0", "creates 1", "caller_cache 1",
                             "driver_ns_moved 1", "binary_counters 0", "directory_exists 0"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
