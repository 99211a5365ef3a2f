// The link against the scripted peer: the direct path, the relay, outside
// input that must count as nothing, and liveness. Timers run ten times
// faster (a pass every 20 ms, hellos every 100 ms, the relay after 500 ms,
// silence fatal after 1 s).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "p2p_world.h"

namespace {
namespace p2p_link {

using kwtest::P2pWorld;
using kwtest::PeerDatagram;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr u16 kVport = 3000;

// The form in which the layer prints an address; the sockets in these tests all sit on the
// loopback address.
std::string at(u16 port) { return "127.0.0.1:" + std::to_string(port); }

// Makes a socket on vport, which the address holds in network byte order, and sets its option to
// 1. The tests then poll it with net_recvfrom and expect 0x80410123 while no datagram is queued.
s32 bound_socket(u16 vport) {
    const s32 s = net_socket("match", 2, 6, 0);
    p2p_sockaddr own{};
    own.family = 2;
    own.vport = htons(vport);
    net_bind(s, &own, sizeof own);
    const s32 on = 1;
    net_setsockopt(s, 0xFFFF, 0x1200, &on, 4);
    return s;
}

// A type 3 datagram carries socket data: a is the sender's vport, b the one it is meant for. With
// b equal to the vport of a bound socket, the payload comes out of that socket's net_recvfrom.
PeerDatagram to_socket(const P2pWorld& w, std::string payload, u16 vport = kVport) {
    PeerDatagram d = w.from_bob(3, std::move(payload));
    d.a = 77;
    d.b = vport;
    return d;
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Counts by prefix because the lines of interest end in measured numbers or ports that the test
// cannot know in full.
int lines_beginning(kwtest::OnlineChild& o, const std::string& head) {
    int n = 0;
    for (const std::string& line : kwtest::lines_of(o.printed())) {
        n += starts_with(line, head);
    }
    return n;
}

// Hellos that reached a socket within ms.
int hellos_within(const kwtest::UdpPeer& peer, int ms) {
    int n = 0;
    const auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end) {
        if (const auto got = peer.receive(10)) {
            const auto d = kwtest::parse_datagram(got->bytes);
            // Takes every datagram off the socket but counts only type 1. One that does not parse
            // adds nothing.
            n += d && d->type == 1;
        }
    }
    return n;
}

// Follows one connection from the first hellos to the statistics line, then checks that the hellos
// settle on one address and that repeated server answers are not printed again.
TEST(P2pLink, TheDirectPath) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        ONLINE_CHECK(o, w.join());
        // Before Bob's first datagram, hellos go to both his addresses.
        ONLINE_CHECK(o, w.expect(w.room, 1));
        ONLINE_CHECK(o, w.expect(w.announced, 1));
        // Bob stays quiet until both addresses have had a hello, because after his answer only one
        // of them gets any.
        w.answer_hellos();
        w.bob_sends(w.from_bob(1, "\x01"));
        const std::string reachable = "P2P: member 2 (Bob) reachable at " + at(w.announced.port());
        // This is the last of the three connection lines, so once it is there the earlier ones can
        // be counted without waiting.
        ONLINE_CHECK(o, kwtest::eventually([&] { return lines_beginning(o, "P2P: member 2 (Bob), direct: round trip ") == 1; },
                                           10000));
        ONLINE_CHECK(o, o.count(reachable) == 1);
        ONLINE_CHECK(o, o.count("P2P: connected to member 2 (Bob), directly") == 1);
        const auto lines = kwtest::lines_of(o.printed());
        const auto line_of = [&](const std::string& head) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (starts_with(lines[i], head)) {
                    return i;
                }
            }
            // A missing line gets an index past the end and so sorts last. That fails a comparison
            // when the earlier line is missing; the counts above make sure the later ones exist.
            return lines.size();
        };
        ONLINE_CHECK(o, line_of(reachable) < line_of("P2P: connected to member 2 (Bob), directly"));
        ONLINE_CHECK(o, line_of("P2P: connected to member 2") < line_of("P2P: member 2 (Bob), direct: round trip"));
        ONLINE_CHECK(o, p2p_member_established(2));
        // After it, hellos go only to where Bob answered from.
        while (w.room.receive(0)) {
        }
        // The socket was emptied just before, so hellos from the time before the answer do not
        // count. The 300 ms span three hello intervals, enough for one still sent to the room
        // address to show.
        ONLINE_CHECK(o, hellos_within(w.room, 300) == 0);
        ONLINE_CHECK(o, kwtest::bob_up.load() == 1 && kwtest::bob_down.load() == 0);
        // The server's view of this player, printed once however often asked
        // (every 1.5 s here).
        const std::string seen = "P2P: the server sees this player at " + at(w.layer_port);
        // The 27-byte datagrams outside the relay are the queries. At least two must have been
        // sent before a line printed once proves that a repeat is kept quiet.
        ONLINE_CHECK(o, kwtest::eventually(
                            [&] {
                                int queries = 0;
                                for (const auto& d : o.fake.datagrams()) {
                                    queries += !d.relay && d.bytes.size() == 27;
                                }
                                return queries >= 2;
                            },
                            10000));
        // Gives the answer to the latest query time to arrive, since a second line would be
        // printed only then.
        std::this_thread::sleep_for(milliseconds(100));
        ONLINE_CHECK(o, o.count(seen) == 1);
        ONLINE_CHECK(o, kwtest::bob_up.load() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Forces the relay and checks the order of the steps towards a connection, then sends socket data
// both ways over it.
TEST(P2pLink, ThroughTheRelay) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        // Set before join, so it already holds when the layer starts trying to reach Bob.
        setenv("KW_P2P_FORCE_RELAY", "1", 1);
        w.bob_registers();
        w.answer_hellos(1, true);
        const s32 s = bound_socket(kVport);
        ONLINE_CHECK(o, w.join());
        // Waits for the last of the four lines compared below, so the copy of the output taken
        // next holds them all.
        ONLINE_CHECK(o, kwtest::eventually(
                            [&] { return o.printed_line("P2P: connected to member 2 (Bob), through the relay"); }, 10000));
        const std::string out = o.printed();
        // The newline is part of the search, so a longer line with the same beginning is not taken
        // for this one.
        const auto where = [&](const std::string& line) { return out.find(line + "\n"); };
        const std::string order[] = {
            "P2P: no direct path to member 2 (Bob): using the relay",
            "P2P: the relay is ready for member 2",
            "P2P: member 2 (Bob) reached through the relay",
            "P2P: connected to member 2 (Bob), through the relay",
        };
        for (std::size_t i = 0; i < std::size(order); ++i) {
            // Checked before the order, because npos is the largest value and a missing line would
            // otherwise pass as coming later.
            ONLINE_CHECK(o, where(order[i]) != std::string::npos);
            ONLINE_CHECK(o, i == 0 || where(order[i - 1]) < where(order[i]));
        }
        ONLINE_CHECK(o, o.count("P2P: no direct path to member 2 (Bob): using the relay") == 1);
        // The layer registered with 21-byte frames.
        int registrations = 0;
        for (const auto& d : o.fake.datagrams()) {
            // Bob registers with the relay too, so frames from his port are left out and only the
            // layer's own are counted.
            if (d.relay && d.from_port != w.announced.port()) {
                const auto frame = kwtest::parse_relay(d.bytes);
                registrations += frame && frame->kind == 1 && d.bytes.size() == 21;
            }
        }
        ONLINE_CHECK(o, registrations >= 1);
        // A 9,000-byte datagram arrives whole through the relay (9,041 bytes
        // on the wire).
        const std::string big(9000, 'r');
        w.bob_relays(to_socket(w, big));
        // Larger than the payload, so a datagram delivered with extra bytes would show in n
        // instead of being cut to fit.
        std::string buffer(9100, '\0');
        s32 n = -1;
        // The call gives a negative value until the datagram is there, and n keeps the result of
        // the successful try for the check that follows.
        ONLINE_CHECK(o, kwtest::eventually([&] { return (n = net_recvfrom(s, buffer.data(), buffer.size(), 0, nullptr, nullptr)) > 0; },
                                           10000));
        ONLINE_CHECK(o, n == 9000 && buffer.substr(0, 9000) == big);
        // The socket's datagrams go out through the relay as well.
        p2p_sockaddr bob{};
        // The game names Bob by his member's virtual address and vport 77, not by a host address,
        // so the same call works whichever path the layer uses.
        bob.family = 2;
        bob.address = p2p_virtual_address(2);
        bob.vport = htons(77);
        ONLINE_CHECK(o, net_sendto(s, "via", 3, 0, &bob, sizeof bob) == 3);
        ONLINE_CHECK(o, kwtest::eventually(
                            [&] { return w.bob_received([](const auto& d) { return d.type == 3 && d.payload == "via"; }) == 1; },
                            10000));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Checks that the layer keeps registering while the relay stays silent, and sends no data frames
// into it meanwhile.
TEST(P2pLink, ARelayThatNeverConfirms) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        setenv("KW_P2P_FORCE_RELAY", "1", 1);
        // Withheld before anyone registers, so no early confirmation can slip through.
        o.fake.withhold_relay_ready(true);
        w.bob_registers();
        ONLINE_CHECK(o, w.join());
        // Returns two counts for the layer's own frames: kind 1, the registrations, and kind 3,
        // the frames that carry a datagram.
        const auto registrations = [&] {
            int n = 0;
            int relayed = 0;
            for (const auto& d : o.fake.datagrams()) {
                if (d.relay && d.from_port != w.announced.port()) {
                    const auto frame = kwtest::parse_relay(d.bytes);
                    n += frame && frame->kind == 1;
                    relayed += frame && frame->kind == 3;
                }
            }
            return std::pair{n, relayed};
        };
        // Ten registrations show that the layer repeats them, and give it ample time to send a
        // relayed frame too early.
        ONLINE_CHECK(o, kwtest::eventually([&] { return registrations().first >= 10; }, 10000));
        ONLINE_CHECK(o, registrations().second == 0);
        ONLINE_CHECK(o, !o.printed_line("P2P: the relay is ready for member 2"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The five seconds of the name are 500 ms here, since the world runs its timers ten times faster.
TEST(P2pLink, ASilentPeerIsTriedThroughTheRelayAfterFiveSeconds) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        // A value inherited from the environment would force the relay and skip the wait being
        // measured.
        unsetenv("KW_P2P_FORCE_RELAY");
        // Taken before join, so the measured time includes the layer's whole wait and cannot come
        // out shorter than it.
        const auto start = steady_clock::now();
        ONLINE_CHECK(o, w.join());
        const std::string line = "P2P: no direct path to member 2 (Bob): using the relay";
        ONLINE_CHECK(o, kwtest::eventually([&] { return o.printed_line(line); }, 10000));
        ONLINE_CHECK(o, steady_clock::now() - start >= milliseconds(500));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Outside input: each row must change nothing.
TEST(P2pLink, OutsideInputCountsAsNothing) {
    // Works in three stages: malformed datagrams before Bob is connected, forged ones from a
    // foreign socket once he is, and relayed frames with a wrong and a right token.
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        const s32 s = bound_socket(kVport);
        ONLINE_CHECK(o, w.join());
        // Bad headers from Bob's own address are not heard.
        PeerDatagram old = to_socket(w, "v2");
        old.version = 2;
        PeerDatagram past_end = to_socket(w, "long");
        // The payload has four bytes, so a length of 5 claims one byte more than was sent.
        past_end.length = 5;
        // A hello at this address shows that the layer already knows it as Bob's, so the datagrams
        // below can fail only by their contents.
        ONLINE_CHECK(o, w.expect(w.announced, 1));
        for (const std::string& bytes : {kwtest::build_datagram(old), kwtest::build_datagram(past_end),
                                         kwtest::build_datagram(w.from_bob(2, "\x01")).substr(0, 19)}) {
            w.announced.send(w.layer_port, bytes);
        }
        // About ten passes of the layer, enough for a wrongly accepted datagram to be printed or
        // queued.
        std::this_thread::sleep_for(milliseconds(200));
        ONLINE_CHECK(o, lines_beginning(o, "P2P: member 2 (Bob) reachable") == 0);
        char buffer[64];
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == static_cast<s32>(0x80410123));

        w.answer_hellos();
        w.bob_sends(w.from_bob(2, "\x01"));
        // Bob has to be connected before the forgeries, so that there is an address to displace
        // and a connection to close.
        ONLINE_CHECK(o, kwtest::eventually([] { return kwtest::bob_up.load() == 1; }, 10000));

        // A third socket speaking as member 2: its data, its goodbye and
        // its address count for nothing.
        kwtest::UdpPeer third;
        // Built just like Bob's own data; only the port it comes from differs, and that alone must
        // make the layer refuse it.
        third.send(w.layer_port, kwtest::build_datagram(to_socket(w, "forged")));
        third.send(w.layer_port, kwtest::build_datagram(w.from_bob(8)));
        std::this_thread::sleep_for(milliseconds(300));
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == static_cast<s32>(0x80410123));
        ONLINE_CHECK(o, lines_beginning(o, "P2P: member 2 (Bob) reachable at " + at(third.port())) == 0);
        ONLINE_CHECK(o, !o.printed_line("P2P: member 2 closed its match connection"));
        ONLINE_CHECK(o, p2p_member_established(2) && kwtest::bob_down.load() == 0);
        ONLINE_CHECK(o, hellos_within(third, 300) == 0); // the direct address stayed Bob's

        // A relayed frame with another pair's token is dropped; with the
        // pair's own it is taken.
        const std::string inner = kwtest::build_datagram(to_socket(w, "relayed"));
        o.fake.send_udp(true, w.layer_port, kwtest::relay_frame(3, kwtest::pair_token(kwtest::kRoom, 1, 3), inner));
        std::this_thread::sleep_for(milliseconds(200));
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == static_cast<s32>(0x80410123));
        ONLINE_CHECK(o, !o.printed_line("P2P: member 2 (Bob) reached through the relay"));
        o.fake.send_udp(true, w.layer_port, kwtest::relay_frame(3, kwtest::pair_token(kwtest::kRoom, 1, 2), inner));
        // The length of "relayed" is 7. The forged payload has 6 bytes, so it could not satisfy
        // this check.
        ONLINE_CHECK(o, kwtest::eventually([&] { return net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == 7; },
                                           10000));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Gives the layer members whose addresses cannot be sent to, and looks at what the fake server
// receives for stray hellos.
TEST(P2pLink, NoDatagramGoesToAddressesThatNameNoHost) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        ONLINE_CHECK(o, w.join(false));
        const u16 fake_port = htons(o.fake.signaling_port());
        const struct {
            u16 member;
            u32 room_address;
            u32 announced_address;
            u16 announced_port;
        } members[] = {
            {3, htonl(0xE0000001), htonl(0xFFFFFFFF), fake_port}, // multicast and broadcast
            {4, 0, htonl(0x7F000001), 0},                         // port 0
            {5, 0, htonl(0), fake_port},                          // 0.0.0.0 would reach this host
        };
        for (const auto& m : members) {
            p2p_member(m.member, "X", m.room_address, fake_port);
            const std::string a = kwtest::announcement(m.announced_address, m.announced_port, m.member);
            // Each member gets an address from the room and one by announcement, as Bob does, so
            // both ways in are covered.
            p2p_room_message(reinterpret_cast<const u8*>(a.data()), a.size(), m.member);
        }
        // Twenty passes, each with hellos for every member that has not answered.
        std::this_thread::sleep_for(milliseconds(400));
        // Apart from relay traffic, the fake should hold only datagrams that begin with FF 83; any
        // other beginning is a stray.
        for (const auto& d : o.fake.datagrams()) {
            ONLINE_CHECK(o, d.relay || d.bytes.substr(0, 2) == "\xFF\x83");
        }
        // Bob's usable address did get a hello in the same run, so the result above does not come
        // from a layer that sends nothing.
        ONLINE_CHECK(o, w.expect(w.room, 1));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Covers three ways a connection ends: the peer falls silent, the peer says goodbye, and the game
// closes its sockets. Each runs in its own child, so the counts of connections gained and lost
// start afresh.
TEST(P2pLink, SilenceGoodbyesAndClosing) {
    const std::string statistics = "P2P: member 2 (Bob), direct: round trip ";
    {
        const kwtest::Result r = kwtest::run_in_child([&] {
            P2pWorld w(10);
            auto& o = w.o;
            ONLINE_CHECK(o, w.join());
            w.answer_hellos();
            // The connection must be up before Bob goes silent, or there would be none to lose.
            ONLINE_CHECK(o, kwtest::eventually([&] { return lines_beginning(o, statistics) == 1; }, 10000));
            w.stop_answering();
            ONLINE_CHECK(o, kwtest::eventually(
                                [&] { return o.printed_line("P2P: member 2 (Bob) stopped answering: connection lost"); },
                                10000));
            // Leaves time for a second loss report, which would raise bob_down to 2.
            std::this_thread::sleep_for(milliseconds(300));
            ONLINE_CHECK(o, kwtest::bob_down.load() == 1 && !p2p_member_established(2));
            bool full = false;
            for (const std::string& line : kwtest::lines_of(o.printed())) {
                unsigned rtt, low, high, sent, again;
                // A result of 5 means that all five numbers were read and the text between them
                // matched. The pattern covers the direct path only.
                full = full || std::sscanf(line.c_str(),
                                           "P2P: member 2 (Bob), direct: round trip %u ms (lowest %u, highest %u); %u "
                                           "messages sent, %u sent again",
                                           &rtt, &low, &high, &sent, &again) == 5;
            }
            ONLINE_CHECK(o, full);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << "silence\n" << r.err;
    }
    {
        const kwtest::Result r = kwtest::run_in_child([] {
            P2pWorld w(10);
            auto& o = w.o;
            ONLINE_CHECK(o, w.join());
            ONLINE_CHECK(o, w.connect_directly());
            w.bob_sends(w.from_bob(8));
            // The second goodbye must be ignored: one printed line and one loss in total.
            w.bob_sends(w.from_bob(8));
            ONLINE_CHECK(o, kwtest::eventually([] { return kwtest::bob_down.load() == 1; }, 10000));
            std::this_thread::sleep_for(milliseconds(200));
            ONLINE_CHECK(o, o.count("P2P: member 2 closed its match connection") == 1 && kwtest::bob_down.load() == 1);
            ONLINE_CHECK(o, hellos_within(w.announced, 300) == 0); // a closed peer gets no hellos
            return 0;
        });
        EXPECT_EQ(r.status, 0) << "goodbye\n" << r.err;
    }
    {
        const kwtest::Result r = kwtest::run_in_child([] {
            P2pWorld w(10);
            auto& o = w.o;
            ONLINE_CHECK(o, w.join());
            const s32 a = net_socket("one", 2, 6, 0);
            const s32 b = net_socket("two", 2, 6, 0);
            ONLINE_CHECK(o, w.connect_directly());
            // Counts only type 8, the goodbyes, and takes the hellos that arrive in the same 300
            // ms off the socket without counting them.
            const auto goodbyes = [&] {
                int n = 0;
                const auto end = steady_clock::now() + milliseconds(300);
                while (steady_clock::now() < end) {
                    if (const auto got = w.announced.receive(10)) {
                        const auto d = kwtest::parse_datagram(got->bytes);
                        n += d && d->type == 8;
                    }
                }
                return n;
            };
            // Socket b is still open, so closing a must not end the connection to Bob.
            ONLINE_CHECK(o, net_close(a) == 0 && goodbyes() == 0);
            // Closing the last socket sends the goodbye three times. UDP can lose datagrams, and a
            // repeat does no harm to the receiver, as the part above shows.
            ONLINE_CHECK(o, net_close(b) == 0 && goodbyes() == 3);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << "closing\n" << r.err;
    }
}

} // namespace p2p_link
} // namespace
