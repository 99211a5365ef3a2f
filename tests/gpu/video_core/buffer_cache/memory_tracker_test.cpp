/*
 * Exercises the dirty-page tracking of VideoCore::MemoryTracker against a real page manager whose
 * protection changes are recorded. A typical test marks pages as written, collects the dirty runs,
 * and compares both the runs and the protection calls with exact expected lists. Draining the
 * recorder between steps matters, because each comparison covers everything recorded since the
 * last drain. The clock, the optimization toggles and the statistics counters are globals, so
 * tests set or restore the first two and compare counters with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "watch_fakes.h"

namespace {

using Core::MemoryPermission;
using VideoCore::MemoryTracker;
using VideoCore::RegionManager;
using VideoCore::TrackerOptions;
using WatchFakes::ProtectCall;

constexpr u64 kRegion = 0x4000; // region number of kBase
// 0x4000 << 22 is 0x1000000000 (2^36), so the base is region-aligned and well under the 40-bit
// limit.
constexpr u64 kBase = kRegion << 22;
constexpr u64 kPage = 0x1000;
constexpr u64 kRegionSize = VideoCore::kRegionSize;
constexpr auto None = MemoryPermission::None;
constexpr auto Read = MemoryPermission::Read;
constexpr auto ReadWrite = MemoryPermission::ReadWrite;

// Shared by all tests and not reset by the fixture; a test that depends on time sets it before its
// first write.
u64 fake_now = 0;
u64 FakeClock() { return fake_now; }

using Runs = std::vector<std::pair<u64, u64>>;

class MemoryTrackerTest : public ::testing::Test {
protected:
    // The derived fixtures vary the first option, which turns hot pages on, and the second, the
    // readback mode. The tracker takes the manager's address, so the manager must stay declared
    // before it.
    explicit MemoryTrackerTest(TrackerOptions options = {false, 1, FakeClock}) : tracker(&manager, options) {}

    RegionManager& Fresh() {
        RegionManager& region = *tracker.CreateRegion(kRegion);
        return region;
    }
    // A region whose pages are all clean and write-watched.
    RegionManager& Watched() {
        // A fresh region starts fully CPU-modified, so collecting it once cleans and
        // write-protects every page. The recorder is then drained to keep that setup call out of
        // the test's expectations.
        RegionManager& region = Fresh();
        Take(region, kBase, kRegionSize);
        recorder.Take();
        return region;
    }
    // Runs keep the order of the callbacks, so comparing them also checks ascending order. The
    // region's lock is held for the whole collection.
    Runs Take(RegionManager& region, u64 address, u64 size) {
        Runs runs;
        std::scoped_lock lock(region.lock);
        region.TakeCpuModifiedRuns(address, size, [&](u64 a, u64 s) { runs.emplace_back(a, s); });
        return runs;
    }
    void Write(RegionManager& region, u64 address, u64 size) {
        std::scoped_lock lock(region.lock);
        region.MarkCpuModified(address, size);
    }
    // Returns the calls since the previous drain and empties the recorder.
    std::vector<ProtectCall> Calls() { return recorder.Take(); }

    WatchFakes::ProtectRecorder recorder;
    WatchFakes::FaultTarget target;
    VideoCore::PageManager manager{&target};
    MemoryTracker tracker;
};

TEST_F(MemoryTrackerTest, FreshRegionIsDirtyAndItsFirstCollectionWatchesEveryPage) {
    EXPECT_EQ(tracker.Region(kRegion), nullptr);
    RegionManager& region = Fresh();
    EXPECT_EQ(tracker.Region(kRegion), &region);
    EXPECT_EQ(region.BaseAddress(), kBase);
    EXPECT_TRUE(region.IsCpuModified(kBase + 0x12345, 1));
    EXPECT_FALSE(region.IsGpuModified(kBase, kRegionSize));
    EXPECT_EQ(Take(region, kBase, kRegionSize), (Runs{{kBase, kRegionSize}}));
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase, kRegionSize, Read}})) << "one call with a full mask";
    EXPECT_FALSE(region.IsCpuModified(kBase, kRegionSize));
}

TEST_F(MemoryTrackerTest, DirtyRunsAreReportedInOrderAndWatchedAgain) {
    RegionManager& region = Watched();
    // Bytes 0x3800 to 0x47ff touch two pages partly; both become dirty as a whole.
    Write(region, kBase + 0x3800, 0x1000); // pages 3 and 4
    Write(region, kBase + 0x7000, 0x10);   // page 7
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase + 0x3000, 0x2000, ReadWrite}, {kBase + 0x7000, kPage, ReadWrite}}));
    EXPECT_EQ(Take(region, kBase + 0x800, 0x10000), (Runs{{kBase + 0x3000, 0x2000}, {kBase + 0x7000, 0x1000}}));
    // Pages 5 and 6 were read-only already: one stretch from page 3 to 7.
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase + 0x3000, 0x5000, Read}}));

    // A clean range: no callback and no page-manager call, also with the
    // early return switched off (toggle bit 2).
    EXPECT_TRUE(Take(region, kBase, 0x10000).empty());
    runtime_disabled_optimizations = u64{1} << 2;
    EXPECT_TRUE(Take(region, kBase, 0x10000).empty());
    // The toggles are global, so a value left set would change later tests.
    runtime_disabled_optimizations = 0;
    EXPECT_TRUE(Calls().empty());
}

// A fault window of pages 8 to 11 with page 10 GPU-modified opens 8 to 9 and 11 only, hence two
// protection calls around the gap.
TEST_F(MemoryTrackerTest, FaultWindowLeavesGpuModifiedPagesWatched) {
    RegionManager& region = Watched();
    {
        std::scoped_lock lock(region.lock);
        region.MarkGpuModified(kBase + 10 * kPage, kPage);
        region.ExtendWriteFault(kBase + 8 * kPage, 4 * kPage);
    }
    EXPECT_EQ(Calls(),
              (std::vector<ProtectCall>{{kBase + 8 * kPage, 2 * kPage, ReadWrite}, {kBase + 11 * kPage, kPage, ReadWrite}}));
    EXPECT_TRUE(region.IsCpuModified(kBase + 9 * kPage, kPage));
    EXPECT_FALSE(region.IsCpuModified(kBase + 10 * kPage, kPage));
    EXPECT_TRUE(region.IsGpuModified(kBase + 10 * kPage, kPage));
    const u64 faults = KwStats::Read(KwStats::tracker_faults);
    Write(region, kBase + 8 * kPage, 2 * kPage);
    EXPECT_EQ(KwStats::Read(KwStats::tracker_faults), faults) << "the window's pages no longer fault";
}

TEST_F(MemoryTrackerTest, WithoutHotPagesEveryFaultIsWatchedAgain) {
    RegionManager& region = Watched();
    const u64 faults = KwStats::Read(KwStats::tracker_faults);
    // Four rounds go past the three faults that would make a page hot with the option on.
    for (int i = 0; i < 4; ++i) {
        Write(region, kBase + 5 * kPage, 4);
        EXPECT_EQ(Take(region, kBase, kRegionSize), (Runs{{kBase + 5 * kPage, kPage}}));
        EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase + 5 * kPage, kPage, ReadWrite}, {kBase + 5 * kPage, kPage, Read}}));
    }
    EXPECT_EQ(KwStats::Read(KwStats::tracker_faults), faults + 4);
    EXPECT_EQ(region.HotCount(), 0u);
}

class HotPagesTest : public MemoryTrackerTest {
protected:
    HotPagesTest() : MemoryTrackerTest({true, 1, FakeClock}) {}
};

// Faults one and two are each watched again by the next collection. The third makes the page hot,
// after which it stays writable and every collection reports it, written or not, until the set is
// too old.
TEST_F(HotPagesTest, ThirdFaultMakesAPageHotUntilItsSetExpires) {
    fake_now = 1'000;
    RegionManager& region = Watched();
    const u64 page = kBase + 5 * kPage;
    const s64 hot_before = KwStats::Read(KwStats::hot_pages);
    const u64 faults = KwStats::Read(KwStats::tracker_faults);
    for (int i = 0; i < 2; ++i) {
        Write(region, page, 4);
        EXPECT_EQ(Take(region, kBase, kRegionSize), (Runs{{page, kPage}}));
        EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{page, kPage, ReadWrite}, {page, kPage, Read}}));
    }
    Write(region, page, 4);
    EXPECT_EQ(region.HotCount(), 1u) << "hot at its third counted fault";
    EXPECT_EQ(KwStats::Read(KwStats::hot_pages), hot_before + 1);
    EXPECT_EQ(Take(region, kBase, kRegionSize), (Runs{{page, kPage}}));
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{page, kPage, ReadWrite}})) << "left CPU-modified and unwatched";

    Write(region, page, 4); // takes no fault
    EXPECT_EQ(KwStats::Read(KwStats::tracker_faults), faults + 3);
    fake_now = 1'000 + RegionManager::kHotLifetimeNs; // exactly 20 s still keeps the set
    EXPECT_EQ(Take(region, kBase, kRegionSize), (Runs{{page, kPage}}));
    EXPECT_TRUE(Calls().empty());
    // One nanosecond past the lifetime. The expiring collection still reports the page, since
    // writes made while it was unwatched went unnoticed.
    fake_now += 1;
    EXPECT_EQ(Take(region, kBase, kRegionSize), (Runs{{page, kPage}}));
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{page, kPage, Read}})) << "dropped and watched again";
    EXPECT_EQ(region.HotCount(), 0u);
    EXPECT_EQ(KwStats::Read(KwStats::hot_pages), hot_before);
}

// The clock stands still here, so expiry cannot be what empties the set.
TEST_F(HotPagesTest, ToggleBit15DropsTheSetAtTheNextCollection) {
    fake_now = 5;
    RegionManager& region = Watched();
    const u64 page = kBase + 9 * kPage;
    for (int i = 0; i < 3; ++i) {
        Write(region, page, 4);
        Take(region, kBase, kRegionSize);
    }
    ASSERT_EQ(region.HotCount(), 1u);
    Calls();
    // The hot page is already writable, so this adds no protection call and the later list holds
    // only the new watch.
    Write(region, page, 4);
    runtime_disabled_optimizations = u64{1} << 15;
    Take(region, kBase, kRegionSize);
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(region.HotCount(), 0u);
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{page, kPage, Read}}));
}

class ReadbackTrackerTest : public MemoryTrackerTest {
protected:
    ReadbackTrackerTest() : MemoryTrackerTest({false, 2, FakeClock}) {}
};

TEST_F(ReadbackTrackerTest, GpuWrittenPagesAreReadWatchedInMode2) {
    RegionManager& region = Watched();
    // Held to the end of the test, so the helpers that lock for themselves are not used here.
    std::scoped_lock lock(region.lock);
    region.MarkGpuModified(kBase + 2 * kPage, 2 * kPage);
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase + 2 * kPage, 2 * kPage, None}}));
    // The pages are still clean for the CPU, so they return to read-only and not to read-write.
    region.ClearGpuModified(kBase + 2 * kPage, 2 * kPage);
    EXPECT_EQ(Calls(), (std::vector<ProtectCall>{{kBase + 2 * kPage, 2 * kPage, Read}})) << "still write-watched";
}

TEST_F(MemoryTrackerTest, WalkSplitsAtRegionsAndRefusesUntrackedAddresses) {
    std::vector<std::pair<u64, u64>> pieces;
    const auto collect = [&](RegionManager& region, u64 address, u64 size) {
        EXPECT_EQ(region.BaseAddress(), address & ~(kRegionSize - 1));
        pieces.emplace_back(address, size);
    };
    // The range takes the last page of one region and the first of the next. Skipping missing
    // regions still counts as success.
    EXPECT_TRUE(tracker.ForEachRegion<false>(kBase + kRegionSize - kPage, 2 * kPage, collect));
    EXPECT_TRUE(pieces.empty()) << "missing regions are skipped";
    EXPECT_TRUE(tracker.ForEachRegion<true>(kBase + kRegionSize - kPage, 2 * kPage, collect));
    EXPECT_EQ(pieces, (std::vector<std::pair<u64, u64>>{{kBase + kRegionSize - kPage, kPage}, {kBase + kRegionSize, kPage}}));

    testing::internal::CaptureStderr();
    // Starts one page below the limit and ends one page above it, so only its second half is out
    // of range.
    EXPECT_FALSE(tracker.ForEachRegion<true>(VideoCore::kTrackedAddressEnd - kPage, 2 * kPage, collect));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Refusing guest range 0xfffffff000+0x2000: it lies beyond the 40-bit guest address space"),
              std::string::npos)
        << err;
    // The refusal covers the whole range: not even the region of its valid first page was created.
    EXPECT_EQ(tracker.Region(MemoryTracker::kRegionCount - 1), nullptr);
}

TEST_F(MemoryTrackerTest, RegionsComeInBlocksOf32) {
    std::set<RegionManager*> seen;
    // Forty regions need a second block, and the set of pointers shows that no region is handed
    // out twice.
    for (u64 n = 0; n < 40; ++n) {
        RegionManager* region = tracker.CreateRegion(n);
        EXPECT_EQ(region->BaseAddress(), n << 22);
        EXPECT_TRUE(region->IsCpuModified(n << 22, kRegionSize));
        seen.insert(region);
    }
    EXPECT_EQ(seen.size(), 40u);
}

} // namespace
