// The driver over the real command processor, as the registration sets it up.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../../../eventually.h"
#include "../../../video_core/amdgpu/liverpool_support.h"
#include "../../../video_core/amdgpu/pm4_builder.h"
#include "core/libraries/gnmdriver/flip_request.h"
#include "gnm_support.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::FakeVideoOut;
using GnmTest::Registered;

s32 Submit(std::vector<u32>& dcb) {
    void* dcbs[] = {dcb.data()};
    const u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
    return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr);
}

TEST(GnmOnLiverpool, TheDefaultStateAndTheGamesPacketsRun) {
    Registered registered(0, 0x1000000);
    std::array<u32, 2> mem{};
    Pm4Builder b;
    b.WriteData(&mem[0], {0x11});
    ASSERT_EQ(Submit(b.dw), 0);
    ASSERT_TRUE(Eventually([&] { return liverpool->IsGpuIdle(); }));
    EXPECT_EQ(mem[0], 0x11u);
    // The plain list's registers, in their spaces.
    const auto& regs = liverpool->regs.reg_array;
    EXPECT_EQ(regs[0xA000 + 0x2F9], 0x2Du);
    EXPECT_EQ(regs[0xA000 + 0x293], 0x6000000u);
    EXPECT_EQ(regs[0xA000 + 0x297], 0x4u); // the last of the three-value row
    EXPECT_EQ(regs[0x2C00 + 0x007], 0x1FFu);
    EXPECT_EQ(regs[0xC000 + 0x200], 0xE0000000u);
}

TEST(GnmOnLiverpool, ASubmitDoneOnBusyWorkHoldsTheNextFrameUntilGpuIdle) {
    Registered registered;
    alignas(4) std::atomic<u32> flag{0};
    std::array<u32, 1> mem{};
    Pm4Builder busy;
    busy.WaitMemEqual(&flag, 1);
    ASSERT_EQ(Submit(busy.dw), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_TRUE(CurrentDriver().SubmitsBlocked());

    Pm4Builder next;
    next.WriteData(&mem[0], {7});
    std::atomic<bool> returned{false};
    std::thread game([&] {
        EXPECT_EQ(Submit(next.dw), 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    flag = 1; // the busy work ends, the pass ends with GpuIdle
    game.join();
    // The command processor's idle test orders its write before the read.
    ASSERT_TRUE(Eventually([&] { return liverpool->IsGpuIdle(); }));
    EXPECT_EQ(mem[0], 7u);
    EXPECT_FALSE(CurrentDriver().SubmitsBlocked());

    // On an idle, retired command processor a submit-done blocks nothing.
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_FALSE(CurrentDriver().SubmitsBlocked());
}

TEST(GnmOnLiverpool, ThePatchedFlipWritesTheLabelAndRaisesTheFlip) {
    Registered registered;
    IrqCounter flips{Platform::InterruptId::GfxFlip};
    IrqCounter eops{Platform::InterruptId::GfxEop};
    alignas(8) std::array<u64, 16> labels{};
    alignas(4) u32 game_label = 0;
    FakeVideoOut::labels = reinterpret_cast<std::uintptr_t>(labels.data());

    // The game's frame, then its prepareFlip packet asking for an
    // end-of-pipe label write with interrupt.
    Pm4Builder b;
    std::array<u32, 1> mem{};
    b.WriteData(&mem[0], {3});
    const auto address = reinterpret_cast<std::uintptr_t>(&game_label);
    const std::size_t at = b.dw.size();
    b.dw.resize(at + 64, 0);
    b.dw[at] = kPrepareFlipHeader;
    b.dw[at + 1] = static_cast<u32>(FlipPayload::FlipWithEopLabel);
    b.dw[at + 2] = static_cast<u32>(address);
    b.dw[at + 3] = static_cast<u32>(address >> 32);
    b.dw[at + 4] = 0x55;
    b.dw[at + 5] = 0x14; // event type: cache flush and invalidate
    void* dcbs[] = {b.dw.data()};
    const u32 sizes[] = {static_cast<u32>(b.dw.size() * 4)};
    ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, 0, 2, 1, 0), 0);
    ASSERT_TRUE(Eventually([&] { return eops.count.load() == 1; }));
    EXPECT_EQ(mem[0], 3u);
    EXPECT_EQ(labels[2], 1u);
    EXPECT_EQ(labels[1] | labels[3], 0u);
    EXPECT_EQ(flips.count.load(), 1);
    EXPECT_EQ(game_label, 0x55u);
}

} // namespace
