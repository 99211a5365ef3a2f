// The hosting player of direct mode: its room, the listener that takes up
// to three joiners, and the messages of each joiner's link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "direct_link.h"
#include "np.h"
#include "console_error.h"
#include "online_debug.h"
#include "online_time.h"
#include "room_requests.h"
#include "room_state.h"
#include "vantnet.h"

namespace {

// Fills the low 16 bits of a room id; direct_create_join_room puts the creation time above them.
constexpr u64 kRoomIdTag = 0x4B57;
constexpr int kBacklog = 4;

void print_searchables(const room& r) {
    for (u32 i = 0; i < std::min<u32>(r.int_count, kRoomInts); ++i) {
        online_print("Online:   searchable %#x = %u\n", r.ints[i].id, r.ints[i].value);
    }
}

// The whole zeroed reply goes out with just the error set, so a refused joiner gets member number
// 0 and a blank room, no data of the real one.
void refuse_join(std::size_t peer, s32 error) {
    link_join_reply reply{};
    reply.error = static_cast<u32>(error);
    link_send(peer, kLinkJoinRefused, &reply, sizeof reply);
}

// Checks the request, seats the joiner in the record, answers on its link, and then posts the
// events here and sends the update. Each refusal comes before the first write to the room, so a
// refused join leaves the record as it was.
void accept_join(std::size_t peer, const std::vector<u8>& payload) {
    room_state& s = rooms();
    room& r = s.current;
    link_join join;
    if (!s.current.in_room || payload.size() < sizeof join) {
        refuse_join(peer, np_error::room_unavailable);
        return;
    }
    std::memcpy(&join, payload.data(), sizeof join);
    // One member per link: a second join on it would leave the first
    // member behind when the link ends.
    if (join.room_id != r.id || !slots_acceptable(join.bins) || direct().peers[peer].member != 0) {
        refuse_join(peer, np_error::room_unavailable);
        return;
    }
    // The lowest free slot is taken. The index says nothing about the member number, which comes
    // from a counter.
    room_member_slot* slot = nullptr;
    for (room_member_slot& m : r.members) {
        if (!m.in_use) {
            slot = &m;
            break;
        }
    }
    // Two limits apply: the record may have no free slot, or the room may allow fewer members than
    // the record holds. With max_slots 2, the host and one joiner fill the room although record
    // slots are still free.
    if (!slot || members_in_use(r) >= r.max_slots) {
        refuse_join(peer, np_error::room_full);
        return;
    }
    link_peer& link = direct().peers[peer];
    // Wipes what an earlier member left in the slot, such as attributes and flags, before the new
    // one is written.
    std::memset(slot, 0, sizeof *slot);
    slot->in_use = 1;
    // The creator is member 1 and the counter starts at 2, so the first joiner becomes 2 and the
    // second 3, whichever slots they take.
    slot->member = r.next_member++;
    // The id comes from the link's hello, not from the join message, so the hello has to arrive
    // first; without one these bytes stay zero.
    std::memcpy(slot->npid, link.npid, sizeof slot->npid);
    slot->team = join.team;
    slot->flags = join.flags;
    slot->join_date = console_ticks_now();
    std::memcpy(slot->bins, join.bins, sizeof slot->bins);
    const u16 member = slot->member;
    // Ties the member to its link. member_data, kLinkLeave and link_ended rely on this number to
    // know whom the link speaks for; 0 means nobody.
    link.member = member;
    link_join_reply reply{};
    reply.member = member;
    // Copied after the slot is filled: apply_join_reply refuses a room in which the joiner's own
    // number is missing.
    std::memcpy(&reply.current, &r, sizeof reply.current);
    link_send(peer, kLinkJoinAccepted, &reply, sizeof reply);
    online_print("Online: %.16s joined the room as member %u\n", reinterpret_cast<const char*>(slot->npid), member);
    post_room_event(kRoomMemberJoined, member_event(member, 0));
    post_signaling(member, kSignalingEstablished);
    send_update(kRoomMemberJoined, member, 0, 0, static_cast<int>(peer));
}

// Only the member this link holds may change its data.
void member_data(std::size_t peer, const std::vector<u8>& payload) {
    link_member_data m;
    if (payload.size() < sizeof m) {
        return;
    }
    std::memcpy(&m, payload.data(), sizeof m);
    // A message that fails a check is dropped whole and without an answer. A link that has not
    // joined holds 0 and can change nothing.
    const u16 held = direct().peers[peer].member;
    room_member_slot* slot = find_member(rooms().current, m.member);
    if (!slot || held == 0 || m.member != held || m.count > 2 || !slots_acceptable(m.bins)) {
        return;
    }
    // Kept before the change, because both the event and the update report the old flags.
    const u32 previous = slot->flags;
    // Team 0 means no change, so a member cannot go back to team 0 this way.
    if (m.team) {
        slot->team = m.team;
    }
    // Bits in the mask take the new value and the others stay. Flags 1100 with mask 0110 and
    // values 0010 give 1000 | 0010 = 1010.
    slot->flags = (slot->flags & ~m.mask) | (m.values & m.mask);
    if (m.count >= 1) {
        slot->bins[0] = m.bins[0];
    }
    if (m.count == 2) {
        slot->bins[1] = m.bins[1];
    }
    post_room_event(kRoomMemberDataChanged, member_data_event(m.member, previous));
    send_update(kRoomMemberDataChanged, m.member, previous, 0, static_cast<int>(peer));
}

// Frees the link peer once its link ended; the member it held leaves.
void link_ended(std::size_t peer) {
    std::lock_guard guard(m2_lock);
    link_peer& link = direct().peers[peer];
    link.in_use = false;
    const u16 member = link.member;
    // Cleared under the same lock that read it. A member that already left through kLinkLeave
    // shows as 0 here, so its departure is not reported a second time.
    link.member = 0;
    if (member) {
        member_left(member, 5);
    }
    link_close(peer);
}

// Thread of one joiner's link. It stays in link_run for as long as the link lasts, with
// host_handle taking the messages, and gives the peer back afterwards.
void host_peer_main(std::size_t peer, int socket, std::array<u8, kNpIdBytes> hello) {
    online_thread_attach("NpLinkPeer");
    u8 id[kNpIdBytes];
    std::memcpy(id, hello.data(), sizeof id);
    link_run(peer, socket, id, host_handle);
    link_ended(peer);
}

// Accepts joiners one after another. The accept call blocks outside m2_lock, which is taken just
// to claim a peer and start its thread, so waiting for players holds up nobody else.
void listener_main(int listener) {
    online_thread_attach("NpLinkListen");
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
        if (socket < 0) {
            // An interrupted call or a connection dropped before it was accepted says nothing
            // about the listener, so the loop goes on; other errors end the thread.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard guard(m2_lock);
        direct_state& d = direct();
        // kLinkPeers is one past the last index and stands for no free peer.
        std::size_t peer = kLinkPeers;
        for (std::size_t i = 0; i < kLinkPeers; ++i) {
            if (!d.peers[i].in_use) {
                peer = i;
                break;
            }
        }
        if (peer == kLinkPeers || !link_open(peer, socket)) {
            ::close(socket);
            continue;
        }
        link_peer& link = d.peers[peer];
        // Drops the id and member number of the link that used this peer before. A leftover member
        // number would make accept_join refuse the new player.
        link = {};
        link.in_use = true;
        link.socket = socket;
        link.address = from.sin_addr.s_addr;
        std::array<u8, kNpIdBytes> npid{};
        // When no context is found, the hello still goes out, with an id of zeros.
        if (const m2_context* c = m2_find_context(rooms().context)) {
            std::memcpy(npid.data(), c->npid, npid.size());
        }
        link_send(peer, kLinkHello, npid.data(), npid.size());
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        online_print("Online: a player connected from %s\n", text);
        try {
            std::thread(host_peer_main, peer, socket, npid).detach();
        } catch (const std::system_error&) {
            link_close(peer);
        }
    }
}

} // namespace

void host_handle(std::size_t peer, u16 type, std::vector<u8>& payload) {
    link_peer& link = direct().peers[peer];
    switch (type) {
    case kLinkHello:
        // The id goes into the room record that every joiner checks: it is
        // kept terminated, whatever the joiner sent.
        if (payload.size() >= kNpIdBytes) {
            link_keep_npid(link.npid, payload);
        }
        break;
    case kLinkRoomQuery:
        // Sent even when there is no room: the searching side then finds no match in the copy and
        // asks again later.
        link_send(peer, kLinkRoomCopy, &rooms().current, sizeof(room));
        break;
    case kLinkJoin:
        accept_join(peer, payload);
        break;
    case kLinkMemberData:
        member_data(peer, payload);
        break;
    case kLinkLeave:
        if (link.member) {
            const u16 member = link.member;
            // Zeroed first, so that link_ended does not report the same member again when the link
            // closes. The link stays open and may join anew.
            link.member = 0;
            member_left(member, 1);
        }
        break;
    default:
        break;
    }
}

// Call without m2_lock, which is taken inside. A listener that is already recorded is kept, so
// creating another room does not bind the port twice.
void host_listen() {
    direct_state& d = direct();
    {
        std::lock_guard guard(m2_lock);
        if (d.listener >= 0) {
            return;
        }
    }
    const u16 port = vantnet_port_setting("KW_ONLINE_PORT", kDefaultLinkPort);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* bind_to = std::getenv("KW_ONLINE_BIND");
    // A named address that is not one is not widened to every interface.
    bool usable = !bind_to || !bind_to[0] || ::inet_pton(AF_INET, bind_to, &at.sin_addr) == 1;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed while connections of an earlier run on this port still linger in
    // TIME_WAIT.
    const int one = 1;
    usable = usable && socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
             ::bind(socket, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(socket, kBacklog) == 0;
    if (usable) {
        try {
            std::thread(listener_main, socket).detach();
        } catch (const std::system_error&) {
            usable = false;
        }
    }
    if (!usable) {
        // The socket may be open even though the bind address was unusable, and it may be -1 when
        // creating it failed.
        if (socket >= 0) {
            ::close(socket);
        }
        online_print("Online: cannot listen on port %u (another program uses it?)\n", port);
        return;
    }
    {
        std::lock_guard guard(m2_lock);
        // Recorded after success alone: a failed attempt leaves the field negative, and the next
        // room created tries again.
        d.listener = socket;
    }
    online_print("Online: hosting, waiting for players on TCP port %u\n", port);
}

// Builds the room with this player as member 1, then reports through the request's callback.
// Expects m2_lock to be held by call.guard and releases it before it returns.
s32 direct_create_join_room(room_call& call) {
    room_state& s = rooms();
    room& r = s.current;
    const game_request& q = call.request;
    room_clear();
    r.in_room = 1;
    // Creation at second 1000 gives 1000 * 65536 + 19287 = 65555287. A room created one second
    // later has an id 65536 higher.
    r.id = static_cast<u64>(std::time(nullptr)) * 65536 + kRoomIdTag;
    // The record holds four members, and joiners refuse a copy that claims
    // more slots.
    const u16 slots = q.at<u16>(0);
    // A request for 0 slots gives 2, one for 3 gives 3, and one for 8 is cut to the four the
    // record holds.
    r.max_slots = std::min<u16>(slots ? slots : 2, kRoomMembers);
    r.flags = q.at<u32>(8);
    r.owner = 1;
    r.next_member = 2;
    s.context = call.context.id;
    s.my_member = 1;
    room_member_slot& me = r.members[0];
    me.in_use = 1;
    me.member = 1;
    std::memcpy(me.npid, call.context.npid, sizeof me.npid);
    me.team = q.at<u8>(2);
    me.join_date = console_ticks_now();
    const game_bin_attr* bins;
    std::size_t n = q.array(96, &bins);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) {
        store_bin(r.internal[i], bin_at(bins, i), 1);
    }
    if (q.array(128, &bins) > 0) {
        store_bin(r.external_one, bin_at(bins, 0), 1);
    }
    n = q.array(144, &bins);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) {
        store_bin(r.external_pair[i], bin_at(bins, i), 1);
    }
    n = q.array(160, &bins);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) {
        store_bin(me.bins[i], bin_at(bins, i), 1);
    }
    const game_int_attr* ints;
    n = q.array(112, &ints);
    // Attributes beyond kRoomInts are left out without an error.
    for (std::size_t i = 0; i < n && r.int_count < kRoomInts; ++i) {
        const game_int_attr a = int_at(ints, i);
        r.ints[r.int_count++] = {a.id, {}, a.value};
    }
    // Taken once the record is complete, since the callback gets this copy and not the live room.
    room_snapshot* snapshot = room_snapshot_new(1);
    online_print("Online: room %#llx created (%u slots, flags %#x)\n", static_cast<unsigned long long>(r.id),
                 r.max_slots, r.flags);
    print_searchables(r);
    const m2_request_option cb = m2_request_callback(call.context, call.option);
    const u32 id = m2_next_request_id(call.request_id);
    // host_listen locks m2_lock itself and would block forever if this thread still held it.
    call.guard.unlock();
    // direct_search_room uses the same test: a player that joins a host does not listen for
    // joiners of its own.
    if (!direct_joins()) {
        host_listen();
    }
    post_result(call.context.id, id, cb.callback, cb.argument, kM2CreateJoinRoom,
                snapshot ? kConsoleOk : np_error::m2_bad_argument, snapshot);
    return kConsoleOk;
}
