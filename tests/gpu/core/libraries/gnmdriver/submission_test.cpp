/*
 * Checks how command-buffer submissions are validated, split into pairs, preceded by the default
 * state and held back after a submit-done. A fake command processor records what the driver sends,
 * and the tests compare that record with the arguments they passed. The first accepted submission
 * of a frame puts the default state ahead of the game's pairs, so the game's first pair is usually
 * at index 1. A submit-done starts a new frame and, if the GPU is busy, blocks later submissions
 * until GpuIdle is raised.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../../eventually.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnm_support.h"

namespace {
namespace submission {

using namespace Libraries::GnmDriver;
using GnmTest::InstalledDriver;

constexpr s32 kInvalid = static_cast<s32>(0x80D11000u);
constexpr u32 kClearStateHeader = 0xC0001200;

// Submits with stderr captured; the message is what the driver logged.
s32 Submit(u32 count, void* const* dcbs, const u32* dcb_sizes, void* const* ccbs, const u32* ccb_sizes,
           std::string* message) {
    testing::internal::CaptureStderr();
    const s32 result = sceGnmSubmitCommandBuffers(count, dcbs, dcb_sizes, ccbs, ccb_sizes);
    *message = testing::internal::GetCapturedStderr();
    return result;
}

TEST(GnmSubmission, ChecksRefuseTheWholeCall) {
    InstalledDriver d;
    // `big` is exactly as long as the limit, so the accepted submission at the end has real memory
    // behind all of its bytes.
    std::vector<u32> a(16), b(16), big(kMaxCommandBufferBytes / 4);
    void* dcbs[] = {big.data(), b.data()};
    void* ccbs[] = {a.data(), b.data()};
    // 4194300 bytes, which is 1048575 dwords, one less than 2 to the 20th.
    const u32 limit = kMaxCommandBufferBytes;
    // The first size is exactly at the limit and passes, so the message has to name index 1.
    const u32 limit_and_one[] = {limit, limit + 1};
    // The second address is valid; its size of 0 alone makes the driver report a null DCB.
    const u32 null_second[] = {64, 0};
    const u32 fine[] = {64, 64};
    const u32 ccb_over[] = {limit + 1, 0};
    const struct {
        const char* what;
        u32 count;
        void* const* dcbs;
        const u32* dcb_sizes;
        void* const* ccbs;
        const u32* ccb_sizes;
        std::string message;
    } cases[] = {
        {"no DCB addresses", 1, nullptr, fine, nullptr, nullptr, "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"no DCB sizes", 1, dcbs, nullptr, nullptr, nullptr, "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"no DCB arrays, count 0", 0, nullptr, nullptr, nullptr, nullptr,
         "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"second DCB one byte over", 2, dcbs, limit_and_one, nullptr, nullptr,
         "dcbSizesInBytes[1] (4194301) is limited to (2*20)-1 DWORDS"},
        {"null DCB", 2, dcbs, null_second, nullptr, nullptr, "Submitting a null DCB 1"},
        {"CCB over", 2, dcbs, fine, ccbs, ccb_over, "ccbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"CCB sizes without addresses", 2, dcbs, fine, nullptr, fine,
         "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(Submit(c.count, c.dcbs, c.dcb_sizes, c.ccbs, c.ccb_sizes, &message), kInvalid);
        EXPECT_NE(message.find("<Error>"), std::string::npos) << message;
        EXPECT_NE(message.find(": " + c.message + "\n"), std::string::npos) << message;
    }
    // Checked once after all the rows, which share one driver: had a single refusal sent anything,
    // the count would not be 0.
    EXPECT_EQ(d.fake.Count(), 0u) << "nothing of a refused call is submitted, not even the default state";

    // The largest DCB alone is accepted, after the default state.
    std::string message;
    const u32 largest[] = {limit};
    EXPECT_EQ(Submit(1, dcbs, largest, nullptr, nullptr, &message), 0) << message;
    const auto sent = d.fake.Submissions();
    // Fatal, because the lines below index the record. The default state is at 0 and the game's
    // buffer at 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].dcb, big.data());
    EXPECT_EQ(sent[1].dcb_dwords, limit / 4);
    EXPECT_EQ(sent[1].ccb_dwords, 0u);
}

TEST(GnmSubmission, PairsAreSentInOrderWithTheirCcbs) {
    InstalledDriver d;
    std::vector<u32> d0(8), d1(8), c0(8);
    void* dcbs[] = {d0.data(), d1.data()};
    void* ccbs[] = {c0.data(), nullptr}; // an entry without an address is no CCB
    // 30 bytes become 30 / 4 = 7 dwords, and 16 become 4.
    const u32 dcb_sizes[] = {30, 16};     // the remainder of a dword is dropped
    const u32 ccb_sizes[] = {8, 12};
    ASSERT_EQ(sceGnmSubmitCommandBuffersForWorkload(7, 2, dcbs, dcb_sizes, ccbs, ccb_sizes), 0);
    const auto sent = d.fake.Submissions();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].dcb, d0.data());
    EXPECT_EQ(sent[1].dcb_dwords, 7u);
    EXPECT_EQ(sent[1].ccb, c0.data());
    EXPECT_EQ(sent[1].ccb_dwords, 2u);
    EXPECT_EQ(sent[2].dcb, d1.data());
    EXPECT_EQ(sent[2].dcb_dwords, 4u);
    // The size given was 12 bytes, but without an address it counts for nothing.
    EXPECT_EQ(sent[2].ccb_dwords, 0u);

    // CCB addresses without sizes: each CCB is empty.
    const u32 one[] = {4};
    // Accepted, whereas sizes without addresses are refused. The default state has already gone
    // out for this frame, so this call adds just its one pair.
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, one, ccbs, nullptr), 0);
    EXPECT_EQ(d.fake.Submissions().back().ccb_dwords, 0u);
}

// A buffer at an address the game has not mapped would fault when read: it
// is skipped with a line (a DCB with its pair, a CCB alone), and the rest of
// the submission runs.
TEST(GnmSubmission, UnmappedBuffersAreSkippedAndTheRestRuns) {
    InstalledDriver d;
    std::vector<u32> a(16), b(16), ccb(8);
    // Below the first guest mapping of the tests' memory.
    void* const unmapped = reinterpret_cast<void*>(0x1000);
    // Pair 0 has an unmapped DCB and so loses its mapped CCB as well, pair 1 is whole, and pair 2
    // loses only its CCB. Two pairs remain, which with the default state makes three submissions.
    void* dcbs[] = {unmapped, a.data(), b.data()};
    void* ccbs[] = {ccb.data(), ccb.data(), reinterpret_cast<void*>(0x2000)};
    const u32 dcb_sizes[] = {256, 64, 64};
    const u32 ccb_sizes[] = {32, 32, 32};
    std::string message;
    // Skipped buffers do not fail the call: the result is still 0 and only the log tells of them.
    ASSERT_EQ(Submit(3, dcbs, dcb_sizes, ccbs, ccb_sizes, &message), 0);
    EXPECT_NE(message.find("dcbGpuAddrs[0] at guest address 0x1000 reaches 256 bytes that are not mapped; buffer "
                           "skipped"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("ccbGpuAddrs[2] at guest address 0x2000 reaches 32 bytes that are not mapped; buffer "
                           "skipped"),
              std::string::npos)
        << message;
    const auto sent = d.fake.Submissions();
    ASSERT_EQ(sent.size(), 3u) << "the default state and the two mapped pairs";
    EXPECT_EQ(sent[1].dcb, a.data());
    EXPECT_EQ(sent[1].ccb, ccb.data());
    EXPECT_EQ(sent[2].dcb, b.data());
    EXPECT_EQ(sent[2].ccb_dwords, 0u) << "without its CCB";
}

TEST(GnmSubmission, DefaultStateLeadsEachFrame) {
    // The packet by compiled SDK version (0: the kernel could not tell it).
    const struct {
        u32 sdk;
        bool neo;
        // Outside Neo mode the length changes at 0x2000000 and 0x4000000, and the rows just below
        // each pin those edges. Neo mode adds nothing below 0x2000000, then 13 dwords (120 to
        // 133), then 10 (126 to 136).
        std::size_t dwords;
    } versions[] = {
        {0, false, 117},         {0x1FFFFFF, false, 117}, {0x2000000, false, 120}, {0x3FFFFFF, false, 120},
        {0x4000000, false, 126}, {0x9000000, false, 126}, {0x1000000, true, 117},  {0x2000000, true, 133},
        {0x4000000, true, 136},
    };
    for (const auto& v : versions) {
        SCOPED_TRACE(testing::Message() << std::hex << v.sdk << " neo " << v.neo);
        // A new driver for each row starts with its default state pending, so the single
        // submission below yields exactly two records.
        InstalledDriver d(v.sdk, v.neo);
        std::vector<u32> dcb(4);
        void* dcbs[] = {dcb.data()};
        const u32 sizes[] = {16};
        ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
        const auto sent = d.fake.Submissions();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].dcb_dwords, v.dwords);
        EXPECT_EQ(sent[0].dcb_copy[0], kClearStateHeader);
        EXPECT_EQ(sent[0].ccb, nullptr);
        EXPECT_EQ(sent[0].ccb_dwords, 0u);
        EXPECT_EQ(sent[1].dcb, dcb.data());
    }

    InstalledDriver d;
    std::vector<u32> dcb(4);
    void* dcbs[] = {dcb.data()};
    const u32 sizes[] = {16};
    const u32 zero[] = {0};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, zero, nullptr, nullptr), kInvalid); // leaves it pending
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    // The refused call sent nothing, the next sent the default state and a pair, and the last a
    // pair alone.
    EXPECT_EQ(d.fake.Count(), 3u) << "once per frame";
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(d.fake.submit_dones.load(), 1);
    // Count 0 with both arrays: nothing but the pending default state.
    ASSERT_EQ(sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr), 0);
    // The call with count 0 has used up the new frame's default state as record 3, so this one
    // adds only its pair, as record 4.
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    const auto sent = d.fake.Submissions();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3].dcb_dwords, 117u);
    EXPECT_EQ(sent[4].dcb, dcb.data());
}

TEST(GnmSubmission, SubmitDoneOnABusyGpuHoldsTheNextSubmissionUntilGpuIdle) {
    InstalledDriver d;
    std::vector<u32> dcb(4);
    void* dcbs[] = {dcb.data()};
    const u32 sizes[] = {16};

    // Idle and retired: nothing blocks.
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_FALSE(d.driver.SubmitsBlocked());
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    const std::size_t before = d.fake.Count();

    // From here the fake reports unfinished work, which is what makes the same submit-done call
    // block this time.
    d.fake.idle = false;
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_TRUE(d.driver.SubmitsBlocked());
    std::atomic<bool> returned{false};
    // The submission waits inside the driver until GpuIdle is raised, so it needs its own thread;
    // on this one the test would never get as far as raising it.
    std::thread game([&] {
        EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Not fatal on purpose: leaving the test here would destroy a thread that has not been joined,
    // which ends the whole process.
    EXPECT_FALSE(returned.load());
    // The held call has not sent even the default state.
    EXPECT_EQ(d.fake.Count(), before);
    // Has to come before the join, since the thread cannot finish until this releases it.
    d.fake.RaiseGpuIdle();
    game.join();
    EXPECT_FALSE(d.driver.SubmitsBlocked());
    EXPECT_EQ(d.fake.Count(), before + 2) << "the default state, then the pair";
}

} // namespace submission
} // namespace
