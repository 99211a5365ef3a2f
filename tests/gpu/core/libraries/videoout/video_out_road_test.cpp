// Flips over the real command processor: a direct flip waits for the
// graphics work queued before it, a submit-and-flip travels from the
// graphics driver's patched packet through the flip interrupt, and label
// waits wake when a flip frees their buffer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/flip_request.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform/irq_controller.h"
#include "eventually.h"
#include "liverpool_support.h"
#include "logged.h"
#include "pm4_builder.h"
#include "recording_presenter.h"

namespace {

using namespace Libraries::VideoOut;
namespace Gnm = Libraries::GnmDriver;
namespace Kernel = Libraries::Kernel;
using namespace std::chrono_literals;
using VoTest::Prepared;

constexpr u64 kDisplay = 0x80000000;

VoTest::RecordingPresenter& Presenter() {
    static auto* presenter = new VoTest::RecordingPresenter;
    return *presenter;
}

s32 NoSdk(s32* out) {
    *out = 0;
    return 0;
}

// The library's two registrations over one command processor, as start-up
// makes them, with the port open and buffers 0 and 1 registered.
struct Road {
    Road() {
        Presenter().Clear();
        Gnm::HostServices host;
        host.get_compiled_sdk_version = &NoSdk;
        host.is_neo_mode = [] { return 0; };
        host.video_out = {&sceVideoOutSubmitEopFlip, &sceVideoOutGetBufferLabelAddress};
        Gnm::RegisterLibWith(&sym, host);
        RegisterLib(&sym, Gnm::liverpool.get(), &Presenter());
        EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        std::array<void*, 2> addresses{reinterpret_cast<void*>(kDisplay),
                                       reinterpret_cast<void*>(kDisplay + 0x1000000)};
        BufferAttribute attribute{};
        sceVideoOutSetBufferAttribute(&attribute, 0x80000000, 1, 0, 1280, 720, 1280);
        EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 2, &attribute), 0);
    }
    // The command processor stops first: its jobs and interrupts reach the
    // driver. The next driver holds no command processor.
    ~Road() {
        WaitIdle(*Gnm::liverpool);
        Gnm::liverpool.reset();
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(Platform::InterruptId::GpuIdle, nullptr);
        Gnm::InstallDriver(nullptr);
        RegisterLib(&sym, nullptr, &Presenter());
    }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    VideoOutPort& Port() { return *CurrentDriver()->GetPort(1); }
    u64 Label(u32 index) { return std::atomic_ref<u64>{Port().buffer_labels[index]}.load(); }
    std::size_t Flipped() { return Presenter().Count(Prepared::Buffer); }

    Core::Loader::SymbolsResolver sym;
};

s32 Submit(std::vector<u32>& dcb) {
    void* dcbs[] = {dcb.data()};
    const u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
    return Gnm::sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr);
}

TEST(VideoOutRoad, ADirectFlipWaitsForTheGraphicsWorkBeforeIt) {
    Road road;
    alignas(4) std::atomic<u32> go{0};
    alignas(4) u32 drawn = 0;
    Pm4Builder frame;
    frame.WaitMemEqual(&go, 1).WriteData(&drawn, {1});
    ASSERT_EQ(Submit(frame.dw), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 5), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(road.Flipped(), 0u) << "prepared before the frame's packets ran";
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 1);

    go = 1;
    ASSERT_TRUE(Eventually([&] { return road.Flipped() == 1; }));
    EXPECT_EQ(std::atomic_ref<u32>{drawn}.load(), 1u);
    ASSERT_TRUE(Eventually([] { return sceVideoOutIsFlipPending(1) == 0; }));
    ASSERT_TRUE(Eventually([&] { return Presenter().Presented(Prepared::Buffer).size() == 1; }));
    EXPECT_EQ(Presenter().Preparations(Prepared::Buffer)[0].address, kDisplay);
}

// A command buffer waiting for a display buffer's label to be freed lets
// the flip that frees it through, though that flip was queued after it.
TEST(VideoOutRoad, TheSecondFlipFreesTheFirstBuffersLabelForAWaitingCommandBuffer) {
    Road road;
    road.Port().buffer_labels[0] = 1;
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 10), 0);
    ASSERT_TRUE(Eventually([] { return sceVideoOutIsFlipPending(1) == 0; }));
    EXPECT_EQ(road.Label(0), 1u) << "on screen";

    alignas(4) u32 resumed = 0;
    Pm4Builder wait;
    wait.WaitMemEqual(&road.Port().buffer_labels[0], 0).WriteData(&resumed, {1});
    ASSERT_EQ(Submit(wait.dw), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 11), 0);
    // The command processor's idle test orders its write before the read.
    ASSERT_TRUE(Eventually([] { return Gnm::liverpool->IsGpuIdle(); }));
    EXPECT_EQ(resumed, 1u);
    EXPECT_EQ(road.Label(0), 0u);

    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(status.current_buffer, 1);
    EXPECT_EQ(status.flip_arg, 11);
    EXPECT_EQ(status.flip_pending_num, 0);
}

// A DCB ending in a prepareFlip packet (payload FlipOnly).
std::vector<u32> FlipDcb(u32* frame_mark) {
    Pm4Builder b;
    b.WriteData(frame_mark, {1});
    const std::size_t at = b.dw.size();
    b.dw.resize(at + Gnm::kFlipPacketDwords, 0);
    b.dw[at] = Gnm::kPrepareFlipHeader;
    b.dw[at + 1] = static_cast<u32>(Gnm::FlipPayload::FlipOnly);
    return b.dw;
}

s32 SubmitAndFlip(std::vector<u32>& dcb, u32 buffer, s64 arg) {
    void* dcbs[] = {dcb.data()};
    const u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
    return Gnm::sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, 1, buffer, 1, arg);
}

TEST(VideoOutRoad, ASubmitAndFlipReachesTheGamesQueue) {
    Road road;
    IrqCounter flips{Platform::InterruptId::GfxFlip};
    Kernel::SceKernelEqueue queue = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&queue, "flips"), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, 1, nullptr), 0);

    alignas(4) u32 drawn = 0;
    std::vector<u32> dcb = FlipDcb(&drawn);
    ASSERT_EQ(SubmitAndFlip(dcb, 1, 0x77), 0);
    Kernel::OrbisKernelEvent event{};
    s32 got = 0;
    const u32 timeout_us = 10'000'000;
    ASSERT_EQ(Kernel::sceKernelWaitEqueue(queue, &event, 1, &got, &timeout_us), 0);
    ASSERT_EQ(got, 1);
    s64 arg = 0;
    ASSERT_EQ(sceVideoOutGetEventData(&event, &arg), 0);
    EXPECT_EQ(arg, 0x77);
    EXPECT_EQ(flips.count.load(), 1);
    EXPECT_EQ(road.Label(1), 1u) << "written by the GPU before the interrupt";
    EXPECT_EQ(std::atomic_ref<u32>{drawn}.load(), 1u);
    ASSERT_TRUE(Eventually([] { return sceVideoOutIsFlipPending(1) == 0; }));
    const auto prepared = Presenter().Preparations(Prepared::Buffer);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].address, kDisplay + 0x1000000);
    ASSERT_TRUE(Eventually([] { return Presenter().Presented(Prepared::Buffer).size() == 1; }));
    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    EXPECT_EQ(status.gc_queue_num, 0);
    EXPECT_EQ(status.current_buffer, 1);
    Kernel::sceKernelDeleteEqueue(queue);
}

// A buffer without a slot has no label for the GPU to write: refused before
// the packet is patched.
TEST(VideoOutRoad, ASubmitAndFlipOfAFreeSlotLeavesThePacket) {
    Road road;
    alignas(4) u32 drawn = 0;
    for (const u32 buffer : {16u, 5u}) {
        std::vector<u32> dcb = FlipDcb(&drawn);
        const std::vector<u32> written = dcb;
        s32 result = 0;
        const Logged log([&] { result = SubmitAndFlip(dcb, buffer, 0); });
        EXPECT_EQ(result, static_cast<s32>(0x8029000Au)) << buffer;
        EXPECT_TRUE(log.Has("Flip request failed")) << log.text;
        EXPECT_EQ(dcb, written);
    }
    EXPECT_EQ(road.Port().eop_armed, 0);
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 0);
}

} // namespace
