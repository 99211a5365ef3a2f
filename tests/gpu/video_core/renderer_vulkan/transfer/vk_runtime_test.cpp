// The transfer runtime's barrier batching and buffer transfers on the
// device, with the validation layer's synchronisation checks on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

TEST(VulkanRuntime, BatchesBarriersAndTracksBufferAccess) {
    const kwtest::Result r = RunProbe({"runtime"}, {"KW_VK_VALIDATION_SYNC=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line :
         {"empty_flush_barriers 0", "size0_stages 0", "size0_accessed 0", "page_read_4000 1", "page_read_4096 0",
          "read_not_write 0", "exact_read_4000 0", "exact_read_150 1", "storage_write_seen 1",
          "storage_write_source 1", "flush_generation_step 1", "flush_clears 0", "gap_hazard_5 1", "gap_hazard_4 0",
          "disjoint_fill_barriers 0", "overlap_fill_barriers 1", "chain_bytes 1", "chain_tracker_valid 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
