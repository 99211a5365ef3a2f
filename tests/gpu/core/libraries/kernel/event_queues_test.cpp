// The event queues as the game calls them: handles and names, user and
// video-out events, the POSIX pair, and queues deleted under their waiters.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "equeue_support.h"

namespace {

using namespace Libraries::Kernel;
using namespace std::chrono_literals;
using Event = OrbisKernelEvent;

// Handles are process-wide: this test comes first (CTest runs each test in a
// process of its own).
TEST(EventQueues, HandlesAndNames) {
    // The numbers below depend on the order of creation: both kinds of queue draw on one counter,
    // so first, posix, named and the last kqueue get 0x40000 to 0x40003.
    SceKernelEqueue first = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&first, "first"), 0);
    EXPECT_EQ(first, 0x40000u);
    const s32 posix = posix_kqueue();
    EXPECT_EQ(posix, 0x40001);
    ASSERT_NE(GetEqueue(static_cast<u32>(posix)), nullptr);
    // The default name ends in the handle in decimal: 0x40001 is 262145.
    EXPECT_EQ(GetEqueue(static_cast<u32>(posix))->GetName(), "kqueue262145");
    // The kernel functions name a queue by the low 32 bits of the handle.
    EXPECT_EQ(sceKernelAddUserEvent(first | (u64{7} << 32), 1), 0);
    EXPECT_TRUE(GetEqueue(first)->EventExists(1, Event::User));

    SceKernelEqueue named = 0;
    // 32 characters is the longest name accepted; the 33 below are refused.
    EXPECT_EQ(sceKernelCreateEqueue(&named, std::string(32, 'n').c_str()), 0);
    EXPECT_EQ(GetEqueue(named)->GetName(), std::string(32, 'n'));
    // A value no successful call here would give, to show that refused calls leave the output
    // handle alone.
    SceKernelEqueue unchanged = 5;
    const Logged too_long([&] {
        EXPECT_EQ(sceKernelCreateEqueue(&unchanged, std::string(33, 'n').c_str()), ORBIS_KERNEL_ERROR_ENAMETOOLONG);
    });
    EXPECT_TRUE(too_long.Has("Event queue name exceeds 32 bytes!"));
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "q"), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelCreateEqueue(&unchanged, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(unchanged, 5u);
    // Refused names took no handle.
    EXPECT_EQ(posix_kqueue(), 0x40003);
}

TEST(EventQueues, UnknownQueues) {
    // Far above the handles given out from 0x40000 on, so no queue of this process has it.
    const SceKernelEqueue none = 0x7FFF0000;
    OrbisKernelTimespec time{0, 1000};
    Event events[1];
    s32 out = -1;
    // The calls run while the table is initialised, from top to bottom; the loop below only
    // compares the stored results.
    const struct {
        const char* what;
        s32 result;
    } cases[] = {
        {"delete", sceKernelDeleteEqueue(none)},
        {"wait", sceKernelWaitEqueue(none, events, 1, &out, nullptr)},
        {"add user", sceKernelAddUserEvent(none, 1)},
        {"add user edge", sceKernelAddUserEventEdge(none, 1)},
        {"trigger user", sceKernelTriggerUserEvent(none, 1, nullptr)},
        {"delete user", sceKernelDeleteUserEvent(none, 1)},
        {"add timer", sceKernelAddTimerEvent(none, 1, 1000, nullptr)},
        {"delete timer", sceKernelDeleteTimerEvent(none, 1)},
        {"add HR timer", sceKernelAddHRTimerEvent(none, 1, &time, nullptr)},
        {"delete HR timer", sceKernelDeleteHRTimerEvent(none, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, ORBIS_KERNEL_ERROR_EBADF) << c.what;
    }
    // With an unknown queue the wait does not write its count, whereas a timeout on an existing
    // queue sets it to 0.
    EXPECT_EQ(out, -1);
    *__Error() = 0;
    // The POSIX call returns -1 and leaves the plain error number, 9 for EBADF, in __Error()
    // instead of returning an ORBIS code.
    EXPECT_EQ(posix_kevent(static_cast<s32>(none), nullptr, 0, events, 1, nullptr), -1);
    EXPECT_EQ(*__Error(), 9u);

    // A deleted queue is gone for good.
    SceKernelEqueue queue = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&queue, "gone"), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(GetEqueue(queue), nullptr);
}

TEST(EventQueues, LevelAndEdgeUserEvents) {
    const SceKernelEqueue queue = NewQueue();
    ASSERT_EQ(sceKernelAddUserEvent(queue, 1), 0);
    // Both kinds are User events; the edge one differs by its Clear flag, checked below, which
    // resets it once it is retrieved.
    ASSERT_EQ(sceKernelAddUserEventEdge(queue, 2), 0);
    int payload = 0;

    // Nothing fired: a poll times out at once and reports no events.
    Event events[4];
    s32 out = -1;
    // kPoll points to a timeout of 0; a null pointer would wait without limit.
    EXPECT_EQ(sceKernelWaitEqueue(queue, events, 4, &out, &kPoll), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(out, 0);

    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 1, &payload), 0);
    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 2, &payload), 0);
    // Only registered idents can be triggered, and 3 was not added.
    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 3, nullptr), ORBIS_KERNEL_ERROR_ENOENT);
    ASSERT_EQ(sceKernelWaitEqueue(queue, events, 4, &out, &kPoll), 0);
    ASSERT_EQ(out, 2);
    EXPECT_EQ(events[0].ident, 1u);
    EXPECT_EQ(events[0].filter, Event::User);
    EXPECT_EQ(events[0].flags, 0);
    EXPECT_EQ(events[0].udata, &payload);
    EXPECT_EQ(events[1].ident, 2u);
    EXPECT_EQ(events[1].flags, Event::Clear);

    // The level event stays fired for every later wait; the edge event
    // comes back once per trigger.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sceKernelWaitEqueue(queue, events, 4, &out, &kPoll), 0);
        ASSERT_EQ(out, 1) << i;
        EXPECT_EQ(events[0].ident, 1u);
    }
    // One new trigger brings the edge event back beside the level event, which is still fired from
    // its first trigger.
    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 2, nullptr), 0);
    ASSERT_EQ(sceKernelWaitEqueue(queue, events, 4, &out, &kPoll), 0);
    EXPECT_EQ(out, 2);

    // Deleting: once, then there is nothing to trigger.
    EXPECT_EQ(sceKernelDeleteUserEvent(queue, 1), 0);
    EXPECT_EQ(sceKernelDeleteUserEvent(queue, 1), ORBIS_KERNEL_ERROR_ENOENT);
    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 1, nullptr), ORBIS_KERNEL_ERROR_ENOENT);
}

// A wait returns the fired events in the order they were added, whatever
// the order they fired in, and at most as many as asked: the rest wait for
// the next call. An event deleted and added again comes after the others.
TEST(EventQueues, FiredEventsComeInTheOrderTheyWereAdded) {
    const SceKernelEqueue queue = NewQueue();
    for (s32 ident = 0; ident < 10; ++ident) {
        ASSERT_EQ(sceKernelAddUserEventEdge(queue, ident), 0);
    }
    // Polls for at most `max` events and returns their idents, or an empty list when nothing has
    // fired. `max` must not exceed the 10 entries of the local array.
    const auto take = [&](s32 max) {
        Event events[10];
        s32 out = 0;
        std::vector<u64> idents;
        if (sceKernelWaitEqueue(queue, events, max, &out, &kPoll) == 0) {
            for (s32 i = 0; i < out; ++i) {
                idents.push_back(events[i].ident);
            }
        }
        return idents;
    };
    for (const s32 ident : {7, 3, 9, 1}) {
        ASSERT_EQ(sceKernelTriggerUserEvent(queue, ident, nullptr), 0);
    }
    // The events fired as 7, 3, 9, 1 but come back by position in the queue: 1 and 3 fill the two
    // places asked for, and 7 and 9 stay fired for the next call.
    EXPECT_EQ(take(2), (std::vector<u64>{1, 3}));
    EXPECT_EQ(take(10), (std::vector<u64>{7, 9}));
    EXPECT_EQ(take(10), std::vector<u64>{});

    // Adding 3 again puts it behind 9, so 5 precedes it below although 3 is triggered first.
    ASSERT_EQ(sceKernelDeleteUserEvent(queue, 3), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(queue, 3), 0);
    for (const s32 ident : {3, 5}) {
        ASSERT_EQ(sceKernelTriggerUserEvent(queue, ident, nullptr), 0);
    }
    EXPECT_EQ(take(10), (std::vector<u64>{5, 3}));
    // A fired event deleted before the wait is not returned.
    ASSERT_EQ(sceKernelTriggerUserEvent(queue, 4, nullptr), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(queue, 6, nullptr), 0);
    ASSERT_EQ(sceKernelDeleteUserEvent(queue, 4), 0);
    EXPECT_EQ(take(10), (std::vector<u64>{6}));
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

TEST(EventQueues, WaitArguments) {
    const SceKernelEqueue queue = NewQueue();
    ASSERT_EQ(sceKernelAddUserEvent(queue, 1), 0);
    // The event is already fired, so a wait that got past its argument checks would succeed at
    // once instead of timing out.
    ASSERT_EQ(sceKernelTriggerUserEvent(queue, 1, nullptr), 0);
    Event events[1];
    s32 out = -1;
    EXPECT_EQ(sceKernelWaitEqueue(queue, nullptr, 1, &out, &kPoll), ORBIS_KERNEL_ERROR_EFAULT);
    EXPECT_EQ(sceKernelWaitEqueue(queue, events, 1, nullptr, &kPoll), ORBIS_KERNEL_ERROR_EINVAL);
    // Neither a null event array nor a null count pointer leads to a write to `out`; the zero
    // event count below is refused too, but sets it to 0.
    EXPECT_EQ(out, -1);
    EXPECT_EQ(sceKernelWaitEqueue(queue, events, 0, &out, &kPoll), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(out, 0);
    // None of the refused waits took the event.
    EXPECT_EQ(sceKernelWaitEqueue(queue, events, 1, &out, &kPoll), 0);
    EXPECT_EQ(out, 1);
}

TEST(EventQueues, WaitsEndWithATriggerOrTheTimeout) {
    const SceKernelEqueue queue = NewQueue();
    ASSERT_EQ(sceKernelAddUserEventEdge(queue, 4), 0);
    // Without a timeout the wait lasts until another thread triggers.
    auto waiter = std::async(std::launch::async, [&] {
        Event event{};
        s32 out = 0;
        const s32 result = sceKernelWaitEqueue(queue, &event, 1, &out, nullptr);
        // -1 stands for any failed wait and cannot be mistaken for the ident 4.
        return result == 0 && out == 1 ? static_cast<s64>(event.ident) : -1;
    });
    // Gives the waiter time to block. Should it start later, the edge event stays fired until it
    // is retrieved, so the result is the same.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 4, nullptr), 0);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 4);

    // With one, it ends no earlier than the timeout when nothing fires.
    const u32 timeout = 30'000;
    Event event{};
    s32 out = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitEqueue(queue, &event, 1, &out, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    // Only the lower bound is checked, since a loaded machine may return later: 30,000 us is 30
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(out, 0);
}

TEST(EventQueues, VideoOutDataCountsTriggers) {
    // Built directly, without a handle, so that the test can call TriggerEvent with a video-out
    // value of its own.
    EqueueInternal queue(1, "video");
    EqueueEvent flip;
    flip.event = {6, Event::VideoOut, Event::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue.AddEvent(std::move(flip)));
    const u64 arg = 0x123456789ABull; // 48 bits
    // Packs a trigger value into a pointer: the ident in the low 16 bits, the argument above them.
    // The queue compares this ident with that of the event.
    const auto value = [](u64 arg_, u64 ident) { return reinterpret_cast<void*>((arg_ << 16) | ident); };
    // Takes the single fired event. Each retrieval also restarts the trigger count, which is why
    // the cases can share one queue.
    const auto collect = [&] {
        Event event{};
        EXPECT_EQ(queue.WaitForEvents(&event, 1, &kPoll), 1);
        return static_cast<u64>(event.data);
    };
    const struct {
        int triggers;
        u64 count;
    } cases[] = {{1, 1}, {3, 3}, {15, 15}, {16, 15}, {40, 15}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.triggers; ++i) {
            EXPECT_TRUE(queue.TriggerEvent(6, Event::VideoOut, value(arg, 6)));
        }
        const u64 data = collect();
        // Bits 12 to 15 hold the number of triggers since the last retrieval and stop at 15: 16
        // triggers give 15, not a wrap to 0, and do not carry into the argument above bit 16. The
        // bits below 12 are not checked.
        EXPECT_EQ((data >> 12) & 0xF, c.count) << c.triggers << " triggers";
        EXPECT_EQ(data >> 16, arg) << c.triggers << " triggers";
    }

    // A value for another ident, or none, fires the event and leaves its data.
    EXPECT_TRUE(queue.TriggerEvent(6, Event::VideoOut, value(arg, 7)));
    EXPECT_TRUE(queue.TriggerEvent(6, Event::VideoOut, nullptr));
    EXPECT_EQ(collect(), 0u);
    // The ident 0xFE takes no packing.
    EqueueEvent other;
    other.event = {0xFE, Event::VideoOut, Event::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue.AddEvent(std::move(other)));
    EXPECT_TRUE(queue.TriggerEvent(0xFE, Event::VideoOut, value(arg, 0xFE)));
    // The value does name the ident 0xFE, yet neither argument nor count reaches the data.
    EXPECT_EQ(collect(), 0u);
    // No event with ident 8 was added, so there is nothing to fire and the call returns false.
    EXPECT_FALSE(queue.TriggerEvent(8, Event::VideoOut, value(arg, 8)));
}

TEST(EventQueues, GraphicsEventsCarryTheValueAndTheOwnersData) {
    EqueueInternal queue(1, "gpu");
    int owner = 0;
    int udata = 0;
    EqueueEvent eop;
    eop.event = {0x40, Event::GraphicsCore, Event::Add, 0, 99, &udata};
    eop.data = &owner;
    ASSERT_TRUE(queue.AddEvent(std::move(eop)));
    // Adding it again updates the udata and keeps one event.
    EqueueEvent again;
    again.event = {0x40, Event::GraphicsCore, Event::Add, 0, 0, &owner};
    ASSERT_TRUE(queue.AddEvent(std::move(again)));
    EXPECT_TRUE(queue.TriggerEvent(0x40, Event::GraphicsCore, reinterpret_cast<void*>(0x1234)));
    Event events[2];
    // There is room for two events, so a second entry made by the repeated add would be returned
    // as well.
    ASSERT_EQ(queue.WaitForEvents(events, 2, &kPoll), 1);
    // The value given to the trigger replaces the data of both adds, 99 and 0.
    EXPECT_EQ(events[0].data, 0x1234);
    EXPECT_EQ(events[0].udata, &owner);
    EXPECT_EQ(events[0].flags, Event::Clear); // cleared after retrieval
    // WaitForEvents reports a timeout as a count of 0, where sceKernelWaitEqueue returns an error.
    EXPECT_EQ(queue.WaitForEvents(events, 2, &kPoll), 0);
}

TEST(EventQueues, FieldGetters) {
    int udata = 0;
    // The ident has bits set above 32 and the data is negative, so a getter that narrowed the
    // ident or dropped the sign would fail.
    const Event event{0xFFFF'FFFF'0000'0007ull, Event::HrTimer, 0, 0, -3, &udata};
    EXPECT_EQ(sceKernelGetEventId(&event), 0xFFFF'FFFF'0000'0007ull);
    EXPECT_EQ(sceKernelGetEventFilter(&event), -15);
    EXPECT_EQ(sceKernelGetEventData(&event), -3);
    EXPECT_EQ(sceKernelGetEventUserData(&event), &udata);
    // A null event is accepted and reads as zero in each field.
    EXPECT_EQ(sceKernelGetEventId(nullptr), 0u);
    EXPECT_EQ(sceKernelGetEventFilter(nullptr), 0);
    EXPECT_EQ(sceKernelGetEventData(nullptr), 0);
    EXPECT_EQ(sceKernelGetEventUserData(nullptr), nullptr);
}

TEST(Kevent, UnsupportedFiltersAreSkippedAndTheCallStillWaits) {
    const s32 queue = posix_kqueue();
    int udata = 0;
    // The supported change comes last, so it takes effect only if the two before it are skipped
    // and not treated as errors. It adds and triggers its event in a single entry.
    const Event changes[] = {
        {3, Event::Read, Event::Add, 0, 0, nullptr},
        {4, -8, Event::Add, 0, 0, nullptr}, // a value without a name
        {5, Event::User, Event::Add | Event::Clear, Event::kUserTrigger, 0, &udata},
    };
    // Bounds the wait to one second in case the user event is not fired.
    const OrbisKernelTimespec timeout{1, 0};
    Event events[2];
    int result = 0;
    const Logged log([&] { result = posix_kevent(queue, changes, 3, events, 2, &timeout); });
    ASSERT_EQ(result, 1);
    EXPECT_EQ(events[0].ident, 5u);
    EXPECT_EQ(events[0].udata, &udata);
    EXPECT_TRUE(log.Has("Unsupported event filter Read"));
    // The filter -8 has no name to print, so the line ends right after the space.
    EXPECT_TRUE(log.Has("Unsupported event filter \n")) << log.text;
    // Skipping means that no event is registered either.
    EXPECT_FALSE(GetEqueue(static_cast<u32>(queue))->EventExists(3, Event::Read));
}

TEST(Kevent, AFailingChangeEndsTheCallAndKeepsTheOnesBefore) {
    const s32 queue = posix_kqueue();
    const auto q = GetEqueue(static_cast<u32>(queue));
    const struct {
        const char* what;
        Event failing;
        u32 error;
    } cases[] = {
        {"delete of an absent event", {99, Event::User, Event::Delete, 0, 0, nullptr}, 2},
        {"trigger of an absent event", {98, Event::User, 0, Event::kUserTrigger, 0, nullptr}, 2},
        {"HR timer without its time record", {97, Event::HrTimer, Event::Add, 0, 0, nullptr}, 12},
    };
    // Each round uses its own pair of idents, 10 and 11, then 20 and 21, then 30 and 31, so an
    // event left by an earlier round cannot satisfy a later check.
    u64 before = 10;
    for (const auto& c : cases) {
        const Event changes[] = {
            {before, Event::User, Event::Add, 0, 0, nullptr},
            c.failing,
            {before + 1, Event::User, Event::Add, 0, 0, nullptr},
        };
        *__Error() = 0;
        EXPECT_EQ(posix_kevent(queue, changes, 3, nullptr, 0, nullptr), -1) << c.what;
        // The errors are plain numbers: 2 is ENOENT, for an event that is not there, and 12 is
        // ENOMEM, given when the HR timer's data holds no pointer to a time record.
        EXPECT_EQ(*__Error(), c.error) << c.what;
        EXPECT_TRUE(q->EventExists(before, Event::User)) << c.what;
        // The change after the failing one must not have been applied, while the one before it is
        // not rolled back.
        EXPECT_FALSE(q->EventExists(before + 1, Event::User)) << c.what;
        before += 10;
    }
    // With no events asked for, the changes are applied and 0 returned.
    const Event add{1, Event::User, Event::Add, 0, 0, nullptr};
    EXPECT_EQ(posix_kevent(queue, &add, 1, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(q->EventExists(1, Event::User));
}

TEST(Kevent, BadArgumentsChangeNothing) {
    const s32 queue = posix_kqueue();
    const auto q = GetEqueue(static_cast<u32>(queue));
    // A valid change that would add and fire the event if it were applied; its absence afterwards
    // shows that the arguments are checked before any change is made.
    const Event add{1, Event::User, Event::Add, Event::kUserTrigger, 0, nullptr};
    Event events[1];
    const struct {
        const char* what;
        const Event* changes;
        s32 nchanges;
        Event* events;
        s32 nevents;
    } cases[] = {
        {"negative nevents", &add, 1, events, -1},
        {"null events", &add, 1, nullptr, 1},
        {"null changes", nullptr, 1, events, 1},
    };
    for (const auto& c : cases) {
        *__Error() = 0;
        EXPECT_EQ(posix_kevent(queue, c.changes, c.nchanges, c.events, c.nevents, nullptr), -1) << c.what;
        // 22 is EINVAL.
        EXPECT_EQ(*__Error(), 22u) << c.what;
        EXPECT_FALSE(q->EventExists(1, Event::User)) << c.what;
    }
}

TEST(Kevent, TimeoutsSaturate) {
    const s32 queue = posix_kqueue();
    const Event add{1, Event::User, Event::Add | Event::Clear, 0, 0, nullptr};
    ASSERT_EQ(posix_kevent(queue, &add, 1, nullptr, 0, nullptr), 0);
    Event event{};
    // A negative time is a poll.
    const OrbisKernelTimespec negative{-1, 0};
    // Nothing has fired, so the poll returns 0 events, which is not an error in the POSIX call.
    EXPECT_EQ(posix_kevent(queue, nullptr, 0, &event, 1, &negative), 0);
    // 2^32 microseconds would wrap to a poll: it waits for the trigger instead.
    const OrbisKernelTimespec wraps{4294, 967'296'000};
    // 4294 s and 967,296,000 ns make 4,294,967,296 us, whose low 32 bits are 0. The waiter writes
    // to `event`, so this thread leaves it alone until the result is fetched.
    auto waiter = std::async(std::launch::async, [&] { return posix_kevent(queue, nullptr, 0, &event, 1, &wraps); });
    // Still waiting after 50 ms: a timeout wrapped to 0 would have returned by now.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    // Without the Add flag the change only triggers the event registered above.
    const Event trigger{1, Event::User, 0, Event::kUserTrigger, 0, nullptr};
    ASSERT_EQ(posix_kevent(queue, &trigger, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
}

TEST(EventQueues, DeletingAQueueWakesItsWaiters) {
    SceKernelEqueue queue = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&queue, "deleted"), 0);
    ASSERT_EQ(sceKernelAddUserEvent(queue, 1), 0);
    const s32 posix = posix_kqueue();
    // The count is returned with the result because a wait cut short by deletion sets it to 0,
    // unlike a wait on an unknown queue, which leaves it at -1.
    auto kernel_waiter = std::async(std::launch::async, [&] {
        Event event{};
        s32 out = -1;
        const s32 result = sceKernelWaitEqueue(queue, &event, 1, &out, nullptr);
        return std::pair{result, out};
    });
    auto posix_waiter = std::async(std::launch::async, [&] {
        Event event{};
        *__Error() = 0;
        const s32 result = posix_kevent(posix, nullptr, 0, &event, 1, nullptr);
        // The error number is read in the waiting thread, where the call set it, and carried back
        // with the result.
        return std::pair{result, static_cast<s32>(*__Error())};
    });
    // Both threads must be inside their waits before the queues go. A kernel wait that began after
    // the deletion would find no queue and leave `out` at -1, failing the check below.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
    // A queue made by posix_kqueue is deleted through the same kernel call, by its handle.
    EXPECT_EQ(sceKernelDeleteEqueue(static_cast<u32>(posix)), 0);
    ASSERT_EQ(kernel_waiter.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(posix_waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(kernel_waiter.get(), std::pair(ORBIS_KERNEL_ERROR_EBADF, 0));
    EXPECT_EQ(posix_waiter.get(), std::pair(-1, 9));
}

} // namespace
