// Reliable UDP against the scripted peer: order, the window, the read-queue
// limit, reading, bundles, and the mended acknowledgement and queue rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rudp_world.h"

namespace {

using kwtest::RudpWorld;
using std::chrono::milliseconds;

// Flag bit 0 keeps the read from waiting. An error comes back as text, for example "error
// 0x80770016", so a test can compare messages and errors in the same way.
std::string read_one(s32 context, std::size_t size = 16384) {
    std::string buffer(size, '\0');
    const s32 n = rudp_read(context, buffer.data(), buffer.size(), 1, nullptr);
    return n < 0 ? "error " + kwtest::hex(static_cast<u32>(n)) : buffer.substr(0, static_cast<std::size_t>(n));
}

// Compares the whole list of acknowledgements since the start, so each call repeats the earlier
// ones and adds the new. A missing or an extra one makes the wait run out.
bool acks_are(RudpWorld& w, const std::vector<u32>& want) {
    return kwtest::eventually([&] { return w.acks_to_bob() == want; }, 10000);
}

// An acknowledgement names the last message up to which nothing is missing, not the one that just
// came. Thus 3 arriving after 1 is answered with 1 again, and 2 then fills the gap and is answered
// with 3.
TEST(RudpOrder, MessagesComeOutInOrderAndEachDatagramIsAcknowledged) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.open());
        const s32 c = w.context;
        w.bob_message(1, "one");
        ONLINE_CHECK(o, acks_are(w, {1}) && rudp_packets_to_read(c) == 1);
        w.bob_message(3, "three");
        ONLINE_CHECK(o, acks_are(w, {1, 1}) && rudp_packets_to_read(c) == 1);
        w.bob_message(2, "two");
        ONLINE_CHECK(o, acks_are(w, {1, 1, 3}) && rudp_packets_to_read(c) == 3);
        // The sizes of all readable messages together: 3 + 3 + 5 = 11.
        ONLINE_CHECK(o, rudp_size_readable(c) == 11);
        ONLINE_CHECK(o, kwtest::eventually([&] { return kwtest::rudp_event_count(c, 5) == 3; }, 10000));
        ONLINE_CHECK(o, read_one(c) == "one" && read_one(c) == "two" && read_one(c) == "three");
        ONLINE_CHECK(o, read_one(c) == "error 0x80770016");

        // Outside the 256-number window, and a duplicate: acknowledged, not kept.
        w.bob_message(4 + 256, "far");
        w.bob_message(2, "again");
        ONLINE_CHECK(o, acks_are(w, {1, 1, 3, 3, 3}));
        ONLINE_CHECK(o, rudp_packets_to_read(c) == 0);
        // With 4 the next number expected, the window runs from 4 to 259. 259 is just inside but
        // leaves a gap, so the answer is still 3. Once 4 arrives the answer moves only to 4, as 5
        // is missing.
        w.bob_message(4 + 255, "last in the window");
        w.bob_message(4, "four");
        ONLINE_CHECK(o, acks_are(w, {1, 1, 3, 3, 3, 3, 4}) && read_one(c) == "four");

        // Into a smaller buffer: the buffer's size, and the rest is gone.
        w.bob_message(5, "abcdef");
        w.bob_message(6, "next");
        ONLINE_CHECK(o, kwtest::eventually([&] { return rudp_packets_to_read(c) == 2; }, 10000));
        // Two of the six bytes fit. The next read yields "next", not "cdef", so a read uses up its
        // whole message.
        ONLINE_CHECK(o, read_one(c, 2) == "ab" && read_one(c) == "next");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The limit is on unread messages. One that arrives at a full queue is answered with the old
// number, so the sender still owes it and has to send it again.
TEST(RudpOrder, AFullReadQueueTakesNothingUntilTheGameReads) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.open());
        const s32 c = w.context;
        // 1,024 unread messages, sent in steps the layer keeps up with.
        for (u32 sequence = 1; sequence <= 1024; ++sequence) {
            w.bob_message(sequence, std::to_string(sequence));
            if (sequence % 64 == 0) {
                ONLINE_CHECK(o, kwtest::eventually([&] { return rudp_packets_to_read(c) == static_cast<s32>(sequence); },
                                                   10000));
            }
        }
        // One more than the queue holds. It draws an acknowledgement like the others, but for
        // 1024, and the count of readable messages doesn't move.
        w.bob_message(1025, "1025");
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.acks_to_bob().size() == 1025; }, 10000));
        ONLINE_CHECK(o, w.acks_to_bob().back() == 1024 && rudp_packets_to_read(c) == 1024);
        ONLINE_CHECK(o, read_one(c) == "1");
        // The same number again, now that a read has made room: 1,023 unread plus this one make
        // 1,024, and the acknowledgement moves on to 1025.
        w.bob_message(1025, "1025");
        ONLINE_CHECK(o, kwtest::eventually([&] { return rudp_packets_to_read(c) == 1024; }, 10000));
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.acks_to_bob().back() == 1025; }, 10000));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The bundle datagrams Bob received, by the sequence number of their newest message.
std::vector<kwtest::PeerDatagram> bundles_ending(RudpWorld& w, u32 sequence) {
    std::vector<kwtest::PeerDatagram> out;
    for (const kwtest::PeerDatagram& d : w.seen_by_bob()) {
        if (d.type == 9 && d.c == sequence) {
            out.push_back(d);
        }
    }
    return out;
}

// Nothing is acknowledged, so the earlier messages are still outstanding when the small one is
// written and can ride along with it.
TEST(RudpBundles, RecentUnacknowledgedMessagesTravelWithANewOne) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        bob.acknowledge = false;
        ONLINE_CHECK(o, w.open(bob));
        const std::string a(500, 'a'), b(500, 'b'), c(500, 'c'), d(100, 'd');
        for (const std::string* m : {&a, &b, &c}) {
            ONLINE_CHECK(o, rudp_write(w.context, m->data(), m->size(), 0) == 500);
        }
        ONLINE_CHECK(o, rudp_write(w.context, d.data(), d.size(), 0) == 100);
        ONLINE_CHECK(o, kwtest::eventually([&] { return !bundles_ending(w, 4).empty(); }, 10000));
        // Resends may add more datagrams that end in 4, so the test takes the first.
        const kwtest::PeerDatagram bundle = bundles_ending(w, 4).front();
        // The three messages take 500 + 500 + 100 = 1,100 bytes, which leaves 18 for the framing
        // of the entries. The first message is outstanding too but is not in the bundle; the
        // entries run from oldest to newest.
        ONLINE_CHECK(o, bundle.payload.size() == 1118 && bundle.a == kwtest::kOurVport && bundle.b == kwtest::kBobVport);
        const auto entries = kwtest::parse_bundle(bundle.payload);
        ONLINE_CHECK(o, entries && entries->size() == 3);
        ONLINE_CHECK(o, (*entries)[0].sequence == 2 && (*entries)[0].data == b);
        ONLINE_CHECK(o, (*entries)[1].sequence == 3 && (*entries)[1].data == c);
        ONLINE_CHECK(o, (*entries)[2].sequence == 4 && (*entries)[2].data == d);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(RudpBundles, APeerWithoutTheFeatureGetsSingleMessages) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        // Without the feature bits Bob must not be sent bundles, even though the small
        // unacknowledged messages would suit one.
        bob.features = 0;
        bob.acknowledge = false;
        ONLINE_CHECK(o, w.open(bob));
        for (int i = 0; i < 4; ++i) {
            ONLINE_CHECK(o, rudp_write(w.context, "small", 5, 0) == 5);
        }
        // Seeing message 4 on its own first makes the next check mean something: by then all four
        // writes have had their chance to be bundled.
        ONLINE_CHECK(o, kwtest::eventually(
                            [&] { return w.bob_received([](const auto& d) { return d.type == 5 && d.c == 4; }) >= 1; },
                            10000));
        ONLINE_CHECK(o, w.bob_received([](const auto& d) { return d.type == 9; }) == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(RudpBundles, ABundleWhoseLastEntryRunsPastTheEndKeepsTheEntriesBeforeIt) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.open());
        // The third entry claims 50 bytes but brings only 10. The two before it are complete and
        // must be kept.
        const std::string payload =
            kwtest::bundle({{1, "a"}, {2, "bb"}, {3, std::string(10, 'x'), 50}});
        w.bob_sends(w.reliable(9, 3, 0, payload));
        ONLINE_CHECK(o, acks_are(w, {2}));
        ONLINE_CHECK(o, read_one(w.context) == "a" && read_one(w.context) == "bb");
        ONLINE_CHECK(o, rudp_packets_to_read(w.context) == 0);
        // An entry longer than 9,000 bytes ends the walk too.
        const std::string big = kwtest::bundle({{3, "c"}, {4, std::string(9001, 'y')}, {5, "e"}});
        w.bob_sends(w.reliable(9, 5, 0, big));
        // Message 3 is taken, then the 9,001-byte entry stops the walk. Message 5 is well formed
        // but comes after it, so it is never reached and the acknowledgement stays at 3.
        ONLINE_CHECK(o, acks_are(w, {2, 3}) && read_one(w.context) == "c" && rudp_packets_to_read(w.context) == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Transmissions of a message Bob received, counted from his records.
int transmissions_of(RudpWorld& w, u32 sequence) {
    return w.bob_received([&](const auto& d) { return d.type == 5 && d.c == sequence; });
}

// A false acknowledgement must not empty the send queue. Resends that go on, and an event 6 that
// stays away, show that the message is still held.
TEST(RudpMends, AcknowledgementsOfWhatWasNeverSentAreIgnored) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        bob.acknowledge = false;
        ONLINE_CHECK(o, w.open(bob));
        const s32 c = w.context;
        ONLINE_CHECK(o, rudp_write(c, "kept", 4, 0) == 4);
        ONLINE_CHECK(o, kwtest::eventually([&] { return transmissions_of(w, 1) >= 1; }, 10000));
        // Only message 1 has been written, so the next number is 2 and an acknowledgement of 7
        // covers messages that don't exist.
        w.bob_sends(w.reliable(6, 1, 2 + 5)); // next sequence 2, plus 5
        // Counted after the false acknowledgement was handed to Bob. Two more transmissions are
        // asked for, so one already under way cannot satisfy the check alone.
        const int before = transmissions_of(w, 1);
        ONLINE_CHECK(o, kwtest::eventually([&] { return transmissions_of(w, 1) >= before + 2; }, 10000));
        ONLINE_CHECK(o, kwtest::rudp_event_count(c, 6) == 0);
        // The right acknowledgement empties the queue: event 6, once.
        w.bob_sends(w.reliable(6, 1, 1));
        ONLINE_CHECK(o, kwtest::eventually([&] { return kwtest::rudp_event_count(c, 6) == 1; }, 10000));
        // The queue is already empty, so the same acknowledgement again changes nothing and must
        // not raise another event 6.
        w.bob_sends(w.reliable(6, 1, 1));
        std::this_thread::sleep_for(milliseconds(300));
        ONLINE_CHECK(o, kwtest::rudp_event_count(c, 6) == 1);
        const int settled = transmissions_of(w, 1);
        std::this_thread::sleep_for(milliseconds(500));
        ONLINE_CHECK(o, transmissions_of(w, 1) == settled); // no more resends
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(RudpMends, AtMost1024UnacknowledgedMessages) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        kwtest::BobOptions bob;
        bob.acknowledge = false;
        ONLINE_CHECK(o, w.open(bob));
        const s32 c = w.context;
        for (int i = 1; i <= 1024; ++i) {
            ONLINE_CHECK(o, rudp_write(c, "m", 1, 0) == 1);
        }
        // The 1,025th write finds 1,024 messages outstanding and is refused with the code that
        // also marks a bad argument.
        ONLINE_CHECK(o, rudp_write(c, "m", 1, 0) == static_cast<s32>(0x80770004));
        // Once the peer acknowledges what it takes, the window lets the
        // rest go and the queue empties: nothing more was queued.
        w.set_acknowledge(true);
        ONLINE_CHECK(o, kwtest::eventually([&] { return kwtest::rudp_event_count(c, 6) == 1; }, 30000));
        // Exactly 1,024 deliveries show that the refused write left nothing behind in the queue.
        ONLINE_CHECK(o, w.bob_delivered().size() == 1024);
        // The limit counts what is outstanding, not what was ever written, so an emptied queue
        // accepts messages again.
        ONLINE_CHECK(o, rudp_write(c, "m", 1, 0) == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
