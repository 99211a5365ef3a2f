// The peer-to-peer wire records: the 20-byte datagram header, the relay
// frame, the relay token, the announcement and the server's address query
// and answer. Pure functions with length-checked parsers; multi-byte header
// fields are little-endian, addresses and real ports network order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "types.h"

enum p2p_packet_type : u8 {
    kP2pHello = 1,
    kP2pHelloAnswer = 2,
    kP2pSocketDatagram = 3,
    kP2pReliableOpen = 4,
    kP2pReliableMessage = 5,
    kP2pReliableAck = 6,
    kP2pReliableClose = 7,
    kP2pGoodbye = 8,
    kP2pReliableBundle = 9,
};

#pragma pack(push, 1)
struct p2p_datagram_header {
    char magic[2]; // "KW"
    u8 version;    // 3
    u8 type;       // p2p_packet_type
    u16 member;    // the sender's member id
    u16 a;         // source virtual port
    u16 b;         // destination virtual port
    u32 c;         // reliable UDP: sequence number or acknowledgement flag
    u32 d;         // reliable UDP: cumulative acknowledgement
    u16 length;    // payload bytes after the header
};
#pragma pack(pop)
static_assert(sizeof(p2p_datagram_header) == 20);
static_assert(offsetof(p2p_datagram_header, version) == 2);
static_assert(offsetof(p2p_datagram_header, type) == 3);
static_assert(offsetof(p2p_datagram_header, member) == 4);
static_assert(offsetof(p2p_datagram_header, a) == 6);
static_assert(offsetof(p2p_datagram_header, b) == 8);
static_assert(offsetof(p2p_datagram_header, c) == 10);
static_assert(offsetof(p2p_datagram_header, d) == 14);
static_assert(offsetof(p2p_datagram_header, length) == 18);

constexpr std::size_t kP2pHeaderBytes = 20;
constexpr u8 kP2pVersion = 3;
constexpr u8 kP2pFeatures = 0x01; // bit 0: understands message bundles
constexpr std::size_t kP2pMaxPayload = 9000;

enum p2p_relay_kind : u8 {
    kRelayRegister = 1,
    kRelayReady = 2,
    kRelayDatagram = 3,
};

using p2p_token = std::array<u8, 16>;

constexpr std::size_t kRelayFrameBytes = 21; // "KWRL", kind, token; a registration is exactly this
// The largest datagram the link receives: a relayed frame around a header
// and the largest payload.
constexpr std::size_t kP2pMaxReceive = kRelayFrameBytes + kP2pHeaderBytes + kP2pMaxPayload; // 9041

constexpr std::size_t kAnnouncementBytes = 13;
constexpr std::size_t kAddressQueryBytes = 27;

// A header for this player's datagram; the payload length is filled in.
p2p_datagram_header p2p_header(u8 type, u16 member, u16 a, u16 b, u32 c, u32 d, std::size_t payload);

// The header of a datagram that counts: at least 20 bytes, "KW", version 3,
// and its whole payload present. Nothing otherwise.
std::optional<p2p_datagram_header> p2p_parse_datagram(const u8* data, std::size_t size);

// A relay frame of the kind; a datagram follows for kind 3. Returns its size.
std::size_t p2p_relay_frame(u8 kind, const p2p_token& token, u8* out);

struct p2p_relay_view {
    u8 kind = 0;
    p2p_token token{};
    const u8* datagram = nullptr; // kind 3: what follows byte 21
    std::size_t datagram_size = 0;
};
// A frame longer than 20 bytes beginning "KWRL"; nothing otherwise.
std::optional<p2p_relay_view> p2p_parse_relay(const u8* data, std::size_t size);

// The pair's relay token: two 64-bit hashes over the room id and both
// member ids, the lower first, so both members compute the same.
p2p_token p2p_pair_token(u64 room, u16 member_a, u16 member_b);

// "KWP2P", the IPv4 address and UDP port (network order) and the member id.
void p2p_announcement(u32 address, u16 port, u16 member, u8 (&out)[kAnnouncementBytes]);
struct p2p_endpoint {
    u32 address = 0; // network order
    u16 port = 0;    // network order
};
// The address and port of an announcement (longer than 12 bytes, "KWP2P").
std::optional<p2p_endpoint> p2p_parse_announcement(const u8* data, std::size_t size);

// The address query: FF 83 FF FF FF FF 01, the online id (16 bytes, zero
// padded) and the local IPv4 address.
void p2p_address_query(const char* online_id, u32 local_address, u8 (&out)[kAddressQueryBytes]);
// The server's answer: at least 12 bytes beginning FF 83, the address it saw
// at 6 to 9 and the port at 10 and 11.
std::optional<p2p_endpoint> p2p_parse_address_answer(const u8* data, std::size_t size);

// The member a virtual address names, or nothing when it is not 10.77.x.y.
std::optional<u16> p2p_virtual_member(u32 address);

// Whether a datagram may go to the address and port (both network order):
// never to 0.0.0.0, 255.255.255.255, a multicast address or port 0.
bool p2p_sendable(u32 address, u16 port);
