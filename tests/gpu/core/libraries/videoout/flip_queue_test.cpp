// The flip queue and the present thread without a command processor: flips
// are prepared at once on the submitting thread and presented through a
// recording presenter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/vblank_pacer.h"
#include "eventually.h"
#include "logged.h"
#include "recording_presenter.h"

namespace {

using namespace Libraries::VideoOut;
using namespace std::chrono_literals;
using VoTest::Prepared;

constexpr s32 kHoldFlips = 1'000'000; // a flip rate under which no request is taken for hours
constexpr u64 kBase = 0x80000000;

struct Port {
    explicit Port(bool open = true) {
        if (open) {
            EXPECT_EQ(driver.Open(nullptr), 1);
        }
    }
    // Registers `count` buffers of width 1280 from slot 0 in group 0.
    void Register(s32 count) {
        std::array<void*, 16> addresses{};
        for (s32 i = 0; i < count; ++i) {
            addresses[i] = reinterpret_cast<void*>(kBase + u64(i) * 0x1000000);
        }
        const BufferAttribute attribute{static_cast<u32>(PixelFormat::A8R8G8B8Srgb), 1, 0, 1280, 720, 1280, 0, 0, 0};
        ASSERT_EQ(driver.RegisterBuffers(&port, 0, addresses.data(), count, &attribute), 0);
    }
    u64 Vblanks() {
        std::scoped_lock lock{port.vo_mutex};
        return port.vblank_status.count;
    }
    void WaitVblanks(u64 n) {
        const u64 until = Vblanks() + n;
        ASSERT_TRUE(Eventually([&] { return Vblanks() >= until; }));
    }
    FlipStatus Status() {
        std::scoped_lock lock{port.port_mutex};
        return port.flip_status;
    }
    // Holds requests back from the next vblank on.
    void HoldFlips() {
        Store(port.flip_rate, kHoldFlips);
        WaitVblanks(2);
    }
    bool Done() { return Status().flip_pending_num == 0; }

    // Destroyed after the driver, whose threads call it.
    VoTest::RecordingPresenter presenter;
    VideoOutDriver driver{1920, 1080, nullptr, &presenter};
    VideoOutPort& port = *driver.GetPort(1);
};

// Queue handles of the kernel's table, deleted with the test.
struct Queue {
    Queue() { EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&handle, "vo"), 0); }
    ~Queue() { Libraries::Kernel::sceKernelDeleteEqueue(handle); }
    std::shared_ptr<Libraries::Kernel::EqueueInternal> Get() const { return Libraries::Kernel::GetEqueue(handle); }
    Libraries::Kernel::SceKernelEqueue handle = 0;
};

void AddEvent(Port& p, const Queue& q, u64 ident) {
    Libraries::Kernel::EqueueEvent event;
    event.event = {ident, Libraries::Kernel::OrbisKernelEvent::VideoOut, 1, 0, 0, nullptr};
    ASSERT_TRUE(q.Get()->AddEvent(std::move(event)));
    const bool flip = ident == kFlipEventIdent;
    std::scoped_lock lock{flip ? p.port.port_mutex : p.port.vo_mutex};
    (flip ? p.port.flip_events : p.port.vblank_events).push_back(q.handle);
}

TEST(VideoOutFlips, SeventeenPendingFlipsFillTheQueueButNotForBlankFlips) {
    Port p;
    p.Register(16);
    p.HoldFlips();
    for (s32 i = 0; i < 17; ++i) {
        ASSERT_TRUE(p.driver.SubmitFlip(&p.port, i % 16, i, false)) << i;
    }
    bool accepted = true;
    const Logged log([&] { accepted = p.driver.SubmitFlip(&p.port, 0, 17, false); });
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(log.Has("Flip queue is full")) << log.text;
    EXPECT_TRUE(p.driver.SubmitFlip(&p.port, -1, 18, false));
    EXPECT_EQ(p.Status().flip_pending_num, 18);

    Store(p.port.flip_rate, 0);
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    EXPECT_EQ(p.Status().count, 18u);
    EXPECT_EQ(p.Status().flip_arg, 18);
    EXPECT_EQ(p.Status().current_buffer, -1);
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::Buffer).size() == 17; }));
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::BlankFlip).size() == 1; }));
    EXPECT_EQ(p.presenter.Count(Prepared::Buffer), 17u);
}

// An armed submit-and-flip keeps its room in the queue: the flip its
// interrupt submits later is never refused.
TEST(VideoOutFlips, ArmedFlipsCountAgainstTheQueue) {
    Port p;
    p.Register(1);
    p.HoldFlips();
    for (s32 i = 0; i < 16; ++i) {
        ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 0, i, false));
    }
    ASSERT_TRUE(p.driver.ArmEopFlip(&p.port, 0));
    EXPECT_FALSE(p.driver.SubmitFlip(&p.port, 0, 16, false)) << "16 pending and 1 armed";
    EXPECT_TRUE(p.driver.SubmitFlip(&p.port, 0, 17, true)) << "the armed one's interrupt";
    EXPECT_EQ(p.port.eop_armed, 0);
    EXPECT_EQ(p.Status().gc_queue_num, 1);
    EXPECT_FALSE(p.driver.ArmEopFlip(&p.port, 0)) << "17 pending";

    Store(p.port.flip_rate, 0);
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    EXPECT_EQ(p.Status().gc_queue_num, 0);
    EXPECT_EQ(p.Status().count, 17u);
}

TEST(VideoOutFlips, AFlipUpdatesTheStatusRaisesItsEventsAndFreesThePreviousLabel) {
    Port p;
    p.Register(2);
    p.port.buffer_labels = {};
    p.port.buffer_labels[0] = 1; // as the GPU leaves them after a submit-and-flip
    p.port.buffer_labels[1] = 1;
    Queue flips;
    AddEvent(p, flips, kFlipEventIdent);
    p.presenter.hdr_available = true;
    Store(p.port.hdr_output, true);

    const s64 first_arg = 0x123456789ABCDEF0;
    ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 0, first_arg, false));
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    Libraries::Kernel::OrbisKernelEvent event{};
    const u32 no_wait = 0;
    ASSERT_EQ(flips.Get()->WaitForEvents(&event, 1, &no_wait), 1);
    EXPECT_EQ(event.ident, kFlipEventIdent);
    EXPECT_EQ(static_cast<u64>(event.data) >> 16, static_cast<u64>(first_arg) & 0xFFFFFFFFFFFF);
    EXPECT_EQ(p.port.buffer_labels[0], 1u) << "the buffer on screen keeps its label";

    ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 1, 7, false));
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    const FlipStatus status = p.Status();
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(status.current_buffer, 1);
    EXPECT_EQ(status.flip_arg, 7);
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_EQ(status.gc_queue_num, 0);
    EXPECT_NE(status.submit_tsc, 0u);
    EXPECT_EQ(p.port.buffer_labels[0], 0u) << "replaced on screen";
    EXPECT_EQ(p.port.buffer_labels[1], 1u);
    EXPECT_EQ(p.port.prev_index, 1);

    const auto prepared = p.presenter.Preparations(Prepared::Buffer);
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].address, kBase);
    EXPECT_EQ(prepared[1].address, kBase + 0x1000000);
    EXPECT_EQ(prepared[1].width, 1280u);
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::Buffer).size() == 2; }));
    const auto presented = p.presenter.Presented(Prepared::Buffer);
    EXPECT_LT(p.presenter.Index(presented[0].frame), p.presenter.Index(presented[1].frame)) << "in order";
    EXPECT_FALSE(presented[0].reused);
    EXPECT_FALSE(presented[1].reused);
    std::scoped_lock lock{p.presenter.mutex};
    EXPECT_EQ(p.presenter.hdr_calls, (std::vector<bool>{true, true}));
}

// A buffer with a flip still on its way keeps its label when the flip after
// it completes: the GPU may already have written the 1 of that flip, and the
// game must not take the buffer back while it is about to be shown again.
// A buffer flipped twice in a row keeps its label too: it is on screen.
TEST(VideoOutFlips, ABufferAboutToBeShownAgainKeepsItsLabel) {
    Port p;
    p.Register(2);
    p.port.buffer_labels = {};
    const auto flip = [&](s32 index, s64 arg, bool eop) {
        ASSERT_TRUE(p.driver.SubmitFlip(&p.port, index, arg, eop));
        ASSERT_TRUE(Eventually([&] { return p.Done() && p.Status().flip_arg == arg; }));
    };
    p.port.buffer_labels[0] = 1;
    flip(0, 1, false);
    flip(0, 2, false);
    EXPECT_EQ(p.port.buffer_labels[0], 1u) << "flipped twice, still on screen";

    // A submit-and-flip of buffer 0 is armed, and its GPU work has written
    // the label, when the direct flip of buffer 1 completes.
    ASSERT_TRUE(p.driver.ArmEopFlip(&p.port, 0));
    p.port.buffer_labels[1] = 1;
    flip(1, 3, false);
    EXPECT_EQ(p.port.buffer_labels[0], 1u) << "a flip of it is on its way";
    flip(0, 4, true);
    EXPECT_EQ(p.port.buffer_labels[1], 0u) << "replaced, nothing of it on its way";
    EXPECT_EQ(p.port.buffer_labels[0], 1u);
    p.port.buffer_labels[1] = 1;
    flip(1, 5, false);
    EXPECT_EQ(p.port.buffer_labels[0], 0u) << "free once its last flip is off the screen";
}

// The entry points refuse a free slot; a buffer the game unregisters
// before its flip is prepared shows a blank frame instead of stopping.
TEST(VideoOutFlips, ABufferUnregisteredBeforeItsFlipIsPreparedFlipsBlank) {
    Port p;
    bool accepted = false;
    const Logged log([&] { accepted = p.driver.SubmitFlip(&p.port, 3, 9, false); });
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(log.Has("Trying to flip an unregistered buffer! (bufferIndex = 3)")) << log.text;
    EXPECT_EQ(p.presenter.Count(Prepared::BlankFlip), 1u);
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    EXPECT_EQ(p.Status().current_buffer, 3);
    EXPECT_EQ(p.Status().flip_arg, 9);
}

TEST(VideoOutFlips, TheLastFrameIsShownAgainWithoutBeingHandedBack) {
    Port p;
    p.Register(1);
    ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 0, 1, false));
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::Buffer).size() == 1; }));
    p.driver.DrawLastFrame();
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::Buffer).size() == 2; }));
    const auto presented = p.presenter.Presented(Prepared::Buffer);
    EXPECT_EQ(presented[1].frame, presented[0].frame);
    EXPECT_FALSE(presented[0].reused);
    EXPECT_TRUE(presented[1].reused);
    EXPECT_EQ(p.presenter.Count(Prepared::LastFrame), 1u);
}

// Presentation on the present thread itself: each presentation notes the
// vblank at which its request was taken.
TEST(VideoOutFlips, AFlipRateHoldsRequestsWhileVblankEventsKeepComing) {
    setenv("KW_PRESENT_THREAD", "0", 1);
    Port p;
    unsetenv("KW_PRESENT_THREAD");
    p.presenter.OnPresent([&p] { return p.Vblanks(); });
    p.Register(1);
    Queue vblanks;
    AddEvent(p, vblanks, kVblankEventIdent);

    const auto run = [&](s32 rate) {
        p.HoldFlips();
        p.presenter.Clear();
        for (s32 i = 0; i < 4; ++i) {
            ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 0, i, false));
        }
        Store(p.port.flip_rate, rate);
        ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    };
    const auto vblanks_of = [&] {
        std::vector<u64> at;
        for (const auto& presentation : p.presenter.Presented(Prepared::Buffer)) {
            at.push_back(presentation.vblank_count);
        }
        return at;
    };

    run(1);
    std::vector<u64> at = vblanks_of();
    ASSERT_EQ(at.size(), 4u);
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i] % 2, 0u) << at[i];
        if (i > 0) {
            EXPECT_EQ(at[i] - at[i - 1], 2u);
        }
    }
    run(0);
    at = vblanks_of();
    ASSERT_EQ(at.size(), 4u);
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_EQ(at[i] - at[i - 1], 1u);
    }

    // Every vblank triggers the event: between two retrievals the count in
    // its data advances by the triggers merged into the second.
    std::vector<std::pair<u64, u64>> seen; // count before the vblank, triggers since the last retrieval
    const u32 wait_us = 200'000;
    while (seen.size() < 8) {
        Libraries::Kernel::OrbisKernelEvent event{};
        if (vblanks.Get()->WaitForEvents(&event, 1, &wait_us) == 1) {
            const u64 data = static_cast<u64>(event.data);
            seen.emplace_back(data >> 16, (data >> 12) & 0xF);
        }
    }
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].second < 15) {
            EXPECT_EQ(seen[i].first - seen[i - 1].first, seen[i].second) << i;
        }
    }
}

// A flip waits for the end of the GPU work queued before it, as on the
// console: while its frame is still being drawn no vblank takes it, so the
// game neither sees its flip done nor its previous buffer freed, and the
// window never lags the game by more than the frame on its way.
TEST(VideoOutFlips, AFlipCompletesOnlyOnceItsFrameIsDrawn) {
    Port p;
    p.Register(2);
    Queue flips;
    AddEvent(p, flips, kFlipEventIdent);
    p.presenter.frames_ready = false;
    ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 1, 7, false));
    p.WaitVblanks(6);
    EXPECT_EQ(p.Status().flip_pending_num, 1);
    EXPECT_EQ(p.Status().count, 0u);
    EXPECT_EQ(p.presenter.Presented(Prepared::Buffer).size(), 0u);
    Libraries::Kernel::OrbisKernelEvent event{};
    const u32 no_wait = 0;
    EXPECT_EQ(flips.Get()->WaitForEvents(&event, 1, &no_wait), 0);

    p.presenter.frames_ready = true;
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    EXPECT_EQ(p.Status().count, 1u);
    EXPECT_EQ(p.Status().flip_arg, 7);
    EXPECT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::Buffer).size() == 1; }));
    const u32 wait_us = 200'000;
    EXPECT_EQ(flips.Get()->WaitForEvents(&event, 1, &wait_us), 1);
}

TEST(VideoOutFlips, BlankFramesAreDrawnOnlyWhileThePortIsClosedAndIdle) {
    Port p(false);
    ASSERT_TRUE(Eventually([&] { return p.presenter.Count(Prepared::BlankFrame) >= 2; }));
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented().size() >= 2; }));
    ASSERT_EQ(p.driver.Open(nullptr), 1);
    p.WaitVblanks(2);
    p.presenter.Clear();
    p.WaitVblanks(6);
    EXPECT_EQ(p.presenter.Count(Prepared::BlankFrame), 0u);
}

// While no flip comes, what the overlay has to show or take away reaches
// the window over the last frame; with nothing to change nothing is
// presented at all. (Blank frames the present thread draws before the port
// opens, on a slow machine, are left aside.)
TEST(VideoOutFlips, WithoutFlipsTheOverlaysChangesAreRedrawnOverTheLastFrame) {
    Port p;
    p.Register(1);
    ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 0, 1, false));
    const auto shown = [&] { return p.presenter.Presented(Prepared::Buffer); };
    ASSERT_TRUE(Eventually([&] { return shown().size() == 1; }));
    const u64 asks = p.presenter.redraw_asks.load();
    p.WaitVblanks(6);
    EXPECT_EQ(shown().size(), 1u) << "nothing to change: idle";
    EXPECT_GT(p.presenter.redraw_asks.load(), asks) << "asked at the vblanks without a flip";

    p.presenter.needs_redraw = true;
    ASSERT_TRUE(Eventually([&] { return shown().size() >= 3; }));
    p.presenter.needs_redraw = false;
    p.WaitVblanks(2);
    const auto presented = shown();
    for (std::size_t i = 1; i < presented.size(); ++i) {
        EXPECT_EQ(presented[i].frame, presented[0].frame) << i;
        EXPECT_TRUE(presented[i].reused) << i;
    }
    EXPECT_EQ(p.presenter.Count(Prepared::LastFrame), presented.size() - 1);
    p.WaitVblanks(6);
    EXPECT_EQ(shown().size(), presented.size()) << "idle again";
}

// A flip at every vblank leaves no vblank for a redraw, however much the
// overlay asks for one.
TEST(VideoOutFlips, FlipsAtEveryVblankAreNotInterleavedWithRedraws) {
    Port p;
    p.Register(1);
    p.HoldFlips();
    for (s32 i = 0; i < 16; ++i) {
        ASSERT_TRUE(p.driver.SubmitFlip(&p.port, 0, i, false));
    }
    p.presenter.needs_redraw = true;
    Store(p.port.flip_rate, 0);
    ASSERT_TRUE(Eventually([&] { return p.Done(); }));
    p.presenter.needs_redraw = false;
    ASSERT_TRUE(Eventually([&] { return p.presenter.Presented(Prepared::Buffer).size() >= 16; }));
    const auto presented = p.presenter.Presented();
    const auto preparations = p.presenter.Preparations();
    std::size_t first = presented.size(), last = 0;
    for (std::size_t i = 0; i < presented.size(); ++i) {
        const std::size_t prepared = p.presenter.Index(presented[i].frame);
        if (!presented[i].reused && prepared < preparations.size() && preparations[prepared].kind == Prepared::Buffer) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, presented.size());
    EXPECT_EQ(last - first + 1, 16u) << "no redraw between the flips";
}

// Before the game showed anything, the overlay's change comes over a blank
// frame, later ones over that frame.
TEST(VideoOutFlips, BeforeAnyFlipARedrawShowsABlankFrame) {
    Port p;
    p.WaitVblanks(3);
    p.presenter.needs_redraw = true;
    ASSERT_TRUE(Eventually([&] {
        const auto blank = p.presenter.Presented(Prepared::BlankFrame);
        return blank.size() >= 2 && blank.back().reused;
    }));
    p.presenter.needs_redraw = false;
    const auto blank = p.presenter.Presented(Prepared::BlankFrame);
    EXPECT_FALSE(blank.front().reused);
    EXPECT_TRUE(p.presenter.Presented(Prepared::Buffer).empty());
}

TEST(VideoOutVblank, TheDisplaysRateRoundsToWholeHertz) {
    const struct {
        float rate;
        u32 hz;
    } cases[] = {{0.0f, 60}, {-1.0f, 60}, {std::numeric_limits<float>::quiet_NaN(), 60}, {59.94f, 60},
                 {60.4f, 60}, {60.5f, 61}, {143.856f, 144}, {1e30f, 100'000}};
    for (const auto& c : cases) {
        EXPECT_EQ(KwVblank::RoundRefreshRate(c.rate), c.hz) << c.rate;
    }
}

} // namespace
