/*
 * Implements event flags: 64-bit patterns that threads set, clear, poll and wait on. Each
 * operation on an existing flag looks it up by id and works with its mutex held. A blocked thread
 * links a waiter record from its own stack into the flag's list; set, cancel and delete unlink it,
 * store its outcome and signal its private condition. The waker therefore decides the result and
 * does the clearing, and the woken thread only copies the outcome out. References count the
 * threads inside block, so a deleted flag's slot outlasts them.
 */
#include "sync_eventflag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest_access.h"
#include "sync_common.h"
#include "sync_id_table.h"
#include "sync_stats.h"

namespace {

constexpr char kHostStop[] = "STOP: event flag host error %d\n";
constexpr std::size_t kNameBytes = 32;
// The low four bits of a mode choose the test, the next four what a successful wait clears.
constexpr u32 kAnd = 1;
constexpr u32 kOr = 2;
constexpr u32 kClearAll = 0x10;
constexpr u32 kClearWanted = 0x20;

struct waiter {
    u64 bits = 0;
    u64 result_pattern = 0;
    u32 mode = 0;
    s32 result = 0;
    // Set by the waker under the flag's mutex; it tells a real wake from a spurious one.
    u32 done = 0;
    pthread_cond_t cond;
    waiter* next = nullptr;
};

struct alignas(64) eflag {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    u64 id = 0;
    u64 pattern = 0;
    // Zero means that a wait or poll is refused while another thread is queued.
    u32 multi_waiter = 0;
    u32 deleted = 0;
    s32 references = 0;
    char name[kNameBytes] = {};
    waiter* head = nullptr;
    waiter* tail = nullptr;

    // Resets everything but the mutex.
    void clear() {
        id = pattern = 0;
        multi_waiter = deleted = 0;
        references = 0;
        std::memset(name, 0, sizeof name);
        head = tail = nullptr;
    }
};

sync_id_table<eflag, u64, 16384> table;

bool valid_mode(u32 mode) {
    const u32 wait = mode & 0xF;
    const u32 clear = mode & 0xF0;
    // 0x21 passes (all bits wanted, clear those bits); 0x03 and 0x31 do not, since each part must
    // be exactly one known value.
    return mode < 256 && (wait == kAnd || wait == kOr) && (clear == 0 || clear == kClearAll || clear == kClearWanted);
}

bool holds(u64 pattern, u64 bits, u32 mode) {
    // For pattern 0x6 and bits 0x3 only bit 0x2 is common, so the "or" test holds and the "and"
    // test does not.
    return (mode & 0xF) == kAnd ? (pattern & bits) == bits : (pattern & bits) != 0;
}

void clear_by_mode(eflag* f, u64 bits, u32 mode) {
    if ((mode & 0xF0) == kClearAll) {
        f->pattern = 0;
    } else if ((mode & 0xF0) == kClearWanted) {
        f->pattern &= ~bits;
    }
}

void append(eflag* f, waiter* w) {
    w->next = nullptr;
    if (f->tail) {
        f->tail->next = w;
    } else {
        f->head = w;
    }
    f->tail = w;
}

// Before is the waiter just ahead of w, null when w is the head; a wrong one would drop other
// waiters from the list.
void unlink(eflag* f, waiter* w, waiter* before) {
    (before ? before->next : f->head) = w->next;
    if (f->tail == w) {
        f->tail = before;
    }
}

void remove(eflag* f, waiter* w) {
    waiter* before = nullptr;
    for (waiter* at = f->head; at; before = at, at = at->next) {
        if (at == w) {
            unlink(f, w, before);
            return;
        }
    }
}

// Call with the flag's mutex held and w off the list or being taken off: w lives on the sleeper's
// stack, and the sleeper cannot return from block until it has the mutex again.
void wake(waiter* w, s32 result, u64 pattern) {
    w->result = result;
    w->result_pattern = pattern;
    w->done = 1;
    if (const int error = pthread_cond_signal(&w->cond)) {
        sync_stop(kHostStop, error, 21);
    }
}

s32 wake_all(eflag* f, s32 result) {
    s32 woken = 0;
    while (waiter* w = f->head) {
        f->head = w->next;
        wake(w, result, f->pattern);
        ++woken;
    }
    f->tail = nullptr;
    return woken;
}

// Entered and left with the flag's mutex held; the condition wait releases it during the sleep,
// which lets setters in.
int block(eflag* f, u64 bits, u32 mode, u64* pattern, u32* timeout) {
    waiter w;
    w.bits = bits;
    w.mode = mode;
    waiter_cond_init(&w.cond, kHostStop);
    append(f, &w);
    sync_count(sync_counter::flag_waits);
    // Keeps a delete during the sleep from freeing the slot that holds the mutex and list.
    ++f->references;
    timespec deadline{};
    // Worked out once before the loop, so spurious wakes do not lengthen the timeout.
    if (timeout && !deadline_after_us(CLOCK_MONOTONIC, *timeout, &deadline)) {
        sync_clock_failed();
    }
    int result = kConsoleOk;
    u64 result_pattern = 0;
    while (!w.done) {
        const int error = timeout ? pthread_cond_timedwait(&w.cond, &f->mutex, &deadline)
                                  : pthread_cond_wait(&w.cond, &f->mutex);
        // A waiter already marked done is off the list, and its bits may have been cleared for it,
        // so the waker's result wins over a timeout arriving together with it.
        if (error == ETIMEDOUT && !w.done) {
            remove(f, &w);
            sync_count(sync_counter::flag_timeouts);
            result = kernel_error::etimedout;
            result_pattern = f->pattern;
            break;
        }
        if (error != 0 && error != ETIMEDOUT) {
            sync_stop(kHostStop, error, 21);
        }
    }
    if (w.done) {
        result = w.result;
        result_pattern = w.result_pattern;
    }
    if (pattern) {
        *pattern = result_pattern;
    }
    if (timeout) {
        *timeout = result == kernel_error::etimedout ? 0 : monotonic_us_left(deadline);
    }
    pthread_cond_destroy(&w.cond);
    --f->references;
    // After a delete, the last thread to leave releases the slot.
    decltype(table)::free_if_unreferenced(f);
    return result;
}

int wait_flag(u64 id, u64 bits, u32 mode, u64* pattern, u32* timeout, bool blocking) {
    if (bits == 0 || !valid_mode(mode)) {
        return kernel_error::einval;
    }
    eflag* f = table.lock(id);
    if (!f) {
        return kernel_error::esrch;
    }
    int result;
    // Tested before the pattern, so a single-waiter flag refuses a second caller even if its bits
    // are already set.
    if (!f->multi_waiter && f->head) {
        result = kernel_error::eperm;
    } else if (holds(f->pattern, bits, mode)) {
        if (pattern) {
            *pattern = f->pattern;
        }
        // The caller's copy is taken first and so shows the pattern before clearing.
        clear_by_mode(f, bits, mode);
        result = kConsoleOk;
    } else if (!blocking || (timeout && *timeout == 0)) {
        if (pattern) {
            *pattern = f->pattern;
        }
        // A wait with a zero timeout never sleeps but counts as a timeout; a poll reports busy
        // instead.
        if (blocking) {
            sync_count(sync_counter::flag_timeouts);
        }
        result = blocking ? kernel_error::etimedout : kernel_error::ebusy;
    } else {
        result = block(f, bits, mode, pattern, timeout);
    }
    decltype(table)::unlock(f);
    return result;
}

} // namespace

namespace guest {

int flag_create(u64* id, const char* name, u32 attribute, u64 pattern, const void* options) {
    const u32 clear = attribute & 0xF0;
    if (!id || !name || options || (attribute & 0xF) > 2 || (clear != 0 && clear != 0x10 && clear != 0x20) ||
        attribute >= 256) {
        return kernel_error::einval;
    }
    const std::size_t length = strnlen(name, kNameBytes);
    // At most 31 characters fit; the copy below adds no terminator and relies on the zeros already
    // in the name array.
    if (length >= kNameBytes) {
        return kernel_error::enametoolong;
    }
    // Checked before the flag exists, so a bad pointer leaves no flag behind.
    if (!guest_writable(id, sizeof *id)) {
        return kernel_error::efault;
    }
    eflag* f;
    if (const int result = table.create(~u64{0}, &f)) {
        return result;
    }
    f->pattern = pattern;
    f->multi_waiter = clear == 0x20;
    std::memcpy(f->name, name, length);
    // Copied while locked, because another thread could delete the flag once the lock is gone.
    const u64 created = f->id;
    std::printf("Runtime: event flag id=%llu '%s', attr=0x%x, pattern=0x%llx\n", static_cast<unsigned long long>(f->id),
                f->name, attribute, static_cast<unsigned long long>(pattern));
    decltype(table)::unlock(f);
    // Outside the table's lock: checked above, so this fails only when the
    // game unmapped the word in between.
    if (!guest_store(id, created)) {
        return kernel_error::efault;
    }
    sync_count(sync_counter::flags_created);
    return kConsoleOk;
}

int flag_delete(u64 id) {
    eflag* f = table.lock(id);
    if (!f) {
        return kernel_error::esrch;
    }
    sync_count(sync_counter::flags_deleted);
    // Marked before the waiters are woken. If any are still inside block, the slot is left for the
    // last of them to free.
    f->deleted = 1;
    wake_all(f, kernel_error::eacces);
    decltype(table)::free_if_unreferenced(f);
    decltype(table)::unlock(f);
    return kConsoleOk;
}

int flag_set(u64 id, u64 bits) {
    eflag* f = table.lock(id);
    if (!f) {
        return kernel_error::esrch;
    }
    sync_count(sync_counter::flag_sets);
    f->pattern |= bits;
    waiter* before = nullptr;
    // Waiters are served in arrival order, and each one's clearing affects those behind it. After
    // setting 0x3 on an empty pattern, a first waiter for 0x1 that clears its bits leaves 0x2, so
    // a second one needing all of 0x3 sleeps on.
    for (waiter* w = f->head; w;) {
        waiter* next = w->next;
        if (holds(f->pattern, w->bits, w->mode)) {
            const u64 seen = f->pattern;
            clear_by_mode(f, w->bits, w->mode);
            unlink(f, w, before);
            wake(w, kConsoleOk, seen);
        } else {
            // Only waiters that stay on the list become the predecessor for the next unlink.
            before = w;
        }
        w = next;
    }
    decltype(table)::unlock(f);
    return kConsoleOk;
}

int flag_clear(u64 id, u64 mask) {
    eflag* f = table.lock(id);
    if (!f) {
        return kernel_error::esrch;
    }
    // The mask names the bits to keep: pattern 0x7 with mask 0x5 becomes 0x5.
    f->pattern &= mask;
    decltype(table)::unlock(f);
    return kConsoleOk;
}

int flag_cancel(u64 id, u64 pattern, s32* woken) {
    eflag* f = table.lock(id);
    if (!f) {
        return kernel_error::esrch;
    }
    // Stored first, so cancelled waiters report the new pattern; they are cancelled even if it
    // would satisfy them.
    f->pattern = pattern;
    const s32 n = wake_all(f, kernel_error::ecanceled);
    if (woken) {
        *woken = n;
    }
    decltype(table)::unlock(f);
    return kConsoleOk;
}

int flag_wait(u64 id, u64 bits, u32 mode, u64* pattern, u32* timeout) {
    return wait_flag(id, bits, mode, pattern, timeout, true);
}

int flag_poll(u64 id, u64 bits, u32 mode, u64* pattern) { return wait_flag(id, bits, mode, pattern, nullptr, false); }

} // namespace guest

int eventflag_waiters(u64 id) {
    eflag* f = table.lock(id);
    if (!f) {
        return 0;
    }
    int n = 0;
    // Counts queued threads only; a woken one that has not yet returned is no longer on the list.
    for (waiter* w = f->head; w; w = w->next) {
        ++n;
    }
    decltype(table)::unlock(f);
    return n;
}

// Timeouts include zero-timeout waits that never blocked, so they can exceed the blocking waits.
extern "C" void runtime_eventflag_report() {
    std::printf("Runtime: event flags created=%zu, deleted=%zu, sets=%zu, blocking waits=%zu, timeouts=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::flags_created)),
                static_cast<std::size_t>(sync_total(sync_counter::flags_deleted)),
                static_cast<std::size_t>(sync_total(sync_counter::flag_sets)),
                static_cast<std::size_t>(sync_total(sync_counter::flag_waits)),
                static_cast<std::size_t>(sync_total(sync_counter::flag_timeouts)));
}
