/*
 * Checks the net_* socket calls for peer-to-peer traffic from the caller's side, with a scripted
 * peer, Bob, at the other end. Each test builds a P2pWorld inside a child process and passes when
 * the child ends with status 0. The vport a socket is bound to decides which of Bob's datagrams it
 * gets. Bob can send only after connect_directly has learned the layer's port from his first
 * hello, and that needs join to have put him in the room. The first test covers results, error
 * numbers and queueing, the second reads that block.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "offline_answers.h"
#include "p2p_world.h"

namespace {

using kwtest::P2pWorld;
using kwtest::PeerDatagram;

constexpr u16 kGamePort = 9999;
constexpr u16 kVport = 3000;
constexpr u16 kOtherVport = 3001;

p2p_sockaddr address_of(u16 member, u16 vport, u16 port = 0) {
    p2p_sockaddr a{};
    a.length = sizeof a;
    a.family = 2;
    a.port = htons(port);
    a.address = p2p_virtual_address(member);
    a.vport = htons(vport);
    return a;
}

// Has to be read before another call fails and replaces the number. In the results tested here the
// low byte repeats it: 0x80410133 ends in 0x33, which is 51.
s32 error_number() { return *net_errno_location(); }

// A socket datagram from Bob's vport 77 to a vport of ours.
PeerDatagram datagram_to(const P2pWorld& w, u16 vport, std::string payload) {
    // In a type 3 datagram, a is the sender's vport and b the receiver's, both in host order here.
    // One that we send to Bob shows the mirror image: a is kVport and b is 77.
    PeerDatagram d = w.from_bob(3, std::move(payload));
    d.a = 77;
    d.b = vport;
    return d;
}

// Reads from a non-blocking socket until something comes (or 10 s pass).
s32 read_soon(s32 socket, void* buffer, u64 size, p2p_sockaddr* from = nullptr, u32* from_length = nullptr) {
    s32 n = -1;
    // Each attempt returns at once because of flag 0x80 and leaves its result in n. After a
    // timeout n still holds the last negative result, so a caller that compares it with a size
    // fails.
    kwtest::eventually([&] { return (n = net_recvfrom(socket, buffer, size, 0x80, from, from_length)) >= 0; }, 10000);
    return n;
}

TEST(P2pSockets, CallsAgainstAScriptedPeer) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        const s32 s = net_socket("match", 2, 6, 0);
        ONLINE_CHECK(o, s == 0x7000);
        const p2p_sockaddr own = address_of(0, kVport, kGamePort);
        ONLINE_CHECK(o, net_bind(s, &own, sizeof own) == 0);
        const s32 other = net_socket("sentinel", 2, 6, 0);
        // The port differs from kGamePort so that the check below can tell which of the two binds
        // set the game port.
        const p2p_sockaddr own_other = address_of(0, kOtherVport, 1234);
        ONLINE_CHECK(o, net_bind(other, &own_other, sizeof own_other) == 0);
        ONLINE_CHECK(o, p2p_game_port() == htons(kGamePort)); // the first socket bound with a port

        // Member 2 is not a peer yet.
        const p2p_sockaddr bob = address_of(2, 77);
        // The address is well formed, but join has not run yet; the same bob is accepted further
        // down, once it has.
        ONLINE_CHECK(o, net_sendto(s, "x", 1, 0, &bob, sizeof bob) == static_cast<s32>(0x80410133));
        ONLINE_CHECK(o, error_number() == 51);
        ONLINE_CHECK(o, net_sendto(s, "x", 1, 0, nullptr, 0) == static_cast<s32>(0x80410133));
        const p2p_sockaddr lan = [] {
            p2p_sockaddr a = address_of(2, 77);
            a.address = htonl(0xC0A80002);
            return a;
        }();
        ONLINE_CHECK(o, net_sendto(s, "x", 1, 0, &lan, sizeof lan) == static_cast<s32>(0x80410133));

        // The calls run while the array is being initialised, before the loop compares the first
        // result.
        const struct {
            const char* name;
            s32 result;
            s32 expected;
            s32 errno_value;
        } rows[] = {
            {"family 1", net_socket("a", 1, 6, 0), static_cast<s32>(0x80410133), 51},
            {"type 10", net_socket("a", 2, 10, 0), static_cast<s32>(0x8041012B), 43},
            {"type 1", net_socket("a", 2, 1, 0), static_cast<s32>(0x80410133), 51},
        };
        for (const auto& row : rows) {
            ONLINE_CHECK(o, row.result == row.expected);
        }
        // Called again so that the error number is read right after this failure and not after the
        // table's last one.
        ONLINE_CHECK(o, (net_socket("a", 2, 10, 0), error_number() == 43));
        // The refused calls used up no handle: two sockets are open, so the next is 0x7002.
        ONLINE_CHECK(o, (net_socket("a", 2, 6, 5) == 0x7002));
        // Takes handles 0x7003 to 0x700F. That makes 16 open sockets, and the next request fails
        // with 48.
        for (s32 i = 3; i < 16; ++i) {
            ONLINE_CHECK(o, net_socket("a", 2, 6, 0) == 0x7000 + i);
        }
        ONLINE_CHECK(o, net_socket("a", 2, 6, 0) == static_cast<s32>(0x80410130) && error_number() == 48);
        // Starts at 2 to keep 0x7000 and 0x7001, which are s and other, open for the rest of the
        // test.
        for (s32 i = 2; i < 16; ++i) {
            ONLINE_CHECK(o, net_close(0x7000 + i) == 0);
        }
        // One past the last handle, then one before the first. The 0x7005 used after them is in
        // range but has just been closed.
        ONLINE_CHECK(o, net_close(0x7010) == static_cast<s32>(0x80410109) && error_number() == 9);
        ONLINE_CHECK(o, net_close(0x6FFF) == static_cast<s32>(0x80410109));
        ONLINE_CHECK(o, net_bind(0x7005, &own, sizeof own) == static_cast<s32>(0x80410109));
        ONLINE_CHECK(o, net_get_sock_info(0x7000, nullptr, 0, 0) == static_cast<s32>(0x80410116));
        ONLINE_CHECK(o, error_number() == 22 && o.printed_line("P2P: sceNetGetSockInfo(0x7000) not answered"));

        // Nothing queued: a non-blocking socket, or flag 0x80, does not wait.
        char buffer[128];
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0x80, nullptr, nullptr) == static_cast<s32>(0x80410123));
        ONLINE_CHECK(o, error_number() == 35);
        const s32 on = 1;
        // Turns the socket itself non-blocking. The later reads with flags 0 depend on this: on an
        // empty queue they would otherwise wait forever.
        ONLINE_CHECK(o, net_setsockopt(s, 0xFFFF, 0x1200, &on, 4) == 0);
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == static_cast<s32>(0x80410123));
        ONLINE_CHECK(o, net_setsockopt(s, 0xFFFF, 0x1201, &on, 4) == 0); // accepted and ignored
        ONLINE_CHECK(o, net_setsockopt(0x7009, 0xFFFF, 0x1200, &on, 4) == static_cast<s32>(0x80410109));
        ONLINE_CHECK(o, net_setsockopt(other, 0xFFFF, 0x1200, &on, 4) == 0);

        // After a failed address conversion of the offline answers, the same
        // error number shows it.
        u32 converted = 0;
        net_inet_pton(1, "1.2.3.4", &converted);
        ONLINE_CHECK(o, error_number() == 47);

        ONLINE_CHECK(o, w.join());
        ONLINE_CHECK(o, w.connect_directly());
        // Too long: nothing goes out, and the size comes back.
        const std::string big(9001, 'b');
        ONLINE_CHECK(o, net_sendto(s, big.data(), big.size(), 0, &bob, sizeof bob) == 9001);
        ONLINE_CHECK(o, net_sendto(s, "hello Bob", 9, 0, &bob, sizeof bob) == 9);
        // expect returns the first type 3 datagram it can parse, so this also shows that none from
        // the oversized send came before it.
        const auto first = w.expect(w.announced, 3);
        ONLINE_CHECK(o, first && first->payload == "hello Bob" && first->a == kVport && first->b == 77);

        // A 100-byte datagram read into 40 bytes: 40 come out, the rest is gone.
        std::string hundred(100, '\0');
        for (int i = 0; i < 100; ++i) {
            // Each byte holds its own index, so a read that started at the wrong offset would not
            // match.
            hundred[static_cast<std::size_t>(i)] = static_cast<char>(i);
        }
        w.bob_sends(datagram_to(w, kVport, hundred));
        p2p_sockaddr from{};
        u32 from_length = 0;
        ONLINE_CHECK(o, read_soon(s, buffer, 40, &from, &from_length) == 40);
        ONLINE_CHECK(o, std::memcmp(buffer, hundred.data(), 40) == 0);
        // Bob's address comes back with our own game port, 9999, although bob above was built with
        // port 0.
        const p2p_sockaddr want = address_of(2, 77, kGamePort);
        ONLINE_CHECK(o, from_length == 16 && std::memcmp(&from, &want, 16) == 0);
        // The 60 bytes that did not fit are not kept for a second read, so the queue is already
        // empty.
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == static_cast<s32>(0x80410123));

        // A socket nobody reads holds 256 datagrams; the 257th is dropped.
        // Bob sends in batches, each followed by a datagram to the other
        // socket that says the batch has been taken.
        for (int sent = 0; sent < 257;) {
            for (int k = 0; k < 32 && sent < 257; ++k, ++sent) {
                w.bob_sends(datagram_to(w, kVport, "#" + std::to_string(sent)));
            }
            w.bob_sends(datagram_to(w, kOtherVport, "batch"));
            // Reading the marker also empties the other socket's queue, so each wait is for its
            // own batch.
            ONLINE_CHECK(o, read_soon(other, buffer, sizeof buffer) == 5);
        }
        // "#0" to "#255" come out in the order sent, so a full queue drops the newcomer, "#256",
        // and not its oldest entry.
        for (int i = 0; i < 256; ++i) {
            const s32 n = net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
            ONLINE_CHECK(o, n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == "#" + std::to_string(i));
        }
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == static_cast<s32>(0x80410123));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(P2pSockets, ABlockingReadWakesForDataAndForClose) {
    const kwtest::Result r = kwtest::run_in_child([] {
        P2pWorld w(10);
        auto& o = w.o;
        ONLINE_CHECK(o, w.join());
        const s32 s = net_socket("match", 2, 6, 0);
        const p2p_sockaddr own = address_of(0, kVport);
        ONLINE_CHECK(o, net_bind(s, &own, sizeof own) == 0);
        ONLINE_CHECK(o, w.connect_directly());
        std::thread bob([&] {
            // Gives the main thread time to be waiting inside net_recvfrom before the data
            // arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            w.bob_sends(datagram_to(w, kVport, "late"));
        });
        char buffer[16];
        ONLINE_CHECK(o, net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr) == 4);
        bob.join();
        // A reader waiting on a socket that closes gets errno 9; one whose
        // socket turns non-blocking gets 35.
        std::atomic<s32> closed{0};
        std::thread reader([&] { closed = net_recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Opened before s is closed, so that s is not the last open socket when it goes.
        const s32 second = net_socket("keeps the layer open", 2, 6, 0);
        ONLINE_CHECK(o, net_close(s) == 0);
        reader.join();
        ONLINE_CHECK(o, closed.load() == static_cast<s32>(0x80410109));
        // Never bound to a vport and sent nothing, so the option change below is what has to end
        // its read.
        const s32 third = net_socket("reader", 2, 6, 0);
        std::atomic<s32> turned{0};
        std::thread waiting([&] { turned = net_recvfrom(third, buffer, sizeof buffer, 0, nullptr, nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const s32 on = 1;
        net_setsockopt(third, 0xFFFF, 0x1200, &on, 4);
        waiting.join();
        ONLINE_CHECK(o, turned.load() == static_cast<s32>(0x80410123));
        // second is still open, so its handle must not have been given out again.
        ONLINE_CHECK(o, second != third);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
