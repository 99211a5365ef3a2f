// Guest kernel event queues in the manner of BSD kqueue: the event record the
// game sees, one queue with its events, timers and waiters, and the
// process-wide table of queues by handle. Video out and the graphics driver
// add and trigger their events through EqueueInternal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

// The log class of the event queues and their entry points.
inline constexpr std::string_view kEventLog = "Kernel.Event";

constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = static_cast<s32>(0x80020002u);      // no such event
constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009u);       // no such queue
constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = static_cast<s32>(0x8002000Cu);      // adding the event failed
constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = static_cast<s32>(0x8002000Eu);      // null event array
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016u);      // invalid argument
constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT = static_cast<s32>(0x8002003Cu);   // nothing fired in time
constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG = static_cast<s32>(0x8002003Fu); // queue name over 32 bytes

// The guest's event record (struct kevent of the console).
struct OrbisKernelEvent {
    enum Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };
    enum Flags : u16 {
        Add = 0x1,
        Delete = 0x2,
        OneShot = 0x10,
        Clear = 0x20, // reset after retrieval: an edge event
    };
    // fflags of a user event: trigger it.
    static constexpr u32 kUserTrigger = 0x01000000;

    u64 ident = 0; // within its filter
    s16 filter = None;
    u16 flags = 0;
    u32 fflags = 0;
    s64 data = 0; // by filter: expiries since retrieval, video-out packing, the trigger value
    void* udata = nullptr;
};
static_assert(sizeof(OrbisKernelEvent) == 32);
static_assert(offsetof(OrbisKernelEvent, filter) == 8);
static_assert(offsetof(OrbisKernelEvent, flags) == 10);
static_assert(offsetof(OrbisKernelEvent, fflags) == 12);
static_assert(offsetof(OrbisKernelEvent, data) == 16);
static_assert(offsetof(OrbisKernelEvent, udata) == 24);

// The filter's name ("Timer", "VideoOut", ...); empty for a value without one.
std::string_view FilterName(s16 filter);
// HrTimer, GraphicsCore, VideoOut, User and Timer.
bool SupportedEqueueFilter(s16 filter);

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};
static_assert(sizeof(OrbisKernelTimespec) == 16);

// What an HrTimer event's data points at: whole seconds and the fraction of
// a second in units of 2^-64 s.
struct OrbisKernelHrTime {
    s64 seconds;
    u64 fraction;
};
static_assert(sizeof(OrbisKernelHrTime) == 16);

// One registered event. Two events are the same event when ident and filter
// are equal.
struct EqueueEvent {
    OrbisKernelEvent event;
    void* data = nullptr; // the owner's (video out keeps its port here)
    std::chrono::steady_clock::time_point time_added;
    std::chrono::nanoseconds timer_interval{0}; // Timer and HrTimer events
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool is_triggered = false;

    bool Is(u64 ident, s16 filter) const { return event.ident == ident && event.filter == filter; }
};

// One queue. Queues are held in shared ownership: deleting one takes it out
// of the table and closes it, and a thread still waiting in it returns
// kClosed instead of using a freed lock.
class EqueueInternal {
public:
    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point time_added;
        std::chrono::nanoseconds interval;
    };
    // A timer's completion: the queue's handle and the event as it was when
    // its timer was armed.
    using Callback = void (*)(s32 queue, OrbisKernelEvent event);

    // What the waits return when the queue was deleted under them.
    static constexpr int kClosed = -1;

    EqueueInternal(s32 handle, std::string name);
    ~EqueueInternal();
    EqueueInternal(const EqueueInternal&) = delete;
    EqueueInternal& operator=(const EqueueInternal&) = delete;

    s32 GetHandle() const { return handle; }
    const std::string& GetName() const { return name; }

    // Adds the event, or updates the interval and udata of the same event.
    // A new Timer or HrTimer event is armed; false when arming fails, when
    // an HrTimer event carries no time record, or on a closed queue.
    bool AddEvent(EqueueEvent event);
    bool RemoveEvent(u64 ident, s16 filter);
    // Fires every matching event and wakes one waiter; true when one matched.
    bool TriggerEvent(u64 ident, s16 filter, void* trigger_data);
    bool EventExists(u64 ident, s16 filter);

    // Fired events, at most `max` of them; waits for one unless the timeout
    // (microseconds) is given and 0, and up to the timeout when it is given.
    // Returns the count (0 when the time ran out) or kClosed.
    int WaitForEvents(OrbisKernelEvent* events, int max, const u32* timeout_us);

    // Arms the timer of a Timer or HrTimer event on the kernel-service
    // thread's io_context: a first arming at now + interval, a later one at
    // the previous expiry + interval, so that periodic timers do not drift.
    bool ScheduleEvent(u64 ident, s16 filter, Callback callback);

    // HR timers shorter than the io_context serves well, kept per ident and
    // served by the waiting thread itself. The event's data is the address of
    // its time record, read here.
    bool AddSmallTimer(EqueueEvent event);
    bool HasSmallTimer();
    bool RemoveSmallTimer(u64 ident);
    // Polls (yielding) until a small timer has expired or the deadline (none:
    // no limit) has passed. Returns the count, 0 at the deadline, kClosed, or
    // kNoSmallTimers once the queue holds none, so that the caller waits for
    // its other events.
    int WaitForSmallTimer(OrbisKernelEvent* events, int max,
                          std::optional<std::chrono::steady_clock::time_point> deadline);
    static constexpr int kNoSmallTimers = -2;

    // What an owner outside the queue undoes when the queue is deleted (the
    // graphics driver's interrupt handlers), one per key: a later hook of a
    // key replaces the earlier one. False, with nothing kept, on a closed
    // queue.
    using CloseHook = std::function<void()>;
    bool SetCloseHook(u64 key, CloseHook hook);
    void RemoveCloseHook(u64 key);

    // Deleting: no further events, every timer cancelled, waiters woken, and
    // then the close hooks run (outside the queue lock).
    void Close();

private:
    // Copies fired events out, resetting cleared ones and removing one-shot
    // ones. The queue lock is held.
    int GetTriggeredEvents(OrbisKernelEvent* events, int max);

    // An event is found by ident and filter through the index; the events
    // are kept, and the fired ones listed, by the order they were added in,
    // which is the order a wait returns them. The queue lock is held.
    struct EventKey {
        u64 ident;
        s16 filter;
        bool operator==(const EventKey&) const = default;
    };
    struct EventKeyHash {
        std::size_t operator()(const EventKey& key) const noexcept {
            return std::hash<u64>{}(key.ident * 0x9E3779B97F4A7C15ull ^ static_cast<u16>(key.filter));
        }
    };
    EqueueEvent* FindEvent(u64 ident, s16 filter);
    void EraseEvent(u64 order);

    const s32 handle;
    const std::string name;
    std::mutex m_mutex;
    std::map<u64, EqueueEvent> m_events; // by the order added
    std::unordered_map<EventKey, u64, EventKeyHash> m_index;
    std::set<u64> m_triggered; // the orders of fired events
    u64 m_next_order = 0;
    std::condition_variable m_cond;
    std::unordered_map<u64, SmallTimer> m_small_timers;
    std::unordered_map<u64, CloseHook> m_close_hooks;
    bool closed = false;
};

// The timer completions that AddEvent arms.
void TimerCallback(s32 queue, OrbisKernelEvent event);
void HrTimerCallback(s32 queue, OrbisKernelEvent event);

// The process-wide table. Handles start at 0x40000, are shared by both
// kinds of creation and never reused; a 64-bit handle names the queue by its
// low 32 bits.
s32 NextEqueueHandle();
void InsertEqueue(std::shared_ptr<EqueueInternal> queue);
std::shared_ptr<EqueueInternal> GetEqueue(u64 handle);
// Takes the queue out of the table; none when there is no such queue.
std::shared_ptr<EqueueInternal> TakeEqueue(u64 handle);

// Nanoseconds of an HR time record.
std::chrono::nanoseconds HrTimeInterval(const OrbisKernelHrTime& time);

} // namespace Libraries::Kernel
