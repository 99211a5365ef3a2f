// The link layer's state, shared by its files and by reliable UDP: the
// peers (one per other room member), the game's virtual sockets and the
// process state, all under one lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "p2p.h"
#include "p2p_wire.h"
#include "types.h"

constexpr std::size_t kP2pPeers = 8;
constexpr std::size_t kP2pSockets = 16;
constexpr s32 kP2pSocketBase = 0x7000;

// Times are online_now_ms(); addresses and real ports network order.
struct p2p_peer {
    bool in_use;
    u16 member;
    char name[17];
    u32 announced_address;
    u16 announced_port;
    u32 room_address;
    u16 room_port;
    u32 direct_address; // the source of the last datagram received directly
    u16 direct_port;
    bool heard;
    bool answered;
    bool connected; // reported to room matching as established
    bool closed;    // goodbye received or connection lost: no further hellos
    bool via_relay;
    bool relay_ready;
    bool relay_heard; // a datagram came through the relay
    u64 created;
    u64 last_heard;
    u64 last_hello;
    u8 features;
    bool hello_pending;
    u32 smoothed_rtt;
    u32 rtt_variation;
    u32 lowest_rtt;
    u32 highest_rtt;
    u32 samples;
    u32 messages_sent;
    u32 sent_again;
    u64 last_report;
    p2p_token token; // the pair's relay token
};

struct p2p_received {
    std::vector<u8> payload;
    u16 vport;   // the sender's virtual port
    u32 address; // the sender's virtual address
};

struct p2p_socket {
    bool in_use;
    s32 id;
    s32 type;
    bool non_blocking;
    u16 vport;     // host order
    u16 real_port; // network order
    std::deque<p2p_received> fifo;
    u32 serial; // counts the record's openings, so a waiting reader sees a close
};

struct p2p_state {
    // `lock` guards everything here and reliable UDP's state; `arrived`
    // wakes readers of sockets and reliable contexts.
    std::mutex lock;
    std::condition_variable arrived;
    int udp = -1;
    u16 local_port = 0;    // network order
    u32 local_address = 0; // network order
    u32 public_address = 0;
    u16 public_port = 0;
    u64 room = 0;
    u16 member = 0;
    bool started = false;
    bool io_thread_started = false;
    u16 game_port = 0; // network order, 0 until a socket is bound with a port
    u16 pending_up[kP2pPeers] = {};
    std::size_t up_count = 0;
    u16 pending_down[kP2pPeers] = {};
    std::size_t down_count = 0;
    p2p_established_fn established_cb = nullptr;
    u64 last_query = 0;
    u64 last_pass = 0;
    p2p_peer peers[kP2pPeers] = {};
    p2p_socket sockets[kP2pSockets] = {};
};

p2p_state& p2p();

// The server's relay port: KW_VANTNET_RELAY_PORT when it parses to 1..65535,
// else 31316 (host order).
u16 p2p_relay_port();
// An IPv4 address (network order) as dotted text.
std::string p2p_dotted(u32 address);
// This player's local IPv4 address, found again while it is not known.
// Without `lock`.
u32 p2p_local_address();

// With `lock` held:
p2p_peer* p2p_find_peer(u16 member);
u16 p2p_game_port_locked();
// Sends one datagram to the peer: through the relay, else to its direct
// address, else (hellos only) to its announced and room addresses. False
// when it did not go out (no path, or the socket refused it: its buffer
// full, say), for reliable UDP to try again later.
bool p2p_send_packet(p2p_peer& peer, u8 type, u16 a, u16 b, u32 c, u32 d, const u8* payload, std::size_t size);
// Sends bytes to an address unless it must not be sent to: false when
// nothing went out.
bool p2p_send_to(u32 address, u16 port, const void* data, std::size_t size);
void p2p_print_statistics(const p2p_peer& peer);
// Queues the member for the established callback.
void p2p_report(u16 member, bool up);
// The game's network error number, shared with the offline network answers.
void p2p_set_errno(s32 value);

// Without `lock`: runs the established callbacks and reliable UDP's event
// handlers that were queued.
void p2p_deliver_events();
