// The one queue and thread that deliver every NpMatching2 callback to the
// game: in posting order, one at a time, with no lock held. Nothing is
// dropped: a room-data or member-data change that is still waiting is
// replaced by the newer one (the game sees the latest data once, with the
// flags from before the first change), so the events a flood can make are
// bounded by the room's members and their joins and leaves.
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include "m2_state.h"
#include "online_debug.h"
#include "room_records.h"

namespace {

using event_list = std::list<m2_event>;
// What makes two data changes the same: context, room, event and member.
using change_key = std::tuple<u16, u64, u16, u16>;

struct event_queue {
    std::mutex lock;
    std::condition_variable cond;
    event_list events;
    std::map<change_key, event_list::iterator> waiting_changes;
};

// Never destroyed: the event thread waits on it for the rest of the
// process, and destroying a condition variable that a thread waits on
// blocks the process's exit for good.
event_queue& queue_of() {
    static event_queue* const queue = new event_queue;
    return *queue;
}

bool coalesced(const m2_event& e) {
    return e.kind == 2 && (e.event == kRoomDataChanged || e.event == kRoomMemberDataChanged);
}

change_key key_of(const m2_event& e) { return {e.context, e.room, e.event, e.member}; }

// The newer change keeps the older one's previous flags: the game hears
// what changed since it last heard.
void keep_previous(const m2_event& older, m2_event& newer) {
    if (!older.data || !newer.data) {
        return;
    }
    if (newer.event == kRoomDataChanged) {
        static_cast<room_data_event_data*>(newer.data)->previous_value =
            static_cast<const room_data_event_data*>(older.data)->previous_value;
    } else {
        static_cast<member_data_event_data*>(newer.data)->previous_value =
            static_cast<const member_data_event_data*>(older.data)->previous_value;
    }
}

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
    event_queue& q = queue_of();
    for (;;) {
        m2_event e;
        {
            std::unique_lock guard(q.lock);
            q.cond.wait(guard, [&] { return !q.events.empty(); });
            e = q.events.front();
            if (coalesced(e)) {
                q.waiting_changes.erase(key_of(e));
            }
            q.events.pop_front();
        }
        if (e.callback) {
            deliver(e);
        }
        std::free(e.data);
    }
}

} // namespace

void post(const m2_event& event) {
    event_queue& q = queue_of();
    m2_event e = event;
    void* dropped = nullptr;
    {
        std::lock_guard guard(q.lock);
        auto found = coalesced(e) ? q.waiting_changes.find(key_of(e)) : q.waiting_changes.end();
        if (found != q.waiting_changes.end()) {
            keep_previous(*found->second, e);
            dropped = found->second->data;
            // The newer change takes the older one's place at the end: it
            // may hold members that joined in between.
            q.events.erase(found->second);
            q.waiting_changes.erase(found);
        }
        bool queued = true;
        try {
            q.events.push_back(e);
        } catch (const std::bad_alloc&) {
            // Only when the host itself is out of memory.
            queued = false;
        }
        if (!queued) {
            std::free(dropped);
            dropped = e.data;
        } else if (coalesced(e)) {
            try {
                q.waiting_changes.emplace(key_of(e), std::prev(q.events.end()));
            } catch (const std::bad_alloc&) {
                // Delivered all the same, only not merged with a later change.
            }
        }
        q.cond.notify_one();
    }
    std::free(dropped);
}

std::size_t m2_queued_events() {
    event_queue& q = queue_of();
    std::lock_guard guard(q.lock);
    return q.events.size();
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
