// What a peer-to-peer case runs in, inside its child: the fake server
// (signed in, so the layer knows the server's address), the layer started
// as member 1 of a room, and the scripted peer "Bob", member 2, with an
// announced and a room address (two sockets).
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "online_child.h"
#include "p2p.h"
#include "scripted_peer.h"
#include "vantnet.h"

namespace kwtest {

constexpr std::uint64_t kRoom = 0x4B570001;
constexpr std::uint16_t kMe = 1;
constexpr std::uint16_t kBob = 2;

inline std::uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Counts of the established callback, by direction, for member 2.
inline std::atomic<int> bob_up{0};
inline std::atomic<int> bob_down{0};
inline void count_established(std::uint16_t member, int up) {
    if (member == kBob) {
        (up ? bob_up : bob_down).fetch_add(1);
    }
}

class P2pWorld {
public:
    explicit P2pWorld(unsigned divisor = 1) : o(divisor) {}

    // Signs in, starts the layer and joins the room with Bob in it; Bob
    // announces his announced address. False when a step failed.
    bool join(bool announce = true) {
        p2p_set_established(count_established);
        if (vantnet_sign_in() != 0 || p2p_start() != 0) {
            return false;
        }
        p2p_room_joined(kRoom, kMe);
        p2p_member(kBob, "Bob", loopback(), htons(room.port()));
        if (announce) {
            const std::string a = announcement(loopback(), htons(announced.port()), kBob);
            p2p_room_message(reinterpret_cast<const std::uint8_t*>(a.data()), a.size(), kBob);
        }
        return true;
    }

    // The next datagram of the type that reaches the socket, within timeout_ms;
    // learns the layer's port from it.
    std::optional<PeerDatagram> expect(const UdpPeer& at, std::uint8_t type, int timeout_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto got = at.receive(20);
            if (!got) {
                continue;
            }
            auto d = parse_datagram(got->bytes);
            if (d && d->type == type) {
                layer_port = got->from_port;
                return d;
            }
        }
        return std::nullopt;
    }

    // A datagram from Bob, sent from his announced address.
    PeerDatagram from_bob(std::uint8_t type, std::string payload = {}) const {
        PeerDatagram d;
        d.type = type;
        d.member = kBob;
        d.payload = std::move(payload);
        return d;
    }
    void bob_sends(const PeerDatagram& d) const { announced.send(layer_port, build_datagram(d)); }

    // The direct path: waits for a hello on the announced address and
    // answers it; true once the layer says it is connected.
    bool connect_directly() {
        if (!expect(announced, 1)) {
            return false;
        }
        bob_sends(from_bob(2, "\x01"));
        return eventually([&] { return o.printed_line("P2P: connected to member 2 (Bob), directly"); }, 10000);
    }

    // Bob through the relay: his datagrams wrapped in kind-3 frames with
    // the pair's token, sent to the fake's relay port.
    void bob_relays(const PeerDatagram& d) const {
        announced.send(o.fake.relay_port(), relay_frame(3, pair_token(kRoom, kMe, kBob), build_datagram(d)));
    }
    void bob_registers() const { announced.send(o.fake.relay_port(), relay_frame(1, pair_token(kRoom, kMe, kBob))); }

    // Bob answering every hello on his announced address (directly, or
    // through the relay) from a thread, and keeping what else arrives,
    // until stopped.
    // `script` sees every datagram that is not a hello, on that thread.
    using Script = std::function<void(const PeerDatagram&)>;
    void answer_hellos(std::uint8_t features = 1, bool through_relay = false, Script script = {}) {
        stop_responder = false;
        responder = std::thread([this, features, through_relay, script] {
            while (!stop_responder) {
                const auto got = announced.receive(20);
                if (!got) {
                    continue;
                }
                std::string bytes = got->bytes;
                if (got->from_port == o.fake.relay_port()) {
                    const auto frame = parse_relay(bytes);
                    if (!frame || frame->kind != 3) {
                        continue;
                    }
                    bytes = frame->datagram;
                } else {
                    layer_port = got->from_port;
                }
                const auto d = parse_datagram(bytes);
                if (!d) {
                    continue;
                }
                if (d->type == 1 && answering) {
                    const PeerDatagram answer = from_bob(2, std::string(1, static_cast<char>(features)));
                    through_relay ? bob_relays(answer) : bob_sends(answer);
                } else if (d->type != 1 && script) {
                    script(*d);
                }
                std::lock_guard guard(seen_lock);
                seen.push_back(*d);
                seen_at.push_back(got->kernel_ns);
            }
        });
    }
    // Bob goes silent (the thread keeps recording).
    void stop_answering() { answering = false; }
    void set_answering(bool on) { answering = on; }
    void stop() {
        stop_responder = true;
        if (responder.joinable()) {
            responder.join();
        }
    }
    std::vector<PeerDatagram> seen_by_bob() {
        std::lock_guard guard(seen_lock);
        return seen;
    }
    // How many of the datagrams Bob received are `which`.
    int bob_received(const std::function<bool(const PeerDatagram&)>& which) {
        std::lock_guard guard(seen_lock);
        int n = 0;
        for (const PeerDatagram& d : seen) {
            n += which(d);
        }
        return n;
    }
    // With the kernel's receive times (ns).
    std::vector<std::pair<std::int64_t, PeerDatagram>> seen_with_times() {
        std::lock_guard guard(seen_lock);
        std::vector<std::pair<std::int64_t, PeerDatagram>> out;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            out.emplace_back(seen_at[i], seen[i]);
        }
        return out;
    }
    ~P2pWorld() { stop(); }

    OnlineChild o;
    UdpPeer announced;
    UdpPeer room;
    std::atomic<std::uint16_t> layer_port{0};

private:
    std::thread responder;
    std::atomic<bool> stop_responder{false};
    std::atomic<bool> answering{true};
    std::mutex seen_lock;
    std::vector<PeerDatagram> seen;
    std::vector<std::int64_t> seen_at;
};

} // namespace kwtest
