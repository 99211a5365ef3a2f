/*
 * Checks the byte layouts of the peer-to-peer layer by setting its own builders and parsers
 * against the separate ones of the scripted peer. What one side builds must equal the other's
 * bytes or parse back to the same fields, and damaged or shortened input must be refused. No
 * sockets are opened; the tests work on buffers in memory and share no state. Addresses and ports
 * stay in network order throughout, while the datagram header fields are given and read in host
 * order.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p2p.h"
#include "p2p_wire.h"
#include "scripted_peer.h"

namespace {

// Returns a view and not a copy, so the string must outlive the call that uses it. A temporary as
// argument is fine, as it lives to the end of the full expression.
const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

TEST(P2pWire, DatagramHeaders) {
    kwtest::PeerDatagram d;
    d.type = 5;
    // Every byte from here to d.d is different, so a swapped byte order or two exchanged fields
    // cannot go unnoticed.
    d.member = 0x0102;
    d.a = 0x0304;
    d.b = 0x0506;
    d.c = 0x0708090A;
    d.d = 0x0B0C0D0E;
    d.payload = "xyz";
    const std::string good = kwtest::build_datagram(d);
    // 20 bytes of header and 3 of payload.
    ASSERT_EQ(good.size(), 23u);
    const auto h = p2p_parse_datagram(bytes_of(good), good.size());
    ASSERT_TRUE(h);
    // Copies: the packed fields may not be bound to references.
    EXPECT_EQ(u8{h->type}, 5);
    EXPECT_EQ(u16{h->member}, 0x0102);
    EXPECT_EQ(u16{h->a}, 0x0304);
    EXPECT_EQ(u16{h->b}, 0x0506);
    EXPECT_EQ(u32{h->c}, 0x0708090Au);
    EXPECT_EQ(u32{h->d}, 0x0B0C0D0Eu);
    EXPECT_EQ(u16{h->length}, 3);
    // Our own header writes what the table says.
    const p2p_datagram_header mine = p2p_header(5, 0x0102, 0x0304, 0x0506, 0x0708090A, 0x0B0C0D0E, 3);
    // Compares the raw struct with the wire bytes, so its packing and byte order both have to be
    // right.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mine), sizeof mine), good.substr(0, 20));

    kwtest::PeerDatagram old = d;
    old.version = 2;
    kwtest::PeerDatagram long_claim = d;
    // Claims 4 payload bytes where 3 follow: 20 + 4 is more than the 23 bytes given.
    long_claim.length = 4;
    std::string bad_magic = good;
    bad_magic[1] = 'X';
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"version 2", kwtest::build_datagram(old)},
        {"payload past the end", kwtest::build_datagram(long_claim)},
        {"19 bytes", good.substr(0, 19)},
        {"magic", bad_magic},
        {"empty", ""},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(p2p_parse_datagram(bytes_of(r.bytes), r.bytes.size())) << r.name;
    }
    // Bytes past the payload are allowed (the length field rules).
    const std::string longer = good + "tail";
    EXPECT_TRUE(p2p_parse_datagram(bytes_of(longer), longer.size()));
}

TEST(P2pWire, RelayFramesAndTokens) {
    // The ids are given in the opposite order to the next line, since each side of a pair may name
    // itself first.
    const p2p_token token = p2p_pair_token(0x1234, 2, 1);
    EXPECT_EQ(token, p2p_pair_token(0x1234, 1, 2)); // lower id first on both sides
    EXPECT_NE(token, p2p_pair_token(0x1234, 1, 3));
    EXPECT_NE(token, p2p_pair_token(0x1235, 1, 2));
    const kwtest::RelayToken theirs = kwtest::pair_token(0x1234, 1, 2);
    EXPECT_EQ(std::memcmp(token.data(), theirs.data(), 16), 0); // the relay and every copy agree

    u8 frame[kRelayFrameBytes];
    // 4 bytes of magic, 1 of kind and 16 of token.
    ASSERT_EQ(p2p_relay_frame(kRelayRegister, token, frame), 21u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 21), kwtest::relay_frame(1, theirs));

    const std::string relayed = kwtest::relay_frame(3, theirs, "KW-datagram");
    const auto v = p2p_parse_relay(bytes_of(relayed), relayed.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, 3);
    EXPECT_EQ(v->token, token);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->datagram), v->datagram_size), "KW-datagram");
    const std::string ready = kwtest::relay_frame(2, theirs);
    const auto r = p2p_parse_relay(bytes_of(ready), ready.size());
    ASSERT_TRUE(r);
    // A frame of exactly 21 bytes is valid but carries no datagram, which shows as a null pointer.
    EXPECT_EQ(r->datagram, nullptr);
    EXPECT_FALSE(p2p_parse_relay(bytes_of(ready), 20)); // a frame needs more than 20 bytes
    // Kind and token stay intact, so the magic alone causes the refusal.
    const std::string wrong = "KWRX" + ready.substr(4);
    EXPECT_FALSE(p2p_parse_relay(bytes_of(wrong), wrong.size()));
}

TEST(P2pWire, AnnouncementsAndAddressAnswers) {
    u8 mine[kAnnouncementBytes];
    p2p_announcement(htonl(0x7F000001), htons(4000), 2, mine);
    const std::string theirs = kwtest::announcement(htonl(0x7F000001), htons(4000), 2);
    // 5 bytes of magic, 4 of address, 2 of port and 2 of member make 13.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mine), 13), theirs);
    const auto e = p2p_parse_announcement(bytes_of(theirs), theirs.size());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address, htonl(0x7F000001));
    EXPECT_EQ(e->port, htons(4000));
    EXPECT_FALSE(p2p_parse_announcement(bytes_of(theirs), 12));
    // The length is right and only the fifth byte of the magic differs.
    EXPECT_FALSE(p2p_parse_announcement(bytes_of("KWP2Q" + theirs.substr(5)), 13));

    u8 query[kAddressQueryBytes];
    p2p_address_query("KilnWard", htonl(0x0A000005), query);
    // The name fills a 16-byte field, 8 letters and 8 zeros, between 7 leading bytes and the 4
    // address bytes: 27 in all. The lengths are explicit because a plain literal would end at its
    // first zero byte.
    const std::string want = std::string("\xFF\x83\xFF\xFF\xFF\xFF\x01KilnWard", 15) + std::string(8, '\0') +
                             std::string("\x0A\x00\x00\x05", 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(query), sizeof query), want);

    // The address starts at byte 6 and the port at byte 10; 0x0FA0 is 4000.
    const std::string answer = std::string("\xFF\x83\0\0\0\0\xC0\xA8\x01\x02\x0F\xA0", 12);
    const auto seen = p2p_parse_address_answer(bytes_of(answer), answer.size());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->address, htonl(0xC0A80102));
    EXPECT_EQ(seen->port, htons(4000));
    EXPECT_FALSE(p2p_parse_address_answer(bytes_of(answer), 11));
    EXPECT_FALSE(p2p_parse_address_answer(bytes_of("\xFF\x84" + answer.substr(2)), 12));
}

TEST(P2pWire, VirtualAddressesAndTargets) {
    EXPECT_EQ(p2p_virtual_address(2), htonl(0x0A4D0002));
    EXPECT_EQ(p2p_virtual_address(0x0102), htonl(0x0A4D0102));
    // The reverse of p2p_virtual_address: the low 16 bits are the member, the upper 16 must be
    // 0x0A4D.
    EXPECT_EQ(p2p_virtual_member(htonl(0x0A4D0102)), 0x0102);
    EXPECT_FALSE(p2p_virtual_member(htonl(0xC0A80002)));
    // Refused are the zero address, broadcast, port 0 and multicast, 0xE0000000 to 0xEFFFFFFF.
    // 0xDFFFFFFF, just below that range, is still accepted, and so is port 1.
    const struct {
        u32 address;
        u16 port;
        bool sendable;
    } targets[] = {
        {0x7F000001, 4000, true},  {0xC0A80102, 1, true},   {0x00000000, 4000, false}, {0xFFFFFFFF, 4000, false},
        {0xE0000001, 4000, false}, {0xEFFFFFFF, 4000, false}, {0xDFFFFFFF, 4000, true}, {0x7F000001, 0, false},
    };
    for (const auto& t : targets) {
        // The table is in host order for easy reading and is converted here.
        EXPECT_EQ(p2p_sendable(htonl(t.address), htons(t.port)), t.sendable) << std::hex << t.address << ":" << t.port;
    }
}

} // namespace
