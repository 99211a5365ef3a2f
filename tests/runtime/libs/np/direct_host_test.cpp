/*
 * Plays scripted joiners against this runtime as the host of a room. Each case runs in a child
 * process, opens a room on a TCP port and then connects raw link sockets that exchange typed
 * frames with it: 1 is a hello, 2 a room query answered by 3, 4 a join request, 7 an update and 10
 * the room's end. Results are read from three sides: the frames a joiner receives, the events and
 * signals the game gets, and the printed lines. Updates queue up on a link in order, so a test has
 * to read the earlier ones before it can judge a later one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "direct_world.h"
#include "room_state.h"

namespace {

using kwtest::Frame;
using kwtest::Game;
using kwtest::get;
using kwtest::npid_of;
using kwtest::LinkSocket;
using kwtest::Printed;
using kwtest::RoomBytes;

TEST(DirectHost, AnswersHelloAndRoomQuery) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        std::uint64_t room = 0;
        const std::uint16_t port = kwtest::host_room(p, 4, &room);
        DIRECT_CHECK(p, port != 0);
        // hex() brings its own 0x, so the prefix searched for and the full line expected agree.
        DIRECT_CHECK(p, p.starting("Online: room 0x") == "Online: room " + kwtest::hex(room) + " created (4 slots, flags 0)");
        LinkSocket bob;
        Frame hello;
        // With room 0 the helper stops after the hellos. Bob has a link but is no member, which is
        // why slot 1 is still free in the copy below.
        kwtest::scripted_join(bob, port, "Bob", 0, &hello);
        DIRECT_CHECK(p, hello.payload == npid_of("Ann"));
        DIRECT_CHECK(p, p.wait_line("Online: a player connected from 127.0.0.1"));
        bob.send(2);
        const auto copy = bob.receive();
        DIRECT_CHECK(p, copy && copy->type == 3 && copy->payload.size() == RoomBytes::kSize);
        const RoomBytes got(copy->payload);
        DIRECT_CHECK(p, got.id() == room && got.in_use(0) && got.member_id(0) == 1 && !got.in_use(1));
        DIRECT_CHECK(p, get<std::uint16_t>(got.bytes, 16) == 4 && get<std::uint16_t>(got.bytes, 18) == 1);
        // Member slots start at byte 32 of the record and the NP id lies 6 bytes into a slot. The
        // explicit length of 4 keeps the zero in the expected string, so a longer name beginning
        // with Ann would fail.
        DIRECT_CHECK(p, got.bytes.substr(32 + 6, 4) == std::string("Ann\0", 4));
        // Without the room's context its hello carries zeros.
        DIRECT_CHECK(p, m2_destroy_context(1) == 0);
        LinkSocket cid;
        kwtest::scripted_join(cid, port, "Cid", 0, &hello);
        // The hello keeps its full 36 bytes even with no name to send, so a joiner can read it the
        // same way in both cases.
        DIRECT_CHECK(p, hello.payload == std::string(36, '\0'));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The room record holds four members: a host asked for more slots offers
// four, which its joiners accept.
TEST(DirectHost, OffersFourSlotsAtMost) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        std::uint64_t room = 0;
        const std::uint16_t port = kwtest::host_room(p, 8, &room);
        DIRECT_CHECK(p, port != 0);
        DIRECT_CHECK(p, p.starting("Online: room 0x") == "Online: room " + kwtest::hex(room) + " created (4 slots, flags 0)");
        LinkSocket bob;
        kwtest::scripted_join(bob, port, "Bob", 0);
        bob.send(2);
        const auto copy = bob.receive_type(3);
        // The printed line alone would not prove the limit. The record sent to joiners must carry
        // 4 at byte 16 too, since joiners refuse a record with more slots.
        DIRECT_CHECK(p, copy && get<std::uint16_t>(copy->payload, 16) == 4);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Follows two members through their whole stay. The byte at 8 of the event tells the ways apart: 0
// for a join, 1 for a member that left by its own message, 5 for one whose link was lost.
TEST(DirectHost, JoinLeaveAndLostLinks) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        std::uint64_t room = 0;
        const std::uint16_t port = kwtest::host_room(p, 4, &room);
        DIRECT_CHECK(p, port != 0);
        LinkSocket bob;
        // The host speaks first on a new link, so its hello is read here before Bob sends his own.
        DIRECT_CHECK(p, bob.connect(port) && bob.receive());
        bob.send(1, npid_of("Bob"));
        bob.send(4, kwtest::join_request(room, 3, 0x5));
        Frame reply;
        DIRECT_CHECK(p, kwtest::join_reply(bob, &reply) == 2);
        // 7336 bytes are an 8-byte head and the 7328-byte room record; the record is cut out from
        // byte 8 on.
        DIRECT_CHECK(p, reply.payload.size() == 7336);
        const RoomBytes joined(reply.payload.substr(8));
        DIRECT_CHECK(p, joined.id() == room && joined.member_id(1) == 2);
        // A member slot is 1136 bytes long, so 32 + 1136 is the second slot, where member 2 is
        // stored. Byte 42 of the slot returns the 3 that Bob put into his join request.
        DIRECT_CHECK(p, joined.bytes.substr(32 + 1136 + 6, 4) == std::string("Bob\0", 4));
        DIRECT_CHECK(p, get<std::uint8_t>(joined.bytes, 32 + 1136 + 42) == 3);
        DIRECT_CHECK(p, p.wait_line("Online: Bob joined the room as member 2"));
        const auto joined_event = Game::wait(2, 0x1101);
        DIRECT_CHECK(p, joined_event && joined_event->read<std::uint8_t>(8) == 0);
        // The member's record starts at byte 40 of a join or leave event and holds the member id
        // at its byte 56.
        DIRECT_CHECK(p, joined_event->read<std::uint16_t>(40 + 56) == 2);
        // The signal 0x5102 for a member is separate from the room event, so it is polled for
        // instead of being expected at once.
        DIRECT_CHECK(p, kwtest::eventually([] { return Game::signaled(2, 0x5102); }, 20000));

        // Cid joins too and sees Bob's join only as a member of the copy;
        // Bob hears of Cid.
        LinkSocket cid;
        DIRECT_CHECK(p, kwtest::scripted_join(cid, port, "Cid", room) == 3);
        // The first update Bob can read is about member 3: his own join reached him as the reply,
        // not as an update.
        const auto update = bob.receive_type(7);
        DIRECT_CHECK(p, update && get<std::uint16_t>(update->payload, 0) == 0x1101 &&
                            get<std::uint16_t>(update->payload, 2) == 3);

        // Type 9 leaves the room by message while the socket stays open. That is what makes the
        // cause 1 here, and the same cause is passed on to Cid at byte 8 of the update.
        bob.send(9);
        const auto left = Game::wait(2, 0x1102);
        DIRECT_CHECK(p, left && left->read<std::uint8_t>(8) == 1 && left->read<std::uint16_t>(40 + 56) == 2);
        DIRECT_CHECK(p, kwtest::eventually([] { return Game::signaled(2, 0x5101); }, 20000));
        const auto told = cid.receive_type(7);
        DIRECT_CHECK(p, told && get<std::uint16_t>(told->payload, 0) == 0x1102 &&
                            get<std::uint32_t>(told->payload, 8) == 1);

        cid.close();
        // The last argument is an index from 0 among the matching events. 1 asks for the second
        // leave, because Bob's is already there and would satisfy the wait at once.
        const auto lost = Game::wait(2, 0x1102, 30000, 1);
        DIRECT_CHECK(p, lost && lost->read<std::uint8_t>(8) == 5 && lost->read<std::uint16_t>(40 + 56) == 3);
        DIRECT_CHECK(p, p.line("Online: Cid left the room"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// One join the host must refuse. Each row departs from a good join in a single point, so the error
// code can be traced to that point.
struct Refusal {
    const char* what;
    std::uint16_t slots;
    int filler_joins;      // joins before the refused one
    std::string body;      // "" : a join for the room
    std::uint64_t room_xor; // changes the room id
    std::uint32_t error;
};

TEST(DirectHost, RefusesJoins) {
    // Built for room 0, because the real id is known only once the child has created its room. The
    // id is written into the body there.
    std::string big_slot = kwtest::join_request(0);
    kwtest::put<std::uint32_t>(big_slot, 16 + 4, 600); // an attribute of 600 bytes
    const Refusal cases[] = {
        {"the room is full", 2, 1, "", 0, 0x80550C31},
        {"another room id", 4, 0, "", 0x100, 0x80550C30},
        {"100 bytes", 4, 0, std::string(100, '\0'), 0, 0x80550C30},
        {"an attribute of 600 bytes", 4, 0, big_slot, 0, 0x80550C30},
    };
    for (const Refusal& c : cases) {
        // Every row gets a process and a room of its own, so members and events of one case cannot
        // change the counts of the next.
        const kwtest::Result r = kwtest::run_in_child([&] {
            Printed p;
            std::uint64_t room = 0;
            const std::uint16_t port = kwtest::host_room(p, c.slots, &room);
            DIRECT_CHECK(p, port != 0);
            LinkSocket fillers[2];
            // In the first row the room has 2 slots: Ann holds one, the single filler the other,
            // and Cid finds it full. The array allows two fillers at most.
            for (int i = 0; i < c.filler_joins; ++i) {
                DIRECT_CHECK(p, kwtest::scripted_join(fillers[i], port, "Bob", room) != 0);
            }
            LinkSocket cid;
            kwtest::scripted_join(cid, port, "Cid", 0);
            // A room_xor of 0 leaves the id as it is; 0x100 flips one bit and names a room that
            // the host does not have.
            std::string body = c.body.empty() ? kwtest::join_request(room ^ c.room_xor) : c.body;
            // 1088 bytes are a 16-byte head and two attribute slots of 536. With the right room id
            // put in, the size of 600 is the only thing left to refuse.
            if (body.size() == 1088 && c.body == big_slot) {
                kwtest::put<std::uint64_t>(body, 0, room);
            }
            cid.send(4, body);
            Frame reply;
            // join_reply gives the member id, and 0 when there is none. A refusal has its own
            // type, 6, but the same 7336 bytes as an acceptance, with the error at byte 4.
            DIRECT_CHECK(p, kwtest::join_reply(cid, &reply) == 0 && reply.type == 6);
            DIRECT_CHECK(p, reply.payload.size() == 7336 && get<std::uint32_t>(reply.payload, 4) == c.error);
            // Checking that something did not happen needs a pause first. Without it a late join
            // event would arrive after the count and go unnoticed.
            Game::settle();
            DIRECT_CHECK(p, Game::of(2, 0x1101).size() == static_cast<std::size_t>(c.filler_joins));
            DIRECT_CHECK(p, !p.line("Online: Cid joined the room as member 3"));
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    }
}

// Three links beside the host make four players, the most a room holds. The extra connection
// succeeds at TCP level and is then closed, so the test looks for the close and not for a failed
// connect.
TEST(DirectHost, AFourthLinkIsClosedAtOnce) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        const std::uint16_t port = kwtest::host_room(p);
        DIRECT_CHECK(p, port != 0);
        LinkSocket joiners[3];
        for (LinkSocket& j : joiners) {
            // Waiting for each hello makes sure that all three links are being served before the
            // extra one connects.
            DIRECT_CHECK(p, j.connect(port) && j.receive());
        }
        LinkSocket fifth;
        DIRECT_CHECK(p, fifth.connect(port));
        DIRECT_CHECK(p, fifth.closed_by_peer());
        // One leaves: its link peer serves the next.
        joiners[0].close();
        // The host notices the closed link some time later, so attempts made too early may still
        // be turned away. Each attempt takes a new socket, and only a received hello counts as
        // being served.
        DIRECT_CHECK(p, kwtest::eventually(
                            [&] {
                                LinkSocket again;
                                return again.connect(port) && again.receive(2000).has_value();
                            },
                            20000));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DirectHost, TheHostsChangesReachEveryJoiner) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        std::uint64_t room = 0;
        const std::uint16_t port = kwtest::host_room(p, 4, &room);
        DIRECT_CHECK(p, port != 0);
        LinkSocket bob, cid;
        DIRECT_CHECK(p, kwtest::scripted_join(bob, port, "Bob", room) == 2);
        DIRECT_CHECK(p, kwtest::scripted_join(cid, port, "Cid", room) == 3);
        // Takes Cid's join off the link. Otherwise the loop below would read it as Bob's first
        // update and find 0x1101 where it expects 0x1107.
        bob.receive_type(7); // Cid's join

        // The host's own member data: 0x1107 on each joiner, none on the host.
        kwtest::GameStruct member;
        // The word at 16 is a mask and the one at 20 the new bits: mask 0xF with value 0x3 leaves
        // 0x3 in the member's flags, read back at byte 44 of its slot.
        member.set<std::uint32_t>(16, 0xF).set<std::uint32_t>(20, 0x3);
        member.array(24, {member.bin(0x10, "hostdata")});
        DIRECT_CHECK(p, m2_set_room_member_data_internal(1, member.data(), nullptr, nullptr) == 0);
        for (LinkSocket* j : {&bob, &cid}) {
            const auto u = j->receive_type(7);
            DIRECT_CHECK(p, u && get<std::uint16_t>(u->payload, 0) == 0x1107 && get<std::uint16_t>(u->payload, 2) == 1);
            // An update has a 16-byte head before the room record, against 8 bytes in a join
            // reply.
            const RoomBytes copy(u->payload.substr(16));
            DIRECT_CHECK(p, get<std::uint32_t>(copy.bytes, 32 + 44) == 0x3);
            // In an attribute slot the id is at byte 0, the size at 4 and the data at 18.
            DIRECT_CHECK(p, copy.bytes.substr(RoomBytes::member_bin(0, 0) + 18, 8) == "hostdata");
        }
        DIRECT_CHECK(p, Game::wait(1, kM2SetMemberInternal));

        // A joiner's member data: 0x1107 on the host and on the other joiner.
        bob.send(8, kwtest::member_data(2, 0x1, 0x1, 1, "bobdata"));
        const auto changed = Game::wait(2, 0x1107);
        // In a 0x1107 event the member's record starts at byte 48, not 40. The new flags follow at
        // 1224 and the previous ones at 1228.
        DIRECT_CHECK(p, changed && changed->read<std::uint16_t>(48 + 56) == 2);
        DIRECT_CHECK(p, changed->read<std::uint32_t>(1224) == 0x1 && changed->read<std::uint32_t>(1228) == 0);
        const auto to_cid = cid.receive_type(7);
        DIRECT_CHECK(p, to_cid && get<std::uint16_t>(to_cid->payload, 0) == 0x1107 &&
                            get<std::uint16_t>(to_cid->payload, 2) == 2);

        // Room data internal: attribute 0x58 in the second slot, even with
        // the first empty.
        kwtest::GameStruct data;
        data.set<std::uint64_t>(0, room).set<std::uint32_t>(8, 0xFF).set<std::uint32_t>(12, 0x21);
        data.array(16, {data.bin(0x58, "second")});
        DIRECT_CHECK(p, m2_set_room_data_internal(1, data.data(), nullptr, nullptr) == 0);
        for (LinkSocket* j : {&bob, &cid}) {
            const auto u = j->receive_type(7);
            DIRECT_CHECK(p, u && get<std::uint16_t>(u->payload, 0) == 0x1106 && get<std::uint32_t>(u->payload, 4) == 0);
            const RoomBytes copy(u->payload.substr(16));
            DIRECT_CHECK(p, get<std::uint16_t>(copy.bytes, RoomBytes::kInternal) == 0);
            // Attribute slots are 536 bytes apart. 0x58 belongs to the second, so the first must
            // stay empty with id 0 instead of being filled from the front.
            DIRECT_CHECK(p, get<std::uint16_t>(copy.bytes, RoomBytes::kInternal + 536) == 0x58);
            DIRECT_CHECK(p, get<std::uint32_t>(copy.bytes, 24) == 0x21);
        }
        DIRECT_CHECK(p, Game::wait(1, kM2SetRoomInternal));

        // The world list counts this room's members.
        kwtest::GameStruct worlds;
        DIRECT_CHECK(p, m2_get_world_info_list(1, worlds.data(), nullptr, nullptr) == 0);
        const auto list = Game::wait(1, kM2WorldList);
        // Pointers are compared as offsets into the event's data: the one entry lies at 16, right
        // after the list's pointer and its count.
        DIRECT_CHECK(p, list && list->pointer(0) == 16 && list->read<std::uint64_t>(8) == 1);
        DIRECT_CHECK(p, list->read<std::uint32_t>(16 + 8) == 1 && list->read<std::uint32_t>(16 + 24) == 1);
        // The 3 are Ann, Bob and Cid. After the room is left, the room count at 16 + 24 falls from
        // 1 to 0.
        DIRECT_CHECK(p, list->read<std::uint32_t>(16 + 28) == 3 && list->pointer(16) == -1);

        // Leaving closes the room for everyone; the links stay.
        kwtest::GameStruct leave;
        leave.set<std::uint64_t>(0, room);
        DIRECT_CHECK(p, m2_leave_room(1, leave.data(), nullptr, nullptr) == 0);
        DIRECT_CHECK(p, bob.receive_type(10) && cid.receive_type(10));
        const auto gone = Game::wait(1, kM2LeaveRoom);
        DIRECT_CHECK(p, gone && gone->read<std::uint64_t>(0) == room);
        DIRECT_CHECK(p, p.line("Online: left room " + kwtest::hex(room)));
        DIRECT_CHECK(p, m2_get_world_info_list(1, worlds.data(), nullptr, nullptr) == 0);
        const auto after = Game::wait(1, kM2WorldList, 30000, 1);
        DIRECT_CHECK(p, after && after->read<std::uint32_t>(16 + 24) == 0);
        // A query answered after the room has closed shows that the link is still served.
        bob.send(2);
        DIRECT_CHECK(p, bob.receive_type(3));
        Game::settle();
        // Only Bob's change made an event here. The host's own changes of member and room data
        // went to the joiners and came back to it as request results alone.
        DIRECT_CHECK(p, Game::of(2, 0x1107).size() == 1 && Game::of(2, 0x1106).empty());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DirectHost, RefusesHostileLinks) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        online_set_time_divisor(20); // the first frame's 10 s are 500 ms
        std::uint64_t room = 0;
        const std::uint16_t port = kwtest::host_room(p, 4, &room);
        DIRECT_CHECK(p, port != 0);
        LinkSocket bob, cid;
        DIRECT_CHECK(p, kwtest::scripted_join(bob, port, "Bob", room) == 2);
        DIRECT_CHECK(p, kwtest::scripted_join(cid, port, "Cid", room) == 3);
        // Removes the update about Cid's join from Bob's link.
        bob.receive_type(7);
        // Member data for another member, more than two attributes or a
        // slot of 600 bytes: ignored.
        bob.send(8, kwtest::member_data(3, 0x1, 0x1, 1));
        bob.send(8, kwtest::member_data(2, 0x1, 0x1, 3));
        std::string big = kwtest::member_data(2, 0x1, 0x1, 1);
        kwtest::put<std::uint32_t>(big, 16 + 4, 600);
        bob.send(8, big);
        // The acceptable message comes last on the same link. Frames are handled in order, so its
        // event shows that the earlier four were dealt with, and the flag 0x4 sets it apart from
        // their 0x1.
        bob.send(8, kwtest::member_data(2, 0x4, 0x4, 0));
        const auto changed = Game::wait(2, 0x1107);
        DIRECT_CHECK(p, changed && changed->read<std::uint16_t>(48 + 56) == 2 && changed->read<std::uint32_t>(1224) == 0x4);
        Game::settle();
        DIRECT_CHECK(p, Game::of(2, 0x1107).size() == 1);

        // A header announcing more than the largest message, and another
        // version: the link ends (and its member leaves).
        LinkSocket dee;
        DIRECT_CHECK(p, dee.connect(port) && dee.receive());
        // The largest message is an update, 16 + 7328 = 7344 bytes. This header announces one byte
        // more and sends no body, so the host has to decide on the header alone.
        dee.send(kwtest::frame(2, {}, 7345));
        DIRECT_CHECK(p, dee.closed_by_peer());
        cid.send(kwtest::frame(2, {}, 0, 2));
        DIRECT_CHECK(p, cid.closed_by_peer());
        // Dee never joined, so the first leave event is Cid's: member 3, with the cause of a lost
        // link.
        const auto lost = Game::wait(2, 0x1102);
        DIRECT_CHECK(p, lost && lost->read<std::uint16_t>(40 + 56) == 3 && lost->read<std::uint8_t>(8) == 5);

        // Connections that never complete a frame are closed, and their
        // link peers serve again.
        LinkSocket silent[2];
        for (LinkSocket& s : silent) {
            DIRECT_CHECK(p, s.connect(port) && s.receive());
            // The length is given because the second byte is zero and would end a plain C string.
            s.send(std::string("\x10\x00", 2)); // half a header
        }
        for (LinkSocket& s : silent) {
            DIRECT_CHECK(p, s.closed_by_peer());
        }
        LinkSocket eve;
        // Bob and the two silent links take up all three link peers, so Eve gets in only if one
        // was freed. She becomes member 4: Cid's id 3 is not handed out again.
        DIRECT_CHECK(p, kwtest::scripted_join(eve, port, "Eve", room) == 4);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// A joiner that stops reading holds the host's sends (made under the
// matching lock) for a few seconds at most, and then loses its link.
TEST(DirectHost, AJoinerThatStopsReadingLosesItsLink) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        std::uint64_t room = 0;
        const std::uint16_t port = kwtest::host_room(p, 4, &room);
        DIRECT_CHECK(p, port != 0);
        LinkSocket bob;
        DIRECT_CHECK(p, kwtest::scripted_join(bob, port, "Bob", room) == 2);
        const m2_request_option quiet{nullptr, nullptr, 0};
        kwtest::GameStruct data;
        data.set<std::uint64_t>(0, room).set<std::uint32_t>(8, 0x1);
        int calls = 0;
        // Bob reads nothing, so the updates pile up until his link is dropped. The limit of 20000
        // ends the loop if that never happens, and the wait after it then fails.
        while (calls < 20000 && !Game::signaled(2, 0x5101)) {
            // Flips the flag between 0 and 1, so each call asks for a different value than the one
            // before.
            data.set<std::uint32_t>(12, static_cast<std::uint32_t>(calls & 1));
            DIRECT_CHECK(p, m2_set_room_data_internal(1, data.data(), &quiet, nullptr) == 0);
            ++calls;
        }
        const auto left = Game::wait(2, 0x1102, 60000);
        DIRECT_CHECK(p, left && left->read<std::uint8_t>(8) == 5 && left->read<std::uint16_t>(40 + 56) == 2);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DirectHost, ListeningWhereItMay) {
    // The port taken: the room exists locally all the same.
    kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        // Holds the port for the whole case, so the runtime's own attempt to listen on it must
        // fail.
        const kwtest::LinkListener taken;
        kwtest::direct_player("Ann", "", taken.port());
        const std::uint16_t context = kwtest::game_context();
        DIRECT_CHECK(p, kwtest::create_room(context) != 0);
        DIRECT_CHECK(p, p.line("Online: cannot listen on port " + std::to_string(taken.port()) +
                               " (another program uses it?)"));
        DIRECT_CHECK(p, runtime_online_in_room() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // KW_ONLINE_BIND: only that address.
    r = kwtest::run_in_child([] {
        Printed p;
        const std::uint16_t port = kwtest::free_port();
        kwtest::direct_player("Ann", "", port);
        // Set in the child before the room is created, so the variable does not reach other tests.
        setenv("KW_ONLINE_BIND", "127.0.0.1", 1);
        const std::uint16_t context = kwtest::game_context();
        DIRECT_CHECK(p, kwtest::create_room(context) != 0);
        DIRECT_CHECK(p, p.wait_line("Online: hosting, waiting for players on TCP port " + std::to_string(port)));
        LinkSocket elsewhere, here;
        DIRECT_CHECK(p, !elsewhere.connect(port, "127.0.0.2"));
        DIRECT_CHECK(p, here.connect(port, "127.0.0.1") && here.receive());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
