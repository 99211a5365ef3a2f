// Reliable UDP cases: the peer-to-peer world with a reliable context of
// ours (socket 0x7000, vport 3000) and Bob's reliable side (vport 77),
// scripted from the wire tables: he answers opens, takes messages and
// bundles in order, acknowledges cumulatively, and can stay silent or lose
// a share of what he receives.
#pragma once

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "p2p_world.h"
#include "rudp.h"

namespace kwtest {

// Simulates a peer, Bob, who speaks a scripted form of the reliable protocol, so that tests can
// drive a real context of ours against him. open() builds the link step by step: join, socket,
// hellos, established member, context, bind, connect. From then on, datagrams that reach Bob go to
// script(), which may drop them, puts messages in order through take() and answers with
// acknowledgements. Events of our side arrive by callback in a list shared by the whole process,
// where tests count them. bob_lock guards what the script and the test both touch.
constexpr std::uint16_t kOurVport = 3000;
constexpr std::uint16_t kBobVport = 77;

struct RudpEvent {
    s32 context;
    s32 event;
    s32 error;
};
inline std::mutex rudp_events_lock;
inline std::vector<RudpEvent> rudp_events;
inline void record_rudp_event(s32 context, s32 event, s32 error, void*) {
    std::lock_guard guard(rudp_events_lock);
    rudp_events.push_back({context, event, error});
}
// Nothing here empties the list, so a count covers the whole process so far. An `error` of -1
// matches every error, so events whose error is really -1 cannot be counted apart.
inline int rudp_event_count(s32 context, s32 event, s32 error = -1) {
    std::lock_guard guard(rudp_events_lock);
    int n = 0;
    for (const RudpEvent& e : rudp_events) {
        n += e.context == context && e.event == event && (error == -1 || e.error == error);
    }
    return n;
}

// The script reads these on each datagram. `features` is the one byte Bob's hello carries, and
// `lose_percent` runs from 0, where no random number is drawn, to 100, where he hears nothing.
struct BobOptions {
    std::uint8_t features = 1;
    bool answer_hellos = true;
    bool answer_opens = true;
    bool acknowledge = true;
    int lose_percent = 0;
    std::uint32_t seed = 1;
};

class RudpWorld : public P2pWorld {
public:
    explicit RudpWorld(unsigned divisor = 1) : P2pWorld(divisor) {}
    ~RudpWorld() {
        stop(); // Bob's script uses what is destroyed here
        // The flag goes up before the join because the hello thread loops until it sees it.
        // Destroying a std::thread that is still joinable would end the process.
        stop_heard = true;
        if (heard.joinable()) {
            heard.join();
        }
    }

    // The link to Bob, then a reliable context of ours bound and (unless
    // `initiate` is false) connecting to him. False when a step failed.
    bool open(const BobOptions& options = {}, bool initiate = true) {
        // Both are set before answer_hellos() installs the script that reads them.
        bob = options;
        rng.seed(options.seed);
        if (options.lose_percent) {
            std::fprintf(stderr, "scripted peer: loses %d%% of reliable datagrams, seed %u\n", options.lose_percent,
                         options.seed);
        }
        if (!join()) {
            return false;
        }
        socket = net_socket("rudp", 2, 6, 0);
        set_answering(options.answer_hellos);
        answer_hellos(options.features, false, [this](const PeerDatagram& d) { script(d); });
        if (!eventually([&] { return layer_port.load() != 0; }, 10000)) {
            return false;
        }
        // Built by length, so that a features value of 0 still sends one byte.
        bob_sends(from_bob(2, std::string(1, static_cast<char>(options.features))));
        if (!eventually([] { return p2p_member_established(kBob); }, 10000)) {
            return false;
        }
        // The || keeps the bind from running on a context that was not created.
        if (rudp_create_context(record_rudp_event, nullptr, &context) != 0 ||
            rudp_bind(context, socket, kOurVport, 0) != 0) {
            return false;
        }
        if (!initiate) {
            return true;
        }
        const p2p_sockaddr to = bob_address();
        // If Bob answers no opens, event 2 is not awaited, and a successful initiate is enough.
        return rudp_initiate(context, &to, sizeof to, 0) == 0 &&
               (!options.answer_opens || eventually([&] { return rudp_event_count(context, 2) == 1; }, 10000));
    }

    static p2p_sockaddr bob_address(std::uint16_t member = kBob) {
        p2p_sockaddr a{};
        a.length = sizeof a;
        a.family = 2;
        a.address = p2p_virtual_address(member);
        a.vport = htons(kBobVport);
        return a;
    }

    // Bob's own hellos every 200 ms, so that he stays heard while he
    // answers none of ours.
    void keep_heard() {
        // Call this once at most: assigning to a std::thread that is still running ends the
        // process.
        heard = std::thread([this] {
            while (!stop_heard) {
                bob_sends(from_bob(1, "\x01"));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }

    // The meaning of `c` and `d` depends on the type: a message (5) has its sequence in `c`, while
    // an acknowledgement (6) with `c` 1 has in `d` the last sequence taken in order.
    PeerDatagram reliable(std::uint8_t type, std::uint32_t c = 0, std::uint32_t d = 0, std::string payload = {}) const {
        PeerDatagram out = from_bob(type, std::move(payload));
        out.a = kBobVport;
        out.b = kOurVport;
        out.c = c;
        out.d = d;
        return out;
    }
    void bob_message(std::uint32_t sequence, std::string data) const { bob_sends(reliable(5, sequence, 0, std::move(data))); }

    // What Bob took in order, and the acknowledgements our side sent him.
    std::vector<std::string> bob_delivered() {
        std::lock_guard guard(bob_lock);
        return delivered;
    }
    std::vector<std::uint32_t> acks_to_bob() {
        std::vector<std::uint32_t> out;
        for (const PeerDatagram& d : seen_by_bob()) {
            // The test on `c` leaves out the form with `c` 0, which the script uses to answer an
            // open.
            if (d.type == 6 && d.c == 1) {
                out.push_back(d.d);
            }
        }
        return out;
    }
    void set_acknowledge(bool on) {
        std::lock_guard guard(bob_lock);
        bob.acknowledge = on;
    }

    s32 socket = -1;
    s32 context = 0;

private:
    void take(std::uint32_t sequence, const std::string& data) {
        // With `expected` at 1, sequence 2 waits in `early`; when 1 arrives both are delivered and
        // `expected` becomes 3. A second copy of 2 is then below `expected` and ignored, and a
        // second copy of one still waiting does not replace the first.
        if (sequence >= expected) {
            early.emplace(sequence, data);
        }
        for (auto next = early.find(expected); next != early.end(); next = early.find(expected)) {
            delivered.push_back(next->second);
            early.erase(next);
            ++expected;
        }
    }

    void script(const PeerDatagram& d) {
        std::lock_guard guard(bob_lock);
        // The draw comes before the switch, so opens, messages and bundles are all lost at the
        // same rate.
        if (bob.lose_percent && static_cast<int>(rng() % 100) < bob.lose_percent) {
            return;
        }
        switch (d.type) {
        case 4:
            if (bob.answer_opens) {
                PeerDatagram ack = reliable(6, 0, 0);
                // The answer goes to the vport the open came from, which need not be kOurVport.
                ack.b = d.a;
                bob_sends(ack);
            }
            break;
        case 5:
        case 9:
            if (d.type == 5) {
                take(d.c, d.payload);
            } else if (const auto entries = parse_bundle(d.payload)) {
                for (const BundleEntry& e : *entries) {
                    take(e.sequence, e.data);
                }
            }
            // Sent for duplicates and gaps too: if 5 arrives while 3 is expected, the answer is 2
            // again.
            if (bob.acknowledge) {
                bob_sends(reliable(6, 1, expected - 1));
            }
            break;
        default:
            break;
        }
    }

    std::mutex bob_lock;
    BobOptions bob;
    std::mt19937 rng;
    std::uint32_t expected = 1;
    std::map<std::uint32_t, std::string> early;
    std::vector<std::string> delivered;
    std::thread heard;
    std::atomic<bool> stop_heard{false};
};

} // namespace kwtest
