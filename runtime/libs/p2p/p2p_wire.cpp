/*
 * Turns the link's records into bytes and back, keeping no state, so it needs no lock. Builders
 * fill a buffer the caller provides, while parsers check the size and the leading bytes before
 * they copy out any field. A relayed datagram takes two steps: p2p_parse_relay strips the frame,
 * and what its view points to can then go to p2p_parse_datagram. Fields are copied with memcpy
 * because a received buffer need not be aligned for them.
 */
#include "p2p_wire.h"

#include <arpa/inet.h>
#include <xxhash.h>

#include <cstring>

#include "p2p.h"

namespace {

constexpr char kRelayMagic[4] = {'K', 'W', 'R', 'L'};
constexpr char kAnnounceMagic[5] = {'K', 'W', 'P', '2', 'P'};
// The token's two seeds: part of the protocol, the same in every copy and
// in the relay.
constexpr u64 kTokenSeeds[2] = {0x4B57524C41590001ull, 0x4B57524C41590002ull};

} // namespace

p2p_datagram_header p2p_header(u8 type, u16 member, u16 a, u16 b, u32 c, u32 d, std::size_t payload) {
    return {{'K', 'W'}, kP2pVersion, type, member, a, b, c, d, static_cast<u16>(payload)};
}

std::optional<p2p_datagram_header> p2p_parse_datagram(const u8* data, std::size_t size) {
    if (size < kP2pHeaderBytes) {
        return std::nullopt;
    }
    p2p_datagram_header h;
    std::memcpy(&h, data, sizeof h);
    // Bytes beyond the stated payload are accepted: 25 bytes with length 5 pass, with length 6
    // they do not.
    if (h.magic[0] != 'K' || h.magic[1] != 'W' || h.version != kP2pVersion || size < kP2pHeaderBytes + h.length) {
        return std::nullopt;
    }
    return h;
}

// `out` needs room for 21 bytes: 4 of magic, the kind and 16 of token. A datagram to be relayed
// goes right behind them.
std::size_t p2p_relay_frame(u8 kind, const p2p_token& token, u8* out) {
    std::memcpy(out, kRelayMagic, 4);
    out[4] = kind;
    std::memcpy(out + 5, token.data(), token.size());
    return kRelayFrameBytes;
}

std::optional<p2p_relay_view> p2p_parse_relay(const u8* data, std::size_t size) {
    if (size <= 20 || std::memcmp(data, kRelayMagic, 4) != 0) {
        return std::nullopt;
    }
    p2p_relay_view v;
    v.kind = data[4];
    std::memcpy(v.token.data(), data + 5, v.token.size());
    // At exactly 21 bytes the datagram stays null with size 0. Otherwise it points into `data`,
    // which must outlive the view.
    if (size > kRelayFrameBytes) {
        v.datagram = data + kRelayFrameBytes;
        v.datagram_size = size - kRelayFrameBytes;
    }
    return v;
}

p2p_token p2p_pair_token(u64 room, u16 member_a, u16 member_b) {
    // Sorting makes the order of the arguments irrelevant: members 7 and 3 hash the same 12 bytes
    // as 3 and 7.
    const u16 low = member_a < member_b ? member_a : member_b;
    const u16 high = member_a < member_b ? member_b : member_a;
    u8 input[12];
    std::memcpy(input, &room, 8);
    std::memcpy(input + 8, &low, 2);
    std::memcpy(input + 10, &high, 2);
    p2p_token token;
    for (int i = 0; i < 2; ++i) {
        const u64 hash = XXH3_64bits_withSeed(input, sizeof input, kTokenSeeds[i]);
        std::memcpy(token.data() + 8 * i, &hash, 8);
    }
    return token;
}

void p2p_announcement(u32 address, u16 port, u16 member, u8 (&out)[kAnnouncementBytes]) {
    std::memcpy(out, kAnnounceMagic, 5);
    std::memcpy(out + 5, &address, 4);
    std::memcpy(out + 9, &port, 2);
    std::memcpy(out + 11, &member, 2);
}

std::optional<p2p_endpoint> p2p_parse_announcement(const u8* data, std::size_t size) {
    // Requires all 13 bytes, though the member id in the last two is not read.
    if (size <= 12 || std::memcmp(data, kAnnounceMagic, 5) != 0) {
        return std::nullopt;
    }
    p2p_endpoint e;
    std::memcpy(&e.address, data + 5, 4);
    std::memcpy(&e.port, data + 9, 2);
    return e;
}

void p2p_address_query(const char* online_id, u32 local_address, u8 (&out)[kAddressQueryBytes]) {
    static constexpr u8 kHead[7] = {0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    std::memcpy(out, kHead, sizeof kHead);
    std::memset(out + 7, 0, 16);
    // An id of 16 characters fills the field and leaves no terminator.
    std::strncpy(reinterpret_cast<char*>(out + 7), online_id ? online_id : "", 16);
    std::memcpy(out + 23, &local_address, 4);
}

std::optional<p2p_endpoint> p2p_parse_address_answer(const u8* data, std::size_t size) {
    if (size < 12 || data[0] != 0xFF || data[1] != 0x83) {
        return std::nullopt;
    }
    p2p_endpoint e;
    std::memcpy(&e.address, data + 6, 4);
    std::memcpy(&e.port, data + 10, 2);
    return e;
}

u32 p2p_virtual_address(u16 member) { return htonl(0x0A4D0000u | member); }

std::optional<u16> p2p_virtual_member(u32 address) {
    const u32 host = ntohl(address);
    if ((host >> 16) != 0x0A4D) {
        return std::nullopt;
    }
    return static_cast<u16>(host & 0xFFFF);
}

bool p2p_sendable(u32 address, u16 port) {
    const u32 host = ntohl(address);
    return port != 0 && host != 0 && host != 0xFFFFFFFFu && (host >> 28) != 0xE;
}
