/*
 * Checks the writers that put draws, dispatches, waits and text markers into a command buffer
 * slot. Most tests describe a call and the exact dwords it should leave as a Case, and Check runs
 * it together with the calls that must be refused. Unwritten dwords are recognised by the kOld
 * pattern. The installed driver supplies the console mode, and the fake video out supplies flip
 * labels, so both are set up before a writer runs. Marker texts get byte-level checks of their
 * own, and calls that must end the process run as death tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/shader_writers.h"
#include "gnm_support.h"

namespace {
namespace draw_writers {

using namespace Libraries::GnmDriver;
using GnmTest::FakeVideoOut;
using GnmTest::InstalledDriver;

constexpr u32 kOld = 0xDEADBEEF; // what the buffer held before

using Writer = std::function<s32(u32*, u32)>;

struct Case {
    const char* what;
    Writer writer;
    // The slot size handed to the writer. For an accepted call it also has to equal the number of
    // dwords in `written`.
    u32 size;
    std::vector<u32> written; // the slot's dwords, kOld where the padding keeps them; empty: refused
};

void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    // Two dwords longer than the slot, so that the call with size + 1 stays inside the buffer and
    // a write past the slot hits a dword that is compared.
    std::vector<u32> buffer(c.size + 2, kOld);
    const s32 result = c.writer(buffer.data(), c.size);
    // A refusal has to be complete: -1 and no dword changed. The size checks below make sense for
    // an accepted call alone, hence the early return.
    if (c.written.empty()) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(buffer, std::vector<u32>(c.size + 2, kOld));
        return;
    }
    ASSERT_EQ(result, 0);
    ASSERT_EQ(c.written.size(), c.size);
    EXPECT_EQ(std::vector<u32>(buffer.begin(), buffer.begin() + c.size), c.written);
    EXPECT_EQ(buffer[c.size], kOld);
    // Any other size is refused.
    for (const u32 other : {c.size - 1, c.size + 1}) {
        // Filled afresh for each size, so a stray write from one call is not blamed on the next.
        std::vector<u32> again(c.size + 2, kOld);
        EXPECT_EQ(c.writer(again.data(), other), -1) << other;
        EXPECT_EQ(again, std::vector<u32>(c.size + 2, kOld));
    }
    EXPECT_EQ(c.writer(nullptr, c.size), -1);
}

// NOP headers for the padding at a slot's end, with 3 and 2 body dwords. The first body dword is
// written as 0 and the rest keep kOld. In the DrawIndex slot the packet takes 6 dwords and this
// NOP 4, which makes 10.
constexpr u32 kFill3 = 0xC0021000;
constexpr u32 kFill2 = 0xC0011000;

TEST(GnmDrawWriters, Draws) {
    InstalledDriver d;
    // Slots for stages 2, 4 and 6 are turned into register numbers by adding 0x4C, 0xCC and 0x14C:
    // stage 2 with slot 5 gives 0x51, stage 4 with slot 15 gives 0xDB. A slot of 0 is written as 0
    // instead of the base, and slot 16 is refused. For stage 3 the numbers 5 and 6 go in as they
    // are. 64-bit addresses are split low half first, so 0x1'2345'6780 becomes 0x23456780, 1. Bit
    // 0 of the header is the predicate, taken from the modifier where the packet supports it.
    const Case cases[] = {
        {"DrawIndex", [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 36, 0x1'2345'6780, 0, 9); }, 10,
         {0xC0042700, 36, 0x23456780, 1, 36, 0, kFill3, 0, kOld, kOld}},
        // The predicate and Neo bits leave the packet as it is.
        {"DrawIndex, modifier bits 0 and 29-31",
         [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 36, 0x1000, 0xE0000001, 0); }, 10,
         {0xC0042700, 36, 0x1000, 0, 36, 0, kFill3, 0, kOld, kOld}},
        {"DrawIndex, odd address", [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 36, 0x1001, 0, 0); }, 10, {}},
        {"DrawIndex, no address", [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 36, 0, 0, 0); }, 10, {}},
        {"DrawIndex, modifier 0x2", [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 36, 0x1000, 2, 0); }, 10, {}},
        {"DrawIndexAuto", [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 1); }, 7,
         {0xC0012D00, 3, 2, kFill3, 0, kOld, kOld}},
        {"DrawIndexAuto, modifier 0x10", [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 0x10); }, 7, {}},
        {"DrawIndexOffset, predicated", [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 100, 6, 0xFFFFFFFF); },
         9, {0xC0033501, 6, 100, 6, 0, kFill3, 0, kOld, kOld}},
        {"DrawIndexOffset", [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 100, 6, 2); }, 9,
         {0xC0033500, 6, 100, 6, 0, kFill3, 0, kOld, kOld}},
        {"DrawIndirect, stage 3", [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0x40, 3, 5, 6, 1); }, 9,
         {0xC0032401, 0x40, 5, 6, 2, kFill3, 0, kOld, kOld}},
        {"DrawIndirect, stage 2", [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0x40, 2, 5, 0, 0); }, 9,
         {0xC0032400, 0x40, 0x51, 0, 2, kFill3, 0, kOld, kOld}},
        {"DrawIndirect, stage 7", [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0, 7, 0, 0, 0); }, 9, {}},
        {"DrawIndirect, slot 16", [](u32* b, u32 s) { return sceGnmDrawIndirect(b, s, 0, 2, 16, 0, 0); }, 9, {}},
        {"DrawIndexIndirect, stage 4", [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 8, 4, 1, 15, 0); },
         9, {0xC0032500, 8, 0xCD, 0xDB, 0, kFill3, 0, kOld, kOld}},
        {"DrawIndexIndirect, instance slot 16",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirect(b, s, 8, 4, 1, 16, 0); }, 9, {}},
        {"DrawIndirectMulti, stage 6", [](u32* b, u32 s) { return sceGnmDrawIndirectMulti(b, s, 8, 4, 6, 2, 3, 0); },
         11, {0xC0052C00, 8, 0x14E, 0x14F, 4, 16, 2, kFill3, 0, kOld, kOld}},
        {"DrawIndexIndirectMulti, stage 2",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectMulti(b, s, 8, 4, 2, 2, 0, 1); }, 11,
         {0xC0053801, 8, 0x4E, 0, 4, 20, 0, kFill3, 0, kOld, kOld}},
        {"DrawIndexIndirectCountMulti",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectCountMulti(b, s, 8, 4, 0x2'0000'1000, 6, 1, 2, 1); }, 16,
         {kFill2, 0, kOld, 0xC0089D01, 8, 0x14D, 0x14E, 0x40000000, 4, 0x1000, 2, 20, 0, kFill2, 0, kOld}},
        {"DrawIndexIndirectCountMulti, no count address",
         [](u32* b, u32 s) { return sceGnmDrawIndexIndirectCountMulti(b, s, 8, 4, 0, 2, 0, 0, 0); }, 16,
         {kFill2, 0, kOld, 0xC0089D00, 8, 0, 0, 0, 4, 0, 0, 20, 0, kFill2, 0, kOld}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
    // The stages the indexed multi-draws refuse, which the plain one takes.
    for (const u32 stage : {0u, 1u, 3u, 5u}) {
        SCOPED_TRACE(stage);
        // Sized for the largest of these slots, 16 dwords, and filled anew for each stage.
        std::vector<u32> buffer(16, kOld);
        EXPECT_EQ(sceGnmDrawIndexIndirectMulti(buffer.data(), 11, 0, 1, stage, 0, 0, 0), -1);
        EXPECT_EQ(sceGnmDrawIndexIndirectCountMulti(buffer.data(), 16, 0, 1, 0, stage, 0, 0, 0), -1);
        EXPECT_EQ(buffer, std::vector<u32>(16, kOld));
        // Comes after the comparison because this call is accepted and overwrites the buffer.
        EXPECT_EQ(sceGnmDrawIndirectMulti(buffer.data(), 11, 0, 1, stage, 0, 0, 0), 0);
    }
}

TEST(GnmDrawWriters, NeoDrawsCarryTheModifiersHighBits) {
    InstalledDriver d(0, true);
    std::vector<u32> buffer(10, kOld);
    ASSERT_EQ(sceGnmDrawIndex(buffer.data(), 10, 36, 0x1000, 0xA0000000, 0), 0);
    // Outside Neo mode the same dword stays 0 even with modifier 0xE0000001, as the Draws table
    // shows.
    EXPECT_EQ(buffer[5], 0xA0000000u);
    ASSERT_EQ(sceGnmDrawIndexAuto(buffer.data(), 7, 3, 0x20000000), 0);
    // The high bit is merged with the 2 that the packet carries without a modifier: 0x20000000 |
    // 2.
    EXPECT_EQ(buffer[2], 0x20000002u);
}

// The console mode comes from the installed driver: a writer that needs it
// before the driver's registration stops, whatever its modifier.
TEST(GnmDrawWritersDeathTest, NoDriverStops) {
    // Runs each death test in a newly started process instead of a plain fork, which does not mix
    // well with other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string stop = "The graphics driver is used before its registration\nSTOP: GPU library assertion failed";
    u32 buffer[10];
    const std::function<void()> writers[] = {
        [&] { sceGnmDrawIndexAuto(buffer, 7, 3, 0); },
        [&] { sceGnmDrawIndex(buffer, 10, 36, 0x1000, 0xA0000000, 0); },
        [&] { sceGnmSetVgtControl(buffer, 3, 0x7F, 1, 1); },
        [&] { sceGnmResetVgtControl(buffer, 3); },
    };
    for (const auto& writer : writers) {
        // The driver is removed inside the statement, hence in the child process, and the parent's
        // driver state is untouched.
        EXPECT_EXIT(
            {
                InstallDriver(nullptr);
                writer();
            },
            testing::ExitedWithCode(23), stop);
    }
}

TEST(GnmDrawWriters, Dispatches) {
    InstalledDriver d;
    // The group counts have to stay below 0x80000000. In the direct dispatch, modifier 0x19 (bits
    // 0, 3 and 4) appears whole in the packet and its bit 0 also sets the header's predicate,
    // giving 0xC0031503. In the indirect one, 0xE6 has none of those bits, and the dword comes out
    // as 1. The Mec form takes a full address, which must be non-zero and a multiple of 4.
    const Case cases[] = {
        {"DispatchDirect", [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 0x7FFFFFFF, 2, 3, 0x19); }, 9,
         {0xC0031503, 0x7FFFFFFF, 2, 3, 0x19, kFill3, 0, kOld, kOld}},
        {"DispatchDirect, x 0x80000000", [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 0x80000000, 1, 1, 0); },
         9, {}},
        {"DispatchDirect, z 0x80000000", [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 1, 1, 0x80000000, 0); },
         9, {}},
        {"DispatchIndirect", [](u32* b, u32 s) { return sceGnmDispatchIndirect(b, s, 0x30, 0xE6); }, 7,
         {0xC0011602, 0x30, 1, kFill3, 0, kOld, kOld}},
        {"DispatchIndirectOnMec", [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x3'0000'0010, 9); },
         8, {0xC0021603, 0x10, 3, 9, kFill3, 0, kOld, kOld}},
        {"DispatchIndirectOnMec, unaligned",
         [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0x3'0000'0012, 0); }, 8, {}},
        {"DispatchIndirectOnMec, no address", [](u32* b, u32 s) { return sceGnmDispatchIndirectOnMec(b, s, 0, 0); },
         8, {}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(GnmDrawWriters, Waits) {
    InstalledDriver d;
    FakeVideoOut::labels = 0x2'0000'1001;
    // The comparison is cut to three bits, so 0xB becomes 3, and a memory address adds 0x10,
    // giving 0x13. The low address bits are dropped: 0x1'0000'0006 is written as 4, 1. The flip
    // wait looks at the label of buffer 3, eight bytes per label: 0x1001 + 3 * 8 = 0x1019, written
    // as 0x1018.
    const Case cases[] = {
        {"register", [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x1234, 0xFF, 0xB, 7); }, 14,
         {kFill3, 0, kOld, kOld, 0xC0053C00, 3, 0x1234, 0, 7, 0xFF, 10, kFill2, 0, kOld}},
        {"memory", [](u32* b, u32 s) { return sceGnmComputeWaitOnAddress(b, s, 0x1'0000'0006, 0xFF, 3, 7); }, 14,
         {kFill3, 0, kOld, kOld, 0xC0053C00, 0x13, 0x4, 1, 7, 0xFF, 10, kFill2, 0, kOld}},
        {"flip done", [](u32* b, u32 s) { return sceGnmInsertWaitFlipDone(b, s, 4, 3); }, 7,
         {0xC0053C00, 0x13, 0x1018, 2, 0, 0xFFFFFFFF, 10}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
    // Check calls the flip writer four times, once properly, twice with a wrong size and once with
    // null, yet a single lookup is recorded.
    EXPECT_EQ(FakeVideoOut::label_handles, std::vector<s32>{4}) << "refused calls do not ask video out";
}

// The handle is the game's: one that names no port is refused, and the
// buffer keeps what it held.
TEST(GnmDrawWriters, AnUnknownFlipHandleIsRefused) {
    InstalledDriver d;
    // Makes the fake's label lookup fail. The cast is needed because the code does not fit a
    // positive s32.
    FakeVideoOut::label_result = static_cast<s32>(0x8029000Bu);
    std::vector<u32> buffer(7, 0xAAAAAAAA);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceGnmInsertWaitFlipDone(buffer.data(), 7, 9, 0), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sceVideoOutGetBufferLabelAddress call failed (handle 9)"), std::string::npos) << log;
    EXPECT_EQ(buffer, std::vector<u32>(7, 0xAAAAAAAA));
}

// The marker's slot as bytes.
std::vector<u8> Bytes(const std::vector<u32>& dwords) {
    // Copied in memory order, so on a little-endian host byte 0 is the lowest byte of dword 0.
    std::vector<u8> bytes(dwords.size() * 4);
    std::memcpy(bytes.data(), dwords.data(), bytes.size());
    return bytes;
}

TEST(GnmDrawWriters, Markers) {
    InstalledDriver d;
    const struct {
        const char* what;
        std::function<s32(u32*, u32)> writer;
        u32 size;
        std::vector<u8> head; // from byte 8
        // Where the colour starts, counted from the slot's beginning: length + 17, that is 8 bytes
        // of header and kind, the text with its NUL, and 8 more bytes. For "abc" this is byte 20,
        // for an empty text 17, so the colour need not be aligned.
        std::vector<std::pair<u32, u32>> colour; // (byte, colour)
    } cases[] = {
        {"push, 3", [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abc"); }, 6, {'a', 'b', 'c', 0}, {}},
        {"push, empty", [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, ""); }, 6, {0}, {}},
        {"push, 16", [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "0123456789abcdef"); }, 14,
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 0}, {}},
        {"set, 3", [](u32* b, u32 s) { return sceGnmInsertSetMarker(b, s, "abc"); }, 6, {'a', 'b', 'c', 0}, {}},
        {"colour, 3", [](u32* b, u32 s) { return sceGnmInsertPushColorMarker(b, s, "abc", 0x11223344); }, 9,
         {'a', 'b', 'c', 0}, {{20, 0x11223344}}},
        {"colour, empty", [](u32* b, u32 s) { return sceGnmInsertPushColorMarker(b, s, "", 0x11223344); }, 9, {0},
         {{17, 0x11223344}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool coloured = !c.colour.empty();
        std::vector<u32> buffer(c.size + 2, kOld);
        ASSERT_EQ(c.writer(buffer.data(), c.size), 0);
        EXPECT_EQ(buffer[0], 0xC0001000u | (c.size - 2) << 16);
        const std::string kind = c.what;
        // The kind is read off the case's name: rfind with position 0 tests for the prefix "set",
        // so a new case has to be named accordingly.
        EXPECT_EQ(buffer[1], coloured ? 0x6875000Eu : kind.rfind("set", 0) == 0 ? 0x68750003u : 0x68750001u);
        const std::vector<u8> bytes = Bytes(buffer);
        const u32 end = c.size * 4;
        // Walks the slot in order: text with its NUL, then in colour markers old bytes up to the
        // colour and the colour itself, then zeros. For "abc" with a colour these are bytes 8-11,
        // 12-19, 20-23 and 24-35.
        for (u32 i = 8; i < end; ++i) {
            u8 expected = 0;
            if (i - 8 < c.head.size()) {
                expected = c.head[i - 8];
            } else if (coloured && i < c.colour[0].first) {
                expected = static_cast<u8>(kOld >> (8 * (i % 4))); // kept
            } else if (coloured && i < c.colour[0].first + 4) {
                expected = static_cast<u8>(c.colour[0].second >> (8 * (i - c.colour[0].first)));
            }
            EXPECT_EQ(bytes[i], expected) << "byte " << i;
        }
        EXPECT_EQ(buffer[c.size], kOld);
        // The size follows from the text: any other is refused.
        std::vector<u32> again(c.size + 2, kOld);
        EXPECT_EQ(c.writer(again.data(), c.size + 1), -1);
        EXPECT_EQ(c.writer(again.data(), c.size - 1), -1);
        EXPECT_EQ(again, std::vector<u32>(c.size + 2, kOld));
    }
    std::vector<u32> buffer(8, kOld);
    EXPECT_EQ(sceGnmInsertPushMarker(buffer.data(), 6, nullptr), -1);
    EXPECT_EQ(sceGnmInsertPushColorMarker(buffer.data(), 9, nullptr, 0), -1);
    EXPECT_EQ(sceGnmInsertPushMarker(nullptr, 6, "abc"), -1);
    EXPECT_EQ(buffer, std::vector<u32>(8, kOld));

    Check({"pop", sceGnmInsertPopMarker, 6, {0xC0041000, 0x68750002, 0, 0, 0, 0}});
    Check({"ding-dong", sceGnmInsertDingDongMarker, 4, {0xC0021000, 0, 0, 0}});
}

// A text at every alignment and length, and ending at the last byte before
// an unmapped page: the writers read nothing past the NUL's page and write
// the slot as the formula gives it. A run without a NUL up to that page,
// far longer than a text the slot could hold, is refused without a fault.
TEST(GnmDrawWriters, MarkerTextPlacement) {
    InstalledDriver d;
    constexpr std::size_t kPage = 4096;
    void* mapped = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* page = static_cast<char*>(mapped);
    // Turns a read past the first page into a fault, so reading too far ends the test run instead
    // of passing unnoticed.
    ASSERT_EQ(mprotect(page + kPage, kPage, PROT_NONE), 0);
    for (std::size_t length = 0; length <= 40; ++length) {
        std::vector<char*> places;
        for (std::size_t offset = 0; offset < 16; ++offset) {
            places.push_back(page + offset);
        }
        // Puts the NUL at byte 4095, the last one that can be read.
        places.push_back(page + kPage - length - 1);
        for (char* text : places) {
            SCOPED_TRACE(testing::Message() << "length " << length << " at page byte " << (text - page));
            // Refilled for every placement, which also removes the previous NUL. A writer that
            // copies past the terminator would bring in 'x' where zeros are expected.
            std::memset(page, 'x', kPage);
            for (std::size_t i = 0; i < length; ++i) {
                text[i] = static_cast<char>('A' + i % 26);
            }
            text[length] = 0;
            // The dwords after the two leading ones, all integer divisions: 16 characters give 4 +
            // 2 * 3 + 2 = 12, a slot of 14 as in the Markers table.
            const u32 n = static_cast<u32>(length / 4 + 2 * ((length + 12) / 8) + 2);
            std::vector<u32> buffer(n + 3, kOld);
            ASSERT_EQ(sceGnmInsertPushMarker(buffer.data(), n + 2, text), 0);
            std::vector<u8> expected(4 * n, 0);
            std::memcpy(expected.data(), text, length);
            const std::vector<u8> bytes = Bytes(buffer);
            EXPECT_EQ(std::vector<u8>(bytes.begin() + 8, bytes.begin() + 8 + 4 * n), expected);
            EXPECT_EQ(buffer[n + 2], kOld);
            // The colour form has its own size: 3 characters give 0 + 0 + 7, a slot of 9.
            const u32 coloured = static_cast<u32>(length / 4 + 2 * (length / 8) + 7);
            std::vector<u32> colour(coloured + 2, kOld);
            ASSERT_EQ(sceGnmInsertPushColorMarker(colour.data(), coloured + 2, text, 0x11223344), 0);
            u32 found = 0;
            // Read with memcpy because length + 17 is often not a multiple of 4.
            std::memcpy(&found, reinterpret_cast<const u8*>(colour.data()) + length + 17, 4);
            EXPECT_EQ(found, 0x11223344u);
            EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(colour.data()) + 8, text, length + 1), 0);
        }
    }
    std::memset(page, 'x', kPage);
    std::vector<u32> buffer(16, kOld);
    // A slot of 14 dwords fits a push text of 16 to 19 characters or a coloured one of 12 to 15,
    // so the writers can refuse these runs without finding a NUL, and must do so before the
    // protected page.
    for (std::size_t run = 40; run <= 64; ++run) {
        SCOPED_TRACE(testing::Message() << "unterminated run of " << run);
        EXPECT_EQ(sceGnmInsertPushMarker(buffer.data(), 14, page + kPage - run), -1);
        EXPECT_EQ(sceGnmInsertPushColorMarker(buffer.data(), 14, page + kPage - run, 0), -1);
    }
    EXPECT_EQ(buffer, std::vector<u32>(16, kOld));
    munmap(mapped, 2 * kPage);
}

TEST(GnmDrawWritersDeathTest, UnsupportedDrawsStop) {
    InstalledDriver d;
    for (const auto entry : {sceGnmDrawIndexMultiInstanced, sceGnmDrawIndirectCountMulti}) {
        // With a driver installed, the stop comes from the entry itself and not from the
        // missing-driver check. The expected text is a regular expression, hence the escaped
        // parentheses.
        EXPECT_EXIT(entry(), testing::ExitedWithCode(23),
                    "<Error> .*\\(STUBBED\\) called\n.*<Critical> .*Unreachable code!\n"
                    "STOP: GPU library assertion failed");
    }
}

} // namespace draw_writers
} // namespace
