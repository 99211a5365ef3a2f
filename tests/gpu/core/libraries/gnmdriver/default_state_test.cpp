/*
 * Checks the state-setup blocks that the driver's writers put at the head of a command buffer.
 * Each test installs a driver, has a writer fill a buffer preset to kOld, and compares dwords, so
 * what was left alone is as visible as what was written. A block is a run of packets closed by a
 * padding NOP, which ExpectPadding examines. The SDK version given to the driver is varied for the
 * internal entries; elsewhere the function called and the Neo flag select the block.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/libraries/gnmdriver/default_state.h"
#include "gnm_support.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::InstalledDriver;

constexpr u32 kOld = 0xDEADBEEF; // what the buffer held before

using Writer = u32 (*)(u32*, u32);

// The block of `block` dwords ends in a NOP at `fill` with `header`, whose
// first body dword is 0 and whose other body dwords, and every dword past the
// block, keep the buffer's old contents.
void ExpectPadding(const std::vector<u32>& buffer, u32 block, u32 fill, u32 header) {
    EXPECT_EQ(buffer[fill], header);
    EXPECT_EQ(buffer[fill + 1], 0u);
    // Runs to the end of the buffer, not of the block, so a write past the block is caught too;
    // `block` serves the message alone.
    for (u32 i = fill + 2; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], kOld) << "dword " << i << " of a " << block << "-dword block";
    }
}

TEST(GnmDefaultState, HardwareStateBlocks) {
    const struct {
        const char* what;
        Writer writer;
        bool neo;
        u32 sdk; // whose submission packet the block carries
        // The two fix the block's end together, since a type-3 header holds its body length minus
        // one in bits 16 to 29: 127 + 1 + (0x7F + 1) = 256, and 146 + 1 + (0x6C + 1) = 256.
        u32 fill, header;
    } cases[] = {
        {"plain", sceGnmDrawInitDefaultHardwareState, false, 0, 127, 0xC07F1000},
        {"175", sceGnmDrawInitDefaultHardwareState175, false, 0, 127, 0xC07F1000},
        {"200", sceGnmDrawInitDefaultHardwareState200, false, 0x2000000, 130, 0xC07C1000},
        {"350", sceGnmDrawInitDefaultHardwareState350, false, 0x4000000, 136, 0xC0761000},
        {"200 Neo", sceGnmDrawInitDefaultHardwareState200, true, 0x2000000, 143, 0xC06F1000},
        {"350 Neo", sceGnmDrawInitDefaultHardwareState350, true, 0x4000000, 146, 0xC06C1000},
        {"plain on a Neo", sceGnmDrawInitDefaultHardwareState, true, 0, 127, 0xC07F1000},
    };
    const std::vector<u32> prologue{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0,          0xC0055800,
                                    0x2EC47FC0, 0xFFFFFFFF, 0,          0,          0,          10};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledDriver d(0, c.neo);
        std::vector<u32> small(255, kOld);
        EXPECT_EQ(c.writer(small.data(), 255), 0u);
        EXPECT_EQ(small, std::vector<u32>(255, kOld));
        EXPECT_EQ(c.writer(nullptr, 256), 0u);
        // The size is a minimum here, unlike for the context writers: with 1000 dwords offered the
        // result is still 256, and the other 744 have to keep kOld.
        for (const u32 size : {256u, 1000u}) {
            std::vector<u32> buffer(size, kOld);
            ASSERT_EQ(c.writer(buffer.data(), size), 256u);
            EXPECT_EQ(std::vector<u32>(buffer.begin(), buffer.begin() + 12), prologue);
            EXPECT_EQ(buffer[12], 0xC0017600u);
            EXPECT_EQ(buffer[13], 0x216u);
            // After the prologue: the list the submission path sends, without
            // its leading CLEAR_STATE.
            const std::span<const u32> list = DefaultStatePacket(c.sdk, c.neo);
            // The 175 block departs from the list in one dword, which the next test pins down.
            // Going through std::string compares the text instead of the pointers.
            if (c.what != std::string("175")) {
                // The skipped CLEAR_STATE takes two dwords, so fill equals 12 + list.size() - 2; a
                // fill of 127 means a list of 117 dwords.
                EXPECT_EQ(std::vector<u32>(buffer.begin() + 12, buffer.begin() + c.fill),
                          std::vector<u32>(list.begin() + 2, list.end()));
            }
            ExpectPadding(buffer, 256, c.fill, c.header);
        }
    }
}

TEST(GnmDefaultState, PlainAnd175DifferInOneRow) {
    InstalledDriver d;
    std::vector<u32> plain(256, kOld), v175(256, kOld);
    sceGnmDrawInitDefaultHardwareState(plain.data(), 256);
    sceGnmDrawInitDefaultHardwareState175(v175.data(), 256);
    std::vector<u32> differ;
    for (u32 i = 0; i < 256; ++i) {
        if (plain[i] != v175[i]) {
            differ.push_back(i);
        }
    }
    // Has to stop on another count, because differ[0] is read next. The dword before it is equal
    // in both blocks and names the row; the two values differ in bit 17 alone.
    ASSERT_EQ(differ.size(), 1u);
    EXPECT_EQ(plain[differ[0] - 1], 0x293u);
    EXPECT_EQ(plain[differ[0]], 0x6000000u);
    EXPECT_EQ(v175[differ[0]], 0x6020000u);
}

TEST(GnmDefaultState, ContextAndDispatchBlocks) {
    const struct {
        const char* what;
        Writer writer;
        bool neo;
        u32 block, fill, header;
        std::vector<u32> head;
    } cases[] = {
        {"context",
         sceGnmDrawInitToDefaultContextState,
         false,
         32,
         13,
         0xC0111000,
         {0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1, 0xC0016900, 0x102, 0, 0xC0016900, 0x202,
          0xCC0010}},
        {"context Neo",
         sceGnmDrawInitToDefaultContextState,
         true,
         32,
         17,
         0xC00D1000,
         {0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1, 0xC0016900, 0x102, 0, 0xC0016900, 0x202,
          0xCC0010, 0xC0026900, 0x0EB, 0xFF00FF00, 0xFF00}},
        {"context 400", sceGnmDrawInitToDefaultContextState400, false, 256, 96, 0xC09E1000,
         {0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0016900, 0x2F9, 0x2D}},
        {"context 400 Neo", sceGnmDrawInitToDefaultContextState400, true, 256, 100, 0xC09A1000,
         {0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0}},
        {"dispatch",
         sceGnmDispatchInitDefaultHardwareState,
         false,
         256,
         16,
         0xC0EE1000,
         {0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF, 0xC0017602, 0x215, 0x170, 0xC0055800,
          0x28000000, 0, 0, 0, 0, 10}},
        {"dispatch Neo", sceGnmDispatchInitDefaultHardwareState, true, 256, 22, 0xC0E81000,
         {0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF, 0xC0017602, 0x219, 0xFFFFFFFF, 0xC0017602,
          0x21A, 0xFFFFFFFF, 0xC0017602, 0x215, 0x170}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledDriver d(0, c.neo);
        for (const u32 refused : {c.block - 1, c.block + 1}) {
            std::vector<u32> buffer(c.block + 1, kOld);
            // The context writers take exactly their block size. The dispatch writer is not held
            // to that, so block + 1 is tried as a refusal on the others alone.
            const bool exact = c.writer != sceGnmDispatchInitDefaultHardwareState;
            if (exact || refused < c.block) {
                EXPECT_EQ(c.writer(buffer.data(), refused), 0u) << refused;
                EXPECT_EQ(buffer, std::vector<u32>(c.block + 1, kOld));
            }
        }
        EXPECT_EQ(c.writer(nullptr, c.block), 0u);
        std::vector<u32> buffer(c.block + 8, kOld);
        ASSERT_EQ(c.writer(buffer.data(), c.block), c.block);
        EXPECT_EQ(std::vector<u32>(buffer.begin(), buffer.begin() + c.head.size()), c.head);
        ExpectPadding(buffer, c.block, c.fill, c.header);
    }
}

TEST(GnmDefaultState, InternalEntriesFollowTheCompiledSdkVersion) {
    const struct {
        u32 sdk;
        // The form changes at 0x4000000, with 0x3FFFFFF as the last version on the 32-dword side.
        // As 32 + 256 = 288, subtracting this size from 288 gives the other form's size.
        u32 size;
    } cases[] = {{0, 32}, {0x3FFFFFF, 32}, {0x4000000, 256}, {0x5000000, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sdk);
        InstalledDriver d(c.sdk);
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), c.size);
        // Both buffers start alike and have 256 dwords even for the short form, so untouched
        // padding compares equal and a write past dword 32 shows.
        std::vector<u32> expected(256, kOld), buffer(256, kOld);
        if (c.size == 32) {
            sceGnmDrawInitToDefaultContextState(expected.data(), 32);
        } else {
            sceGnmDrawInitToDefaultContextState400(expected.data(), 256);
        }
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), c.size), c.size);
        EXPECT_EQ(buffer, expected);
        // The other form's size is refused.
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 288 - c.size), 0u);
    }
}

} // namespace
