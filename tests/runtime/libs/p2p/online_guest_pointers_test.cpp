// Game memory that cannot be read or written, handed to the socket and
// reliable-UDP calls: each answers the library's error, keeps what it
// held (a datagram or message stays queued for a good buffer), and the
// process lives on.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "faults.h"
#include "rudp_world.h"

namespace {

using kwtest::RudpWorld;

constexpr u16 kSocketVport = 4000;
constexpr s32 kNetBadAddress = static_cast<s32>(0x8041010E);
constexpr s32 kRudpBadArgument = static_cast<s32>(0x80770004);

TEST(OnlineGuestPointers, BadPointersAreTheGamesError) {
    const kwtest::Result r = kwtest::run_in_child([] {
        faults_install(); // the runtime's handler answers the probes
        RudpWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.open());
        void* const none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void* const read_only = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ONLINE_CHECK(o, none != MAP_FAILED && read_only != MAP_FAILED);
        const auto* bad_address = static_cast<const p2p_sockaddr*>(none);
        p2p_sockaddr own{};
        own.vport = htons(kSocketVport);
        const s32 s = w.socket;
        ONLINE_CHECK(o, net_bind(s, bad_address, sizeof own) == kNetBadAddress);
        ONLINE_CHECK(o, net_bind(s, &own, sizeof own) == 0);
        const s32 on = 1;
        ONLINE_CHECK(o, net_setsockopt(s, 0xFFFF, 0x1200, none, 4) == kNetBadAddress);
        ONLINE_CHECK(o, net_setsockopt(s, 0xFFFF, 0x1200, &on, 4) == 0);

        // Sending: unreadable data or address.
        const p2p_sockaddr bob = RudpWorld::bob_address();
        const int before = w.bob_received([](const kwtest::PeerDatagram& d) { return d.type == 3; });
        ONLINE_CHECK(o, net_sendto(s, none, 100, 0, &bob, sizeof bob) == kNetBadAddress);
        ONLINE_CHECK(o, net_sendto(s, "ok", 2, 0, bad_address, sizeof bob) == static_cast<s32>(0x80410133));
        ONLINE_CHECK(o, net_sendto(s, "ok", 2, 0, &bob, sizeof bob) == 2);
        ONLINE_CHECK(o, kwtest::eventually([&] {
            return w.bob_received([](const kwtest::PeerDatagram& d) { return d.type == 3; }) == before + 1;
        }, 10000));

        // Receiving: a buffer, address or length the game cannot take
        // leaves the datagram for the next call.
        kwtest::PeerDatagram d = w.from_bob(3, "hello");
        d.a = 77;
        d.b = kSocketVport;
        w.bob_sends(d);
        char buffer[16];
        p2p_sockaddr from{};
        u32 from_length = 0;
        const auto bad_buffer = [&] { return net_recvfrom(s, none, 16, 0, nullptr, nullptr) == kNetBadAddress; };
        ONLINE_CHECK(o, kwtest::eventually(bad_buffer, 10000));
        auto* const bad_from = static_cast<p2p_sockaddr*>(read_only);
        ONLINE_CHECK(o, net_recvfrom(s, buffer, 16, 0, bad_from, nullptr) == kNetBadAddress);
        ONLINE_CHECK(o, net_recvfrom(s, buffer, 16, 0, &from, static_cast<u32*>(read_only)) == kNetBadAddress);
        ONLINE_CHECK(o, net_recvfrom(s, buffer, 16, 0, &from, &from_length) == 5);
        ONLINE_CHECK(o, std::string(buffer, 5) == "hello" && from_length == 16 && ntohs(from.vport) == 77);

        // Reliable UDP: the same for messages.
        ONLINE_CHECK(o, rudp_write(w.context, none, 100, 0) == kRudpBadArgument);
        s32 id = 0;
        ONLINE_CHECK(o, rudp_create_context(nullptr, nullptr, static_cast<s32*>(read_only)) == kRudpBadArgument);
        ONLINE_CHECK(o, rudp_create_context(nullptr, nullptr, &id) == 0 && id == 2); // the failed one took none
        ONLINE_CHECK(o, rudp_set_option(w.context, 7, none, 4) == 0);
        ONLINE_CHECK(o, rudp_bind(id, s, 5000, 0) == 0);
        ONLINE_CHECK(o, rudp_initiate(id, bad_address, sizeof bob, 0) == kRudpBadArgument); // names no member
        w.bob_message(1, "reliable");
        ONLINE_CHECK(o, kwtest::eventually([&] { return rudp_packets_to_read(w.context) == 1; }, 10000));
        ONLINE_CHECK(o, rudp_read(w.context, none, 16, 1, nullptr) == kRudpBadArgument);
        ONLINE_CHECK(o, rudp_read(w.context, read_only, 16, 1, nullptr) == kRudpBadArgument);
        ONLINE_CHECK(o, rudp_packets_to_read(w.context) == 1);
        ONLINE_CHECK(o, rudp_read(w.context, buffer, 16, 1, nullptr) == 8 && std::string(buffer, 8) == "reliable");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
