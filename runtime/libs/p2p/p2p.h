// Peer-to-peer sockets in server mode: the game's datagram sockets, addressed
// by a virtual IPv4 address per room member (10.77.x.y) and a virtual port,
// carried over one host UDP socket, directly between players or through the
// server's relay. Room matching tells the layer about the room and its
// members, and hears back when a member becomes reachable or unreachable.
#pragma once

#include <cstddef>

#include "types.h"

// The game's socket address (16 bytes): length, family, port, IPv4 address
// (both network order), virtual port (network order), padding.
struct p2p_sockaddr {
    u8 length;
    u8 family;
    u16 port;
    u32 address;
    u16 vport;
    u8 zero[6];
};
static_assert(sizeof(p2p_sockaddr) == 16);

// Room matching's callback: the member became reachable (1) or not (0).
using p2p_established_fn = void (*)(u16 member, int up);

// Opens the UDP socket and starts the I/O thread, once: 0, or -1 after the
// reason was printed.
int p2p_start();
// A new room drops every peer; announces this player to the room.
void p2p_room_joined(u64 room, u16 member);
// Adds or updates a member (address and port network order, 0: unknown)
// and announces this player again.
void p2p_member(u16 member, const char* online_id, u32 address, u16 port);
// A room message from a member: its announcement.
void p2p_room_message(const u8* payload, std::size_t length, u16 sender);
void p2p_member_left(u16 member);
void p2p_room_left();
bool p2p_member_established(u16 member);
void p2p_set_established(p2p_established_fn callback);
// Member m's virtual address 10.77.(m / 256).(m mod 256), network order.
u32 p2p_virtual_address(u16 member);
// The game's default port (network order): the real port of the first
// socket bound with one, else 3658.
u16 p2p_game_port();

// Where a received datagram came from: the server's signalling port, its
// relay port, or anywhere else.
enum class p2p_source { direct, signaling, relay };
// One received datagram as the I/O thread hands it on, with the address and
// port (network order) it came from.
void p2p_receive(const u8* data, std::size_t size, p2p_source source, u32 from_address, u16 from_port);

// The game's socket functions.
s32 net_socket(const char* name, s32 family, s32 type, s32 protocol);
s32 net_bind(s32 socket, const p2p_sockaddr* address, u32 address_length);
s32 net_setsockopt(s32 socket, s32 level, s32 name, const void* value, u32 size);
s32 net_sendto(s32 socket, const void* data, u64 size, s32 flags, const p2p_sockaddr* to, u32 to_length);
s32 net_recvfrom(s32 socket, void* buffer, u64 size, s32 flags, p2p_sockaddr* from, u32* from_length);
s32 net_close(s32 socket);
s32 net_get_sock_info(s32 socket, void* info, s32 count, s32 flags);
