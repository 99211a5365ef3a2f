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

std::mutex queue_lock;
std::condition_variable queue_cond;
event_list queue;
std::map<change_key, event_list::iterator> waiting_changes;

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
    for (;;) {
        m2_event e;
        {
            std::unique_lock guard(queue_lock);
            queue_cond.wait(guard, [] { return !queue.empty(); });
            e = queue.front();
            if (coalesced(e)) {
                waiting_changes.erase(key_of(e));
            }
            queue.pop_front();
        }
        if (e.callback) {
            deliver(e);
        }
        std::free(e.data);
    }
}

} // namespace

void post(const m2_event& event) {
    m2_event e = event;
    void* dropped = nullptr;
    {
        std::lock_guard guard(queue_lock);
        auto found = coalesced(e) ? waiting_changes.find(key_of(e)) : waiting_changes.end();
        if (found != waiting_changes.end()) {
            keep_previous(*found->second, e);
            dropped = found->second->data;
            // The newer change takes the older one's place at the end: it
            // may hold members that joined in between.
            queue.erase(found->second);
            waiting_changes.erase(found);
        }
        bool queued = true;
        try {
            queue.push_back(e);
        } catch (const std::bad_alloc&) {
            // Only when the host itself is out of memory.
            queued = false;
        }
        if (!queued) {
            std::free(dropped);
            dropped = e.data;
        } else if (coalesced(e)) {
            try {
                waiting_changes.emplace(key_of(e), std::prev(queue.end()));
            } catch (const std::bad_alloc&) {
                // Delivered all the same, only not merged with a later change.
            }
        }
        queue_cond.notify_one();
    }
    std::free(dropped);
}

std::size_t m2_queued_events() {
    std::lock_guard guard(queue_lock);
    return queue.size();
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
