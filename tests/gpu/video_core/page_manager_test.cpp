/*
 * Drives the page manager without real memory: a recorder takes the protection calls it makes, and
 * the tests compare address, size and permission of each call. A page with a read watcher is
 * closed, one with only write watchers is readable, and one with none is open again. The tests
 * cover the range form, the region form with its page mask, refused and unmapped ranges, and the
 * limits of the watcher counts. A last test runs the range lock over a set of mutexes from several
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/adaptive_mutex.h"
#include "video_core/page_manager.h"
#include "watch_fakes.h"

namespace {

using Core::MemoryPermission;
using VideoCore::RegionBits;
using WatchFakes::ProtectCall;

constexpr u64 kBase = 0x10'0000'0000; // 4 MiB aligned
constexpr u64 kPage = 0x1000;
constexpr auto None = MemoryPermission::None;
constexpr auto Read = MemoryPermission::Read;
constexpr auto ReadWrite = MemoryPermission::ReadWrite;

// The recorder is declared first, so it exists before the manager and outlives it.
class PageManagerTest : public ::testing::Test {
protected:
    WatchFakes::ProtectRecorder recorder;
    WatchFakes::FaultTarget target;
    VideoCore::PageManager manager{&target};

    // Hands over the calls recorded since the last time and empties the record. Tests also call it
    // and drop the result, to keep setup calls out of the next comparison.
    std::vector<ProtectCall> Calls() { return recorder.Take(); }
};

// One step of a watcher sequence on a range and the Protect calls it makes.
struct Step {
    char op; // 'W' / 'w': add / remove a write watcher; 'R' / 'r': the same for reads
    u64 address;
    u64 size;
    std::vector<ProtectCall> calls;
};

// The kind of update is a template argument, so the step's letter has to be turned into one of
// four instantiations. An unknown letter does nothing.
void Apply(const VideoCore::PageManager& manager, const Step& step) {
    switch (step.op) {
    case 'W':
        return manager.UpdatePageWatchers<true, false>(step.address, step.size);
    case 'w':
        return manager.UpdatePageWatchers<false, false>(step.address, step.size);
    case 'R':
        return manager.UpdatePageWatchers<true, true>(step.address, step.size);
    case 'r':
        return manager.UpdatePageWatchers<false, true>(step.address, step.size);
    }
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// All sequences share one manager, so each must take off every watcher it adds; a leftover would
// change the calls of the next one.
TEST_F(PageManagerTest, RangeFormProtectsOncePerCrossingStretch) {
    // A call is due when a count goes from 0 to 1 or back; the second add on the same pages makes
    // none. In the partly covered case 0x800 + 0x1000 ends at 0x1800, inside page 1, so pages 0
    // and 1 are both protected. In the last case page 1 is already readable and joins the stretch
    // on adding, but on removal it keeps one watcher, so the call splits into pages 0 and 2.
    const std::vector<Sequence> sequences = {
        {"write watchers come and go",
         {{'W', kBase, 3 * kPage, {{kBase, 3 * kPage, Read}}},
          {'W', kBase, 3 * kPage, {}},
          {'w', kBase, 3 * kPage, {}},
          {'w', kBase, 3 * kPage, {{kBase, 3 * kPage, ReadWrite}}}}},
        {"read and write watcher: the read one goes",
         {{'W', kBase, kPage, {{kBase, kPage, Read}}},
          {'R', kBase, kPage, {{kBase, kPage, None}}},
          {'r', kBase, kPage, {{kBase, kPage, Read}}},
          {'w', kBase, kPage, {{kBase, kPage, ReadWrite}}}}},
        {"read and write watcher: the write one goes (still crosses)",
         {{'W', kBase, kPage, {{kBase, kPage, Read}}},
          {'R', kBase, kPage, {{kBase, kPage, None}}},
          {'w', kBase, kPage, {{kBase, kPage, None}}},
          {'r', kBase, kPage, {{kBase, kPage, ReadWrite}}}}},
        {"partly covered pages count whole",
         {{'W', kBase + 0x800, 0x1000, {{kBase, 2 * kPage, Read}}},
          {'w', kBase + 0x10, 0x1FF0, {{kBase, 2 * kPage, ReadWrite}}}}},
        {"an empty range changes nothing",
         {{'W', kBase, 0, {}}}},
        {"across a 4 MiB boundary: one call",
         {{'W', kBase + 0x3FF000, 2 * kPage, {{kBase + 0x3FF000, 2 * kPage, Read}}},
          {'w', kBase + 0x3FF000, 2 * kPage, {{kBase + 0x3FF000, 2 * kPage, ReadWrite}}}}},
        {"a watched page in the middle joins the stretch",
         {{'W', kBase + kPage, kPage, {{kBase + kPage, kPage, Read}}},
          {'W', kBase, 3 * kPage, {{kBase, 3 * kPage, Read}}},
          {'w', kBase, 3 * kPage, {{kBase, kPage, ReadWrite}, {kBase + 2 * kPage, kPage, ReadWrite}}},
          {'w', kBase + kPage, kPage, {{kBase + kPage, kPage, ReadWrite}}}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            // Adds the step's index to the sequence name, so a failure points at one line of the
            // table.
            SCOPED_TRACE(i);
            Apply(manager, sequence.steps[i]);
            EXPECT_EQ(Calls(), sequence.steps[i].calls);
        }
    }
}

TEST_F(PageManagerTest, UnmappedRangeIsReportedAndStillTracked) {
    target.mapped = false;
    testing::internal::CaptureStderr();
    manager.UpdatePageWatchers<true, false>(kBase, kPage);
    // An empty range is reported too, with equal start and end, but protects nothing: the single
    // call expected below comes from the first update.
    manager.UpdatePageWatchers<true, false>(kBase + kPage, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Tracking memory region 0x1000000000 - 0x1000001000 which is not fully GPU mapped."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Tracking memory region 0x1000001000 - 0x1000001000 which is not fully GPU mapped."),
              std::string::npos)
        << err;
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase, kPage, Read}}));
}

// Bit n of the mask stands for the page n places after the base, so bits 0 and 2 leave page 1
// alone and give two calls.
TEST_F(PageManagerTest, RegionFormFollowsTheMask) {
    RegionBits gapped;
    gapped.Set(0);
    gapped.Set(2);
    manager.UpdatePageWatchersForRegion<true, false>(kBase, gapped);
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase, kPage, Read}, {kBase + 2 * kPage, kPage, Read}}));
    manager.UpdatePageWatchersForRegion<false, false>(kBase, gapped);
    Calls();

    // With page 1 already readable, the same mask can be served by one call over three pages,
    // since setting page 1 again changes nothing.
    manager.UpdatePageWatchers<true, false>(kBase + kPage, kPage);
    Calls();
    manager.UpdatePageWatchersForRegion<true, false>(kBase, gapped);
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase, 3 * kPage, Read}})) << "page 1 already read-only";

    RegionBits full;
    full.SetAll();
    // Pages 0 to 2 of the first region still hold watchers, so the full mask goes to a region that
    // no earlier step touched.
    const u64 other = kBase + 4 * VideoCore::kRegionSize;
    manager.UpdatePageWatchersForRegion<true, true>(other, full);
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{other, VideoCore::kRegionSize, None}}));

    manager.UpdatePageWatchersForRegion<true, false>(kBase, RegionBits{});
    // This base is one page into a region. An empty mask accepts it, whereas a mask with gaps
    // stops the process.
    manager.UpdatePageWatchersForRegion<true, false>(kBase + kPage, RegionBits{});
    EXPECT_TRUE(Calls().empty()) << "an empty mask changes nothing";
}

// Tries a range that starts at the limit, one that straddles it, and one whose end wraps: ~0 -
// 0x10 + 0x100 comes out as 0xEF, so comparing the end alone would let it through.
TEST_F(PageManagerTest, GuestRangesBeyondTheTableAreRefused) {
    testing::internal::CaptureStderr();
    manager.UpdatePageWatchers<true, false>(VideoCore::kTrackedAddressEnd, kPage);
    manager.UpdatePageWatchers<true, false>(VideoCore::kTrackedAddressEnd - kPage, 2 * kPage);
    manager.UpdatePageWatchers<true, false>(~u64{0} - 0x10, 0x100);
    RegionBits gapped;
    gapped.Set(1);
    gapped.Set(5);
    manager.UpdatePageWatchersForRegion<true, false>(VideoCore::kTrackedAddressEnd, gapped);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Calls().empty());
    EXPECT_NE(err.find("Refusing to track guest range 0x10000000000+0x1000: it lies beyond the 40-bit guest "
                       "address space"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Refusing to track guest region 0x10000000000"), std::string::npos) << err;
    // The last page below the limit is still tracked.
    manager.UpdatePageWatchers<true, false>(VideoCore::kTrackedAddressEnd - kPage, kPage);
    // This page was also the first half of the straddling range. That it is protected now shows
    // the refusal left no count behind; otherwise this add would go from 1 to 2 and make no call.
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{VideoCore::kTrackedAddressEnd - kPage, kPage, Read}}));
}

using PageManagerDeathTest = PageManagerTest;

// EXPECT_EXIT runs its statement in a child process, so the counts in this process are still zero
// after the three failing cases, and their calls are not in this recorder.
TEST_F(PageManagerDeathTest, WatcherCountsNeverWrap) {
    const auto remove_write = [&] { manager.UpdatePageWatchers<false, false>(kBase, kPage); };
    const auto remove_read = [&] { manager.UpdatePageWatchers<false, true>(kBase, kPage); };
    const auto add_256 = [&] {
        for (int i = 0; i < 256; ++i) {
            manager.UpdatePageWatchers<true, false>(kBase, kPage);
        }
    };
    EXPECT_EXIT(remove_write(), testing::ExitedWithCode(23), "Assertion Failed!\nNot enough watchers");
    EXPECT_EXIT(remove_read(), testing::ExitedWithCode(23), "Assertion Failed!\nNot enough watchers");
    EXPECT_EXIT(add_256(), testing::ExitedWithCode(23), "Assertion Failed!\nToo many watchers");
    // 255 is the most a page holds, and all of them come off again.
    for (int i = 0; i < 255; ++i) {
        manager.UpdatePageWatchers<true, false>(kBase, kPage);
    }
    for (int i = 0; i < 255; ++i) {
        manager.UpdatePageWatchers<false, false>(kBase, kPage);
    }
    // Of 510 updates only the first add and the last removal cross zero, so two calls remain.
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase, kPage, Read}, {kBase, kPage, ReadWrite}}));
}

TEST_F(PageManagerDeathTest, GappedMaskNeedsAnAlignedBase) {
    RegionBits gapped;
    gapped.Set(0);
    gapped.Set(2);
    const auto unaligned = [&] { manager.UpdatePageWatchersForRegion<true, false>(kBase + kPage, gapped); };
    EXPECT_EXIT(unaligned(), testing::ExitedWithCode(23), "Assertion Failed!");
}

// Locks random-looking ranges from eight threads. The owners are plain integers guarded by the
// stripes alone, so two threads inside one stripe show up as an owner other than -1.
TEST(RangeLock, OverlappingRangesExcludeEachOtherWithoutDeadlock) {
    constexpr std::size_t kStripes = 16;
    std::vector<Common::AdaptiveMutex> stripes(kStripes);
    std::vector<int> owners(kStripes, -1);
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The start is 0 to 11 and the length 1 to 4, so the end is at most 15 and stays
                // inside the 16 stripes. Thread 3 in round 2 gets (21 + 6) % 12 = 3 and length 2:
                // stripes 3 and 4.
                const std::size_t a = static_cast<std::size_t>((t * 7 + i * 3) % 12);
                const std::size_t b = a + 1 + static_cast<std::size_t>((i + t) % 4);
                Common::RangeLockGuard guard(&stripes[a], &stripes[b]);
                for (std::size_t s = a; s < b; ++s) {
                    if (owners[s] != -1) {
                        clash = true;
                    }
                    owners[s] = t;
                }
                // The marks are cleared while the guard still holds the range; it unlocks at the
                // end of the loop body.
                for (std::size_t s = a; s < b; ++s) {
                    owners[s] = -1;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(clash.load());
    // The end pointer means that the whole range was taken; a stripe left locked would be returned
    // instead.
    Common::AdaptiveMutex* failed = Common::TryLockRange(&stripes[0], &stripes[kStripes]);
    EXPECT_EQ(failed, &stripes[kStripes]) << "every stripe was released";
    // The try form has no guard object, so the range must be unlocked by hand before the mutexes
    // are destroyed.
    Common::UnlockRange(&stripes[0], &stripes[kStripes]);
}

} // namespace
