// Reliable contexts: their table, creation, binding, options, connecting,
// failing and terminating, and the events they queue for the game.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "guest_access.h"
#include "online_debug.h"
#include "online_time.h"
#include "rudp_state.h"

namespace {

constexpr u64 kDefaultConnectTimeoutMs = 20000;
constexpr s32 kRudpOptionNonBlocking = 7;
constexpr s32 kRudpOptionConnectTimeout = 9;
constexpr s32 kReleasedEvent = 2;
constexpr int kCountLines = 5;

// Each query has its own allowance, so a game polling one of them cannot use up the other's lines.
std::atomic<int> size_lines{kCountLines};
std::atomic<int> count_lines{kCountLines};

// The first five non-zero answers of a query are printed.
void debug_count(std::atomic<int>& left, const char* format, s32 context, s32 value) {
    // The value is tested first, so the zeros a polling game gets back do not use up the
    // allowance.
    if (value > 0 && runtime_online_debug() && online_take_line(left) && online_debug_budget()) {
        online_print(format, context, value);
    }
}

// Takes the context's events and wakes its readers, then delivers.
s32 delivered(s32 result) {
    // Both callers close their lock scope before coming here, so the lock they took is released by
    // then.
    p2p_deliver_events();
    return result;
}

} // namespace

rudp_state& rudp() {
    static rudp_state state;
    return state;
}

rudp_context* rudp_find(s32 id) {
    // Ids are the table index plus one: 1 is contexts[0] and 16 is contexts[15], while 0 and 17
    // give null. A record in range but not in use gives null too, so a terminated id stops working
    // at once.
    if (id < 1 || id > static_cast<s32>(kRudpContexts)) {
        return nullptr;
    }
    rudp_context& context = rudp().contexts[id - 1];
    return context.in_use ? &context : nullptr;
}

void rudp_queue_event(rudp_context& context, s32 event, s32 error) {
    const bool handled = context.handler != nullptr;
    if (online_debug_budget()) {
        online_print("P2P: Rudp context %d event %d (error %#x)%s\n", context.id, event, static_cast<u32>(error),
                     handled ? "" : " - the game has no handler");
    }
    rudp_state& r = rudp();
    // Without a handler the event is just printed. The count check keeps the write inside the
    // fixed array: an event that finds it full is not queued.
    if (handled && r.event_count < kRudpMaxEvents) {
        // Handler and argument are copied into the event, so it can still be delivered after the
        // context's record is cleared.
        r.events[r.event_count++] = {context.handler, context.id, event, error, context.argument};
    }
}

// Callers come here with the context in the connecting state. Leaving that state first means a
// repeated open or acknowledgement does not queue the two events again.
void context_established(rudp_context& context, u64 now) {
    context.state = kRudpConnected;
    online_print("P2P: Rudp context %d connected to member %u (vport %u -> %u)\n", context.id, context.peer_member,
                 context.local_vport, context.remote_vport);
    rudp_queue_event(context, kRudpEventConnected, 0);
    rudp_queue_event(context, kRudpEventWritable, 0);
    // What was written while connecting goes out now, as the window lets it.
    p2p_peer* peer = p2p_find_peer(context.peer_member);
    // With the peer's link down the context still counts as connected; its messages stay queued
    // until rudp_timers finds the link up and pumps them.
    if (peer && peer->connected) {
        rudp_pump(context, *peer, now);
    }
}

void context_failed(rudp_context& context, s32 error) {
    context.state = kRudpClosedState;
    online_print("P2P: Rudp context %d to member %u failed (%#x)\n", context.id, context.peer_member,
                 static_cast<u32>(error));
    rudp_queue_event(context, kRudpEventFailed, error);
    rudp_queue_event(context, kRudpEventClosed, error);
    // A reader blocked in rudp_read wakes, finds the context closed and returns kRudpClosed
    // instead of waiting on.
    p2p().arrived.notify_all();
}

void rudp_fail_member(u16 member, u32 error) {
    for (rudp_context& context : rudp().contexts) {
        // Closed contexts are passed over, so a second failure of the same member does not queue
        // the failed and closed events twice.
        if (context.in_use && context.peer_member == member && context.state != kRudpClosedState) {
            context_failed(context, static_cast<s32>(error));
        }
    }
}

void rudp_take_delivery(rudp_delivery& out) {
    rudp_state& r = rudp();
    out.count = r.event_count;
    std::copy(r.events, r.events + r.event_count, out.events);
    // Emptying the queue in the same step as the copy hands each event out once.
    r.event_count = 0;
}

void rudp_run_delivery(const rudp_delivery& delivery) {
    for (std::size_t i = 0; i < delivery.count; ++i) {
        const rudp_event& e = delivery.events[i];
        // The handler needs no null check, because rudp_queue_event stores events just for
        // contexts that have one.
        e.handler(e.context, e.event, e.error, e.argument);
    }
}

void rudp_report_released() {
    s32 released[kP2pSockets];
    std::size_t count;
    rudp_global_handler handler;
    void* argument;
    {
        // Sockets, handler and argument are copied out under the lock, and the handler runs after
        // this scope ends, so a slow one does not hold up the link.
        std::lock_guard guard(p2p().lock);
        rudp_state& r = rudp();
        count = r.released_count;
        std::copy(r.released, r.released + count, released);
        r.released_count = 0;
        handler = r.global_handler;
        argument = r.global_argument;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (online_debug_budget()) {
            online_print("P2P: Rudp released socket %#x\n", static_cast<u32>(released[i]));
        }
        // The list is already emptied here, so sockets released while no handler is set are not
        // reported to one set later.
        if (handler) {
            handler(kReleasedEvent, released[i], nullptr, 0, nullptr, 0, argument);
        }
    }
}

s32 rudp_ok() { return 0; }

s32 rudp_set_event_handler(rudp_global_handler handler, void* argument) {
    // Both fields change under one lock, so rudp_report_released cannot pair a new handler with
    // the old argument.
    std::lock_guard guard(p2p().lock);
    rudp().global_handler = handler;
    rudp().global_argument = argument;
    return 0;
}

s32 rudp_create_context(rudp_context_handler handler, void* argument, s32* id) {
    if (!id) {
        return kRudpBadArgument;
    }
    // Checked before a record is taken, so a bad pointer cannot leave a context in use whose id
    // the game never got.
    if (!guest_writable(id, sizeof *id)) {
        return kRudpBadArgument;
    }
    std::lock_guard guard(p2p().lock);
    for (std::size_t i = 0; i < kRudpContexts; ++i) {
        rudp_context& context = rudp().contexts[i];
        if (context.in_use) {
            continue;
        }
        // The count must outlive the reset below: a reader still waiting on the record's previous
        // use compares it to learn that the context is no longer its own.
        const u32 serial = context.serial + 1;
        context = {};
        context.in_use = true;
        context.id = static_cast<s32>(i + 1);
        context.handler = handler;
        context.argument = argument;
        // Sequences start at 1, so an acknowledgement of `expected - 1` = 0 says that nothing has
        // arrived yet.
        context.next_sequence = 1;
        context.expected = 1;
        context.serial = serial;
        // The reset above leaves a window of 0; this sets the real starting window and threshold.
        rudp_reset_window(context);
        guest_store(id, context.id);
        if (online_debug_budget()) {
            online_print("P2P: Rudp context %d created\n", context.id);
        }
        return 0;
    }
    return kRudpNoContext;
}

s32 rudp_bind(s32 id, s32 socket, u16 vport, u8 mux) {
    std::lock_guard guard(p2p().lock);
    if (online_debug_budget()) {
        online_print("P2P: Rudp context %d bound to socket %#x vport %u (mux %u)\n", id, static_cast<u32>(socket), vport,
                     mux);
    }
    rudp_context* context = rudp_find(id);
    if (!context) {
        return kRudpBadContext;
    }
    context->socket = socket;
    // Incoming packets find their context by this port, and rudp_initiate takes 0 as not bound.
    context->local_vport = vport;
    return 0;
}

s32 rudp_initiate(s32 id, const p2p_sockaddr* given, u32, u16) {
    p2p_state& s = p2p();
    // The game's memory: an address that cannot be read is none.
    p2p_sockaddr copy{};
    const p2p_sockaddr* address = given && guest_load(given, &copy) ? &copy : nullptr;
    {
        std::lock_guard guard(s.lock);
        const auto member = address ? p2p_virtual_member(address->address) : std::nullopt;
        p2p_peer* peer = member ? p2p_find_peer(*member) : nullptr;
        // The address holds the port in network byte order: bytes 00 0A become 10.
        const u16 vport = address ? ntohs(address->vport) : 0;
        online_print("P2P: Rudp context %d connects to %s vport %u (member %u)\n", id,
                     address ? p2p_dotted(address->address).c_str() : "(none)", vport, peer ? peer->member : 0);
        rudp_context* context = rudp_find(id);
        if (!context) {
            return kRudpBadContext;
        }
        if (!context->local_vport) {
            return kRudpNotBound;
        }
        if (!peer) {
            return kRudpBadArgument;
        }
        const u64 now = online_now_ms();
        context->state = kRudpConnecting;
        context->remote_vport = vport;
        context->peer_member = peer->member;
        context->connect_start = now;
        // If the link is not up yet no open goes out here; rudp_open_timer sends it once the peer
        // is connected.
        if (peer->connected) {
            rudp_send_control(*context, *peer, kP2pReliableOpen, context->remote_vport, 0, 0);
        }
        // The peer's open may have come before this call. rudp_receive recorded it then, so the
        // context connects without waiting for another packet.
        if (context->peer_opened) {
            context_established(*context, now);
        }
    }
    return delivered(0);
}

s32 rudp_size_readable(s32 id) {
    std::lock_guard guard(p2p().lock);
    const rudp_context* context = rudp_find(id);
    if (!context) {
        return kRudpBadContext;
    }
    // Counts messages that are next in order. If message 4 arrives while 3 is missing it adds
    // nothing; when 3 arrives both are added, so two of 100 bytes take the answer from 0 to 200.
    const s32 bytes = static_cast<s32>(context->read_bytes);
    debug_count(size_lines, "P2P: sceRudpGetSizeReadable(%d) = %d\n", id, bytes);
    return bytes;
}

s32 rudp_packets_to_read(s32 id) {
    std::lock_guard guard(p2p().lock);
    const rudp_context* context = rudp_find(id);
    if (!context) {
        return kRudpBadContext;
    }
    const s32 count = static_cast<s32>(context->read_count);
    debug_count(count_lines, "P2P: sceRudpGetNumberOfPacketsToRead(%d) = %d\n", id, count);
    return count;
}

s32 rudp_set_option(s32 id, s32 option, const void* value, u64 size) {
    std::lock_guard guard(p2p().lock);
    s32 number = -1;
    const bool given = value && size >= 4 && guest_copy_in(&number, value, sizeof number);
    if (!given) {
        // A copy that failed may have changed part of the number, so it is set back for the line
        // printed below.
        number = -1;
    }
    if (online_debug_budget()) {
        online_print("P2P: Rudp context %d option %d = %d\n", id, option, number);
    }
    rudp_context* context = rudp_find(id);
    if (!context || !given) {
        // An unknown context or an unreadable value is reported to the game as success, as is an
        // option not handled below.
        return 0;
    }
    if (option == kRudpOptionNonBlocking) {
        context->non_blocking = number != 0;
        // A reader already waiting must look at the flag again, and then returns kRudpWouldBlock.
        p2p().arrived.notify_all();
    } else if (option == kRudpOptionConnectTimeout) {
        context->connect_timeout = static_cast<u32>(number);
    }
    return 0;
}

s32 rudp_terminate(s32 id) {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        rudp_context* context = rudp_find(id);
        if (!context) {
            return kRudpBadContext;
        }
        // The close needs the ports and the peer, so it goes out before the record is cleared.
        if (context->state == kRudpConnected) {
            if (p2p_peer* peer = p2p_find_peer(context->peer_member)) {
                rudp_send_control(*context, *peer, kP2pReliableClose, context->remote_vport, 0, 0);
            }
        }
        const s32 socket = context->socket;
        const u32 serial = context->serial;
        *context = {};
        // Kept so that the next rudp_create_context on this record gets a higher serial, which a
        // reader that wakes late can tell from its own.
        context->serial = serial;
        rudp_state& r = rudp();
        bool shared = false;
        for (const rudp_context& other : r.contexts) {
            // The terminated record is already cleared and does not count itself. With contexts 1
            // and 2 on one socket, ending 1 releases nothing and ending 2 releases the socket.
            shared = shared || (other.in_use && other.socket == socket);
        }
        if (socket && !shared && r.released_count < kP2pSockets) {
            r.released[r.released_count++] = socket;
        }
        s.arrived.notify_all();
        online_print("P2P: Rudp context %d terminated\n", id);
    }
    return delivered(0);
}

// The connect timer: opens go out every 120 ms to the peers of connecting
// contexts, and a context connecting for longer than its time-out fails.
void rudp_open_timer(u64 now) {
    rudp_state& r = rudp();
    // The gate covers the time-out check as well, so a context fails on the first pass after its
    // limit, not at the exact moment.
    if (now - r.last_open_timer < online_ms(120)) {
        return;
    }
    r.last_open_timer = now;
    for (rudp_context& context : r.contexts) {
        if (!context.in_use || context.state != kRudpConnecting) {
            continue;
        }
        p2p_peer* peer = p2p_find_peer(context.peer_member);
        if (peer && peer->connected) {
            rudp_send_control(context, *peer, kP2pReliableOpen, context.remote_vport, 0, 0);
        }
        const u64 limit = context.connect_timeout ? context.connect_timeout : online_ms(kDefaultConnectTimeoutMs);
        if (now - context.connect_start > limit) {
            // This closes the context, so later passes skip it and the time-out is reported once.
            context_failed(context, kRudpTimedOut);
        }
    }
}
