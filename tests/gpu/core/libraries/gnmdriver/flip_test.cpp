#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/flip_request.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnm_support.h"

namespace {
namespace flip {

using namespace Libraries::GnmDriver;
using GnmTest::FakeVideoOut;
using GnmTest::InstalledDriver;

constexpr s32 kInvalid = static_cast<s32>(0x80D11000u);
constexpr u32 kOld = 0xBBBBBBBB;    // the packet's free dwords as the game left them
constexpr u32 kBefore = 0xAAAAAAAA; // the DCB ahead of the packet
constexpr std::uintptr_t kLabels = 0x200001003; // an unaligned label array
constexpr u32 kBuffer = 3;                      // its label: kLabels + 24, low bits cleared
constexpr u32 kLabelLo = 0x1018, kLabelHi = 0x2;

// A DCB of `dwords` that ends in a prepareFlip packet.
std::vector<u32> FlipDcb(u32 dwords, u32 payload, u32 game_label_lo = 0x12345678) {
    std::vector<u32> dcb(dwords, kBefore);
    u32* p = dcb.data() + dwords - 64;
    std::fill(p, p + 64, kOld);
    p[0] = kPrepareFlipHeader;
    p[1] = payload;
    p[2] = game_label_lo;
    p[3] = 0xABCD0001; // label high: only the low 16 bits go into the end-of-pipe packet
    p[4] = 0x55;       // label value
    p[5] = 0x7FC4;     // event type 4
    p[6] = 0xFFC3;     // cache action 3
    return dcb;
}

s32 SubmitAndFlip(std::vector<std::vector<u32>*> dcbs, u32 buffer, std::string* message) {
    std::vector<void*> addresses;
    std::vector<u32> sizes;
    for (auto* dcb : dcbs) {
        addresses.push_back(dcb->data());
        sizes.push_back(static_cast<u32>(dcb->size() * 4));
    }
    testing::internal::CaptureStderr();
    const s32 result = sceGnmSubmitAndFlipCommandBuffers(static_cast<u32>(dcbs.size()), addresses.data(),
                                                         sizes.data(), nullptr, nullptr, 5, buffer, 1, -7);
    *message = testing::internal::GetCapturedStderr();
    return result;
}

TEST(GnmFlip, ThePacketIsRewrittenByPayloadType) {
    const u32 write_label[] = {0xC0033700, 0x500, kLabelLo, kLabelHi, 1};
    const struct {
        u32 payload;
        u32 game_label_lo;
        std::vector<std::pair<u32, std::vector<u32>>> expect; // (first dword, dwords) after the label write
    } cases[] = {
        {0x68750777, 0x12345678, {{5, {0xC0391000, 0x68750776}}}},
        {0x68750778,
         0x12345678,
         {{5, {0xC0341000, 0x68750776}}, {59, {0xC0033700, 0x500, 0x12345678, 0xABCD0001, 0x55}}}},
        {0x68750781,
         0x1234567B,
         {{5, {0xC0331000, 0x68750776}}, {58, {0xC0044700, 0x3504, 0x12345678, 0x22000001, 0x55, 0}}}},
        {0x68750780,
         0x1234567B,
         {{5, {0xC0331000, 0x68750776}}, {58, {0xC0044700, 0x3504, 0, 0x01000000, 0, 0}}}},
        // Another type: only the label write; the rest as the game wrote it.
        {0x12345678, 0x1234567B, {{5, {0x7FC4, 0xFFC3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.payload);
        InstalledDriver d;
        FakeVideoOut::labels = kLabels;
        std::vector<u32> first(8, kBefore);
        std::vector<u32> dcb = FlipDcb(100, c.payload, c.game_label_lo);
        std::string message;
        ASSERT_EQ(SubmitAndFlip({&first, &dcb}, kBuffer, &message), 0) << message;

        std::vector<u32> expected(100, kBefore);
        std::fill(expected.begin() + 36, expected.end(), kOld);
        std::copy(std::begin(write_label), std::end(write_label), expected.begin() + 36);
        for (const auto& [at, dwords] : c.expect) {
            std::copy(dwords.begin(), dwords.end(), expected.begin() + 36 + at);
        }
        EXPECT_EQ(dcb, expected);
        EXPECT_EQ(first, std::vector<u32>(8, kBefore));

        ASSERT_EQ(FakeVideoOut::flips.size(), 1u);
        const auto& flip = FakeVideoOut::flips[0];
        EXPECT_EQ(flip.handle, 5);
        EXPECT_EQ(flip.buffer, kBuffer);
        EXPECT_EQ(flip.mode, 1u);
        EXPECT_EQ(flip.arg, -7);
        EXPECT_EQ(flip.extra, nullptr);
        EXPECT_EQ(FakeVideoOut::label_handles, std::vector<s32>{5});
        const auto sent = d.fake.Submissions();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].dcb_dwords, 117u);
        EXPECT_EQ(sent[1].dcb, first.data());
        EXPECT_EQ(sent[2].dcb, dcb.data());
        EXPECT_EQ(sent[2].dcb_dwords, 100u) << "the command-buffer size does not change";
    }
}

TEST(GnmFlip, ARefusedFlipLeavesThePacketAndSubmitsNothing) {
    const struct {
        s32 video_out;
        s32 result;
        const char* message;
    } cases[] = {
        {static_cast<s32>(0x80290012u), static_cast<s32>(0x80D11081u), "Flip queue is full"},
        {static_cast<s32>(0x8029000Bu), static_cast<s32>(0x8029000Bu), "Flip request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        InstalledDriver d;
        FakeVideoOut::flip_result = c.video_out;
        std::vector<u32> dcb = FlipDcb(64, 0x68750777);
        const std::vector<u32> written = dcb;
        std::string message;
        EXPECT_EQ(SubmitAndFlip({&dcb}, kBuffer, &message), c.result);
        EXPECT_NE(message.find(std::string(": ") + c.message + "\n"), std::string::npos) << message;
        EXPECT_EQ(dcb, written);
        EXPECT_EQ(d.fake.Count(), 0u);
        EXPECT_TRUE(FakeVideoOut::label_handles.empty());
    }
}

// Without a DCB, or with a last DCB shorter than the packet, the packet would
// lie outside the game's buffers: refused before anything is read.
TEST(GnmFlip, NoRoomForThePacketIsRefused) {
    InstalledDriver d;
    std::vector<u32> short_dcb = FlipDcb(64, 0x68750777);
    short_dcb.pop_back();
    const std::vector<u32> written = short_dcb;
    std::string message;
    EXPECT_EQ(SubmitAndFlip({&short_dcb}, kBuffer, &message), kInvalid);
    EXPECT_NE(message.find(": dcbSizesInBytes[0] (252) is too small for the prepareFlip packet\n"), std::string::npos)
        << message;
    EXPECT_EQ(short_dcb, written);
    EXPECT_EQ(SubmitAndFlip({}, kBuffer, &message), kInvalid);
    EXPECT_NE(message.find(": Submitting a flip without a DCB to carry it\n"), std::string::npos) << message;
    EXPECT_TRUE(FakeVideoOut::flips.empty());
    EXPECT_EQ(d.fake.Count(), 0u);

    // The Part's own checks, with count 1.
    const u32 size[] = {256};
    void* none[] = {nullptr};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, nullptr, size, nullptr, nullptr, 0, 0, 0, 0), kInvalid);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, none, nullptr, nullptr, nullptr, 0, 0, 0, 0), kInvalid);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffersForWorkload(9, 1, none, size, nullptr, size, 0, 0, 0, 0), kInvalid);
    EXPECT_TRUE(FakeVideoOut::flips.empty());
}

// The game's own mistakes in the request are refused with a line: its
// buffers stay as it wrote them, nothing is armed or submitted.
TEST(GnmFlip, AMalformedRequestIsRefused) {
    const struct {
        const char* what;
        u32 header;
        u32 payload;
        u32 game_label_lo;
        u32 buffer;
        bool unmapped;
        const char* message;
    } cases[] = {
        {"no packet", 0xC03D1000, 0x68750777, 0, 0, false, "Can't find `prepareFlip` packet"},
        {"unaligned label", kPrepareFlipHeader, 0x68750778, 0x12345679, 0, false, "Invalid flip packet"},
        {"no buffer", kPrepareFlipHeader, 0x68750777, 0, 0xFFFFFFFF, false, "Invalid VO buffer index"},
        {"unmapped DCB", kPrepareFlipHeader, 0x68750777, 0, 0, true,
         "dcbGpuAddrs[0] at guest address 0x1000 reaches 256 bytes that are not mapped; buffer skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledDriver d;
        std::vector<u32> dcb = FlipDcb(64, c.payload, c.game_label_lo);
        dcb[0] = c.header;
        const std::vector<u32> written = dcb;
        // Below the first guest mapping of the tests' memory.
        void* dcbs[] = {c.unmapped ? reinterpret_cast<void*>(0x1000) : dcb.data()};
        const u32 sizes[] = {256};
        testing::internal::CaptureStderr();
        const s32 result = sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, 5, c.buffer, 1, 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, kInvalid);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(dcb, written);
        EXPECT_TRUE(FakeVideoOut::flips.empty());
        EXPECT_EQ(d.fake.Count(), 0u);
    }
}

// The last DCB carries the flip request: the command processor is told, so
// that a request skipped with its packets still raises its flip.
TEST(GnmFlip, TheLastDcbCarriesTheFlip) {
    InstalledDriver d;
    std::vector<u32> first(8, kBefore);
    std::vector<u32> dcb = FlipDcb(64, 0x68750777);
    std::string message;
    ASSERT_EQ(SubmitAndFlip({&first, &dcb}, kBuffer, &message), 0) << message;
    const auto sent = d.fake.Submissions();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].carries_flip) << "the default state";
    EXPECT_FALSE(sent[1].carries_flip);
    EXPECT_TRUE(sent[2].carries_flip);
}

// A label array the video output cannot name after it accepted the flip is
// the library's own fault.
TEST(GnmFlipDeathTest, ALabelArrayMissingAfterAnAcceptedFlipStops) {
    InstalledDriver d;
    FakeVideoOut::label_result = static_cast<s32>(0x8029000Bu);
    std::vector<u32> dcb = FlipDcb(64, 0x68750777);
    void* dcbs[] = {dcb.data()};
    const u32 sizes[] = {256};
    EXPECT_EXIT(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, 5, 0, 1, 0),
                testing::ExitedWithCode(23), "Assertion Failed!\nsceVideoOutGetBufferLabelAddress call failed");
}

} // namespace flip
} // namespace
