/*
 * Runs a probe by case name for view lookup, target binding, samplers and sampler eviction, and
 * compares its printed "name value" lines with the lists here. The checks thus happen on text, so
 * a renamed probe line has to be changed in both places.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tc_probe_expect.h"
#include "sanitizer.h"

namespace {

using tctest::ExpectProbe;

TEST(TextureCacheBinding, ViewMemoAndFastPath) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // With the memo on, the same view comes back after 0 searches; with it off, the view is still
    // the same but costs 1.
    ExpectProbe("memo", {"memo_same_view 1", "memo_searches 0", "current_locked 0", "memo_off_same_view 1",
                         "memo_off_searches 1", "forced_locked 2", "stale_uid_searches 1",
                         "stale_uid_refilled 1"});
}

TEST(TextureCacheBinding, TargetsMetadataAndStencil) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("targets", {"rt_view 1", "rt_gpu_modified 1", "rt_bound_as 4", "rt_marked 1", "cmask_type 0",
                            "ds_view 1", "ds_gpu_modified 1", "ds_bound_as 8", "ds_marked 0", "first_meta_kept 0",
                            "stencil_images 1", "stencil_formatless 1", "stencil_owner 1", "stencil_untracked 1",
                            "stencil_images_again 1", "storage_gpu_modified 1", "storage_marked 1",
                            "storage_write_seq 1", "unmapped_meta_gone 1", "unmapped_unmarked 1"});
}

TEST(TextureCacheSamplers, KeysAndBorders) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    const kwtest::Result r = ExpectProbe(
        "samplers", {"signed_zero_two 1", "again_same 1", "compare_other 1", "count 3", "tables_two 1",
                     "unmapped_made 1"});
    // Whether custom borders work depends on the device, so the warning is tied to the probe's own
    // answer: it must appear exactly when "custom_supported 0" was printed.
    const bool warned = r.err.find("Custom border color is not supported, falling back to black") != std::string::npos;
    EXPECT_EQ(warned, HasLine(r.out, "custom_supported 0")) << r.err;
}

TEST(TextureCacheSamplers, EvictionStepsAndDeferredDestruction) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The passes leave 940, then 920, then 870 samplers, steps of 20 and 50 after the first.
    ExpectProbe("eviction", {"critical_pass_left 940", "destroy_deferred 60", "pressure_pass_left 920",
                             "idle_left 870", "recent_kept 870", "destroyed_after_tick 0"});
}

} // namespace
