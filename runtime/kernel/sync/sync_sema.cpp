#include "sync_sema.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "guest_access.h"
#include "sync_common.h"
#include "sync_id_table.h"
#include "sync_stats.h"

namespace {

constexpr char kHostStop[] = "STOP: semaphore host error %d\n";

struct waiter {
    s32 need = 0;
    s32 result = 0;
    u32 done = 0;
    pthread_cond_t cond;
    waiter* next = nullptr;
};

struct alignas(64) sema {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    u32 id = 0;
    u32 attribute = 0;
    s32 count = 0;
    s32 initial = 0;
    s32 maximum = 0;
    s32 references = 0;
    u32 deleted = 0;
    waiter* head = nullptr;
    waiter* tail = nullptr;

    void clear() {
        id = attribute = deleted = 0;
        count = initial = maximum = references = 0;
        head = tail = nullptr;
    }
};

sync_id_table<sema, u32, 16384> table;

void append(sema* s, waiter* w) {
    w->next = nullptr;
    if (s->tail) {
        s->tail->next = w;
    } else {
        s->head = w;
    }
    s->tail = w;
}

void remove(sema* s, waiter* w) {
    waiter* before = nullptr;
    for (waiter* at = s->head; at; before = at, at = at->next) {
        if (at == w) {
            (before ? before->next : s->head) = w->next;
            if (s->tail == w) {
                s->tail = before;
            }
            return;
        }
    }
}

void wake(waiter* w, s32 result) {
    w->result = result;
    w->done = 1;
    if (const int error = pthread_cond_signal(&w->cond)) {
        sync_stop(kHostStop, error, 21);
    }
}

// Wakes every queued waiter with the result; gives their number.
s32 wake_all(sema* s, s32 result) {
    s32 woken = 0;
    while (waiter* w = s->head) {
        s->head = w->next;
        wake(w, result);
        ++woken;
    }
    s->tail = nullptr;
    return woken;
}

// Read at every blocking wait, which is slow anyway.
bool tracing() { return std::getenv("KW_TRACE_SEMA") != nullptr; }

int block(sema* s, s32 need, u32* timeout) {
    if (tracing()) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", s->id, need, s->count);
    }
    waiter w;
    w.need = need;
    waiter_cond_init(&w.cond, kHostStop);
    append(s, &w);
    ++s->references;
    timespec deadline{};
    if (timeout && !deadline_after_us(CLOCK_MONOTONIC, *timeout, &deadline)) {
        sync_clock_failed();
    }
    int result = kConsoleOk;
    while (!w.done) {
        const int error = timeout ? pthread_cond_timedwait(&w.cond, &s->mutex, &deadline)
                                  : pthread_cond_wait(&w.cond, &s->mutex);
        if (error == ETIMEDOUT && !w.done) {
            remove(s, &w);
            sync_count(sync_counter::sema_timeouts);
            result = kernel_error::etimedout;
            break;
        }
        if (error != 0 && error != ETIMEDOUT) {
            sync_stop(kHostStop, error, 21);
        }
    }
    if (w.done) {
        result = w.result;
        if (result == kConsoleOk) {
            sync_count(sync_counter::sema_acquired);
        }
    }
    if (timeout) {
        *timeout = result == kConsoleOk ? monotonic_us_left(deadline) : 0;
    }
    pthread_cond_destroy(&w.cond);
    --s->references;
    decltype(table)::free_if_unreferenced(s);
    return result;
}

int wait_count(u32 id, s32 need, u32* timeout, bool blocking) {
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    int result;
    if (need <= 0 || need > s->maximum) {
        result = kernel_error::einval;
    } else if (s->count >= need) {
        s->count -= need;
        sync_count(sync_counter::sema_acquired);
        result = kConsoleOk;
    } else if (!blocking) {
        result = kernel_error::ebusy;
    } else if (timeout && *timeout == 0) {
        sync_count(sync_counter::sema_timeouts);
        result = kernel_error::etimedout;
    } else {
        result = block(s, need, timeout);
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
    s->count = s->initial = initial;
    s->maximum = maximum;
    const u32 created = s->id;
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
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    if (n <= 0 || static_cast<s64>(s->count) + n > s->maximum) {
        decltype(table)::unlock(s);
        return kernel_error::einval;
    }
    sync_count(sync_counter::sema_signals);
    s->count += n;
    waiter* before = nullptr;
    for (waiter* w = s->head; w && s->count > 0;) {
        waiter* next = w->next;
        if (w->need <= s->count) {
            s->count -= w->need;
            (before ? before->next : s->head) = next;
            if (s->tail == w) {
                s->tail = before;
            }
            wake(w, kConsoleOk);
        } else {
            before = w;
        }
        w = next;
    }
    decltype(table)::unlock(s);
    return kConsoleOk;
}

int sem_cancel(u32 id, s32 count, s32* woken) {
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    if (count > s->maximum) {
        decltype(table)::unlock(s);
        return kernel_error::einval;
    }
    const s32 n = wake_all(s, kernel_error::ecanceled);
    if (woken) {
        *woken = n;
    }
    s->count = count < 0 ? s->initial : count;
    decltype(table)::unlock(s);
    return kConsoleOk;
}

int sem_delete(u32 id) {
    sema* s = table.lock(id);
    if (!s) {
        return kernel_error::esrch;
    }
    sync_count(sync_counter::semas_deleted);
    s->deleted = 1;
    wake_all(s, kernel_error::eacces);
    decltype(table)::free_if_unreferenced(s);
    decltype(table)::unlock(s);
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
