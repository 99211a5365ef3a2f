/*
 * Checks what the signalling queries tell the game about room members: status, address, port and
 * the records chosen by code. No other player is connected; each case fills a room, writes the
 * peer table by hand under its lock, and then asks. Server mode reads the p2p() peers, direct mode
 * the direct() link peers, and the environment variables set at the top of each child choose
 * between them. Addresses and ports are compared in network byte order throughout.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "direct_link.h"
#include "m2_game.h"
#include "np.h"
#include "p2p_state.h"
#include "process.h"
#include "room_fill.h"

namespace {

using kwtest::fill_room;

// The result is in network byte order, as the game gets it, so it compares directly with address
// fields without htonl.
std::uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The starting values differ from every expected answer, so an output that was never written
// cannot pass for a zero.
struct Status {
    s32 result = -1;
    s32 status = -1;
    u32 address = 0xFFFFFFFF;
    u16 port = 0xFFFF;
};

Status status_of(u16 context, u16 member) {
    Status s;
    s.result = m2_signaling_status(context, 0, member, &s.status, &s.address, &s.port);
    return s;
}

// Ann is this player (member 1); Bob (2) and Cid (3) are in the room.
void three_players(u16 context, u16 me = 1) {
    fill_room(0x99, 4, 1, {{1, "Ann"}, {2, "Bob"}, {3, "Cid"}}, context, me);
}

TEST(M2Signaling, ServerModeNeedsAConnectedMember) {
    const kwtest::Result r = kwtest::run_in_child([] {
        setenv("KW_VANTNET_SERVER", "127.0.0.1:1", 1);
        const u16 context = kwtest::game_context();
        three_players(context);
        {
            std::lock_guard guard(p2p().lock);
            // Slots are deliberately out of step with member numbers: slot 0 holds member 3 and
            // slot 1 holds member 2. A lookup by index would mix up Cid and Bob.
            p2p().peers[0].in_use = true;
            p2p().peers[0].member = 3;
            p2p().peers[0].connected = true;
            p2p().peers[1].in_use = true;
            p2p().peers[1].member = 2;
        }
        const Status cid = status_of(context, 3);
        KW_CHILD_CHECK(cid.result == 0 && cid.status == 2);
        KW_CHILD_CHECK(cid.address == ip("10.77.0.3") && cid.port == htons(3658));
        const Status bob = status_of(context, 2); // known, not connected
        KW_CHILD_CHECK(bob.result == 0 && bob.status == 0 && bob.address == 0 && bob.port == 0);
        // This player has no peer entry; the call still succeeds, with zeros in all outputs.
        const Status me = status_of(context, 1);
        KW_CHILD_CHECK(me.result == 0 && me.status == 0 && me.address == 0 && me.port == 0);
        // Each output only when given.
        s32 only = -1;
        KW_CHILD_CHECK(m2_signaling_status(context, 0, 3, &only, nullptr, nullptr) == 0 && only == 2);
        KW_CHILD_CHECK(m2_signaling_status(9, 0, 3, &only, nullptr, nullptr) == static_cast<s32>(0x80550C06));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// One environment with the answers expected from it. `signaling` is in host order and goes through
// htons before comparing; `cid` is read only in the joining row.
struct DirectCase {
    bool joins;
    const char* port; // KW_ONLINE_PORT, null: unset
    u32 bob;          // the address the game gets for Bob
    u32 cid;
    u16 signaling;
};

TEST(M2Signaling, DirectModeAddressesAndPort) {
    // A usable port setting gives the next port up, 4000 to 4001; unset and "junk" both fall back
    // to 31471.
    const DirectCase cases[] = {
        // A joiner reaches every member through the host.
        {true, nullptr, ip("192.168.1.9"), ip("192.168.1.9"), 31471},
        // A host reaches a member at its link peer's address, else loopback.
        {false, "4000", ip("192.168.1.7"), ip("127.0.0.1"), 4001},
        {false, "junk", ip("192.168.1.7"), ip("127.0.0.1"), 31471},
    };
    for (const DirectCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            unsetenv("KW_VANTNET_SERVER");
            c.joins ? setenv("KW_ONLINE_JOIN", "192.168.1.9", 1) : unsetenv("KW_ONLINE_JOIN");
            c.port ? setenv("KW_ONLINE_PORT", c.port, 1) : unsetenv("KW_ONLINE_PORT");
            const u16 context = kwtest::game_context();
            // A joiner plays as member 3, which makes member 1 one of the others and lets it be
            // queried below.
            three_players(context, c.joins ? 3 : 1);
            {
                std::lock_guard guard(m2_lock);
                // The joiner's only link is to the host and carries member 0, so the address
                // cannot be found by matching Bob's number. The host gets a link for Bob alone,
                // which leaves Cid to the loopback fallback.
                link_peer& p = direct().peers[c.joins ? 0 : 1];
                p.in_use = true;
                p.member = c.joins ? 0 : 2;
                p.address = c.joins ? ip("192.168.1.9") : ip("192.168.1.7");
            }
            const Status bob = status_of(context, 2);
            KW_CHILD_CHECK(bob.result == 0 && bob.status == 2 && bob.address == c.bob);
            KW_CHILD_CHECK(bob.port == htons(c.signaling));
            const u16 other = c.joins ? 1 : 3;
            const Status s = status_of(context, other);
            KW_CHILD_CHECK(s.status == 2 && s.address == (c.joins ? c.cid : ip("127.0.0.1")));
            u8 record[36];
            // Code 4 puts the address at offset 0 and the port at 4, and both must agree with the
            // status query.
            KW_CHILD_CHECK(m2_signaling_info(context, 0, 2, 4, record) == 0);
            u32 address;
            u16 port;
            std::memcpy(&address, record, 4);
            std::memcpy(&port, record + 4, 2);
            KW_CHILD_CHECK(address == c.bob && port == htons(c.signaling));
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.joins << " " << (c.port ? c.port : "-") << "\n" << r.err;
    }
}

TEST(M2Signaling, ConnectionInfoByCode) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        unsetenv("KW_ONLINE_JOIN");
        unsetenv("KW_ONLINE_PORT");
        const u16 context = kwtest::game_context();
        three_players(context);
        // Returns the whole buffer, or an empty string when the result code is not the expected
        // one, so the size check of 40 has to come before data is read. The buffer is four bytes
        // longer than the 36-byte record and prefilled with 0xEE, which exposes a write past the
        // end.
        const auto info = [&](u16 member, s32 code, s32 expected) {
            u8 record[40];
            std::memset(record, 0xEE, sizeof record);
            const s32 got = m2_signaling_info(context, 0, member, code, record);
            std::string bytes(reinterpret_cast<const char*>(record), sizeof record);
            return got == expected ? bytes : std::string();
        };
        const s32 absent = static_cast<s32>(0x80550C0A);
        std::string b = info(2, 1, 0);
        u32 value = 0;
        KW_CHILD_CHECK(b.size() == 40 && (std::memcpy(&value, b.data(), 4), value == 10000));
        // The value takes the first 4 bytes, the other 32 of the record are cleared, and byte 36
        // must still hold the fill.
        KW_CHILD_CHECK(b.substr(4, 32) == std::string(32, '\0') && b[36] == '\xEE');
        b = info(7, 1, absent); // not in the room: filled, and the error
        KW_CHILD_CHECK(b.size() == 40 && (std::memcpy(&value, b.data(), 4), value == 10000));
        b = info(7, 2, absent);
        KW_CHILD_CHECK(b.size() == 40 && (std::memcpy(&value, b.data(), 4), value == 10000000));
        for (const s32 code : {3, 7}) {
            b = info(2, code, 0);
            // The explicit length of 4 includes the terminating zero, so a longer name starting
            // with "Bob" would fail.
            KW_CHILD_CHECK(b.substr(0, 4) == std::string("Bob\0", 4));
            b = info(7, code, absent);
            KW_CHILD_CHECK(b.substr(0, 36) == std::string(36, '\0'));
        }
        b = info(7, 5, absent);
        KW_CHILD_CHECK(b.size() == 40 && (std::memcpy(&value, b.data(), 4), value == ip("127.0.0.1")));
        // An unrecognised code is no error for a member in the room: it succeeds with a cleared
        // record.
        b = info(2, 99, 0);
        KW_CHILD_CHECK(b.substr(0, 36) == std::string(36, '\0'));
        u8 record[36];
        KW_CHILD_CHECK(m2_signaling_info(9, 0, 2, 1, record) == static_cast<s32>(0x80550C06));
        KW_CHILD_CHECK(m2_signaling_info(context, 0, 2, 1, nullptr) == absent);

        // Prefilled so that a field left unwritten shows; the addresses are read at offsets 8 and
        // 12, and the value 1 at 16.
        u8 local[24];
        std::memset(local, 0xEE, sizeof local);
        KW_CHILD_CHECK(m2_signaling_local_net_info(local) == 0);
        u32 a = 0, c = 0, one = 0;
        std::memcpy(&a, local + 8, 4);
        std::memcpy(&c, local + 12, 4);
        std::memcpy(&one, local + 16, 4);
        KW_CHILD_CHECK(a == ip("127.0.0.1") && c == ip("127.0.0.1") && one == 1);
        // A null pointer gives the same code as a member who is not in the room, so `absent`
        // serves for both.
        KW_CHILD_CHECK(m2_signaling_local_net_info(nullptr) == absent);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
