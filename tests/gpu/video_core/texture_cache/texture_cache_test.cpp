/*
 * Tests the cache's basic bookkeeping: page entries, lookup, delayed release, refusal of
 * impossible descriptors, allocation failure and the limits that start eviction. Most cases
 * compare printed probe lines, some also a message on stderr that shows which path was taken. The
 * startup text and the level calculations are plain functions and are checked in this process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache.h"
#include "tc_probe_expect.h"

namespace {

using VideoCore::TextureCache;

using tctest::ExpectProbe;

TEST(TextureCache, PageEntries) {
    // An image gets entries for the pages its bytes touch and no more: one ending on a page's last
    // byte has none in the next page, and one spilling over a boundary is found in two pages but
    // not a third.
    const kwtest::Result r =
        ExpectProbe("pages", {"last_byte_page_entries 1", "last_byte_next_page_entries 0", "spill_first_page 1",
                         "spill_second_page 1", "spill_third_page 0", "used_memory 1050624"});
    EXPECT_TRUE(HasLine(r.out, "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)")) << r.out;
}

TEST(TextureCache, DuplicatesAndExactFormat) {
    ExpectProbe("duplicates", {"exact_creates_second 1", "compatible_returns_last 1", "exact_returns_own 1"});
}

TEST(TextureCache, MemoAnswersWithoutWalks) {
    // Turning the memo off may change the cost but not the answer: the same id comes back, after 3
    // walks instead of 0.
    ExpectProbe("memo", {"memo_same_id 1", "memo_walks 0", "memo_after_generation 1", "memo_after_generation_walks 0",
                    "memo_off_same_id 1", "memo_off_walks 3"});
}

TEST(TextureCache, ReplacedImageFreedAfterItsTick) {
    // A replaced image may still be in use by submitted GPU work, so it stays live and pending
    // until its tick has passed.
    const kwtest::Result r = ExpectProbe("release", {"replaced 1", "free_told 1", "old_live_before_tick 1", "pending 1",
                                                "old_live_after_tick 0", "pending_after_tick 0"});
    EXPECT_NE(r.err.find("Image overlap resolve failed"), std::string::npos) << r.err;
}

TEST(TextureCache, AddressesOutsideThePageTable) {
    ExpectProbe("addresses", {"invalid_ids 4", "last_page_valid 1", "refused_invalid 1"});
}

TEST(TextureCache, HostileDescriptorsAreRefusedBeforeImageCreation) {
    // Refusals must leave the memory total unchanged. The 8-sample image is the counterpart that
    // has to succeed. A cube count of 65536 is one more than 16 bits can hold, so it must reach
    // the limit check without wrapping to 0.
    const kwtest::Result r = ExpectProbe(
        "hostile", {"msaa32_found 0", "msaa32_used 0", "msaa32768_found 0", "msaa32768_used 0", "msaa8_found 1",
                    "msaa8_samples 8", "msaa8_backed 1", "display_wide_found 0", "display_high_found 0",
                    "displays_used_unchanged 1", "levels_found 1", "levels_count 3", "levels_host 3",
                    "array_found 0", "volume_found 0", "cube_layers 65536", "cube_found 0",
                    "limits_used_unchanged 1"});
    for (const char* limit : {"maxImageArrayLayers", "maxImageDimension3D"}) {
        EXPECT_NE(r.err.find(std::string("refused: past the device's ") + limit), std::string::npos) << limit;
    }
    EXPECT_NE(r.err.find("more than 16 fragments"), std::string::npos) << r.err;
}

TEST(TextureCache, FailedAllocationEvictsOnceAndRetries) {
    // Two creations are the failed attempt and a single retry after the old image was evicted. If
    // the retry fails too, no page entries or used memory may remain behind.
    const kwtest::Result r = ExpectProbe(
        "allocation", {"retried_found 1", "retried_backed 1", "retried_creations 2", "old_evicted 1",
                       "failed_found 0", "failed_entries 0", "failed_used_unchanged 1"});
    EXPECT_NE(r.err.find(" 64x64 not allocated"), std::string::npos) << r.err;
}

TEST(TextureCache, DoubleRegistrationStops) {
    // Uses RunProbe because this probe is meant to stop on an assertion; its exit status and
    // message are the expected result.
    const kwtest::Result r = RunProbe({"double-register"});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_NE(r.err.find("Assertion Failed!\nTrying to register an already registered image"), std::string::npos)
        << r.err;
}

TEST(TextureCache, StartupLine) {
    EXPECT_EQ(TextureCache::StartupLine(false, false),
              "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)");
    EXPECT_EQ(TextureCache::StartupLine(true, true),
              "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit); CPU reads use the previous "
              "frame's copy");
}

TEST(TextureCache, BudgetLevels) {
    using Levels = TextureCache::Levels;
    constexpr u64 GiB = u64{1} << 30;
    // The levels are 3/4, 7/8 and 15/16 of a base count. In this first case the base is 1024, not
    // the 4000 passed in: 768, 896, 960.
    EXPECT_EQ(TextureCache::SamplerLevels(28, 4000), (Levels{768, 896, 960}));
    EXPECT_EQ(TextureCache::SamplerLevels(1, 4000), (Levels{3000, 3500, 3750}));
    // Three times this limit no longer fits in 32 bits, so the products have to be formed in 64.
    EXPECT_EQ(TextureCache::SamplerLevels(1, 0xFFFFFFFFu),
              (Levels{0xFFFFFFFFull * 3 / 4, 0xFFFFFFFFull * 7 / 8, 0xFFFFFFFFull * 15 / 16}));
    // For 16 GiB the reserves are shares of 8 GiB: pressure is 16 - 4.8 = 11.2 GiB and critical 16
    // - 1.6 = 14.4 GiB. For the 4 GiB case below they are shares of the full 4 GiB, giving 1.6 and
    // 3.2.
    const Levels big = TextureCache::MemoryLevels(static_cast<s64>(16 * GiB), true);
    EXPECT_EQ(big.trigger, 4 * GiB);
    EXPECT_EQ(big.pressure, 16 * GiB - 6 * (8 * GiB) / 10);
    EXPECT_EQ(big.critical, 16 * GiB - (8 * GiB) / 5);
    const Levels small = TextureCache::MemoryLevels(static_cast<s64>(4 * GiB), true);
    EXPECT_EQ(small.trigger, 0u);
    EXPECT_EQ(small.pressure, 4 * GiB - 6 * (4 * GiB) / 10);
    EXPECT_EQ(small.critical, 4 * GiB - (4 * GiB) / 5);
    // With false the levels are fixed at 0, 1.5 GiB and 3 GiB, whatever the shares of 16 GiB would
    // give.
    EXPECT_EQ(TextureCache::MemoryLevels(static_cast<s64>(16 * GiB), false), (Levels{0, 0x60000000, 0xC0000000}));
}

} // namespace
