/*
 * Follows GPU image contents back to guest memory, with copies that are queued and finished later,
 * and checks the diagnostic dump and creation statistics. Environment variables passed as the
 * third argument choose the mode for each probe run. Results are read from the probe's printed
 * lines, plus stdout searches where a fixed line is not enough.
 */
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizer.h"
#include "tc_probe_expect.h"

namespace {

using tctest::ExpectProbe;

// Deferred readback is off unless asked for, so the tests that rely on queued copies pass this.
const std::vector<std::string> kDeferred{"KW_DEFERRED_READBACK=1"};

TEST(TextureCacheReadback, ReadWaitsForItsCopyOnce) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Guest memory still reads 0 while the copy is queued and 171 once the read has waited for it.
    // Resolving a second time finds nothing to do (resolve_again 0), and the read watch is gone by
    // then.
    ExpectProbe("deferred",
                {"deferred 1", "queued 1", "pending_mib 8", "read_watched 1", "hold 1", "guest_before 0",
                 "resolve_waited 1", "handed_off 1", "guest_after 171", "guest_last_after 171", "read_unwatched 1",
                 "resolve_again 0", "queue_empty 1", "released 1"},
                kDeferred);
}

TEST(TextureCacheReadback, BudgetOfSixtyFourCopies) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The limit is 64 pending copies. With 65 queued, one wait completes 64 and leaves 1. The huge
    // copy is never queued: it waits at once and still reaches guest memory.
    ExpectProbe("budget", {"budget_waits 1", "budget_queued 65", "budget_completed 64", "budget_left 1"}, kDeferred);
    ExpectProbe("huge", {"huge_queued 0", "huge_written 1", "huge_waits 1"}, kDeferred);
}

TEST(TextureCacheReadback, UnmappedCopyWritesNothing) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Canceling must also release the staging memory and drop the page watchers, or both would
    // outlive the mapping.
    ExpectProbe("unmap", {"canceled 1", "unmap_written 0", "unmap_guest 0", "unmap_released 1",
                          "unmap_queue_empty 1", "unmap_watchers_zero 1"},
                kDeferred);
}

TEST(TextureCacheReadback, StaleModeByteRule) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    const kwtest::Result r = ExpectProbe("stale",
                                         {"stale 1", "stale_read_watchers 0", "refresh_shared_page 0", "exact_waits 1",
                                          "write_small 0", "byte_rule 1", "write_large 1", "refresh_bit59 1"},
                                         {"KW_DEFERRED_READBACK=1", "KW_STALE_READBACK=1"});
    // The suffix appears when the stale mode is switched on, so it confirms that the second
    // variable took effect.
    EXPECT_NE(r.out.find("; CPU reads use the previous frame's copy"), std::string::npos) << r.out;
}

TEST(TextureCacheReadback, DisplayLookupLeavesPendingCopiesQueued) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    ExpectProbe("video-out", {"video_out_queued 1", "video_out_waits 0", "video_out_canceled 0",
                              "video_out_written 1"},
                kDeferred);
}

TEST(TextureCacheReadback, DiagDumpFile) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kw_diag_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // This directory does not exist yet, so the dump has to create it. The file size follows the
    // pitch, not the width: 128 * 50 * 4 = 25600.
    const std::string sub = std::string(dir) + "/nested";
    ExpectProbe("diag",
                                         {"file 000_scene_4000000000_100x50_p128_b4_f37.raw", "file_size 25600",
                                          "staging_held 0", "staging_released 1",
                                          "Diag: " + sub + "/000_scene_4000000000_100x50_p128_b4_f37.raw"},
                                         {"KW_DIAG_DIR=" + sub});
    std::filesystem::remove_all(dir);
}

TEST(TextureCacheStatistics, NothingRecordedWithoutPerfDiag) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Values such as "yes" do not switch recording on; the next test uses "1".
    for (const char* value : {"0", "yes", ""}) {
        ExpectProbe("stats", {"creates 0", "partial_views 0"}, {std::string("KW_PERF_DIAG=") + value});
    }
}

TEST(TextureCacheStatistics, ReportRowsAndEmptyWindow) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // One key is created twice and nine once, which makes the 11 creations. The later zero reports
    // show that counts start afresh with each window.
    const kwtest::Result r =
        ExpectProbe("stats", {"creates 11", "partial_views 1", "creates_after 0", "Image creates: 11 in 5 s",
                              "  2 x 0x4000000000 64x64 R8G8B8A8Unorm pitch 64 tile 8 as texture (sampled): "
                              "nothing cached",
                              "Partial height views: 1 in 5 s",
                              "  1 x 0x4000100000 R32Uint rows 16-16 as texture, on 64x65 R8G8B8A8Unorm",
                              "Image creates: 0 in 5 s", "Partial height views: 0 in 5 s"},
                    {"KW_PERF_DIAG=1"});
    // Ten keys in the window, eight printed.
    unsigned rows = 0;
    // Cutting at the next heading keeps the indented partial-view row out of the count.
    const std::string first = r.out.substr(r.out.find("Image creates: 11"));
    for (const std::string& line : kwtest::lines_of(first.substr(0, first.find("Partial height views")))) {
        // rfind at position 0 tests for the two-space prefix without searching the rest of the
        // line.
        rows += line.rfind("  ", 0) == 0;
    }
    EXPECT_EQ(rows, 8u) << r.out;
}

} // namespace
