/*
 * Maps and unmaps compute rings through the driver's calls and checks which ring dwords each
 * doorbell hands to a fake GPU. Every test installs its own driver, so vqids start again at 1 and
 * no offset carries over. A doorbell gives the offset up to which the ring is written; the driver
 * remembers the last one and submits what lies between as slices, which TakeAscSlices removes from
 * the fake. Refusals show as error codes, as text captured from stderr or as the absence of
 * slices.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../eventually.h"
#include "core/libraries/gnmdriver/compute_queues.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnm_support.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::InstalledDriver;

// A 256-byte-aligned ring of 1,024 dwords and an aligned read pointer.
struct Ring {
    alignas(256) u32 dwords[1024] = {};
    // Starts non-zero so that a test can see the mapping reset it to 0.
    alignas(4) u32 read_ptr = 0xFFFF;
    u64 base() const { return reinterpret_cast<u64>(dwords); }
};

// The defaults are the last values before the refused pipe 7 and queue 8. The result is the vqid
// or an error code, so callers compare it before using it as a vqid.
s32 Map(Ring& ring, u32 pipe = 6, u32 queue = 7) {
    return sceGnmMapComputeQueue(pipe, queue, ring.base(), 1024, &ring.read_ptr);
}

TEST(GnmComputeQueues, MappingChecksItsArgumentsInOrder) {
    InstalledDriver d;
    Ring ring;
    ASSERT_EQ(Map(ring), 1);
    EXPECT_EQ(ring.read_ptr, 0u);
    // Vqid 1 lies in slot 0: a vqid is its slot index plus one.
    const auto& info = d.fake.AscQueues()[Common::SlotId{0}];
    EXPECT_EQ(info.map_addr, ring.base());
    EXPECT_EQ(info.read_addr, &ring.read_ptr);
    EXPECT_EQ(info.ring_size_dw, 1024u);
    EXPECT_EQ(info.pipe_id, 6u);

    // One byte past an aligned address, so misaligned for a u32. It is only passed on, never
    // dereferenced here.
    auto* odd = reinterpret_cast<u32*>(reinterpret_cast<std::uintptr_t>(&ring.read_ptr) + 1);
    // Rows with two bad arguments pin the order of the checks: pipe 7 with queue 8 reports the
    // pipe, 1,000 dwords with an odd read pointer reports the size. Sizes 1 and 1024 pass while 0
    // and 1000 do not. The last row gets vqid 2 because the nine refusals before it took no slot.
    const struct {
        const char* what;
        u32 pipe, queue;
        u64 base;
        u32 size;
        u32* read_ptr;
        s32 result;
    } cases[] = {
        {"pipe 7", 7, 0, ring.base(), 1024, &ring.read_ptr, kErrorInvalidPipeId},
        {"queue 8", 0, 8, ring.base(), 1024, &ring.read_ptr, kErrorInvalidQueueId},
        {"pipe before queue", 7, 8, ring.base(), 1024, &ring.read_ptr, kErrorInvalidPipeId},
        {"base + 0x80", 0, 0, ring.base() + 0x80, 1024, &ring.read_ptr, kErrorInvalidRingBaseAddress},
        {"1,000 dwords", 0, 0, ring.base(), 1000, &ring.read_ptr, kErrorInvalidRingSize},
        {"0 dwords", 0, 0, ring.base(), 0, &ring.read_ptr, kErrorInvalidRingSize},
        {"size before read pointer", 0, 0, ring.base(), 1000, odd, kErrorInvalidRingSize},
        {"odd read pointer", 0, 0, ring.base(), 1024, odd, kErrorInvalidReadPointer},
        {"no read pointer", 0, 0, ring.base(), 1024, nullptr, kErrorInvalidReadPointer},
        {"1 dword", 0, 0, ring.base(), 1, &ring.read_ptr, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sceGnmMapComputeQueue(c.pipe, c.queue, c.base, c.size, c.read_ptr), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "refused without a message";
    }
    // Mapping with a priority draws from the same table: 1 and 2 are taken, so this is 3.
    EXPECT_EQ(sceGnmMapComputeQueueWithPriority(0, 0, ring.base(), 1024, &ring.read_ptr, 9), 3);
}

TEST(GnmComputeQueues, VqidsAreSlotsOfTheTable) {
    InstalledDriver d;
    Ring a, b, c;
    EXPECT_EQ(Map(a), 1);
    EXPECT_EQ(Map(b), 2);
    EXPECT_EQ(Map(c), 3);
    EXPECT_EQ(sceGnmUnmapComputeQueue(2), 0);
    EXPECT_EQ(Map(b), 2) << "the released slot first";
    // The ring is already mapped as vqid 2; mapping it again is allowed and gives it a second
    // vqid, 4, as 1 to 3 are in use.
    EXPECT_EQ(Map(b), 4);
}

// The command processor serves 56 compute queues; a vqid it does not serve
// must not be handed out, and one that is not mapped must not free a slot.
TEST(GnmComputeQueues, NoVqidBeyondTheServedQueuesAndNoDoubleRelease) {
    InstalledDriver d;
    Ring ring;
    // The same ring, pipe and queue each time: only the number of mappings is limited, not their
    // being distinct.
    for (s32 i = 1; i <= 56; ++i) {
        ASSERT_EQ(Map(ring, 0, 0), i);
    }
    testing::internal::CaptureStderr();
    // Pipe 1 and queue 2 are valid in themselves, so the error can only come from the full table.
    EXPECT_EQ(Map(ring, 1, 2), kErrorInvalidQueueId);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Error> "), std::string::npos) << log;
    EXPECT_NE(log.find(": All 56 compute queues are mapped; pipe 1 queue 2 is not\n"), std::string::npos) << log;

    ASSERT_EQ(sceGnmUnmapComputeQueue(56), 0);
    // 56 was released just before, 57 is one past the last vqid, 0 has no slot since vqids start
    // at 1, and 1000 is far outside.
    for (const u32 vqid : {56u, 57u, 0u, 1000u}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), kErrorInvalidQueueId) << vqid;
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(": Unmapping vqueue " + std::to_string(vqid) + ", which is not mapped\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(Map(ring), 56);
    EXPECT_EQ(Map(ring), kErrorInvalidQueueId) << "the slot was freed once";
}

TEST(GnmComputeQueues, DoorbellsSubmitWhatWasWritten) {
    using Slice = std::pair<u32, u32>; // ring offset, dwords
    // With 1024 dwords, doorbells 300 and then 50 submit 724 dwords from offset 300 to the end and
    // 50 from the start. Repeating an offset submits nothing, 0 after 300 ends exactly at the
    // ring's end without an empty second slice, and after 1024 the next slice starts at 0.
    const struct {
        const char* what;
        std::vector<u32> doorbells;
        std::vector<std::vector<Slice>> slices; // per doorbell
    } cases[] = {
        {"forward", {100, 100, 300}, {{{0, 100}}, {}, {{100, 200}}}},
        {"wrapped", {300, 50}, {{{0, 300}}, {{300, 724}, {0, 50}}}},
        {"to the end", {300, 0}, {{{0, 300}}, {{300, 724}}}},
        {"the whole ring", {1024, 10}, {{{0, 1024}}, {{0, 10}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledDriver d;
        Ring ring;
        const u32 vqid = static_cast<u32>(Map(ring, 2, 3));
        for (std::size_t i = 0; i < c.doorbells.size(); ++i) {
            sceGnmDingDong(vqid, c.doorbells[i]);
            std::vector<Slice> got;
            for (const auto& s : d.fake.TakeAscSlices()) {
                EXPECT_EQ(s.vqid, vqid);
                // The slice points into the ring itself, so subtracting the ring's start gives its
                // offset in dwords.
                got.emplace_back(static_cast<u32>(s.dwords - ring.dwords), static_cast<u32>(s.size));
            }
            EXPECT_EQ(got, c.slices[i]) << "doorbell " << i;
        }
    }
}

TEST(GnmComputeQueues, DoorbellsOfUnmappedQueuesOrPastTheRingSubmitNothing) {
    InstalledDriver d;
    Ring ring, other;
    const u32 vqid = static_cast<u32>(Map(ring));
    const u32 released = static_cast<u32>(Map(other));
    ASSERT_EQ(sceGnmUnmapComputeQueue(released), 0);
    // 57 lies beyond the table, 9 was never mapped, and released, which is 2, was mapped once.
    // 1025 is the first offset past the ring, as 1024 still means all of it.
    const struct {
        u32 vqid, offset;
        std::string message;
    } cases[] = {
        {57, 10, "Doorbell of vqueue 57, which is not mapped"},
        {9, 10, "Doorbell of vqueue 9, which is not mapped"},
        {released, 10, "Doorbell of vqueue 2, which is not mapped"},
        {vqid, 1025, "Doorbell of vqueue 1 at offset 1025 past its ring of 1024 dwords"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        sceGnmDingDong(c.vqid, c.offset);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(": " + c.message + "\n"), std::string::npos) << log;
        EXPECT_TRUE(d.fake.TakeAscSlices().empty());
    }
    // The refused offset is not remembered.
    sceGnmDingDongForWorkload(vqid, 8, 0x1234);
    const auto slices = d.fake.TakeAscSlices();
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].dwords, ring.dwords);
    EXPECT_EQ(slices[0].size, 8u);

    // A new mapping of a released vqid starts at the ring's start.
    sceGnmDingDong(vqid, 100);
    // Discards the slice of this doorbell so that fresh holds only the next one.
    d.fake.TakeAscSlices();
    ASSERT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
    ASSERT_EQ(static_cast<u32>(Map(other)), vqid);
    // Had the offset 100 survived the unmapping, this would submit 924 dwords to the ring's end
    // and then 4, two slices instead of one.
    sceGnmDingDong(vqid, 4);
    const auto fresh = d.fake.TakeAscSlices();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].dwords, other.dwords);
    EXPECT_EQ(fresh[0].size, 4u);
}

// The command processor reads the ring and writes the read pointer in
// place: a read pointer outside guest memory is refused at the mapping, and
// a doorbell over a ring outside it submits nothing.
TEST(GnmComputeQueues, RingsAndReadPointersOutsideGuestMemoryAreRefused) {
    InstalledDriver d;
    Ring ring;
    // Below the first guest mapping of the tests' memory.
    constexpr u64 kUnmapped = 0x1000;
    testing::internal::CaptureStderr();
    // 0x1000 is aligned, so it passes the alignment check and is refused for its memory alone.
    const s32 refused = sceGnmMapComputeQueue(0, 0, ring.base(), 1024, reinterpret_cast<u32*>(kUnmapped));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, static_cast<s32>(0x80D17004u));
    EXPECT_NE(log.find("The read pointer of pipe 0 queue 0 at 0x1000 is not mapped guest memory"), std::string::npos)
        << log;

    // The mask leaves 0x1000 unchanged, as it is a multiple of 256 already. Vqid 1 also shows that
    // the refused mapping took no slot.
    const s32 vqid = sceGnmMapComputeQueue(0, 0, kUnmapped & ~u64{0xFF}, 1024, &ring.read_ptr);
    ASSERT_EQ(vqid, 1) << "the ring may be mapped later";
    testing::internal::CaptureStderr();
    sceGnmDingDong(1, 16);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Doorbell of vqueue 1: dwords 0 to 16 of its ring at 0x1000 or its read pointer at"),
              std::string::npos)
        << log;
    EXPECT_TRUE(d.fake.TakeAscSlices().empty());
    // A good ring after it runs.
    Ring good;
    const s32 next = Map(good, 1, 0);
    ASSERT_EQ(next, 2);
    sceGnmDingDong(2, 8);
    const auto slices = d.fake.TakeAscSlices();
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].dwords, good.dwords);
}

// Doorbells share the submissions' lock and idle gate; vqid 0 touches neither.
TEST(GnmComputeQueues, DoorbellsWaitForTheIdleGate) {
    InstalledDriver d;
    Ring ring;
    const u32 vqid = static_cast<u32>(Map(ring));
    std::atomic<bool> returned{false};
    {
        // With the lock held here, a doorbell of vqid 0 that tried to take it would block and
        // never set returned.
        std::scoped_lock held{d.driver.SubmitLock()};
        std::thread zero([&] {
            sceGnmDingDong(0, 10);
            returned = true;
        });
        EXPECT_TRUE(Eventually([&] { return returned.load(); }));
        zero.join();
    }

    // Cleared before sceGnmSubmitDone, so the gate stays shut until RaiseGpuIdle opens it.
    d.fake.idle = false;
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    returned = false;
    std::thread game([&] {
        sceGnmDingDong(vqid, 10);
        returned = true;
    });
    // Gives a doorbell that ignored the gate time to return and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(d.fake.TakeAscSlices().empty());
    d.fake.RaiseGpuIdle();
    game.join();
    // The doorbell that waited is submitted once the gate opens, not lost.
    EXPECT_EQ(d.fake.TakeAscSlices().size(), 1u);
}

// Game threads map, unmap and ring doorbells at once; every mapping gets a
// vqid of its own.
TEST(GnmComputeQueues, ConcurrentMappingsGetDistinctVqids) {
    InstalledDriver d;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<Ring> rings(kThreads);
    // Indexed by vqid, so entry 0 stays unused. 0 means free; otherwise it holds the thread's
    // number plus one.
    std::array<std::atomic<int>, 57> holder{};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const s32 vqid = Map(rings[t], 0, 0);
                int none = 0;
                // The range checks come first and guard the index. The exchange fails if another
                // thread still holds this vqid, and none is set anew each round because a failed
                // exchange overwrites it.
                if (vqid <= 0 || vqid > 56 || !holder[vqid].compare_exchange_strong(none, t + 1)) {
                    ++failures;
                    continue;
                }
                sceGnmDingDong(static_cast<u32>(vqid), 4);
                // Cleared before the unmapping: afterwards another thread may get this vqid at
                // once and would find it still held.
                holder[vqid] = 0;
                if (sceGnmUnmapComputeQueue(static_cast<u32>(vqid)) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Each round rings once on a fresh mapping, which makes one slice: 4 threads times 200 rounds
    // is 800.
    EXPECT_EQ(d.fake.TakeAscSlices().size(), static_cast<std::size_t>(kThreads * kRounds));
    // Every slot came back.
    Ring ring;
    // At most four queues were mapped at once, so only vqids 1 to 4 were in use. A set is compared
    // because the order in which they return depends on the threads.
    std::set<s32> next;
    for (int i = 0; i < kThreads; ++i) {
        next.insert(Map(ring));
    }
    EXPECT_EQ(next, (std::set<s32>{1, 2, 3, 4}));
}

} // namespace
