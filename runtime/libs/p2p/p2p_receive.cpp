// What the I/O thread received: the server's address answers and relay
// frames, and the datagrams of peers, which count only from where the
// server said the peer is (or through the relay with the pair's token).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "online_debug.h"
#include "online_time.h"
#include "p2p_state.h"
#include "rudp.h"

namespace {

// Applies one received datagram to the shared state under its lock. Signalling answers update the
// public address, relay frames mark a peer ready or carry an inner datagram, and peer traffic goes
// through datagram, which checks the sender, notes the path and acts on the type. From there
// socket data goes to the game's socket queues and reliable packets to rudp_receive. Connection
// changes are only queued on the way and are delivered once the lock is released.
constexpr u64 kSampleCapMs = 60000;
constexpr std::size_t kFifoLimit = 256;

bool from(u32 address, u16 port, u32 want_address, u16 want_port) {
    // Port 0 marks an address that is not known, so it matches nothing.
    return want_port != 0 && address == want_address && port == want_port;
}

void take_sample(p2p_peer& peer, u64 now) {
    const u32 sample = static_cast<u32>(std::min<u64>(now - peer.last_hello, kSampleCapMs));
    if (peer.samples == 0) {
        peer.smoothed_rtt = sample;
        peer.rtt_variation = sample / 2;
        peer.lowest_rtt = peer.highest_rtt = sample;
        peer.samples = 1;
        online_print("P2P: member %u (%s), %s: round trip %u ms\n", peer.member, peer.name,
                     peer.via_relay ? "through the relay" : "direct", sample);
        peer.last_report = now;
        return;
    }
    const u32 old = peer.smoothed_rtt;
    // The new sample weighs one eighth, and the 4 rounds to nearest: old 100 and sample 180 give
    // (180 + 700 + 4) / 8 = 110. The variation is measured against the old average: from 50 it
    // becomes (80 + 150) / 4 = 57.
    peer.smoothed_rtt = (sample + 7 * old + 4) / 8;
    peer.rtt_variation = ((sample > old ? sample - old : old - sample) + 3 * peer.rtt_variation) / 4;
    peer.lowest_rtt = std::min(peer.lowest_rtt, sample);
    peer.highest_rtt = std::max(peer.highest_rtt, sample);
    ++peer.samples;
}

void socket_datagram(p2p_state& s, const p2p_peer& peer, const p2p_datagram_header& h, const u8* payload) {
    for (p2p_socket& socket : s.sockets) {
        // b holds the virtual port the datagram is meant for; without a socket on it the datagram
        // is dropped.
        if (!socket.in_use || socket.vport != h.b) {
            continue;
        }
        // A full queue drops the new datagram and keeps the older ones.
        if (socket.fifo.size() < kFifoLimit) {
            socket.fifo.push_back({std::vector<u8>(payload, payload + h.length), h.a, p2p_virtual_address(peer.member)});
            s.arrived.notify_all();
        }
        return;
    }
}

void goodbye(p2p_peer& peer) {
    // A repeated goodbye changes nothing, and room matching hears of the loss only if the member
    // had been connected. closed stays set, so the check at the end of datagram does not connect
    // it again.
    if (peer.closed) {
        return;
    }
    peer.closed = true;
    if (peer.connected) {
        p2p_report(peer.member, false);
        peer.connected = false;
    }
    online_print("P2P: member %u closed its match connection\n", peer.member);
    if (peer.samples) {
        p2p_print_statistics(peer);
    }
}

// A datagram that claims a member, with `lock` held. A relayed one counts
// with the pair's token; a direct one only from the member's announced or
// room address, so that no other host can speak as the member or take its
// path over.
void datagram(p2p_state& s, const u8* data, std::size_t size, u32 address, u16 port, const p2p_token* relay_token) {
    const auto h = p2p_parse_datagram(data, size);
    if (!h) {
        return;
    }
    p2p_peer* peer = p2p_find_peer(h->member);
    if (!peer) {
        return;
    }
    if (relay_token ? *relay_token != peer->token
                    : !from(address, port, peer->announced_address, peer->announced_port) &&
                          !from(address, port, peer->room_address, peer->room_port)) {
        return;
    }
    const u8* payload = data + kP2pHeaderBytes;
    const u64 now = online_now_ms();
    // Set only after the sender check, so a refused datagram does not keep a silent member alive.
    peer->last_heard = now;
    if (relay_token) {
        // Said once, on the first datagram through the relay, whichever side
        // switched to it first.
        if (!peer->relay_heard) {
            online_print("P2P: member %u (%s) reached through the relay\n", peer->member, peer->name);
        }
        peer->relay_heard = true;
        peer->via_relay = true;
    } else if (peer->direct_port == 0 || peer->direct_address != address || peer->direct_port != port) {
        online_print("P2P: member %u (%s) reachable at %s:%u\n", peer->member, peer->name, p2p_dotted(address).c_str(),
                     ntohs(port));
        // Direct packets go to the address heard last, so the path follows a member that switches
        // between its two known addresses.
        peer->direct_address = address;
        peer->direct_port = port;
    }
    peer->heard = true;
    switch (h->type) {
    case kP2pSocketDatagram:
        socket_datagram(s, *peer, *h, payload);
        break;
    case kP2pHello: {
        if (h->length) {
            peer->features = payload[0];
        }
        const u8 features = kP2pFeatures;
        // Answered whether or not the member is connected yet, since the other side needs this
        // answer to complete its own connection.
        p2p_send_packet(*peer, kP2pHelloAnswer, 0, 0, 0, 0, &features, 1);
        break;
    }
    case kP2pHelloAnswer:
        if (h->length) {
            peer->features = payload[0];
        }
        peer->answered = true;
        // Set only by hellos on a standing connection. Clearing it lets one hello give one sample,
        // even if its answer arrives twice.
        if (peer->hello_pending) {
            peer->hello_pending = false;
            take_sample(*peer, now);
        }
        break;
    case kP2pGoodbye:
        goodbye(*peer);
        break;
    case kP2pReliableOpen:
    case kP2pReliableMessage:
    case kP2pReliableAck:
    case kP2pReliableClose:
    case kP2pReliableBundle:
        rudp_receive(*peer, *h, payload, now);
        break;
    default:
        break;
    }
    // Both directions must work: heard shows that the member's datagrams arrive here, answered
    // that a hello from here arrived there.
    if (!peer->connected && !peer->closed && peer->heard && peer->answered) {
        peer->connected = true;
        online_print("P2P: connected to member %u (%s), %s\n", peer->member, peer->name,
                     peer->via_relay ? "through the relay" : "directly");
        p2p_report(peer->member, true);
    }
}

void relay_frame(p2p_state& s, const u8* data, std::size_t size) {
    const auto frame = p2p_parse_relay(data, size);
    if (!frame) {
        return;
    }
    if (frame->kind == kRelayReady) {
        for (p2p_peer& peer : s.peers) {
            // The frame names the pair by its token alone, so the peer is searched by it. A
            // repeated ready frame is passed over without another line.
            if (peer.in_use && peer.token == frame->token && !peer.relay_ready) {
                peer.relay_ready = true;
                online_print("P2P: the relay is ready for member %u\n", peer.member);
            }
        }
    } else if (frame->kind == kRelayDatagram && frame->datagram) {
        // No sender address is given, because for relayed data the token decides who is speaking.
        datagram(s, frame->datagram, frame->datagram_size, 0, 0, &frame->token);
    }
}

void address_answer(p2p_state& s, const u8* data, std::size_t size) {
    const auto seen = p2p_parse_address_answer(data, size);
    // The query is repeated regularly, so an unchanged answer is dropped and only a change is
    // stored and printed.
    if (!seen || (seen->address == s.public_address && seen->port == s.public_port)) {
        return;
    }
    s.public_address = seen->address;
    s.public_port = seen->port;
    online_print("P2P: the server sees this player at %s:%u\n", p2p_dotted(seen->address).c_str(), ntohs(seen->port));
}

} // namespace

void p2p_receive(const u8* data, std::size_t size, p2p_source source, u32 address, u16 port) {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        switch (source) {
        case p2p_source::signaling:
            address_answer(s, data, size);
            break;
        case p2p_source::relay:
            relay_frame(s, data, size);
            break;
        case p2p_source::direct:
            datagram(s, data, size, address, port, nullptr);
            break;
        }
    }
    // Outside the guarded block, because it takes the lock again. Changes caused by this datagram
    // thus go out before the timers run.
    p2p_deliver_events();
}
