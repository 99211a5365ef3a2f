/*
 * Keeps a kernel event queue: events are registered, triggered from other threads or by timers,
 * and collected by waiting threads. An event is known by its ident and filter; m_index maps that
 * pair to an order number, m_events holds the event under that number, and m_triggered lists the
 * numbers ready for collection. These change together under m_mutex. Timer events are armed on the
 * io_context, and their callbacks find the queue again by handle before they trigger it. Small
 * timers live in a separate map that the waiting thread polls itself. Close empties everything and
 * wakes the waiters.
 */
#include "core/libraries/kernel/equeue.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "core/libraries/kernel/kernel_service.h"

namespace Libraries::Kernel {
namespace {

using Clock = std::chrono::steady_clock;

// A periodic timer of 0 ms would re-arm at its own expiry and spin the
// kernel-service thread: periods are at least 1 ms. Data holds milliseconds.
std::chrono::nanoseconds TimerPeriod(s64 milliseconds) {
    // The longest period that still fits in 64-bit nanoseconds, 9,223,372,036,854 ms; a larger
    // request is cut to it instead of overflowing in the conversion.
    constexpr s64 kMaxMs = std::numeric_limits<s64>::max() / 1'000'000;
    return std::chrono::milliseconds(std::clamp<s64>(milliseconds, 1, kMaxMs));
}

Clock::time_point SaturatingAdd(Clock::time_point at, std::chrono::nanoseconds interval) {
    const s64 base = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    s64 sum = 0;
    // A sum can only overflow in the direction of the interval, so its sign picks the limit. An
    // HrTimer interval already cut to the maximum thus ends far in the future and does not wrap
    // into the past.
    if (__builtin_add_overflow(base, interval.count(), &sum)) {
        return interval.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(sum)));
}

// The interval a Timer or HrTimer event asks for; none for an HrTimer event
// without its time record.
std::optional<std::chrono::nanoseconds> IntervalOf(const OrbisKernelEvent& event) {
    if (event.filter == OrbisKernelEvent::Timer) {
        return TimerPeriod(event.data);
    }
    if (event.filter == OrbisKernelEvent::HrTimer) {
        // For this filter `data` is a pointer to the caller's time record, so it has to be read
        // during the adding call.
        const auto* time = reinterpret_cast<const OrbisKernelHrTime*>(event.data);
        if (!time) {
            return std::nullopt;
        }
        return HrTimeInterval(*time);
    }
    // Other filters have no interval; 0 rather than none, because callers take none as a reason to
    // refuse the event.
    return std::chrono::nanoseconds(0);
}

} // namespace

// Adds whole seconds and a binary fraction of a second: 2 seconds with a fraction of
// 0x4000000000000000 give 2,000,000,000 + 250,000,000 ns. A result that does not fit is held at
// the limit on the side of the sign of `seconds`.
std::chrono::nanoseconds HrTimeInterval(const OrbisKernelHrTime& time) {
    constexpr s64 kMax = std::numeric_limits<s64>::max();
    constexpr s64 kMin = std::numeric_limits<s64>::min();
    // The fraction's upper 32 bits in nanoseconds: below 10^9.
    const s64 fraction = static_cast<s64>(((time.fraction >> 32) * 1'000'000'000ull) >> 32);
    s64 whole = 0;
    s64 total = 0;
    if (__builtin_mul_overflow(time.seconds, s64{1'000'000'000}, &whole) ||
        __builtin_add_overflow(whole, fraction, &total)) {
        return std::chrono::nanoseconds(time.seconds < 0 ? kMin : kMax);
    }
    return std::chrono::nanoseconds(total);
}

std::string_view FilterName(s16 filter) {
    switch (filter) {
    case OrbisKernelEvent::None:
        return "None";
    case OrbisKernelEvent::Read:
        return "Read";
    case OrbisKernelEvent::Write:
        return "Write";
    case OrbisKernelEvent::Aio:
        return "Aio";
    case OrbisKernelEvent::Vnode:
        return "Vnode";
    case OrbisKernelEvent::Proc:
        return "Proc";
    case OrbisKernelEvent::Signal:
        return "Signal";
    case OrbisKernelEvent::Timer:
        return "Timer";
    case OrbisKernelEvent::Fs:
        return "Fs";
    case OrbisKernelEvent::Lio:
        return "Lio";
    case OrbisKernelEvent::User:
        return "User";
    case OrbisKernelEvent::Polling:
        return "Polling";
    case OrbisKernelEvent::VideoOut:
        return "VideoOut";
    case OrbisKernelEvent::GraphicsCore:
        return "GraphicsCore";
    case OrbisKernelEvent::HrTimer:
        return "HrTimer";
    default:
        // An unknown filter gives an empty view. The other results point at string literals, so a
        // caller may keep them.
        return {};
    }
}

bool SupportedEqueueFilter(s16 filter) {
    return filter == OrbisKernelEvent::HrTimer || filter == OrbisKernelEvent::GraphicsCore ||
           filter == OrbisKernelEvent::VideoOut || filter == OrbisKernelEvent::User ||
           filter == OrbisKernelEvent::Timer;
}

EqueueInternal::EqueueInternal(s32 handle_, std::string name_) : handle(handle_), name(std::move(name_)) {}

EqueueInternal::~EqueueInternal() = default;

bool EqueueInternal::AddEvent(EqueueEvent event) {
    // Copied out now because `event` is moved into the map below, while the key is still needed to
    // arm the timer.
    const u64 ident = event.event.ident;
    const s16 filter = event.event.filter;
    {
        std::lock_guard lock(m_mutex);
        if (closed) {
            return false;
        }
        event.time_added = Clock::now();
        const auto interval = IntervalOf(event.event);
        // An HrTimer event without its record is refused before any container changes.
        if (!interval) {
            return false;
        }
        event.timer_interval = *interval;
        // Adding the same ident and filter again updates the entry and returns without arming, so
        // one event never has two timers running.
        if (EqueueEvent* same = FindEvent(ident, filter)) {
            // A running timer keeps its expiry; the next arming uses the new interval.
            same->timer_interval = event.timer_interval;
            same->event.udata = event.event.udata;
            return true;
        }
        // On entry this held the period or the record's pointer; from here on it counts expiries
        // or carries trigger data, so it must start at 0.
        event.event.data = 0;
        event.event.flags &= static_cast<u16>(~OrbisKernelEvent::Add);
        // Events of other filters are reset when collected. A User event keeps the caller's
        // choice: without Clear it stays triggered and every later collection returns it again.
        if (filter != OrbisKernelEvent::User) {
            event.event.flags |= OrbisKernelEvent::Clear;
        }
        event.is_triggered = false;
        event.timer.reset();
        const u64 order = m_next_order++;
        m_index.emplace(EventKey{ident, filter}, order);
        m_events.emplace(order, std::move(event));
    }
    if (filter == OrbisKernelEvent::Timer) {
        // Arming waits until the lock above is released, because ScheduleEvent takes m_mutex
        // itself. If the event is removed in between, ScheduleEvent does not find it and returns
        // false.
        return ScheduleEvent(ident, filter, &TimerCallback);
    }
    if (filter == OrbisKernelEvent::HrTimer) {
        return ScheduleEvent(ident, filter, &HrTimerCallback);
    }
    return true;
}

// The caller must hold m_mutex. The pointer stays good while other events come and go, and dies
// when this event is erased.
EqueueEvent* EqueueInternal::FindEvent(u64 ident, s16 filter) {
    const auto found = m_index.find(EventKey{ident, filter});
    return found == m_index.end() ? nullptr : &m_events.at(found->second);
}

// The caller holds m_mutex and passes an order that exists; it is not checked. The key is read
// from the entry, so the entry itself has to go last.
void EqueueInternal::EraseEvent(u64 order) {
    const auto it = m_events.find(order);
    m_index.erase(EventKey{it->second.event.ident, it->second.event.filter});
    m_triggered.erase(order);
    // Destroying the timer cancels a pending expiry.
    m_events.erase(it);
}

bool EqueueInternal::RemoveEvent(u64 ident, s16 filter) {
    std::lock_guard lock(m_mutex);
    const auto found = m_index.find(EventKey{ident, filter});
    if (found == m_index.end()) {
        return false;
    }
    EraseEvent(found->second);
    return true;
}

bool EqueueInternal::TriggerEvent(u64 ident, s16 filter, void* trigger_data) {
    bool matched = false;
    {
        std::lock_guard lock(m_mutex);
        // One event at most has this ident and filter.
        const auto found = m_index.find(EventKey{ident, filter});
        if (found != m_index.end()) {
            EqueueEvent& e = m_events.at(found->second);
            matched = true;
            e.is_triggered = true;
            m_triggered.insert(found->second);
            switch (filter) {
            case OrbisKernelEvent::VideoOut: {
                // Bits 0-11 the time stamp, 12-15 the triggers since the last
                // retrieval (stopping at 15), 16 on the flip argument or
                // vblank count of the trigger value.
                const u64 value = reinterpret_cast<u64>(trigger_data);
                // With ident 6, a previous count of 2 and a value of 0x50006, data becomes 0x53000
                // plus the low 12 bits of the time stamp. If the test fails, the event still
                // counts as triggered but keeps its old data.
                if (value != 0 && (value & 0xFF) == ident && ident != 0xFE) {
                    const u64 count = std::min<u64>(((static_cast<u64>(e.event.data) >> 12) & 0xF) + 1, 15);
                    e.event.data = static_cast<s64>((sceKernelReadTsc() & 0xFFF) | (value & ~u64{0xFFFF}) |
                                                    (count << 12));
                }
                break;
            }
            case OrbisKernelEvent::User:
                // Replaces the udata given when the event was added; the waiter sees the trigger's
                // pointer.
                e.event.udata = trigger_data;
                break;
            case OrbisKernelEvent::Timer:
            case OrbisKernelEvent::HrTimer:
                e.event.data += 1; // expiries since the last retrieval
                break;
            default:
                e.event.data = static_cast<s64>(reinterpret_cast<u64>(trigger_data));
                break;
            }
        }
    }
    // Sent even when nothing matched. That does no harm, since WaitForEvents checks again after
    // each wake-up and goes back to sleep.
    m_cond.notify_one();
    return matched;
}

bool EqueueInternal::EventExists(u64 ident, s16 filter) {
    std::lock_guard lock(m_mutex);
    return m_index.contains(EventKey{ident, filter});
}

// Runs under the caller's lock. Copies up to `max` triggered events out; those that do not fit
// stay triggered for the next call.
int EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* events, int max) {
    int count = 0;
    for (auto it = m_triggered.begin(); it != m_triggered.end() && count < max;) {
        // The iterator moves on before the body runs, since both branches below may erase this
        // order from the set.
        const u64 order = *it++;
        EqueueEvent& e = m_events.at(order);
        events[count++] = e.event;
        if (e.event.flags & OrbisKernelEvent::Clear) {
            e.is_triggered = false;
            e.event.fflags = 0;
            e.event.data = 0;
            m_triggered.erase(order);
        }
        // Must stay last: EraseEvent destroys the entry `e` refers to.
        if (e.event.flags & OrbisKernelEvent::OneShot) {
            EraseEvent(order);
        }
    }
    return count;
}

// A null timeout waits without limit, a zero timeout looks once and returns, and a count of 0
// means the time ran out. A closed queue gives kClosed.
int EqueueInternal::WaitForEvents(OrbisKernelEvent* events, int max, const u32* timeout_us) {
    if (timeout_us && *timeout_us == 0) {
        std::lock_guard lock(m_mutex);
        return closed ? kClosed : GetTriggeredEvents(events, max);
    }
    std::optional<Clock::time_point> deadline;
    if (timeout_us) {
        deadline = Clock::now() + std::chrono::microseconds(*timeout_us);
    }
    // The lock is dropped between this test and the wait, so the last small timer may be gone by
    // then. kNoSmallTimers reports that, and the normal wait below takes over with the same
    // deadline.
    if (HasSmallTimer()) {
        const int count = WaitForSmallTimer(events, max, deadline);
        if (count != kNoSmallTimers) {
            return count;
        }
    }
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (closed) {
            return kClosed;
        }
        // Collecting before sleeping picks up triggers that came before the wait, for which no
        // further notification would arrive.
        const int count = GetTriggeredEvents(events, max);
        if (count > 0) {
            return count;
        }
        if (!deadline) {
            m_cond.wait(lock);
        } else if (m_cond.wait_until(lock, *deadline) == std::cv_status::timeout) {
            // The lock is held again here, so an event triggered just as the time ran out is still
            // returned.
            return closed ? kClosed : GetTriggeredEvents(events, max);
        }
    }
}

bool EqueueInternal::ScheduleEvent(u64 ident, s16 filter, Callback callback) {
    std::lock_guard lock(m_mutex);
    EqueueEvent* const it = FindEvent(ident, filter);
    if (!it) {
        return false;
    }
    if (filter != OrbisKernelEvent::Timer && filter != OrbisKernelEvent::HrTimer) {
        UNREACHABLE_MSG("Scheduling an event of filter {}", filter);
    }
    if (!it->timer) {
        it->timer =
            std::make_unique<boost::asio::steady_timer>(io_context, SaturatingAdd(Clock::now(), it->timer_interval));
    } else {
        // Counts from the previous expiry, not from now, so late callbacks do not add up: with a
        // 10 ms period, an expiry at 1000 handled at 1003 is followed by 1010, not 1013.
        it->timer->expires_at(SaturatingAdd(it->timer->expiry(), it->timer_interval));
    }
    // The completion holds no reference into the queue: it finds the queue
    // again by handle, and a deleted queue is simply gone.
    it->timer->async_wait([queue = handle, event = it->event, callback](const boost::system::error_code& error) {
        // Destroying the timer, through RemoveEvent or Close, ends the pending wait with this
        // error, and the event is not triggered.
        if (error == boost::asio::error::operation_aborted) {
            LOG_DEBUG(kEventLog, "Timer cancelled");
        } else if (error) {
            LOG_ERROR(kEventLog, "Timer callback error: {}", error.message());
        } else {
            callback(queue, event);
        }
    });
    KernelSignalRequest();
    return true;
}

void TimerCallback(s32 queue_handle, OrbisKernelEvent event) {
    const auto queue = GetEqueue(static_cast<u32>(queue_handle));
    if (!queue || !queue->EventExists(event.ident, OrbisKernelEvent::Timer)) {
        return;
    }
    // Triggers first and arms the next period afterwards. If the event is removed in between,
    // ScheduleEvent returns false and the series ends.
    queue->TriggerEvent(event.ident, OrbisKernelEvent::Timer, event.udata);
    if (!(event.flags & OrbisKernelEvent::OneShot)) {
        queue->ScheduleEvent(event.ident, OrbisKernelEvent::Timer, &TimerCallback);
    }
}

void HrTimerCallback(s32 queue_handle, OrbisKernelEvent event) {
    if (const auto queue = GetEqueue(static_cast<u32>(queue_handle))) {
        // Does not arm the timer again, so one arming gives one expiry. If the event is gone,
        // TriggerEvent finds no match and changes nothing.
        queue->TriggerEvent(event.ident, OrbisKernelEvent::HrTimer, event.udata);
    }
}

// Starts no io_context timer; the interval only runs out when a thread in WaitForSmallTimer looks
// at it.
bool EqueueInternal::AddSmallTimer(EqueueEvent event) {
    const auto interval = IntervalOf(event.event);
    if (!interval) {
        return false;
    }
    // Returned as the event would be from the io_context: add flag cleared,
    // clear flag set, one expiry in data (the time record does not outlive
    // the call that added it).
    OrbisKernelEvent record = event.event;
    record.flags = static_cast<u16>((record.flags & ~OrbisKernelEvent::Add) | OrbisKernelEvent::Clear);
    record.data = 1;
    std::lock_guard lock(m_mutex);
    if (closed) {
        return false;
    }
    // Keyed by ident alone: adding the same ident again replaces the timer and starts its interval
    // afresh.
    m_small_timers.insert_or_assign(record.ident, SmallTimer{record, Clock::now(), *interval});
    return true;
}

bool EqueueInternal::HasSmallTimer() {
    std::lock_guard lock(m_mutex);
    return !m_small_timers.empty();
}

// False also when the timer has already been handed to a waiter, which erases it.
bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::lock_guard lock(m_mutex);
    return m_small_timers.erase(ident) != 0;
}

int EqueueInternal::WaitForSmallTimer(OrbisKernelEvent* events, int max,
                                      std::optional<Clock::time_point> deadline) {
    // With no room for an event, the loop could never report an expired timer.
    ASSERT_MSG(max >= 1, "Waiting for {} small timers", max);
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (closed) {
                return kClosed;
            }
            if (m_small_timers.empty()) {
                return kNoSmallTimers;
            }
            const auto now = Clock::now();
            int count = 0;
            for (auto it = m_small_timers.begin(); it != m_small_timers.end() && count < max;) {
                // Expired timers are handed out once and erased. Those beyond `max` stay and are
                // found due at the next wait.
                if (now - it->second.time_added >= it->second.interval) {
                    events[count++] = it->second.event;
                    it = m_small_timers.erase(it);
                } else {
                    ++it;
                }
            }
            if (count > 0) {
                return count;
            }
        }
        // Polls by yielding instead of sleeping. The lock is released first, so other threads can
        // add, remove or close between passes.
        std::this_thread::yield();
        // Checked after a full pass, so a timer already due is returned even if the deadline has
        // passed.
        if (deadline && Clock::now() >= *deadline) {
            return 0;
        }
    }
}

// Holds one hook per key, a later one replacing the earlier. Refused once the queue is closed,
// because Close has by then taken the hooks it will run.
bool EqueueInternal::SetCloseHook(u64 key, CloseHook hook) {
    std::lock_guard lock(m_mutex);
    if (closed) {
        return false;
    }
    m_close_hooks.insert_or_assign(key, std::move(hook));
    return true;
}

void EqueueInternal::RemoveCloseHook(u64 key) {
    std::lock_guard lock(m_mutex);
    m_close_hooks.erase(key);
}

// Moves the contents out under the lock, then destroys them and runs the hooks without it, so a
// hook may call this queue's methods. A second call finds no hooks left to run.
void EqueueInternal::Close() {
    std::map<u64, EqueueEvent> events;
    std::unordered_map<u64, CloseHook> hooks;
    {
        std::lock_guard lock(m_mutex);
        closed = true;
        events.swap(m_events);
        m_index.clear();
        m_triggered.clear();
        m_small_timers.clear();
        hooks.swap(m_close_hooks);
    }
    // Destroying the events destroys their timers, which cancels pending expiries.
    events.clear();
    // Every sleeping waiter has to wake and return kClosed; threads polling small timers see
    // `closed` on their next pass.
    m_cond.notify_all();
    for (auto& [key, hook] : hooks) {
        hook();
    }
}

} // namespace Libraries::Kernel
