// The room as the link layer knows it: this player's member id, a peer per
// other member, and the announcements that tell the members where this
// player listens.
#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "console_error.h"
#include "online_debug.h"
#include "online_time.h"
#include "p2p_state.h"
#include "rudp.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

constexpr u16 kDefaultGamePort = 3658;
constexpr std::size_t kOnlineIdLength = 16;

void free_peers(p2p_state& s) {
    for (p2p_peer& peer : s.peers) {
        peer = {};
    }
}

// The announcer: one thread that sends this player's address, port and
// member id to the room (command 115) whenever something asked for it since
// its last send. What it sends is read when it sends, so any number of
// requests while one is on its way make one more announcement, never more
// threads or a longer queue.
struct announcer_state {
    std::mutex lock;
    std::condition_variable due_cond;
    bool due = false;
    bool started = false;
};

// Never destroyed: the announcer waits on it for the rest of the process,
// and destroying a condition variable that a thread waits on blocks the
// process's exit for good.
announcer_state& announcer() {
    static announcer_state* const state = new announcer_state;
    return *state;
}

void send_announcement() {
    const u32 address = p2p_local_address();
    p2p_state& s = p2p();
    u8 payload[kAnnouncementBytes];
    vantnet::RoomMessageRequest message;
    {
        std::lock_guard guard(s.lock);
        if (s.room == 0) {
            return;
        }
        p2p_announcement(address, s.local_port, s.member, payload);
        message.set_room_id(s.room);
    }
    message.set_to_all(1);
    message.set_payload(payload, sizeof payload);
    vantnet_request(kVantnetRoomMessage, &message, nullptr, nullptr, nullptr);
}

[[noreturn]] void announcer_main() {
    online_thread_attach("P2PAnnounce");
    announcer_state& a = announcer();
    for (;;) {
        {
            std::unique_lock guard(a.lock);
            a.due_cond.wait(guard, [&] { return a.due; });
            a.due = false;
        }
        send_announcement();
    }
}

void announce() {
    announcer_state& a = announcer();
    std::lock_guard guard(a.lock);
    a.due = true;
    if (!a.started) {
        try {
            std::thread(announcer_main).detach();
            a.started = true;
        } catch (const std::system_error&) {
            // The members announce themselves too; the next change tries again.
        }
    }
    a.due_cond.notify_one();
}

} // namespace

void p2p_room_joined(u64 room, u16 member) {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        if (room != s.room) {
            free_peers(s);
        }
        s.room = room;
        s.member = member;
    }
    announce();
}

void p2p_member(u16 member, const char* online_id, u32 address, u16 port) {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        if (member == s.member) {
            return;
        }
        p2p_peer* peer = p2p_find_peer(member);
        // The server may tell of a member again: nothing changed, nothing
        // to announce.
        if (peer && std::strncmp(peer->name, online_id ? online_id : "", kOnlineIdLength) == 0 &&
            (!address || (address == peer->room_address && port == peer->room_port))) {
            return;
        }
        if (!peer) {
            for (p2p_peer& slot : s.peers) {
                if (!slot.in_use) {
                    slot = {};
                    slot.in_use = true;
                    slot.member = member;
                    slot.created = online_now_ms();
                    slot.token = p2p_pair_token(s.room, s.member, member);
                    peer = &slot;
                    break;
                }
            }
        }
        if (peer) {
            std::snprintf(peer->name, sizeof peer->name, "%.16s", online_id ? online_id : "");
            if (address) {
                peer->room_address = address;
                peer->room_port = port;
            }
        }
    }
    announce();
}

void p2p_room_message(const u8* payload, std::size_t length, u16 sender) {
    const auto announced = p2p_parse_announcement(payload, length);
    if (!announced) {
        return;
    }
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    p2p_peer* peer = p2p_find_peer(sender);
    if (!peer) {
        return;
    }
    peer->announced_address = announced->address;
    peer->announced_port = announced->port;
    if (runtime_online_debug()) {
        online_print("P2P: member %u announced %s:%u\n", sender, p2p_dotted(announced->address).c_str(),
                     ntohs(announced->port));
    }
}

void p2p_member_left(u16 member) {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        if (p2p_peer* peer = p2p_find_peer(member)) {
            if (!peer->closed && peer->samples) {
                p2p_print_statistics(*peer);
            }
            rudp_fail_member(member, kRudpClosed);
            *peer = {};
        }
    }
    p2p_deliver_events();
}

void p2p_room_left() {
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    free_peers(s);
    s.room = 0;
    s.member = 0;
}

bool p2p_member_established(u16 member) {
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    const p2p_peer* peer = p2p_find_peer(member);
    return peer && peer->connected;
}

void p2p_set_established(p2p_established_fn callback) {
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    s.established_cb = callback;
}

u16 p2p_game_port_locked() {
    const p2p_state& s = p2p();
    return s.game_port ? s.game_port : htons(kDefaultGamePort);
}

u16 p2p_game_port() {
    std::lock_guard guard(p2p().lock);
    return p2p_game_port_locked();
}
