// The graphics driver's events on the game's kernel event queues, raised by
// the real command processor or the interrupt controller.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "../../../eventually.h"
#include "../../../video_core/amdgpu/liverpool_support.h"
#include "../../../video_core/amdgpu/pm4_builder.h"
#include "core/libraries/gnmdriver/gpu_events.h"
#include "core/libraries/kernel/event_queues.h"
#include "gnm_support.h"

namespace {
namespace gpu_events {

using namespace Libraries::GnmDriver;
namespace Kernel = Libraries::Kernel;
using GnmTest::Registered;
using Platform::InterruptId;

constexpr s32 kNoQueue = static_cast<s32>(0x80020009u);
constexpr s32 kInvalid = static_cast<s32>(0x80D11000u);

// Owns one event queue of the kernel for the length of a test. In a test that also has a
// Registered, declare that first: the queues are then deleted while the driver is still installed.
struct Queue {
    Queue() { EXPECT_EQ(Kernel::sceKernelCreateEqueue(&handle, "gpu"), 0); }
    ~Queue() { Kernel::sceKernelDeleteEqueue(handle); }
    // The fired events, waiting up to `timeout_us` for one.
    std::vector<Kernel::OrbisKernelEvent> Take(u32 timeout_us = 0) {
        // One call returns at most four events.
        std::array<Kernel::OrbisKernelEvent, 4> events{};
        s32 got = 0;
        const s32 result = Kernel::sceKernelWaitEqueue(handle, events.data(), 4, &got, &timeout_us);
        // 0x8002003C is the answer when no event came in time. It counts as an empty result, not
        // as a failure, and `got` is used only when the wait succeeded.
        EXPECT_TRUE(result == 0 || result == static_cast<s32>(0x8002003Cu)) << std::hex << result;
        return {events.begin(), events.begin() + (result == 0 ? got : 0)};
    }
    Kernel::SceKernelEqueue handle = 0;
};

// The handlers have run when this returns: the tests look for the event right afterwards with a
// timeout of 0.
void Raise(InterruptId irq) { Common::Singleton<Platform::IrqController>::Instance()->Signal(irq); }

TEST(GnmEvents, OneEndOfPipeInterruptWakesEveryQueueWaitingOnIt) {
    Registered registered;
    Queue a, b;
    int tag_a = 0, tag_b = 0;
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(a.handle), 0x40, &tag_a), 0);
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(b.handle), 0x40, &tag_b), 0);

    alignas(4) u32 label = 0;
    Pm4Builder eop;
    eop.Eop(&label, 1, 2, 5); // 32-bit data, interrupt after the write
    void* dcbs[] = {eop.dw.data()};
    const u32 sizes[] = {static_cast<u32>(eop.dw.size() * 4)};
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    for (Queue* q : {&a, &b}) {
        // The command processor works on its own thread, so this waits up to 10 seconds instead of
        // polling once.
        const auto events = q->Take(10'000'000);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].ident, 0x40u);
        EXPECT_EQ(events[0].filter, Kernel::OrbisKernelEvent::GraphicsCore);
        EXPECT_EQ(events[0].data, 0x40);
        // The two queues share the id, but each event carries the pointer its own queue was given.
        EXPECT_EQ(events[0].udata, q == &a ? &tag_a : &tag_b);
        EXPECT_EQ(sceGnmGetEqEventType(&events[0]), 0x40u);
    }
    // Read only after both events arrived: the packet writes the label before it interrupts, so
    // the value must be there by now.
    EXPECT_EQ(label, 5u);
    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(a.handle), 0x40), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(b.handle), 0x40), 0);
}

// No driver is registered here: the interrupts are raised by hand, and adding an event needs only
// the queue and the interrupt controller.
TEST(GnmEvents, EachIdListensToItsOwnInterrupt) {
    Queue q;
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 3, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 8, nullptr), 0);
    // This is the interrupt of id 2, which the queue did not add; its neighbour, id 3, must stay
    // silent.
    Raise(InterruptId::Compute2RelMem);
    EXPECT_TRUE(q.Take().empty());
    Raise(InterruptId::Compute3RelMem);
    auto events = q.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, 3u);
    EXPECT_EQ(events[0].data, 3);
    // The flip interrupt carries no event.
    Raise(InterruptId::GfxFlip);
    EXPECT_TRUE(q.Take().empty());

    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 3), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 8), 0);
    // The same interrupt that fired above, now with its event deleted.
    Raise(InterruptId::Compute3RelMem);
    EXPECT_TRUE(q.Take().empty());
    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 5), 0) << "never added";
    // Deleting is more lenient than adding: 0x41 is refused by an add, yet its delete returns 0 on
    // a valid queue.
    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 0x41), 0);
}

TEST(GnmEvents, BadQueuesAndIdsAreRefused) {
    Queue q;
    // The id is a good one, so the refusal can come only from the handle, which names no queue.
    EXPECT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle + 1000), 0x40, nullptr), kNoQueue);
    EXPECT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle + 1000), 0x40), kNoQueue);
    // Ids above the interrupts: nothing is added or connected.
    for (const u64 id : {u64{0x41}, u64{0x100000040}}) {
        // The low 32 bits of 0x100000040 are 0x40, a valid id: the check has to look at all 64
        // bits, or this one would pass as the end-of-pipe event.
        EXPECT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), id, nullptr), kInvalid) << std::hex << id;
    }
    EXPECT_FALSE(Kernel::GetEqueue(q.handle)->EventExists(0x41, Kernel::OrbisKernelEvent::GraphicsCore));
}

// The same id added twice updates the event and keeps one handler, which
// one delete removes.
TEST(GnmEvents, AddingAnIdTwiceKeepsOneHandler) {
    Queue q;
    int first = 0, second = 0;
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 0x40, &first), 0);
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 0x40, &second), 0);
    Raise(InterruptId::GfxEop);
    const auto events = q.Take();
    // A second handler or a second event would show here as a wrong count; the single event has
    // the pointer of the later add.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].udata, &second);
    ASSERT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 0x40), 0);
    // After the delete the id can be added again, and one more delete must leave nothing that
    // reacts to the interrupt.
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 0x40, &first), 0);
    ASSERT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 0x40), 0);
    Raise(InterruptId::GfxEop);
    EXPECT_TRUE(q.Take().empty());
}

// A queue the game deletes without deleting its events first takes its
// handlers with it: it is freed, and later interrupts run nothing of it.
TEST(GnmEvents, DeletingTheQueueRemovesItsHandlers) {
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    // The interrupt controller is shared by the whole process, so the checks compare with the
    // counts found at the start and do not assume zero.
    const std::size_t eop_before = irq->HandlerCount(InterruptId::GfxEop);
    const std::size_t compute_before = irq->HandlerCount(InterruptId::Compute2RelMem);
    std::weak_ptr<Kernel::EqueueInternal> weak;
    // Repeated so that a handler left behind by one round would also push the counts of the next
    // one too high.
    for (int round = 0; round < 3; ++round) {
        Kernel::SceKernelEqueue handle = 0;
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&handle, "gone"), 0);
        ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(handle), 0x40, nullptr), 0);
        ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(handle), 2, nullptr), 0);
        EXPECT_EQ(irq->HandlerCount(InterruptId::GfxEop), eop_before + 1);
        // The shared pointer returned here is gone at the end of the statement, and the weak one
        // does not keep the queue alive. Once it has expired after the delete, no handler holds
        // the queue any more.
        weak = Kernel::GetEqueue(handle);
        ASSERT_EQ(Kernel::sceKernelDeleteEqueue(handle), 0);
        EXPECT_EQ(irq->HandlerCount(InterruptId::GfxEop), eop_before);
        EXPECT_EQ(irq->HandlerCount(InterruptId::Compute2RelMem), compute_before);
        EXPECT_TRUE(weak.expired()) << "round " << round;
        // The queue is already freed: a handler still connected would now run for a queue that no
        // longer exists.
        Raise(InterruptId::GfxEop);
    }
    // A deleted event's handler goes at once, the queue's others stay.
    Queue q;
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 0x40, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(static_cast<s64>(q.handle), 2, nullptr), 0);
    ASSERT_EQ(sceGnmDeleteEqEvent(static_cast<s64>(q.handle), 0x40), 0);
    EXPECT_EQ(irq->HandlerCount(InterruptId::GfxEop), eop_before);
    // Id 2 keeps its handler, and the interrupt below shows that it still delivers.
    EXPECT_EQ(irq->HandlerCount(InterruptId::Compute2RelMem), compute_before + 1);
    Raise(InterruptId::Compute2RelMem);
    EXPECT_EQ(q.Take().size(), 1u);
}

} // namespace gpu_events
} // namespace
