#include "sync_sema.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "guest_access.h"
#include "sync_common.h"
#include "sync_futex.h"
#include "sync_id_table.h"
#include "sync_stats.h"

namespace {

// A blocked waiter, on its own stack. Whoever takes it out of the queue
// sets served and the result under the slot's mutex, then done, on which
// the waiter sleeps, once the mutex is let go: the woken thread does not
// meet the mutex still held by its waker.
struct waiter {
    s32 need = 0;
    s32 result = 0;
    u32 served = 0;
    std::atomic<u32> done{0};
    waiter* next = nullptr;
};

struct alignas(64) sema {
    // Held only for a few instructions: a thread that finds it taken spins
    // a little before it sleeps, as a woken waiter often does when it waits
    // again at once.
    pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    // The id in the high half and the count in the low one: the paths that
    // take no mutex change the count only while the slot still holds the
    // semaphore they were asked for.
    std::atomic<u64> state{0};
    std::atomic<s32> maximum{0};
    std::atomic<u32> queued{0}; // waiters in the queue
    u32 id = 0;
    u32 attribute = 0;
    s32 initial = 0;
    s32 references = 0; // stays 0: a waiter never needs the slot once served
    u32 deleted = 0;
    u32 trace = 0; // KW_TRACE_SEMA, read at creation
    waiter* head = nullptr;
    waiter* tail = nullptr;

    void clear() {
        id = attribute = deleted = trace = 0;
        initial = references = 0;
        state.store(0, std::memory_order_release);
        maximum.store(0, std::memory_order_relaxed);
        queued.store(0, std::memory_order_relaxed);
        head = tail = nullptr;
    }
};

sync_id_table<sema, u32, 16384> table;

constexpr u64 pack(u32 id, s32 count) { return (static_cast<u64>(id) << 32) | static_cast<u32>(count); }
constexpr u32 id_in(u64 state) { return static_cast<u32>(state >> 32); }
constexpr s32 count_in(u64 state) { return static_cast<s32>(static_cast<u32>(state)); }

s32 count_of(const sema* s) { return count_in(s->state.load(std::memory_order_relaxed)); }

// Takes need from the count of the semaphore id; false when it has not as
// much, or the slot holds another semaphore now. Sequentially consistent, as
// is a signal's adding and its look at the queue: a waiter that queued
// itself and then failed here is seen by the signal that follows.
bool try_take(sema* s, u32 id, s32 need) {
    u64 state = s->state.load(std::memory_order_seq_cst);
    while (id_in(state) == id && count_in(state) >= need) {
        if (s->state.compare_exchange_weak(state, state - static_cast<u64>(need), std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

// Adds n to the count of the semaphore id; false when that would pass the
// maximum or the slot holds another semaphore.
bool try_add(sema* s, u32 id, s32 n) {
    u64 state = s->state.load(std::memory_order_acquire);
    while (id_in(state) == id && static_cast<s64>(count_in(state)) + n <= s->maximum.load(std::memory_order_relaxed)) {
        if (s->state.compare_exchange_weak(state, state + static_cast<u64>(n), std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

void append(sema* s, waiter* w) {
    w->next = nullptr;
    if (s->tail) {
        s->tail->next = w;
    } else {
        s->head = w;
    }
    s->tail = w;
    s->queued.fetch_add(1, std::memory_order_seq_cst);
}

// Takes w out of the queue, after before (null: w is the head).
void unlink(sema* s, waiter* before, waiter* w) {
    (before ? before->next : s->head) = w->next;
    if (s->tail == w) {
        s->tail = before;
    }
    s->queued.fetch_sub(1, std::memory_order_relaxed);
}

void remove(sema* s, waiter* w) {
    waiter* before = nullptr;
    for (waiter* at = s->head; at; before = at, at = at->next) {
        if (at == w) {
            unlink(s, before, w);
            return;
        }
    }
}

// Waiters taken out of the queue, to be woken once the mutex is let go.
struct served_list {
    waiter* first = nullptr;

    // w is out of the queue (mutex held).
    void add(waiter* w, s32 result) {
        w->result = result;
        w->served = 1;
        w->next = first;
        first = w;
    }

    // After done is set a waiter may be gone at once: only the word's
    // address is used after.
    void wake() {
        while (waiter* w = first) {
            first = w->next;
            w->done.store(1, std::memory_order_release);
            futex_wake(&w->done, 1);
        }
    }
};

// Takes every queued waiter out with the result; gives their number.
s32 take_all(sema* s, s32 result, served_list* out) {
    s32 taken = 0;
    while (waiter* w = s->head) {
        unlink(s, nullptr, w);
        out->add(w, result);
        ++taken;
    }
    return taken;
}

// Hands counts to the queued waiters whose need fits, in queue order (mutex held).
void serve(sema* s, served_list* out) {
    waiter* before = nullptr;
    for (waiter* w = s->head; w && count_of(s) > 0;) {
        waiter* next = w->next;
        if (try_take(s, s->id, w->need)) {
            unlink(s, before, w);
            out->add(w, kConsoleOk);
        } else {
            before = w;
        }
        w = next;
    }
}

// Serves the queue and lets the mutex go, then wakes whom it served.
void serve_and_unlock(sema* s) {
    served_list served;
    serve(s, &served);
    decltype(table)::unlock(s);
    served.wake();
}

// Queues the caller and sleeps until served, cancelled, deleted or timed
// out. Entered with the slot's mutex held; returns with it released.
int block(sema* s, s32 need, u32* timeout) {
    if (s->trace) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", s->id, need, count_of(s));
    }
    timespec deadline{};
    if (timeout && !deadline_after_us(CLOCK_MONOTONIC, *timeout, &deadline)) {
        sync_clock_failed();
    }
    waiter w;
    w.need = need;
    append(s, &w);
    // A signal that added its counts before it could see this waiter queued.
    serve_and_unlock(s);
    int result = kConsoleOk;
    bool timed_out = false;
    while (w.done.load(std::memory_order_acquire) == 0) {
        if (futex_wait(&w.done, 0, CLOCK_MONOTONIC, timeout && !timed_out ? &deadline : nullptr) == ETIMEDOUT) {
            // Still queued, or served (cancelled, deleted) in the meantime:
            // only under the mutex is that settled. A deleted semaphore
            // takes its waiters out before its slot is cleared, so the slot
            // still holds this one's queue whenever the waiter is in it.
            pthread_mutex_lock(&s->mutex);
            const bool queued = !w.served;
            if (queued) {
                remove(s, &w);
                sync_count(sync_counter::sema_timeouts);
                result = kernel_error::etimedout;
            }
            pthread_mutex_unlock(&s->mutex);
            if (queued) {
                break;
            }
            timed_out = true; // served: its wake is on the way
        }
    }
    if (result == kConsoleOk) {
        result = w.result;
        if (result == kConsoleOk) {
            sync_count(sync_counter::sema_acquired);
        }
    }
    if (timeout) {
        *timeout = result == kConsoleOk ? monotonic_us_left(deadline) : 0;
    }
    return result;
}

int wait_count(u32 id, s32 need, u32* timeout, bool blocking) {
    // The count is there: taken without the slot's mutex. A need that no
    // count can meet never passes this, so its error comes from below.
    if (need > 0 && try_take(table.slot(id), id, need)) [[likely]] {
        sync_count(sync_counter::sema_acquired);
        return kConsoleOk;
    }
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    int result;
    if (need <= 0 || need > s->maximum.load(std::memory_order_relaxed)) {
        result = kernel_error::einval;
    } else if (try_take(s, id, need)) {
        sync_count(sync_counter::sema_acquired);
        result = kConsoleOk;
    } else if (!blocking) {
        result = kernel_error::ebusy;
    } else if (timeout && *timeout == 0) {
        sync_count(sync_counter::sema_timeouts);
        result = kernel_error::etimedout;
    } else {
        return block(s, need, timeout);
    }
    decltype(table)::unlock(s);
    return result;
}

} // namespace

namespace guest {

int sem_create(u32* id, const char* name, u32 attribute, s32 initial, s32 maximum, const void* options) {
    if (!id || !name || attribute > 2 || initial < 0 || maximum <= 0 || maximum < initial) {
        return kernel_error::einval;
    }
    if (options) {
        sync_stop("STOP: semaphore options are not implemented\n", 0, 21);
    }
    if (!guest_writable(id, sizeof *id)) {
        return kernel_error::efault;
    }
    sema* s;
    if (const int result = table.create(UINT32_MAX, &s)) {
        return result;
    }
    s->attribute = attribute;
    s->initial = initial;
    s->trace = std::getenv("KW_TRACE_SEMA") != nullptr;
    s->maximum.store(maximum, std::memory_order_relaxed);
    const u32 created = s->id;
    s->state.store(pack(created, initial), std::memory_order_release);
    decltype(table)::unlock(s);
    // Outside the table's lock: checked above, so this fails only when the
    // game unmapped the word in between; the semaphore then stays, unnamed.
    if (!guest_store(id, created)) {
        return kernel_error::efault;
    }
    sync_count(sync_counter::semas_created);
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", created, attribute, initial, maximum);
    return kConsoleOk;
}

int sem_wait(u32 id, s32 need, u32* timeout) { return wait_count(id, need, timeout, true); }
int sem_poll(u32 id, s32 need) { return wait_count(id, need, nullptr, false); }

int sem_signal(u32 id, s32 n) {
    // Counts added without the slot's mutex; it is taken only when someone
    // waits, to hand them on in queue order.
    sema* s = table.slot(id);
    if (n > 0 && try_add(s, id, n)) [[likely]] {
        sync_count(sync_counter::sema_signals);
        if (s->queued.load(std::memory_order_seq_cst) != 0 && (s = table.lock(id))) {
            serve_and_unlock(s);
        }
        return kConsoleOk;
    }
    s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    if (n <= 0 || !try_add(s, id, n)) {
        decltype(table)::unlock(s);
        return kernel_error::einval;
    }
    sync_count(sync_counter::sema_signals);
    serve_and_unlock(s);
    return kConsoleOk;
}

int sem_cancel(u32 id, s32 count, s32* woken) {
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    if (count > s->maximum.load(std::memory_order_relaxed)) {
        decltype(table)::unlock(s);
        return kernel_error::einval;
    }
    served_list served;
    const s32 n = take_all(s, kernel_error::ecanceled, &served);
    if (woken) {
        *woken = n;
    }
    s->state.store(pack(s->id, count < 0 ? s->initial : count), std::memory_order_seq_cst);
    decltype(table)::unlock(s);
    served.wake();
    return kConsoleOk;
}

int sem_delete(u32 id) {
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    sync_count(sync_counter::semas_deleted);
    s->deleted = 1;
    served_list served;
    take_all(s, kernel_error::eacces, &served);
    decltype(table)::free_if_unreferenced(s);
    decltype(table)::unlock(s);
    served.wake();
    return kConsoleOk;
}

} // namespace guest

extern "C" int runtime_sema_waiters(u32 id) {
    sema* s = table.lock(id);
    if (!s) {
        return 0;
    }
    int n = 0;
    for (waiter* w = s->head; w; w = w->next) {
        ++n;
    }
    decltype(table)::unlock(s);
    return n;
}

extern "C" void runtime_sema_report() {
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::semas_created)),
                static_cast<std::size_t>(sync_total(sync_counter::semas_deleted)),
                static_cast<std::size_t>(sync_total(sync_counter::sema_acquired)),
                static_cast<std::size_t>(sync_total(sync_counter::sema_signals)),
                static_cast<std::size_t>(sync_total(sync_counter::sema_timeouts)));
}
