// Retransmission: its back-off without round-trip samples, and delivery
// through a peer that loses a tenth of what it receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "rudp_world.h"

namespace {

using kwtest::RudpWorld;

// Bob answers neither hellos nor data, so the resend delay has nothing measured to go by. It must
// start at 120 ms and double up to 960 ms, where it stays.
TEST(RudpLoss, WithoutRoundTripSamplesResendsBackOffFrom120Ms) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        bob.answer_hellos = false; // no round-trip sample ever
        bob.acknowledge = false;
        ONLINE_CHECK(o, w.open(bob));
        w.keep_heard();
        ONLINE_CHECK(o, rudp_write(w.context, "again", 5, 0) == 5);
        // Times at which Bob got message 1 as a datagram of its own: the first transmission and
        // each resend, in the order recorded.
        const auto sends = [&] {
            std::vector<std::int64_t> at;
            for (const auto& [time, d] : w.seen_with_times()) {
                if (d.type == 5 && d.c == 1) {
                    at.push_back(time);
                }
            }
            return at;
        };
        // Six transmissions give the five gaps compared below, which add up to at least 2,760 ms.
        ONLINE_CHECK(o, kwtest::eventually([&] { return sends().size() >= 6; }, 20000));
        const std::vector<std::int64_t> at = sends();
        const std::int64_t least_ms[] = {120, 240, 480, 960, 960};
        for (std::size_t i = 0; i < std::size(least_ms); ++i) {
            const std::int64_t gap_ms = (at[i + 1] - at[i]) / 1000000;
            // Only gaps that are too short fail, since a busy machine can stretch them. The 1 ms
            // of slack covers rounding: for the 480 ms step, 479 passes and 478 fails.
            if (gap_ms < least_ms[i] - 1) {
                std::fprintf(stderr, "resend %zu came %lld ms after the one before, not %lld\n", i + 1,
                             static_cast<long long>(gap_ms), static_cast<long long>(least_ms[i]));
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// A peer that acknowledges nothing: four 4,000-byte messages fill the send
// window (16 KiB), the others wait, and only the oldest goes again; once
// the peer acknowledges, the rest follows in order.
TEST(RudpLoss, TheWindowHoldsBackAndOnlyTheOldestGoesAgain) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        bob.acknowledge = false;
        ONLINE_CHECK(o, w.open(bob));
        const std::string m(4000, 'w');
        for (int i = 0; i < 20; ++i) {
            // A full window doesn't make the write fail or wait. All 20 are accepted, though only
            // four fit: 4 × 4,000 = 16,000 of 16,384 bytes, and a fifth would make 20,000.
            ONLINE_CHECK(o, rudp_write(w.context, m.data(), m.size(), 0) == 4000);
        }
        // Counts a message whether it went alone (type 5) or as the newest in a bundle (type 9).
        // In both, c holds its sequence number.
        const auto sends_of = [&](std::uint32_t sequence) {
            return w.bob_received([&](const kwtest::PeerDatagram& d) {
                return (d.type == 5 && d.c == sequence) || (d.type == 9 && d.c == sequence);
            });
        };
        // By the third transmission of message 1 two resend rounds have passed, so a resend of 2
        // to 4 would have had its chance to appear.
        ONLINE_CHECK(o, kwtest::eventually([&] { return sends_of(1) >= 3; }, 20000));
        for (std::uint32_t sequence = 2; sequence <= 4; ++sequence) {
            ONLINE_CHECK(o, sends_of(sequence) == 1);
        }
        for (std::uint32_t sequence = 5; sequence <= 20; ++sequence) {
            ONLINE_CHECK(o, sends_of(sequence) == 0);
        }
        w.set_acknowledge(true);
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.bob_delivered().size() == 20; }, 20000));
        ONLINE_CHECK(o, kwtest::eventually([&] { return kwtest::rudp_event_count(w.context, 6) >= 1; }, 20000));
        // The messages held back go out once each, now that acknowledgements open the window.
        for (std::uint32_t sequence = 5; sequence <= 20; ++sequence) {
            ONLINE_CHECK(o, sends_of(sequence) == 1);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The bytes of the i-th message: 1 to 9,000 of them, from a seeded generator.
std::string message(int i) {
    // The seed depends only on i, so the comparison at the end can rebuild each message instead of
    // storing it. The unsigned product wraps by definition, and 1 + g() % 9000 keeps the length
    // between 1 and the 9,000 bytes a write accepts.
    std::mt19937 g(static_cast<std::uint32_t>(i) * 2654435761u + 7);
    std::string out(1 + g() % 9000, '\0');
    for (char& c : out) {
        c = static_cast<char>(g());
    }
    return out;
}

TEST(RudpLoss, AThousandMessagesArriveOnceInOrderThroughLoss) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        bob.lose_percent = 10;
        bob.seed = 20261217;
        ONLINE_CHECK(o, w.open(bob));
        const s32 c = w.context;
        // In batches of 100, each taken by Bob before the next is written.
        for (int batch = 0; batch < 10; ++batch) {
            // Noted before the batch is written, so that a new event 6 can be told from earlier
            // ones. The queue may run empty more than once during a batch, hence the later test
            // for more than this and not for exactly one more.
            const int flushed = kwtest::rudp_event_count(c, 6);
            for (int i = batch * 100; i < (batch + 1) * 100; ++i) {
                const std::string m = message(i);
                ONLINE_CHECK(o, rudp_write(c, m.data(), m.size(), 0) == static_cast<s32>(m.size()));
            }
            const std::size_t taken = static_cast<std::size_t>(batch + 1) * 100;
            ONLINE_CHECK(o, kwtest::eventually(
                                [&] { return w.bob_delivered().size() == taken && kwtest::rudp_event_count(c, 6) > flushed; },
                                60000));
        }
        const std::vector<std::string> got = w.bob_delivered();
        ONLINE_CHECK(o, got.size() == 1000);
        for (int i = 0; i < 1000; ++i) {
            ONLINE_CHECK(o, got[static_cast<std::size_t>(i)] == message(i));
        }
        // Bob's leaving makes the layer print its summary of the connection, which is parsed
        // below.
        p2p_member_left(kwtest::kBob);
        unsigned again = 0;
        bool found = false;
        for (const std::string& line : kwtest::lines_of(o.printed())) {
            unsigned rtt, low, high, sent;
            // sscanf returns 5 only if all five numbers were found, which picks out the summary
            // line. Sent counts messages, not transmissions, so it stays 1,000 however many were
            // lost.
            if (std::sscanf(line.c_str(),
                            "P2P: member 2 (Bob), direct: round trip %u ms (lowest %u, highest %u); %u messages sent, "
                            "%u sent again",
                            &rtt, &low, &high, &sent, &again) == 5) {
                found = true;
                ONLINE_CHECK(o, sent == 1000);
            }
        }
        // At least one resend proves that the loss took effect; without it the test would pass
        // without trying retransmission.
        ONLINE_CHECK(o, found && again > 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
