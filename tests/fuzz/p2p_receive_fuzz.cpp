// Fuzzing entry point for the peer-to-peer receive path: datagrams and relay
// frames for one known peer (member 2, with an announced and a room
// address), a socket and a reliable context on vport 3000. The first byte picks where the input comes from and whether it
// is wrapped in a relay frame with the pair's token; the second, whether
// the header claims member 2. Any bytes must be taken or dropped, never
// crash or read past the input.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p.h"
#include "p2p_wire.h"
#include "rudp.h"

namespace {

constexpr u64 kRoom = 0x4B570001;
constexpr u16 kAnnouncedPort = 5001;
constexpr u16 kRoomPort = 5000;

void known_peer() {
    p2p_member_left(2);
    p2p_member(2, "Bob", htonl(INADDR_LOOPBACK), htons(kRoomPort));
    u8 announcement[kAnnouncementBytes];
    p2p_announcement(htonl(INADDR_LOOPBACK), htons(kAnnouncedPort), 2, announcement);
    p2p_room_message(announcement, sizeof announcement, 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const s32 socket = [] {
        p2p_room_joined(kRoom, 1);
        known_peer();
        const s32 s = net_socket("fuzz", 2, 6, 0);
        p2p_sockaddr own{};
        own.family = 2;
        own.vport = htons(3000);
        net_bind(s, &own, sizeof own);
        const s32 on = 1;
        net_setsockopt(s, 0xFFFF, 0x1200, &on, 4);
        // A reliable context waiting on the same vport for the peer's open.
        s32 context = 0;
        rudp_create_context(nullptr, nullptr, &context);
        rudp_bind(context, s, 3000, 0);
        rudp_set_option(context, 7, &on, 4);
        return s;
    }();
    if (size < 2) {
        return 0;
    }
    const u8 pick = data[0];
    std::vector<u8> input(data + 2, data + size);
    if ((data[1] & 1) && input.size() >= 6) {
        const u16 bob = 2;
        std::memcpy(input.data() + 4, &bob, 2);
    }
    if (pick & 0x80) {
        known_peer(); // a fresh peer, not closed by an earlier goodbye
    }
    switch (pick % 5) {
    case 0:
        p2p_receive(input.data(), input.size(), p2p_source::direct, htonl(INADDR_LOOPBACK), htons(kAnnouncedPort));
        break;
    case 1:
        p2p_receive(input.data(), input.size(), p2p_source::direct, htonl(INADDR_LOOPBACK), htons(kRoomPort));
        break;
    case 2: {
        std::vector<u8> frame(kRelayFrameBytes);
        p2p_relay_frame((pick >> 3) % 4, p2p_pair_token(kRoom, 1, 2), frame.data());
        frame.insert(frame.end(), input.begin(), input.end());
        p2p_receive(frame.data(), frame.size(), p2p_source::relay, 0, 0);
        break;
    }
    case 3:
        p2p_receive(input.data(), input.size(), p2p_source::signaling, 0, 0);
        break;
    default:
        p2p_receive(input.data(), input.size(), p2p_source::relay, 0, 0);
        break;
    }
    u8 buffer[64];
    while (net_recvfrom(socket, buffer, sizeof buffer, 0, nullptr, nullptr) >= 0) {
    }
    while (rudp_read(1, buffer, sizeof buffer, 0, nullptr) >= 0) {
    }
    return 0;
}
