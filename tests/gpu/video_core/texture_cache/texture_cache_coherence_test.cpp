/*
 * Checks how cached images stay in step with guest memory: page tracking, dirty flags, hashes,
 * upload counts and copies between aliased images. Each test hands one scenario to the probe and
 * lists the state it must print at successive points. The order of the names in a list follows the
 * scenario, so a later value often depends on the step before it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tc_probe_expect.h"
#include "sanitizer.h"

namespace {

using tctest::ExpectProbe;

TEST(TextureCacheTracking, HeadAndTailPagesAreReleasedAlone) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The seven figures are watcher counts for neighbouring pages, with a 0 at both ends to show
    // that tracking stays within the image. Releasing the head clears just the second figure
    // (0,1,1,1,1,1,0 becomes 0,0,1,1,1,1,0), and head_dirty 0 says that this alone does not make
    // the image dirty.
    ExpectProbe("head-tail", {"tracked_counts 0,1,1,1,1,1,0", "head_counts 0,0,1,1,1,1,0", "head_dirty 0",
                              "head_track_begin 8192", "head_again_counts 0,0,1,1,1,1,0", "head_again_dirty 0",
                              "released_write_uploaded 1", "retracked_counts 0,1,1,1,1,1,0",
                              "both_released_dirty 1", "both_released_untracked 1", "both_released_counts 0,0",
                              "covered_dirty 2", "covered_untracked 1", "unmapped_live 1", "counts_restored 1"});
}

TEST(TextureCacheTracking, StampsAndPendingInvalidations) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("stamps", {"prepared_current 1", "idle_pending 0", "pending_inside 1", "pending_after 0",
                           "head_dirty 0", "head_current 0", "retracked_current 1", "gpu_write_current 0",
                           "gpu_refreshed_current 1", "backing_pending 1", "backing_applied_pending 0",
                           "backing_refreshed_current 1", "covered_current 0", "covered_refreshed_current 1"});
}

TEST(TextureCacheTracking, ImageInsideAWrittenPageIsDecidedByHash) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // An upload is due once the bytes differ: unchanged contents give 0 uploads, changed contents
    // give 1.
    ExpectProbe("inside", {"elsewhere_flags 1", "elsewhere_untracked 1", "elsewhere_count 0", "unchanged_uploads 0",
                           "unchanged_clean 0", "changed_uploads 1", "later_unchanged_uploads 1", "tracked_count 1",
                           "counts_restored 1"});
}

TEST(TextureCacheTracking, GpuWritesAndRangeLookup) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    const kwtest::Result r =
        ExpectProbe("gpu-writes", {"offset_write_flags 0", "start_write_flags 4", "start_write_tracked 1",
                                   "two_images 1", "exact_128k 1", "none_96k 1", "gpu_only_none 1",
                                   "gpu_only_single 1", "inside_none 1"});
    // The lookup that finds nothing must also say so on stderr. Its size 0x18000 is 98304 bytes,
    // the 96 KiB of none_96k.
    EXPECT_NE(r.err.find("Failed to find exact image match for copy addr=0x4000100000, size=0x18000"),
              std::string::npos)
        << r.err;
}

TEST(TextureCacheRefresh, OnlyRewrittenLevelsAndNoFragmentedUploads) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Three levels go up at first, but after a rewrite one upload carrying one level, number 2, is
    // enough.
    ExpectProbe("levels", {"first_levels 3", "hashed_levels 3", "rewrite_uploads 1", "rewrite_levels 1",
                           "rewrite_level 2", "same_uploads 1", "same_clean 0", "fragment_uploads 0",
                           "fragment_dirty 1"});
}

TEST(TextureCacheBacking, WritesMarkOnlyGuestOwnedImages) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("backing", {"pending 1", "not_yet_dirty 0", "applied_pending 0", "plain_flags 2",
                            "plain_untracked 1", "produced_flags 0", "produced_tracked 1"});
}

TEST(TextureCacheAliases, WriterPendingAndResets) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Copies run in both directions here, first a to b and then b to a, so the writer has to be
    // updated between them; a stale one would copy old contents over new. A CPU write resets the
    // sequence numbers to 0, after which no copy may follow.
    ExpectProbe("aliases", {"both_aliased 1", "b_copy a_to_b_1024x512", "b_clean 0", "b_gpu_modified 1",
                            "writer_is_a 1", "b_pending 1", "writer_still_a 1", "a_copy b_to_a_1024x512",
                            "pending_cleared 1", "a_seq_is_b 1", "cpu_a_dirty 1", "cpu_b_dirty 1", "cpu_seqs 0",
                            "cpu_reset 1", "cpu_no_copy 0", "slot_reused 1", "reused_no_copy 0",
                            "reused_reset 1"});
}

TEST(TextureCacheTracking, ConcurrentGuestWritesLeaveNoStaleImage) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The zeros would also come out of a run in which no guest write ever hit a tracked page;
    // faulted 1 rules that out.
    ExpectProbe("stress", {"lost_writes 0", "stale_images 0", "faulted 1", "counts_restored 1"});
}

} // namespace
