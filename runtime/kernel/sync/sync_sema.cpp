#include "sync_sema.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "guest_access.h"
#include "sync_common.h"
#include "sync_futex.h"
#include "sync_stats.h"

namespace {

// A blocked waiter, on its own stack, and the one word it sleeps on. Only a
// pass (below) takes it out of the queue and answers it; after the answer
// the waiter may be gone at once, so the pass uses only the word's address.
constexpr u32 kWaiting = 0;
constexpr u32 kLeaving = 1; // its deadline passed, or its semaphore went: the next pass takes it out
constexpr u32 kAnswered = 2;

struct sema_waiter {
    u32 id; // the semaphore waited on: a slot reused since answers "deleted"
    s32 need;
    s32 result = 0;
    std::atomic<u32> status{kWaiting};
    sema_waiter* next = nullptr;
};

// A cancel or a delete, on the caller's stack: changes that answer every
// waiter at once run in a pass too.
enum class order { cancel, remove };

struct command {
    order what;
    u32 id;
    s32 count = 0; // cancel: the new count, negative for the initial one
    s32 woken = 0;
    int result = kConsoleOk;
    std::atomic<u32> done{0};
    command* next = nullptr;
};

// Nothing here is guarded by a lock. Counts are taken and added on the
// state word. Waiters and commands are pushed onto their lists; the queue
// itself (head to tail, in arrival order) is changed only by a pass, and
// one pass runs at a time: whoever raises the pass count from zero runs
// passes until the requests made meanwhile are all served. No thread ever
// waits for another to let go of the queue, so a waker or a waiter that the
// scheduler stops holds nobody up.
struct alignas(64) sema {
    // The id in the high half and the count in the low one; 0 in a free slot.
    std::atomic<u64> state{0};
    std::atomic<u32> queued{0};  // threads inside a blocking wait, not yet answered
    std::atomic<u32> passes{0};  // pass requests not yet served
    std::atomic<u32> leaving{0}; // waiters marked leaving and still queued
    std::atomic<sema_waiter*> arrivals{nullptr}; // newest first
    std::atomic<command*> commands{nullptr}; // newest first
    sema_waiter* head = nullptr;
    sema_waiter* tail = nullptr;
    // Set at creation.
    std::atomic<s32> maximum{0};
    std::atomic<s32> initial{0};
    std::atomic<u32> attribute{0}; // stored only
    std::atomic<u32> trace{0};     // KW_TRACE_SEMA, read at creation
};

// Ids come from a counter; a semaphore lives in the slot id % kSemaSlots.
constexpr u32 kSemaSlots = 16384;
constinit sema semas[kSemaSlots];
std::mutex sema_creation;
u32 issued = 0; // the last id given out, under sema_creation

sema* sema_at(u32 id) { return &semas[id & (kSemaSlots - 1)]; }

constexpr u64 pack(u32 id, s32 count) { return (static_cast<u64>(id) << 32) | static_cast<u32>(count); }
constexpr u32 id_in(u64 state) { return static_cast<u32>(state >> 32); }
constexpr s32 count_in(u64 state) { return static_cast<s32>(static_cast<u32>(state)); }

s32 count_of(const sema* s) { return count_in(s->state.load(std::memory_order_relaxed)); }

// Whether the slot holds the semaphore id now (id 0 is no semaphore).
bool holds(const sema* s, u32 id) { return id != 0 && id_in(s->state.load(std::memory_order_acquire)) == id; }

// Takes need from the count of the semaphore id; false when it has not as
// much, or the slot holds another semaphore now. Sequentially consistent,
// as are a waiter's queueing and a signal's look at the queue: a waiter
// that queued itself and then saw no count is seen by the signal that adds
// one.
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

template <class Node>
void push(std::atomic<Node*>& list, Node* node) {
    node->next = list.load(std::memory_order_relaxed);
    while (!list.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

// Takes a pushed list, oldest first. An empty list is only read: a load
// where the exchange would be a locked instruction, as ordered. Each node's
// link is read and rewritten in one exchange: its line, last written on
// the pushing thread's CPU, comes over once, for both.
template <class Node>
Node* take_oldest_first(std::atomic<Node*>& list) {
    if (!list.load(std::memory_order_seq_cst)) {
        return nullptr;
    }
    Node* newest = list.exchange(nullptr, std::memory_order_seq_cst);
    Node* oldest = nullptr;
    while (newest) {
        Node* next = std::atomic_ref<Node*>(newest->next).exchange(oldest, std::memory_order_relaxed);
        oldest = newest;
        newest = next;
    }
    return oldest;
}

// In a pass: the waiters that arrived go to the tail of the queue.
void take_arrivals(sema* s) {
    sema_waiter* w = take_oldest_first(s->arrivals);
    if (!w) {
        return;
    }
    (s->tail ? s->tail->next : s->head) = w;
    while (w->next) {
        w = w->next;
    }
    s->tail = w;
}

// In a pass: takes w out of the queue, after before (null: w is the head).
void unlink(sema* s, sema_waiter* before, sema_waiter* w) {
    (before ? before->next : s->head) = w->next;
    if (s->tail == w) {
        s->tail = before;
    }
}

// The waiter leaves the count of those inside a wait here, not itself: once
// answered it touches the semaphore no more, so that waking costs it only
// its own word's line.
void answer(sema* s, sema_waiter* w, int result) {
    w->result = result;
    if (w->status.exchange(kAnswered, std::memory_order_acq_rel) == kLeaving) {
        s->leaving.fetch_sub(1, std::memory_order_relaxed);
    }
    s->queued.fetch_sub(1, std::memory_order_release);
    futex_wake(&w->status, 1);
}

// In a pass: answers every queued waiter with the result; gives their number.
s32 answer_all(sema* s, int result) {
    take_arrivals(s);
    s32 answered = 0;
    while (sema_waiter* w = s->head) {
        unlink(s, nullptr, w);
        answer(s, w, result);
        ++answered;
    }
    return answered;
}

void run(sema* s, command* c) {
    if (id_in(s->state.load(std::memory_order_seq_cst)) != c->id) {
        c->result = kernel_error::esrch; // deleted by an earlier command
    } else if (c->what == order::cancel) {
        c->woken = answer_all(s, kernel_error::ecanceled);
        const s32 count = c->count < 0 ? s->initial.load(std::memory_order_relaxed) : c->count;
        s->state.store(pack(c->id, count), std::memory_order_seq_cst);
    } else {
        // The slot is free from here on. A waiter that queues itself after
        // the arrivals are taken below sees it free and leaves.
        s->state.store(0, std::memory_order_seq_cst);
        answer_all(s, kernel_error::eacces);
    }
    c->done.store(1, std::memory_order_release);
    futex_wake(&c->done, 1);
}

// In a pass: hands counts to the queued waiters whose need fits, in queue
// order, and answers the waiters that are leaving or whose semaphore is gone.
// Without any leaving, the walk ends where the count is spent.
void serve(sema* s) {
    const u32 id = id_in(s->state.load(std::memory_order_seq_cst));
    const bool sweep = s->leaving.load(std::memory_order_acquire) != 0;
    sema_waiter* before = nullptr;
    for (sema_waiter* w = s->head; w && (sweep || count_of(s) > 0);) {
        sema_waiter* next = w->next;
        int result = kConsoleOk;
        bool out = true;
        if (w->id != id) {
            result = kernel_error::eacces;
        } else if (w->status.load(std::memory_order_acquire) == kLeaving) {
            result = kernel_error::etimedout;
        } else if (!try_take(s, id, w->need)) {
            out = false;
        }
        if (out) {
            unlink(s, before, w);
            answer(s, w, result);
        } else {
            before = w;
        }
        w = next;
    }
}

void pass(sema* s) {
    take_arrivals(s);
    for (command* c = take_oldest_first(s->commands); c;) {
        command* next = c->next; // c may be gone once run
        run(s, c);
        c = next;
    }
    serve(s);
}

// Asks for a pass; the caller runs it, and every pass asked for while it
// ran, when no other thread is running one.
void request_pass(sema* s) {
    if (s->passes.fetch_add(1, std::memory_order_acq_rel) != 0) {
        return; // the thread running passes now runs one more for this request
    }
    u32 requests = 1;
    do {
        pass(s);
    } while ((requests = s->passes.fetch_sub(requests, std::memory_order_acq_rel) - requests) != 0);
}

int run_command(sema* s, command* c) {
    push(s->commands, c);
    request_pass(s);
    while (c->done.load(std::memory_order_acquire) == 0) {
        futex_wait(&c->done, 0, CLOCK_MONOTONIC, nullptr);
    }
    return c->result;
}

// The waiter's deadline passed (or its semaphore went): marked leaving,
// unless it was answered first, and a pass takes it out.
void leave(sema* s, sema_waiter* w) {
    // Counted before the mark, so that the pass that answers a leaving
    // waiter never counts it down first.
    s->leaving.fetch_add(1, std::memory_order_seq_cst);
    u32 expected = kWaiting;
    if (!w->status.compare_exchange_strong(expected, kLeaving, std::memory_order_acq_rel)) {
        s->leaving.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    request_pass(s);
}

// Queues the caller and sleeps on its word until a pass answers it.
int block(sema* s, u32 id, s32 need, u32* timeout) {
    if (s->trace.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id, need, count_of(s));
    }
    timespec deadline{};
    if (timeout && !deadline_after_us(CLOCK_MONOTONIC, *timeout, &deadline)) {
        sync_clock_failed();
    }
    sema_waiter w;
    w.id = id;
    w.need = need;
    push(s->arrivals, &w);
    s->queued.fetch_add(1, std::memory_order_seq_cst);
    // A signal that added its counts before it could see this waiter, or a
    // delete that took the arrivals before this one came.
    const u64 state = s->state.load(std::memory_order_seq_cst);
    if (id_in(state) != id) {
        leave(s, &w);
    } else if (count_in(state) > 0) {
        request_pass(s);
    }
    for (u32 status; (status = w.status.load(std::memory_order_acquire)) != kAnswered;) {
        const bool timed = timeout && status == kWaiting;
        if (futex_wait(&w.status, status, CLOCK_MONOTONIC, timed ? &deadline : nullptr) == ETIMEDOUT) {
            leave(s, &w);
        }
    }
    const int result = w.result;
    if (result == kConsoleOk) {
        sync_count(sync_counter::sema_acquired);
    } else if (result == kernel_error::etimedout) {
        sync_count(sync_counter::sema_timeouts);
    }
    if (timeout) {
        *timeout = result == kConsoleOk ? monotonic_us_left(deadline) : 0;
    }
    return result;
}

int wait_count(u32 id, s32 need, u32* timeout, bool blocking) {
    sema* s = sema_at(id);
    // The count is there: taken at once. A need that no count can meet
    // never passes this, so its error comes from below.
    if (id != 0 && need > 0 && try_take(s, id, need)) [[likely]] {
        sync_count(sync_counter::sema_acquired);
        return kConsoleOk;
    }
    if (!holds(s, id)) {
        return kernel_error::esrch;
    }
    if (need <= 0 || need > s->maximum.load(std::memory_order_relaxed)) {
        return kernel_error::einval;
    }
    if (try_take(s, id, need)) {
        sync_count(sync_counter::sema_acquired);
        return kConsoleOk;
    }
    if (!blocking) {
        return kernel_error::ebusy;
    }
    if (timeout && *timeout == 0) {
        sync_count(sync_counter::sema_timeouts);
        return kernel_error::etimedout;
    }
    return block(s, id, need, timeout);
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
    u32 created = 0;
    {
        std::lock_guard lock(sema_creation);
        for (u32 tries = 0; tries < kSemaSlots && !created; ++tries) {
            if (issued + 1 == UINT32_MAX) {
                return kernel_error::enospc;
            }
            const u32 next = ++issued;
            sema* s = sema_at(next);
            // A slot whose last waiters have all left: a late one of a
            // deleted semaphore would be answered anyway, but not counted
            // as this one's.
            if (s->state.load(std::memory_order_acquire) == 0 && s->queued.load(std::memory_order_acquire) == 0) {
                s->attribute.store(attribute, std::memory_order_relaxed);
                s->initial.store(initial, std::memory_order_relaxed);
                s->maximum.store(maximum, std::memory_order_relaxed);
                s->trace.store(std::getenv("KW_TRACE_SEMA") != nullptr, std::memory_order_relaxed);
                s->state.store(pack(next, initial), std::memory_order_release);
                created = next;
            }
        }
    }
    if (!created) {
        return kernel_error::enomem;
    }
    // Checked above, so this fails only when the game unmapped the word in
    // between; the semaphore then stays, unnamed.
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
    sema* s = sema_at(id);
    if (id != 0 && n > 0 && try_add(s, id, n)) [[likely]] {
        sync_count(sync_counter::sema_signals);
        if (s->queued.load(std::memory_order_seq_cst) != 0) {
            request_pass(s);
        }
        return kConsoleOk;
    }
    return holds(s, id) ? kernel_error::einval : kernel_error::esrch;
}

int sem_cancel(u32 id, s32 count, s32* woken) {
    sema* s = sema_at(id);
    if (!holds(s, id)) {
        return kernel_error::esrch;
    }
    if (count > s->maximum.load(std::memory_order_relaxed)) {
        return kernel_error::einval;
    }
    command c{order::cancel, id};
    c.count = count;
    const int result = run_command(s, &c);
    if (result == kConsoleOk && woken) {
        *woken = c.woken;
    }
    return result;
}

int sem_delete(u32 id) {
    sema* s = sema_at(id);
    if (!holds(s, id)) {
        return kernel_error::esrch;
    }
    command c{order::remove, id};
    const int result = run_command(s, &c);
    if (result == kConsoleOk) {
        sync_count(sync_counter::semas_deleted);
    }
    return result;
}

} // namespace guest

extern "C" int runtime_sema_waiters(u32 id) {
    const sema* s = sema_at(id);
    return holds(s, id) ? static_cast<int>(s->queued.load(std::memory_order_acquire)) : 0;
}

extern "C" void runtime_sema_report() {
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n",
                static_cast<std::size_t>(sync_total(sync_counter::semas_created)),
                static_cast<std::size_t>(sync_total(sync_counter::semas_deleted)),
                static_cast<std::size_t>(sync_total(sync_counter::sema_acquired)),
                static_cast<std::size_t>(sync_total(sync_counter::sema_signals)),
                static_cast<std::size_t>(sync_total(sync_counter::sema_timeouts)));
}
