/*
 * Turns the game's event-queue calls into operations on EqueueInternal and its results into the
 * guest's error codes. Each call that names a queue looks it up by handle and holds a shared
 * reference until it returns, so a queue deleted by another thread stays allocated meanwhile. The
 * POSIX pair reports failure as -1 with errno set, while the sceKernel functions return the code
 * itself. HR timers take one of two paths by length, and their deletion has to try both.
 */
#include "core/libraries/kernel/event_queues.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/logging/log.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Kernel {
namespace {

constexpr std::size_t kMaxNameBytes = 32;
// HR timers below this many nanoseconds are served by the waiting thread.
constexpr s64 kSmallTimerNs = 1'200'000;

// The guest's errno values of posix_kevent.
constexpr u32 kPosixEnoent = 2;
// The low 16 bits of the ORBIS codes hold the same numbers: 0x80020016 ends in 0x16, which is 22.
constexpr u32 kPosixEbadf = 9;
constexpr u32 kPosixEnomem = 12;
constexpr u32 kPosixEinval = 22;

// Stores the code where the guest reads errno and returns -1, so that a failing path can do both
// in one return statement.
s32 PosixError(u32 error) {
    *__Error() = error;
    return -1;
}

// Adds the event to the named queue: 0, or the code of the failure.
s32 AddToQueue(SceKernelEqueue queue_handle, const OrbisKernelEvent& record) {
    const auto queue = GetEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The other fields keep their defaults; only the guest's record is passed on.
    EqueueEvent event;
    event.event = record;
    return queue->AddEvent(std::move(event)) ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 RemoveEvent(SceKernelEqueue queue_handle, s32 ident, s16 filter) {
    const auto queue = GetEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The cast extends the sign, so ident -1 becomes 0xFFFFFFFFFFFFFFFF. The add and trigger
    // functions cast the same way, and the keys match only because of that.
    return queue->RemoveEvent(static_cast<u64>(ident), filter) ? 0 : ORBIS_KERNEL_ERROR_ENOENT;
}

// seconds x 10^6 + nanoseconds / 1000, saturated to the u32 range.
u32 TimeoutMicroseconds(const OrbisKernelTimespec& time) {
    s64 whole = 0;
    s64 total = 0;
    // Nanoseconds are cut to whole microseconds: 1 s and 500,999 ns give 1,000,000 + 500 =
    // 1,000,500.
    if (__builtin_mul_overflow(time.tv_sec, s64{1'000'000}, &whole) ||
        __builtin_add_overflow(whole, time.tv_nsec / 1000, &total)) {
        // On overflow the sign of the seconds tells which end of the range was passed.
        return time.tv_sec < 0 ? 0 : std::numeric_limits<u32>::max();
    }
    // A negative time becomes 0, which WaitForEvents takes as a poll without waiting.
    if (total < 0) {
        return 0;
    }
    // The limit is 4,294,967,295 microseconds, about 71 minutes: 5,000 s would be 5,000,000,000
    // and is cut to it.
    return total > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(total);
}

// seconds x 10^9 + nanoseconds, saturated.
s64 TotalNanoseconds(const OrbisKernelTimespec& time) {
    s64 whole = 0;
    s64 total = 0;
    if (__builtin_mul_overflow(time.tv_sec, s64{1'000'000'000}, &whole) ||
        __builtin_add_overflow(whole, time.tv_nsec, &total)) {
        // Saturating keeps the comparison with kSmallTimerNs right for extreme times, where a
        // wrapped sum could land on the wrong side.
        return time.tv_sec < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return total;
}

} // namespace

s32 posix_kqueue() {
    const s32 handle = NextEqueueHandle();
    // Unlike sceKernelCreateEqueue, no name comes from the caller, so the handle makes one: the
    // first handle, 0x40000, gives "kqueue262144".
    std::string name = "kqueue" + std::to_string(handle);
    LOG_INFO(kEventLog, "kqueue created with name {}", name);
    InsertEqueue(std::make_shared<EqueueInternal>(handle, std::move(name)));
    return handle;
}

// Applies the changes in array order and then waits for events on the same queue. The first change
// that fails ends the call before the wait, and the changes before it stay applied.
s32 posix_kevent(s32 queue_handle, const OrbisKernelEvent* changes, s32 nchanges, OrbisKernelEvent* events,
                 s32 nevents, const OrbisKernelTimespec* timeout) {
    LOG_INFO(kEventLog, "called, eq = {}, nchanges = {}, nevents = {}", queue_handle, nchanges, nevents);
    const auto queue = GetEqueue(static_cast<u32>(queue_handle));
    if (!queue) {
        return PosixError(kPosixEbadf);
    }
    // A null array is accepted when its count is 0, so a call may only change events or only wait.
    if (nevents < 0 || (nevents > 0 && !events) || (nchanges > 0 && !changes)) {
        return PosixError(kPosixEinval);
    }
    for (s32 i = 0; i < nchanges; ++i) {
        const OrbisKernelEvent& change = changes[i];
        if (!SupportedEqueueFilter(change.filter)) {
            LOG_WARNING(kEventLog, "Unsupported event filter {}", FilterName(change.filter));
            // An unsupported filter is skipped with a warning and does not fail the call; the
            // remaining changes are still applied.
            continue;
        }
        // Add, Delete and the trigger are tested one after another, not as alternatives. A user
        // event can therefore be added and fired by a single record, since Add has run by the time
        // the trigger looks for it.
        if (change.flags & OrbisKernelEvent::Add) {
            EqueueEvent event;
            event.event = change;
            if (!queue->AddEvent(std::move(event))) {
                return PosixError(kPosixEnomem);
            }
        }
        if (change.flags & OrbisKernelEvent::Delete) {
            if (!queue->RemoveEvent(change.ident, change.filter)) {
                return PosixError(kPosixEnoent);
            }
        }
        // The whole of fflags must equal the trigger bit; a trigger combined with other bits goes
        // to the warning below. The record's udata is handed on as the trigger data.
        if (change.filter == OrbisKernelEvent::User && change.fflags == OrbisKernelEvent::kUserTrigger) {
            if (!queue->TriggerEvent(change.ident, OrbisKernelEvent::User, change.udata)) {
                return PosixError(kPosixEnoent);
            }
        } else if (change.fflags != 0) {
            LOG_WARNING(kEventLog, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                        FilterName(change.filter));
        }
    }
    // The caller asked for no events, so the timeout is not looked at and nothing is retrieved.
    if (nevents == 0) {
        return 0;
    }
    u32 microseconds = 0;
    if (timeout) {
        microseconds = TimeoutMicroseconds(*timeout);
    }
    // A null pointer means no limit, while a pointer to 0 means a poll, so the two cases must stay
    // distinct here. A wait that runs out of time returns 0, which is a success for this call.
    const int count = queue->WaitForEvents(events, nevents, timeout ? &microseconds : nullptr);
    return count == EqueueInternal::kClosed ? PosixError(kPosixEbadf) : count;
}

s32 sceKernelCreateEqueue(SceKernelEqueue* out, const char* name) {
    if (!out) {
        LOG_ERROR(kEventLog, "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!name) {
        LOG_ERROR(kEventLog, "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // strnlen reads at most 33 bytes, so an unterminated name is not followed further. A name of
    // 32 bytes passes and one of 33 is refused.
    if (strnlen(name, kMaxNameBytes + 1) > kMaxNameBytes) {
        LOG_ERROR(kEventLog, "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    LOG_INFO(kEventLog, "name = {}", name);
    const s32 handle = NextEqueueHandle();
    // The queue is in the table before the guest receives its handle, so the handle can be used as
    // soon as it is written.
    InsertEqueue(std::make_shared<EqueueInternal>(handle, name));
    *out = static_cast<u32>(handle);
    return 0;
}

s32 sceKernelDeleteEqueue(SceKernelEqueue queue_handle) {
    // Taking the queue out first makes later lookups fail with EBADF, and of two concurrent
    // deletions only one gets the queue to close. The table's lock is released again before Close
    // takes the queue's own.
    const auto queue = TakeEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    queue->Close();
    return 0;
}

s32 sceKernelWaitEqueue(SceKernelEqueue queue_handle, OrbisKernelEvent* events, s32 max, s32* out,
                        const u32* timeout) {
    const auto queue = GetEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    LOG_TRACE(kEventLog, "equeue = {} num = {}", queue->GetName(), max);
    if (!events) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!out) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The count is written as 0 here and on a closed queue, but the returns above leave it
    // untouched, since out may be null or not yet checked.
    if (max < 1) {
        *out = 0;
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const int count = queue->WaitForEvents(events, max, timeout);
    if (count == EqueueInternal::kClosed) {
        *out = 0;
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    *out = count;
    // A count of 0 means that the time ran out, which is an error here though not in posix_kevent.
    return count > 0 ? 0 : ORBIS_KERNEL_ERROR_ETIMEDOUT;
}

// A level event, fired until deleted once triggered.
s32 sceKernelAddUserEvent(SceKernelEqueue queue, s32 ident) {
    return AddToQueue(queue, {static_cast<u64>(ident), OrbisKernelEvent::User, OrbisKernelEvent::Add, 0, 0, nullptr});
}

// An edge event, cleared when retrieved.
s32 sceKernelAddUserEventEdge(SceKernelEqueue queue, s32 ident) {
    return AddToQueue(queue, {static_cast<u64>(ident), OrbisKernelEvent::User,
                              OrbisKernelEvent::Add | OrbisKernelEvent::Clear, 0, 0, nullptr});
}

// The time record keeps whole seconds and scales the nanoseconds by 2^64 / 10^9, rounded down to
// 18,446,744,073. Half a second, 500,000,000 ns, thus becomes about 2^63, half of the fraction's
// range.
s32 sceKernelAddHRTimerEvent(SceKernelEqueue queue_handle, s32 ident, const OrbisKernelTimespec* time, void* udata) {
    const auto queue = GetEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (!time) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Read while the event is added and not kept.
    const OrbisKernelHrTime record{time->tv_sec, static_cast<u64>(time->tv_nsec) * 18'446'744'073ull};
    EqueueEvent event;
    event.event.ident = static_cast<u64>(ident);
    event.event.filter = OrbisKernelEvent::HrTimer;
    event.event.flags = OrbisKernelEvent::Add | OrbisKernelEvent::OneShot;
    // The data field carries the address of a local, so the add must finish reading it before this
    // function returns.
    event.event.data = static_cast<s64>(reinterpret_cast<u64>(&record));
    event.event.udata = udata;
    // 1 ms is 1,000,000 ns and becomes a small timer; 1.2 ms exactly, or 2 ms, goes to AddEvent
    // and the io_context.
    const bool added = TotalNanoseconds(*time) < kSmallTimerNs ? queue->AddSmallTimer(std::move(event))
                                                                : queue->AddEvent(std::move(event));
    return added ? 0 : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue queue_handle, s32 ident) {
    const auto queue = GetEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // An ident may name a small timer or an io_context timer, whichever the
    // queue holds it as.
    if (queue->RemoveSmallTimer(static_cast<u64>(ident)) ||
        queue->RemoveEvent(static_cast<u64>(ident), OrbisKernelEvent::HrTimer)) {
        return 0;
    }
    return ORBIS_KERNEL_ERROR_ENOENT;
}

// A periodic timer; its data holds whole milliseconds.
s32 sceKernelAddTimerEvent(SceKernelEqueue queue, s32 ident, u32 microseconds, void* udata) {
    // The division drops the remainder: 16,700 microseconds are stored as 16.
    return AddToQueue(queue, {static_cast<u64>(ident), OrbisKernelEvent::Timer, OrbisKernelEvent::Add, 0,
                              microseconds / 1000, udata});
}

s32 sceKernelDeleteTimerEvent(SceKernelEqueue queue, s32 ident) {
    return RemoveEvent(queue, ident, OrbisKernelEvent::Timer);
}

s32 sceKernelTriggerUserEvent(SceKernelEqueue queue_handle, s32 ident, void* udata) {
    const auto queue = GetEqueue(queue_handle);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The event must have been added before; triggering does not create it, and an unknown ident
    // gives ENOENT.
    return queue->TriggerEvent(static_cast<u64>(ident), OrbisKernelEvent::User, udata) ? 0
                                                                                       : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(SceKernelEqueue queue, s32 ident) {
    return RemoveEvent(queue, ident, OrbisKernelEvent::User);
}

void* sceKernelGetEventUserData(const OrbisKernelEvent* event) { return event ? event->udata : nullptr; }

u64 sceKernelGetEventId(const OrbisKernelEvent* event) { return event ? event->ident : 0; }

// The 16-bit filter is widened with its sign, so a user event gives -11.
s32 sceKernelGetEventFilter(const OrbisKernelEvent* event) { return event ? event->filter : 0; }

s64 sceKernelGetEventData(const OrbisKernelEvent* event) { return event ? event->data : 0; }

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver) {
    struct Entry {
        const char* nid;
        const char* library;
        u64 function;
    };
    // Turns a function pointer of any signature into an integer, so that all entries fit one
    // table.
    const auto at = [](auto* function) { return reinterpret_cast<u64>(function); };
    const Entry entries[] = {
        {"nh2IFMgKTv8", "libScePosix", at(&posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", at(&posix_kevent)},
        {"D0OdFMjp46I", "libkernel", at(&sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", at(&sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", at(&sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", at(&sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", at(&sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", at(&sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", at(&sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", at(&sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", at(&sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", at(&sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", at(&sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", at(&sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", at(&sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", at(&sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", at(&sceKernelGetEventData)},
    };
    for (const Entry& entry : entries) {
        // The library varies by entry, but the third argument is "libkernel" for all of them, the
        // two libScePosix functions included.
        resolver->AddSymbol(entry.nid, entry.library, "libkernel", Core::Loader::SymbolType::Function,
                            entry.function);
    }
}

} // namespace Libraries::Kernel
