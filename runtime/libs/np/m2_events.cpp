// The one queue and thread that deliver every NpMatching2 callback to the
// game: in posting order, one at a time, 10 ms apart, with no lock held.
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "m2_state.h"
#include "online_debug.h"
#include "online_time.h"

namespace {

// Delivery runs at most 100 events a second while the server's
// notifications feed the queue too: a bound keeps a flood from growing
// memory without end.
constexpr std::size_t kQueueLimit = 4096;
constexpr u64 kDeliveryGapMs = 10;
constexpr u64 kDropReportMs = 1000;

struct node {
    node* next;
    m2_event event;
};
static_assert(sizeof(node) <= 64);

std::mutex queue_lock;
std::condition_variable queue_cond;
node* head = nullptr;
node* tail = nullptr;
std::size_t queued = 0;
u32 dropped = 0;
u64 last_drop_report = 0;
bool drop_reported = false;

void deliver(const m2_event& e) {
    switch (e.kind) {
    case 0:
        reinterpret_cast<m2_context_fn>(e.callback)(e.context, e.event, e.cause, e.error, e.argument);
        break;
    case 1:
        reinterpret_cast<m2_request_fn>(e.callback)(e.context, e.request, e.event, e.error, e.data, e.argument);
        break;
    case 2:
        reinterpret_cast<m2_room_event_fn>(e.callback)(e.context, e.room, e.event, e.data, e.argument);
        break;
    case 3:
        reinterpret_cast<m2_signaling_fn>(e.callback)(e.context, e.room, e.member, e.event, e.error, e.argument);
        break;
    default:
        break;
    }
}

[[noreturn]] void event_main() {
    online_thread_attach("NpMatching2");
    for (;;) {
        node* n;
        {
            std::unique_lock guard(queue_lock);
            queue_cond.wait(guard, [] { return head != nullptr; });
            n = head;
            head = n->next;
            if (!head) {
                tail = nullptr;
            }
            --queued;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(online_ms(kDeliveryGapMs)));
        if (n->event.callback) {
            deliver(n->event);
        }
        std::free(n->event.data);
        delete n;
    }
}

} // namespace

void post(const m2_event& event) {
    node* n = new (std::nothrow) node{nullptr, event};
    std::unique_lock guard(queue_lock);
    if (!n || queued >= kQueueLimit) {
        delete n;
        ++dropped;
        const u64 now = online_now_ms();
        const bool report = !drop_reported || now - last_drop_report >= kDropReportMs;
        const u32 count = dropped;
        if (report) {
            drop_reported = true;
            last_drop_report = now;
        }
        guard.unlock();
        std::free(event.data);
        if (report) {
            online_print("Online: event queue full; %u events dropped\n", count);
        }
        return;
    }
    if (tail) {
        tail->next = n;
    } else {
        head = n;
    }
    tail = n;
    ++queued;
    queue_cond.notify_one();
}

std::size_t m2_queued_events() {
    std::lock_guard guard(queue_lock);
    return queued;
}

void m2_start_event_thread() {
    m2_globals& g = m2();
    if (g.event_thread_started) {
        return;
    }
    try {
        std::thread(event_main).detach();
        g.event_thread_started = true;
    } catch (const std::system_error&) {
        // The next initialisation tries again; nothing is delivered until then.
    }
}

void post_context_event(u16 context, u16 event, s32 error) {
    std::lock_guard guard(m2_lock);
    const m2_globals& g = m2();
    if (!g.context_cb) {
        return;
    }
    m2_event e{};
    e.kind = 0;
    e.context = context;
    e.event = event;
    e.cause = kM2ContextCause;
    e.error = error;
    e.callback = reinterpret_cast<void*>(g.context_cb);
    e.argument = g.context_arg;
    post(e);
}
