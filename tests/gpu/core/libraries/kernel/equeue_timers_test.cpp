// Timer events: periodic timers on the kernel-service thread, HR timers on
// it or served by the waiting thread, and their cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/kernel/kernel_service.h"
#include "equeue_support.h"
#include "eventually.h"

namespace {

using namespace Libraries::Kernel;
using namespace std::chrono_literals;
using Event = OrbisKernelEvent;
using Clock = std::chrono::steady_clock;

void StartService() {
    static const bool started = (StartKernelService(), true);
    (void)started;
}

// Returns once the service thread has run what the io_context held before.
void DrainService() {
    std::atomic<bool> reached{false};
    boost::asio::post(io_context, [&] { reached = true; });
    KernelSignalRequest();
    ASSERT_TRUE(Eventually([&] { return reached.load(); }));
}

s64 WholePeriods(Clock::duration elapsed, std::chrono::milliseconds period) { return elapsed / period; }

TEST(EqueueTimers, APeriodicTimerCountsThePeriodsSinceItsLastRetrieval) {
    StartService();
    const SceKernelEqueue queue = NewQueue();
    int udata = 0;
    const auto added = Clock::now();
    // 16,667 us is a period of 16 whole milliseconds.
    ASSERT_EQ(sceKernelAddTimerEvent(queue, 3, 16'667, &udata), 0);
    s64 total = 0;
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(200ms);
        Event event{};
        s32 out = 0;
        ASSERT_EQ(sceKernelWaitEqueue(queue, &event, 1, &out, nullptr), 0);
        const s64 periods = WholePeriods(Clock::now() - added, 16ms);
        ASSERT_EQ(out, 1);
        EXPECT_EQ(event.ident, 3u);
        EXPECT_EQ(event.filter, Event::Timer);
        EXPECT_EQ(event.udata, &udata);
        // Never early, and re-armed from its previous expiry, so that a late
        // service thread catches up; the tolerance is for a loaded machine.
        total += event.data;
        EXPECT_LE(total, periods) << "round " << round;
        EXPECT_GE(total, periods - 5) << "round " << round;
        EXPECT_GE(event.data, WholePeriods(200ms, 16ms) - 5) << "round " << round;
    }
    EXPECT_EQ(sceKernelDeleteTimerEvent(queue, 3), 0);
    EXPECT_EQ(sceKernelDeleteTimerEvent(queue, 3), ORBIS_KERNEL_ERROR_ENOENT);
}

// A period below 1 ms would re-arm at its own expiry and flood the queue.
TEST(EqueueTimers, PeriodsBelowAMillisecondFireEveryMillisecond) {
    StartService();
    const struct {
        const char* what;
        bool posix;
        s64 value; // microseconds, or the kevent change's milliseconds
    } cases[] = {
        {"500 us", false, 500},
        {"kevent, 0 ms", true, 0},
        {"kevent, -5 ms", true, -5},
    };
    for (const auto& c : cases) {
        const s32 posix = posix_kqueue();
        const auto added = Clock::now();
        if (c.posix) {
            const Event change{1, Event::Timer, Event::Add, 0, c.value, nullptr};
            ASSERT_EQ(posix_kevent(posix, &change, 1, nullptr, 0, nullptr), 0) << c.what;
        } else {
            ASSERT_EQ(sceKernelAddTimerEvent(static_cast<u32>(posix), 1, static_cast<u32>(c.value), nullptr), 0);
        }
        std::this_thread::sleep_for(100ms);
        Event event{};
        ASSERT_EQ(posix_kevent(posix, nullptr, 0, &event, 1, nullptr), 1) << c.what;
        EXPECT_GE(event.data, 1) << c.what;
        EXPECT_LE(event.data, WholePeriods(Clock::now() - added, 1ms)) << c.what;
        EXPECT_EQ(sceKernelDeleteEqueue(static_cast<u32>(posix)), 0);
    }
}

TEST(EqueueTimers, HrTimersFireOnce) {
    StartService();
    const struct {
        s64 nanoseconds;
        bool small; // served by the waiting thread, not the io_context
    } cases[] = {{1'000'000, true}, {2'000'000, false}};
    for (const auto& c : cases) {
        const SceKernelEqueue queue = NewQueue();
        const auto q = GetEqueue(queue);
        const OrbisKernelTimespec time{0, c.nanoseconds};
        int udata = 0;
        ASSERT_EQ(sceKernelAddHRTimerEvent(queue, 9, &time, &udata), 0);
        EXPECT_EQ(q->HasSmallTimer(), c.small) << c.nanoseconds;
        EXPECT_EQ(q->EventExists(9, Event::HrTimer), !c.small) << c.nanoseconds;
        Event events[2];
        s32 out = 0;
        const u32 long_wait = 10'000'000;
        ASSERT_EQ(sceKernelWaitEqueue(queue, events, 2, &out, &long_wait), 0) << c.nanoseconds;
        ASSERT_EQ(out, 1);
        EXPECT_EQ(events[0].ident, 9u);
        EXPECT_EQ(events[0].filter, Event::HrTimer);
        EXPECT_EQ(events[0].data, 1);
        EXPECT_EQ(events[0].udata, &udata);
        const u32 short_wait = 50'000;
        EXPECT_EQ(sceKernelWaitEqueue(queue, events, 2, &out, &short_wait), ORBIS_KERNEL_ERROR_ETIMEDOUT);
        EXPECT_FALSE(q->HasSmallTimer());
        EXPECT_FALSE(q->EventExists(9, Event::HrTimer));
    }
    const OrbisKernelTimespec time{0, 1'000'000};
    EXPECT_EQ(sceKernelAddHRTimerEvent(NewQueue(), 1, nullptr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelAddHRTimerEvent(NewQueue(), 1, &time, nullptr), 0);
}

TEST(EqueueTimers, HrTimeRecords) {
    constexpr s64 kMax = std::numeric_limits<s64>::max();
    const struct {
        OrbisKernelHrTime time;
        s64 nanoseconds;
    } cases[] = {
        {{0, 0}, 0},
        {{1, u64{1} << 63}, 1'500'000'000},
        // As sceKernelAddHRTimerEvent writes 2 ms: the fraction's upper 32 bits count.
        {{0, 2'000'000ull * 18'446'744'073ull}, 1'999'999},
        {{3, 0xFFFF'FFFFull}, 3'000'000'000},
        {{kMax / 1000, 0}, kMax},
        {{-(kMax / 1000), 0}, std::numeric_limits<s64>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HrTimeInterval(c.time).count(), c.nanoseconds) << c.time.seconds << " s, " << c.time.fraction;
    }
}

TEST(EqueueTimers, RemovingAPendingTimerCancelsIt) {
    StartService();
    const OrbisKernelTimespec far{10, 0};
    // Removing the event, then deleting a queue with two timers pending.
    const SceKernelEqueue queue = NewQueue();
    ASSERT_EQ(sceKernelAddTimerEvent(queue, 1, 10'000'000, nullptr), 0);
    const Logged removed([&] {
        EXPECT_EQ(sceKernelDeleteTimerEvent(queue, 1), 0);
        DrainService();
    });
    EXPECT_TRUE(removed.Has("Timer cancelled")) << removed.text;

    ASSERT_EQ(sceKernelAddTimerEvent(queue, 1, 10'000'000, nullptr), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(queue, 2, &far, nullptr), 0);
    const auto q = GetEqueue(queue);
    const Logged deleted([&] {
        EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
        DrainService();
    });
    std::size_t lines = 0;
    for (std::size_t at = deleted.text.find("Timer cancelled"); at != std::string::npos;
         at = deleted.text.find("Timer cancelled", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << deleted.text;
    EXPECT_FALSE(deleted.Has("Timer callback error")) << deleted.text;
    // The queue holds nothing that could still fire.
    EXPECT_FALSE(q->EventExists(1, Event::Timer));
    EXPECT_FALSE(q->EventExists(2, Event::HrTimer));
}

TEST(EqueueTimers, SmallTimersAndTheOtherEventsOfTheirQueue) {
    const SceKernelEqueue queue = NewQueue();
    const auto q = GetEqueue(queue);
    // A small timer that does not expire while the test runs (the entry
    // point keeps only short ones small).
    const OrbisKernelHrTime record{10, 0};
    EqueueEvent small;
    small.event = {5, Event::HrTimer, Event::Add | Event::OneShot, 0, reinterpret_cast<s64>(&record), nullptr};
    ASSERT_TRUE(q->AddSmallTimer(std::move(small)));
    const OrbisKernelTimespec far{10, 0};
    StartService();
    ASSERT_EQ(sceKernelAddHRTimerEvent(queue, 6, &far, nullptr), 0);
    ASSERT_EQ(sceKernelAddUserEventEdge(queue, 1), 0);

    // A wait serves the small timer only; once it is deleted, the wait goes
    // on for the queue's other events.
    auto waiter = std::async(std::launch::async, [&] {
        Event event{};
        s32 out = 0;
        return sceKernelWaitEqueue(queue, &event, 1, &out, nullptr) == 0 ? static_cast<s64>(event.ident) : -1;
    });
    std::this_thread::sleep_for(30ms);
    // Either kind of HR timer is deleted by its ident.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(queue, 6), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(queue, 5), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(queue, 5), ORBIS_KERNEL_ERROR_ENOENT);
    EXPECT_EQ(sceKernelTriggerUserEvent(queue, 1, nullptr), 0);
    if (waiter.wait_for(10s) != std::future_status::ready) {
        sceKernelDeleteEqueue(queue); // frees the waiter
        FAIL() << "the wait did not return once the small timer was gone";
    }
    EXPECT_EQ(waiter.get(), 1);

    // Deleting the queue ends a wait on a small timer.
    EqueueEvent again;
    again.event = {5, Event::HrTimer, Event::Add | Event::OneShot, 0, reinterpret_cast<s64>(&record), nullptr};
    ASSERT_TRUE(q->AddSmallTimer(std::move(again)));
    auto polling = std::async(std::launch::async, [&] {
        Event event{};
        s32 out = -1;
        return sceKernelWaitEqueue(queue, &event, 1, &out, nullptr);
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
    ASSERT_EQ(polling.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(polling.get(), ORBIS_KERNEL_ERROR_EBADF);
}

} // namespace
