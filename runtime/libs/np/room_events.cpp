// Room and signalling events to the game, members that leave, and where
// the game reaches a member.
#include <arpa/inet.h>

#include <cstdlib>

#include "direct_link.h"
#include "online_debug.h"
#include "online_state.h"
#include "p2p.h"
#include "room_state.h"
#include "vantnet.h"

// Queues room and signalling events for the callbacks of the room's context, and works out the
// address and port at which a member is reached. A non-empty join target marks this player as a
// direct-mode joiner, which changes how addresses are looked up. member_left ties the parts
// together: it marks the slot unused, builds and posts the events from it, tells the joiners, and
// wipes the slot last.
bool direct_joins() { return online_join_target()[0] != '\0'; }

u32 direct_member_address(u16 member) {
    const direct_state& d = direct();
    if (direct_joins()) {
        // A joiner's link to the host is peer 0, so the member id plays no part here.
        return d.peers[0].in_use ? d.peers[0].address : 0;
    }
    for (const link_peer& p : d.peers) {
        // Without the test for 0, a lookup of member 0 would match a peer that has no id yet.
        if (p.in_use && p.member != 0 && p.member == member) {
            return p.address;
        }
    }
    return 0;
}

int runtime_online_in_room() {
    // Takes m2_lock itself. The mutex is not recursive, so a caller already holding it must not
    // come here.
    std::lock_guard guard(m2_lock);
    return rooms().current.in_room != 0;
}

void post_room_event(u16 event, void* data) {
    const room_state& s = rooms();
    const m2_context* c = m2_find_context(s.context);
    if (!c || !c->room_cb) {
        // This function takes over data in either case; the caller must not touch it after the
        // call.
        std::free(data);
        return;
    }
    if (vantnet_enabled() && runtime_online_debug()) {
        online_print("Online: -> game: room event %#x\n", event);
    }
    m2_event e{};
    e.kind = 2;
    e.context = c->id;
    e.room = s.current.id;
    e.event = event;
    e.data = data;
    if (event == kRoomMemberDataChanged && data) {
        e.member = static_cast<const member_data_event_data*>(data)->record.member;
    }
    e.callback = reinterpret_cast<void*>(c->room_cb);
    e.argument = c->room_arg;
    post(e);
}

void post_signaling(u16 member, u16 event) {
    const room_state& s = rooms();
    const m2_context* c = m2_find_context(s.context);
    if (!c || !c->signaling_cb) {
        return;
    }
    if (vantnet_enabled() && runtime_online_debug()) {
        online_print("Online: -> game: signaling event %#x for member %u\n", event, member);
    }
    m2_event e{};
    e.kind = 3;
    e.context = c->id;
    e.room = s.current.id;
    e.member = member;
    e.event = event;
    e.callback = reinterpret_cast<void*>(c->signaling_cb);
    e.argument = c->signaling_arg;
    post(e);
}

void member_left(u16 member, u8 cause) {
    room_member_slot* slot = find_member(rooms().current, member);
    if (!slot) {
        return;
    }
    // Cleared first so that find_member and members_in_use no longer see the member, while the id
    // and npid stay for the event and the log line.
    slot->in_use = 0;
    online_print("Online: %.16s left the room\n", reinterpret_cast<const char*>(slot->npid));
    // Built from the slot, which still holds the member's data.
    post_room_event(kRoomMemberLeft, member_event(member, cause));
    post_signaling(member, kSignalingDead);
    send_update(kRoomMemberLeft, member, 0, cause, -1);
    // The whole slot: what the member left in it would travel in every
    // later room copy.
    *slot = {};
}

u32 member_address(u16 member) {
    if (vantnet_enabled()) {
        return p2p_virtual_address(member);
    }
    const u32 address = direct_member_address(member);
    // A joiner gets the host's address even when it is 0. On the host, a member without a peer,
    // such as the host itself, falls through to 127.0.0.1.
    if (direct_joins() || address != 0) {
        return address;
    }
    return htonl(INADDR_LOOPBACK);
}

u16 signaling_port() {
    if (vantnet_enabled()) {
        return p2p_game_port();
    }
    const u16 link = vantnet_port_setting("KW_ONLINE_PORT", 0);
    // The port is one above the link port: a setting of 5000 gives 5001, in network order.
    return htons(link ? static_cast<u16>(link + 1) : static_cast<u16>(kDefaultLinkPort + 1));
}
