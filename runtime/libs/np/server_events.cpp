// The matching server's notifications, its sign-in state and the peer
// connection state, as room matching hears them. Notifications arrive on
// the client's reader thread, which also delivers every reply: nothing here
// sends a request from it. The peer-to-peer layer is called only with
// m2_lock released.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_error.h"
#include "online_debug.h"
#include "p2p.h"
#include "room_state.h"
#include "server_decode.h"
#include "server_rooms.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

// Bounds the attributes read from one room-data event; a fifth and later ones are ignored.
constexpr std::size_t kEventBins = 4;

// Set when the server connection is lost; the next sign-in starts the
// started contexts again (under m2_lock).
bool contexts_to_restart = false;

// The call an event leads to, held by value: it is filled under m2_lock and made after the
// release, when the member's slot may already hold someone else. The name has one zero more than
// the id's characters, so it stays terminated.
struct p2p_call {
    enum { none, member, member_left, room_left } what = none;
    u16 id = 0;
    char name[kOnlineIdChars + 1] = {};
    u32 address = 0;
    u16 port = 0;
};

p2p_call member_call(const room_member_slot& slot) {
    p2p_call c;
    c.what = p2p_call::member;
    c.id = slot.member;
    std::memcpy(c.name, slot.npid, kOnlineIdChars);
    c.address = slot.address;
    c.port = slot.port;
    return c;
}

// Prints the first binary slot, at most kDebugBytes of it in hex, and does nothing unless online
// debugging is on.
void debug_member_update(const room_member_slot& slot) {
    if (!runtime_online_debug()) {
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "Online: member %u updated its data: flags %#x, bin %#x:", slot.member,
                  slot.flags, slot.bins[0].id);
    std::string line = text;
    for (u32 i = 0; i < std::min<u32>(slot.bins[0].size, kDebugBytes); ++i) {
        std::snprintf(text, sizeof text, " %02x", slot.bins[0].data[i]);
        line += text;
    }
    online_print("%s\n", line.c_str());
}

// A room event (kind 10) for the current room: the peer-to-peer call that
// follows it, made by the caller with m2_lock released.
p2p_call room_event(const vantnet::RoomEvent& e) {
    room_state& s = rooms();
    room& r = s.current;
    // A notice for another room, or one that arrives when the player is in no room, changes
    // nothing and leads to no call.
    if (!r.in_room || r.id != e.room_id()) {
        return {};
    }
    const u8 cause = static_cast<u8>(e.cause());
    const u64 member_id = e.member().member_id();
    // An id that does not fit 16 bits becomes 0, meaning no member, instead of wrapping: 65537
    // would otherwise pass for member 1.
    const u16 id = member_id <= 0xFFFF ? static_cast<u16>(member_id) : 0;
    switch (e.event()) {
    case kRoomMemberJoined: {
        // A member already in the room does not join again: the notice
        // only updates what is known of it.
        const bool known = id != 0 && find_member(r, id) != nullptr;
        const room_member_slot* slot = read_member(e.member());
        if (!slot) {
            return {};
        }
        // The game gets no second join event, but the peer-to-peer layer still hears the address
        // and port, which may have changed.
        if (known) {
            return member_call(*slot);
        }
        online_print("Online: %.16s joined the room as member %u\n", reinterpret_cast<const char*>(slot->npid),
                     slot->member);
        // A cause of 0 is reported as 4 for a join; for a leave, below, as 1.
        post_room_event(kRoomMemberJoined, member_event(slot->member, cause ? cause : 4));
        return member_call(*slot);
    }
    case kRoomMemberLeft: {
        if (id == 0) {
            return {};
        }
        member_left(id, cause ? cause : 1);
        p2p_call c;
        c.what = p2p_call::member_left;
        c.id = id;
        return c;
    }
    case kRoomRemoved:
        // The event is built and posted while the room is still filled in; room_clear has to come
        // after it.
        post_room_event(kRoomRemoved, room_gone(cause, static_cast<u32>(e.error())));
        room_clear();
        return {p2p_call::room_left};
    case kRoomDataChanged: {
        // Taken before the overwrite, because the event is built from the old flags. has_flags
        // tells flags set to 0 from flags not sent, which leave the room's as they are.
        const u32 previous = r.flags;
        if (e.has_flags()) {
            r.flags = static_cast<u32>(e.flags());
        }
        for (int i = 0; i < e.attributes_size() && i < static_cast<int>(kEventBins); ++i) {
            read_bin(r.internal, true, e.attributes(i));
        }
        post_room_event(kRoomDataChanged, room_data_event(previous));
        return {};
    }
    case kRoomMemberDataChanged: {
        const room_member_slot* before = find_member(r, id);
        // Copied out as a number: read_member writes into the same slot, so reading before->flags
        // afterwards would give the new flags. A member not seen before counts as having had 0.
        const u32 previous = before ? before->flags : 0;
        const room_member_slot* slot = read_member(e.member());
        if (slot) {
            debug_member_update(*slot);
            post_room_event(kRoomMemberDataChanged, member_data_event(slot->member, previous));
        }
        return {};
    }
    default:
        online_print("Online: room event %#x not handled\n", static_cast<unsigned>(e.event()));
        return {};
    }
}

// Runs with m2_lock released and works on the copy alone, without looking at the room.
void call_p2p(const p2p_call& c) {
    switch (c.what) {
    case p2p_call::member:
        p2p_member(c.id, c.name, c.address, c.port);
        break;
    case p2p_call::member_left:
        p2p_member_left(c.id);
        break;
    case p2p_call::room_left:
        p2p_room_left();
        break;
    case p2p_call::none:
        break;
    }
}

// Ends the current room when the connection drops. The events are posted and the other members'
// ids collected under m2_lock, then the peer-to-peer layer is told after the release, each member
// first and the room last.
void lost_server() {
    std::vector<u16> others;
    {
        std::lock_guard guard(m2_lock);
        // Set before the room check, so contexts are started again even if the player was in no
        // room.
        contexts_to_restart = true;
        room_state& s = rooms();
        if (!s.current.in_room) {
            return;
        }
        online_print("Online: lost the server: room %#llx is gone\n", static_cast<unsigned long long>(s.current.id));
        post_room_event(kRoomLost, room_gone(7, 0));
        // Has to run before room_clear, since the ids come from the slots. The player's own slot
        // is skipped: there is no connection to oneself to report dead.
        for (const room_member_slot& m : s.current.members) {
            if (m.in_use && m.member != s.my_member) {
                post_signaling(m.member, kSignalingDead);
                others.push_back(m.member);
            }
        }
        room_clear();
    }
    for (const u16 m : others) {
        p2p_member_left(m);
    }
    p2p_room_left();
}

// Starts the contexts that were running when the server was lost. Their ids are copied under
// m2_lock and vn_start_context is called without it. A sign-in with no loss before it, such as the
// first, finds the flag false and does nothing.
void signed_in_again() {
    std::vector<u16> started;
    {
        std::lock_guard guard(m2_lock);
        if (!contexts_to_restart) {
            return;
        }
        contexts_to_restart = false;
        for (const m2_context& c : m2().contexts) {
            if (c.in_use && c.started) {
                started.push_back(c.id);
            }
        }
    }
    for (const u16 id : started) {
        const s32 error = vn_start_context(id);
        online_print("Online: matching context %u %s on vantNet after signing in again\n", id,
                     error == kConsoleOk ? "started" : "could not start");
    }
}

} // namespace

// Sorts notifications by kind: room messages go straight to the peer-to-peer layer, room events
// through room_event and then call_p2p. Other kinds, and messages that do not parse, are dropped.
void vantnet_notify(u16 kind, const u8* message, u32 length) {
    const int size = static_cast<int>(length);
    if (kind == kVantnetRoomMessageKind) {
        vantnet::RoomMessage m;
        if (!m.ParseFromArray(message, size)) {
            return;
        }
        bool here;
        {
            // The lock covers only the comparison and ends with this block, so that
            // p2p_room_message runs without it.
            std::lock_guard guard(m2_lock);
            const room& r = rooms().current;
            here = r.in_room && r.id == m.room_id();
        }
        // A sender above 65535 would be cut to some other member's id by the cast, so its message
        // is dropped.
        if (here && m.sender() <= 0xFFFF) {
            p2p_room_message(reinterpret_cast<const u8*>(m.payload().data()), m.payload().size(),
                             static_cast<u16>(m.sender()));
        }
        return;
    }
    if (kind != kVantnetRoomEventKind) {
        return;
    }
    vantnet::RoomEvent e;
    if (!e.ParseFromArray(message, size)) {
        return;
    }
    p2p_call then;
    {
        std::lock_guard guard(m2_lock);
        then = room_event(e);
    }
    call_p2p(then);
}

void vantnet_session(int signed_in) {
    if (signed_in) {
        signed_in_again();
    } else {
        lost_server();
    }
}

// Turns a peer connection going up or down into a signaling event. Ids that are not in the room,
// and the player's own, are ignored, so a late report about a member who has left posts nothing.
void vantnet_established(u16 member, int up) {
    std::lock_guard guard(m2_lock);
    room_state& s = rooms();
    if (s.current.in_room && member != s.my_member && find_member(s.current, member)) {
        post_signaling(member, up ? kSignalingEstablished : kSignalingDead);
    }
}
