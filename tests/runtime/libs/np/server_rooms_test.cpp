/*
 * Drives the game-facing matching calls against a fake server inside the child and checks both
 * ends: the request fields the fake decoded, and the event bytes the game would read. Each
 * scenario runs in a child process, so environment variables, the sign-in and the current room
 * never pass from one to the next. The usual path is start, call, Game::wait for the event, then a
 * look at the fake's recorded requests or the printed lines. Game's first argument picks the kind
 * of event: 0 context, 1 request results, 2 room events, 3 peer-to-peer signals. Things that must
 * not happen are checked after a later event or a settle.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "scripted_peer.h"
#include "server_rooms.h"
#include "server_world.h"

namespace {
namespace server_rooms {

using kwtest::fields;
using kwtest::Game;
using kwtest::GameStruct;
using kwtest::message_of;
using kwtest::ServerWorld;
namespace pb = kwtest::pb;

// One session in a fixed order, because the steps lean on each other: the room id read from the
// create event is used by the set requests and the leave, and the join needs the player to be out
// of that room. Offsets belong to the game's structs, field numbers to the message on the wire.
TEST(ServerRooms, RequestBytes) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        // The same key must turn up twice below: as integer 83 of the create request and as the
        // value of the search filter.
        const std::uint32_t key = match_key();
        // Create: the game's two integers and the match key; 0 slots are 2
        // and a 0 at 12 is 1.
        GameStruct create;
        // Nothing is written for the slots or at 12, so fields 2 and 4 of the request show the
        // defaults.
        create.set<std::uint32_t>(8, 0x30);
        create.array(112, {GameStruct::integer(0x4C, 4), GameStruct::integer(0x4D, 9)});
        create.array(96, {create.bin(0x58, "internal")});
        // Ids are 20 bytes in the game's array but end at the first NUL or after 16 characters on
        // the wire: "Bob" plus 17 NULs goes out as 3 bytes, and the 20 letters A to T are cut
        // after P. The explicit length keeps the NULs in the string.
        create.array(64, {std::string("Bob\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20),
                          std::string("ABCDEFGHIJKLMNOPQRST", 20)});
        ONLINE_CHECK(o, m2_create_join_room(w.context, create.data(), nullptr, nullptr) == 0);
        ONLINE_CHECK(o, Game::wait(1, kM2CreateJoinRoom));
        const auto creates = o.fake.requests(101);
        ONLINE_CHECK(o, creates.size() == 1 && creates[0].decoded);
        const auto& c = creates[0].fields;
        const auto ints = fields(c, 11);
        // The match key comes after the game's own two integers, so ints[2] is the added one.
        ONLINE_CHECK(o, ints.size() == 3);
        ONLINE_CHECK(o, pb::number(message_of(ints[0]), 1) == 0x4C && pb::number(message_of(ints[0]), 2) == 4);
        ONLINE_CHECK(o, pb::number(message_of(ints[2]), 1) == 83 && pb::number(message_of(ints[2]), 2) == key);
        ONLINE_CHECK(o, pb::number(c, 2) == 2 && pb::number(c, 4) == 1 && pb::number(c, 6) == 0x30);
        // The number sent as field 1 is the one the game's event carries, which ties a result to
        // its call. Leave and join carry it as field 2 instead.
        ONLINE_CHECK(o, pb::number(c, 1) == Game::of(1, kM2CreateJoinRoom)[0].request);
        ONLINE_CHECK(o, pb::text(message_of(fields(c, 20)[0]), 2) == "internal");
        const auto ids = fields(c, 22);
        ONLINE_CHECK(o, ids.size() == 2 && ids[0].data == "Bob" && ids[1].data == "ABCDEFGHIJKLMNOP");
        // The line reports what the game passed, not what was sent: 0 slots although field 2 is 2,
        // and 2 integers although the match key makes three.
        ONLINE_CHECK(o, o.printed_line("Online: creating a room (0 slots, flags 0x30, 2 searchable ints)"));
        // The room part of the event begins at 40 and its 64-bit id lies 24 further on, at byte
        // 64.
        const std::uint64_t room = Game::of(1, kM2CreateJoinRoom)[0].read<std::uint64_t>(40 + 24);

        // Search without the game's filters: the match key's filter alone,
        // and one field 9 per attribute id.
        GameStruct search;
        // Each id is two bytes, low byte first. Without the length of 2 the string would stop at
        // the zero byte and hold one byte.
        search.array(64, {std::string("\x4C\x00", 2), std::string("\x4D\x00", 2), std::string("\x58\x00", 2)});
        search.set<std::uint64_t>(72, 3);
        ONLINE_CHECK(o, m2_search_room(w.context, search.data(), nullptr, nullptr) == 0);
        ONLINE_CHECK(o, Game::wait(1, kM2SearchRoom));
        const auto s = o.fake.requests(104)[0].fields;
        const auto filters = fields(s, 7);
        ONLINE_CHECK(o, filters.size() == 1);
        const auto key_filter = message_of(filters[0]);
        ONLINE_CHECK(o, pb::number(key_filter, 1) == 1 && pb::number(key_filter, 2) == 83 &&
                            pb::number(key_filter, 3) == key);
        const auto attribute_ids = fields(s, 9);
        // Wire type 0 means each id is a varint field of its own; a packed list would arrive as
        // one length-delimited field of type 2.
        ONLINE_CHECK(o, attribute_ids.size() == 3 && attribute_ids[0].wire == 0 && attribute_ids[2].value == 0x58);
        // The struct holds nothing but the id array and its count, so the 1 and the 20 are filled
        // in by the runtime.
        ONLINE_CHECK(o, pb::number(s, 3) == 1 && pb::number(s, 4) == 20);

        // Set requests carry the room, the masks and values, and 116 with
        // target 0 names this player.
        GameStruct data;
        // The word at 8 is the mask and the one at 12 the new value. They travel apart, as fields
        // 3 and 4, so the server can apply the change itself.
        data.set<std::uint64_t>(0, room).set<std::uint32_t>(8, 0xF).set<std::uint32_t>(12, 0x5);
        data.array(16, {data.bin(0x58, "x")});
        ONLINE_CHECK(o, m2_set_room_data_internal(w.context, data.data(), nullptr, nullptr) == 0);
        GameStruct external;
        external.set<std::uint64_t>(0, room);
        external.array(8, {GameStruct::integer(0x4C, 6)});
        external.array(40, {external.bin(0x21, "pair")});
        ONLINE_CHECK(o, m2_set_room_data_external(w.context, external.data(), nullptr, nullptr) == 0);
        GameStruct member;
        // The target id is left at 0, while the byte at 10 and the mask and value at 16 and 20 are
        // set to 3, 3 and 1, to be found again as fields 4, 5 and 6.
        member.set<std::uint64_t>(0, room).set<std::uint8_t>(10, 3).set<std::uint32_t>(16, 0x3).set<std::uint32_t>(20, 0x1);
        ONLINE_CHECK(o, m2_set_room_member_data_internal(w.context, member.data(), nullptr, nullptr) == 0);
        ONLINE_CHECK(o, Game::wait(1, kM2SetMemberInternal) && Game::wait(1, kM2SetRoomExternal));
        const auto internal = o.fake.requests(108)[0].fields;
        ONLINE_CHECK(o, pb::number(internal, 2) == room && pb::number(internal, 3) == 0xF && pb::number(internal, 4) == 5);
        ONLINE_CHECK(o, pb::text(message_of(fields(internal, 5)[0]), 2) == "x");
        const auto ext = o.fake.requests(109)[0].fields;
        ONLINE_CHECK(o, pb::number(ext, 2) == room && pb::number(message_of(fields(ext, 3)[0]), 2) == 6);
        ONLINE_CHECK(o, pb::number(message_of(fields(ext, 5)[0]), 1) == 0x21);
        const auto mine = o.fake.requests(116)[0].fields;
        // Field 3 is 1 because the creator of a room is its member 1.
        ONLINE_CHECK(o, pb::number(mine, 2) == room && pb::number(mine, 3) == 1 && pb::number(mine, 4) == 3);
        ONLINE_CHECK(o, pb::number(mine, 5) == 3 && pb::number(mine, 6) == 1);

        // Leave, then join the room again.
        GameStruct leave;
        leave.set<std::uint64_t>(0, room);
        ONLINE_CHECK(o, m2_leave_room(w.context, leave.data(), nullptr, nullptr) == 0);
        ONLINE_CHECK(o, runtime_online_in_room() == 0); // cleared before sending
        const auto left = Game::wait(1, kM2LeaveRoom);
        // A successful leave hands back the room id at the start of its data; a refused one has no
        // data, as LeaveRefusedStillLeaves shows.
        ONLINE_CHECK(o, left && left->error == 0 && left->read<std::uint64_t>(0) == room);
        const auto l = o.fake.requests(103)[0].fields;
        ONLINE_CHECK(o, pb::number(l, 1) == room && pb::number(l, 2) == left->request);
        ONLINE_CHECK(o, o.printed_line("Online: leaving room " + kwtest::hex(room)));
        // The room carries the match key as integer 83, like one created through the runtime. Cid
        // takes member id 1, which is why the join below is printed as member 2.
        const std::uint64_t other = o.fake.add_room({{83, key}}, "Cid");
        o.fake.add_member(other, "Cid", 0);
        GameStruct join;
        join.set<std::uint64_t>(0, other).set<std::uint8_t>(64, 2).set<std::uint32_t>(68, 0x9);
        join.array(24, {join.bin(0x10, "me")});
        ONLINE_CHECK(o, m2_join_room(w.context, join.data(), nullptr, nullptr) == 0);
        const auto joined = Game::wait(1, kM2JoinRoom);
        ONLINE_CHECK(o, joined && joined->error == 0);
        const auto j = o.fake.requests(102)[0].fields;
        ONLINE_CHECK(o, pb::number(j, 1) == other && pb::number(j, 2) == joined->request && pb::number(j, 3) == 2);
        ONLINE_CHECK(o, pb::number(j, 4) == 9 && pb::text(message_of(fields(j, 6)[0]), 2) == "me");
        ONLINE_CHECK(o, o.printed_line("Online: joining the room " + kwtest::hex(other)));
        ONLINE_CHECK(o, o.printed_line("Online: joined room " + kwtest::hex(other) + " as member 2 (4 slots)"));
        return 0;
    });
    // The checks run in the child, so its exit status is what counts here, and its error output
    // tells which check failed.
    EXPECT_EQ(r.status, 0) << r.err;
}

// Two replies to a create, both reported as successes by the server: one with its room, and one
// without, which has to reach the game as an error.
TEST(ServerRooms, CreateResults) {
    // The room of the reply.
    kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        const std::uint64_t room = w.create();
        ONLINE_CHECK(o, room != 0 && o.fake.room_exists(room));
        const auto created = Game::of(1, kM2CreateJoinRoom)[0];
        // pointer() gives a target as an offset into the event's data. This player's record starts
        // at 208, with the name at 16, the member id at 56 and the flags at 60; the creator's
        // flags have the top bit set.
        ONLINE_CHECK(o, created.pointer(24) == 208 && created.read<std::uint16_t>(208 + 56) == 1);
        ONLINE_CHECK(o, created.text(208 + 16, 36) == "Ann" && created.read<std::uint32_t>(208 + 60) == 0x80000000u);
        ONLINE_CHECK(o, o.printed_line("Online: created room " + kwtest::hex(room) + " as member 1 (2 slots)"));
        ONLINE_CHECK(o, runtime_online_in_room() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // A reply without its room.
    r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        // Set before the start, so it is in place when the create arrives. Without a room in the
        // reply there is no id to keep: the game gets 0x80550C0A without data, and the runtime
        // must not count itself as in a room.
        o.fake.omit_room(101);
        ONLINE_CHECK(o, w.start());
        GameStruct request;
        ONLINE_CHECK(o, m2_create_join_room(w.context, request.data(), nullptr, nullptr) == 0);
        const auto result = Game::wait(1, kM2CreateJoinRoom);
        ONLINE_CHECK(o, result && result->error == static_cast<s32>(0x80550C0A) && !result->has_data);
        ONLINE_CHECK(o, runtime_online_in_room() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// One way a join can fail: what the server answers, the error the game gets for it, and the number
// in the printed line. The mapping is not one to one: result 3 and no server at all both become
// 0x80550C0D, so the printed number is what tells them apart.
struct Refusal {
    int result; // -1: no server
    s32 error;
    // The server's own result number, or 255 when there was no answer to take one from.
    unsigned printed;
};

TEST(ServerRooms, RefusedRequests) {
    const Refusal cases[] = {
        {16, static_cast<s32>(0x80550C31), 16},
        {14, static_cast<s32>(0x80550C30), 14},
        {3, static_cast<s32>(0x80550C0D), 3},
        {-1, static_cast<s32>(0x80550C0D), 255},
    };
    // A fresh child per case, since the last one changes the server address and cuts the
    // connection, which would spoil any case after it.
    for (const Refusal& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            ServerWorld w;
            auto& o = w.o;
            ONLINE_CHECK(o, w.start());
            if (c.result < 0) {
                // The address changes before the connections close. The next request signs in
                // again, and in the other order that could still reach the fake server and
                // succeed.
                setenv("KW_VANTNET_SERVER", "127.0.0.1:1", 1);
                o.fake.close_connections();
                // The join waits until the runtime has noticed the loss, so that it needs a new
                // sign-in rather than going out on the closing connection.
                ONLINE_CHECK(o, kwtest::eventually([&] { return o.printed_line("vantNet: the connection to the server closed"); }, 20000));
            } else {
                o.fake.set_result(102, static_cast<std::uint8_t>(c.result));
            }
            GameStruct join;
            join.set<std::uint64_t>(0, 0x77);
            ONLINE_CHECK(o, m2_join_room(w.context, join.data(), nullptr, nullptr) == 0);
            const auto result = Game::wait(1, kM2JoinRoom);
            ONLINE_CHECK(o, result && result->error == c.error && !result->has_data);
            // 0x102 is the game's number for the join request in hex, not the server's command 102
            // set above.
            ONLINE_CHECK(o, o.printed_line("Online: request 0x102 refused (vantNet error " + std::to_string(c.printed) + ")"));
            ONLINE_CHECK(o, runtime_online_in_room() == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.result << "\n" << r.err;
    }
}

// The runtime gives the room up inside the call, before the server answers. A refusal therefore
// changes the event the game gets, but does not put the player back in the room.
TEST(ServerRooms, LeaveRefusedStillLeaves) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        const std::uint64_t room = w.create();
        ONLINE_CHECK(o, room != 0);
        o.fake.set_result(103, 3);
        GameStruct leave;
        leave.set<std::uint64_t>(0, room);
        ONLINE_CHECK(o, m2_leave_room(w.context, leave.data(), nullptr, nullptr) == 0);
        // No wait comes before this check: the room is already gone when the call returns,
        // whatever the reply will be.
        ONLINE_CHECK(o, runtime_online_in_room() == 0);
        const auto result = Game::wait(1, kM2LeaveRoom);
        ONLINE_CHECK(o, result && result->error == static_cast<s32>(0x80550C0D) && !result->has_data);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Checks the layout of the result list byte by byte with two hand-made rooms, then its limits with
// a very long list.
TEST(ServerRooms, SearchResults) {
    // Two rooms: the match key is not the game's attribute.
    kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        const std::uint32_t key = match_key();
        // The reply is written by hand to control what the runtime must cope with: room a has
        // field 17 ahead of 16 and the match key ahead of the game's integer, and room b leaves
        // most fields out.
        o.fake.set_handler(104, [key](const kwtest::FakeRequest&) {
            const std::string a = pb::uint_field(1, 4) + pb::uint_field(2, 1) + pb::uint_field(3, 0x10) +
                                  pb::uint_field(7, 0xA1) + pb::uint_field(9, 1) + pb::uint_field(12, 3) +
                                  pb::msg_field(15, pb::uint_field(1, 83) + pb::uint_field(2, key)) +
                                  pb::msg_field(15, pb::uint_field(1, 0x4C) + pb::uint_field(2, 4)) +
                                  pb::msg_field(17, pb::uint_field(1, 0x22) + pb::bytes_field(2, "seventeen")) +
                                  pb::msg_field(16, pb::uint_field(1, 0x21) + pb::bytes_field(2, "sixteen")) +
                                  pb::bytes_field(18, "Cid");
            const std::string b = pb::uint_field(7, 0xB2) + pb::msg_field(15, pb::uint_field(1, 0x4D) + pb::uint_field(2, 9));
            kwtest::FakeReply reply;
            reply.message = pb::msg_field(1, a) + pb::msg_field(1, b);
            return reply;
        });
        GameStruct search;
        ONLINE_CHECK(o, m2_search_room(w.context, search.data(), nullptr, nullptr) == 0);
        const auto result = Game::wait(1, kM2SearchRoom);
        ONLINE_CHECK(o, result && result->error == 0);
        const kwtest::GameEvent& v = *result;
        // The word at 4 is the number of rooms found and the one at 8 the number kept. They are
        // equal here and differ in the long list below.
        ONLINE_CHECK(o, v.read<std::uint32_t>(0) == 1 && v.read<std::uint32_t>(4) == 2 && v.read<std::uint32_t>(8) == 2);
        // The rooms form a linked list after a 24-byte header. Each record takes 2380 bytes and
        // begins with the pointer to the next, so the second is at 2404 and its own pointer is
        // null, read as -1.
        ONLINE_CHECK(o, v.pointer(16) == 24 && v.pointer(24) == 24 + 2380 && v.pointer(24 + 2380) == -1);
        const std::size_t a = 24, b = 24 + 2380;
        ONLINE_CHECK(o, v.read<std::uint16_t>(a + 8) == 4 && v.read<std::uint16_t>(a + 10) == 1);
        ONLINE_CHECK(o, v.read<std::uint32_t>(a + 12) == 0x10 && v.read<std::uint64_t>(a + 32) == 0xA1);
        ONLINE_CHECK(o, v.read<std::uint64_t>(a + 48) == 1 && v.read<std::uint16_t>(a + 60) == 3);
        // The reply had two integers for this room. The one numbered 83 is dropped and not left as
        // a gap: the count is 1 and 0x4C takes the first place, at 172.
        ONLINE_CHECK(o, v.read<std::uint64_t>(a + 96) == 1 && v.read<std::uint16_t>(a + 172) == 0x4C);
        ONLINE_CHECK(o, v.pointer(a + 88) == static_cast<long>(a + 172));
        ONLINE_CHECK(o, v.pointer(a + 64) == static_cast<long>(a + 136) && v.text(a + 136, 36) == "Cid");
        // Field 16 before 17, whatever their order on the wire.
        ONLINE_CHECK(o, v.pointer(a + 104) == static_cast<long>(a + 236) && v.read<std::uint64_t>(a + 112) == 1);
        ONLINE_CHECK(o, v.pointer(a + 120) == static_cast<long>(a + 260) && v.read<std::uint64_t>(a + 128) == 1);
        // Descriptors lie 24 bytes apart, at 236 and 260, and their values 512 apart, at 332 and
        // 844. "sixteen" in the first place shows that the order follows the field numbers.
        ONLINE_CHECK(o, v.read<std::uint16_t>(a + 236) == 0x21 && v.text(a + 332, 16) == "sixteen");
        ONLINE_CHECK(o, v.read<std::uint16_t>(a + 260) == 0x22 && v.text(a + 332 + 512, 16) == "seventeen");
        ONLINE_CHECK(o, v.read<std::uint64_t>(b + 32) == 0xB2 && v.read<std::uint16_t>(b + 172) == 0x4D);
        // Lists missing from the reply must be null pointers; a pointer into room a's data or to
        // an unfilled place would mislead the game.
        ONLINE_CHECK(o, v.pointer(b + 104) == -1 && v.pointer(b + 120) == -1);
        ONLINE_CHECK(o, o.printed_line("Online: room search found 2 room(s)"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // 100,000 empty rooms: 64 kept, in a small bound.
    r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        o.fake.pad_search(100000);
        // A peak never falls, so the difference also catches memory that was taken for the reply
        // and freed again before the check.
        const long before = kwtest::peak_kib();
        GameStruct search;
        ONLINE_CHECK(o, m2_search_room(w.context, search.data(), nullptr, nullptr) == 0);
        const auto result = Game::wait(1, kM2SearchRoom);
        ONLINE_CHECK(o, result && result->error == 0);
        // The cap of 64 applies to the records kept; the total still tells the game that 100000
        // were found.
        ONLINE_CHECK(o, result->read<std::uint32_t>(8) == 64 && result->read<std::uint32_t>(4) == 100000);
        ONLINE_CHECK(o, kwtest::peak_kib() - before < 64 * 1024);
        ONLINE_CHECK(o, o.printed_line("Online: room search found 64 room(s)"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Ann's room on the fake, with Bob (member 2, attributes "bob") added by
// the test; false when a step failed.
bool room_with_bob(ServerWorld& w, std::uint64_t* room, std::uint16_t bob_port = 5002) {
    *room = w.create();
    // The creator is member 1, so Bob must be 2, the id the tests use for him. The room id is
    // stored before the check and is 0 when the create failed.
    if (!*room || w.o.fake.add_member(*room, "Bob", bob_port, "bob") != 2) {
        return false;
    }
    // The game has heard of Bob once this returns, but his peer entry may come later; tests that
    // need it wait for w.peer(2) themselves.
    return Game::wait(2, 0x1101).has_value();
}

// Follows one room through the server's notices. Those that must be ignored are sent ahead of ones
// that must be handled, so by the time the later ones show up the earlier ones have had their
// chance.
TEST(ServerRooms, Notifications) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        std::uint64_t room = 0;
        ONLINE_CHECK(o, room_with_bob(w, &room));
        ONLINE_CHECK(o, o.printed_line("Online: Bob joined the room as member 2"));
        const auto joined = Game::of(2, 0x1101)[0];
        // In this event the member's record starts at 40, with the id 56 further on, at 96.
        ONLINE_CHECK(o, joined.read<std::uint8_t>(8) == 4 && joined.read<std::uint16_t>(40 + 56) == 2);
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.peer(2).has_value(); }, 20000));
        const p2p_peer bob = *w.peer(2);
        // The peer entry keeps address and port in network byte order, hence htonl and htons. 5002
        // is the default port of room_with_bob.
        ONLINE_CHECK(o, bob.room_address == htonl(INADDR_LOOPBACK) && bob.room_port == htons(5002));

        // Another room, and a member id of 0: nothing.
        const std::string member = pb::bytes_field(1, "Cid") + pb::uint_field(2, 3);
        // The first notice has a good member but the wrong room; the second has the right room but
        // no field 2, which counts as member id 0. Their absence is checked further down, after
        // the 0x1105 line.
        o.fake.notify(10, pb::uint_field(2, room + 1) + pb::uint_field(3, 0x1101) + pb::msg_field(6, member));
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1101) +
                              pb::msg_field(6, pb::bytes_field(1, "Dee")));
        // Room flags and attributes, with the previous flags.
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1106) +
                              pb::msg_field(7, pb::uint_field(1, 0x58) + pb::bytes_field(2, "room")) +
                              pb::uint_field(8, 0x7));
        const auto changed = Game::wait(2, 0x1106);
        // New flags at 72, previous ones at 76: the room had 0 before this notice.
        ONLINE_CHECK(o, changed && changed->read<std::uint32_t>(72) == 0x7 && changed->read<std::uint32_t>(76) == 0);
        ONLINE_CHECK(o, changed->read<std::uint64_t>(64) == 1 && changed->read<std::uint16_t>(96 + 128 + 16) == 0x58);
        // A kind the runtime does not handle leaves a printed line and no more. That line also
        // marks that the notices sent before it have been read.
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1105));
        ONLINE_CHECK(o, kwtest::eventually([&] { return o.printed_line("Online: room event 0x1105 not handled"); }, 20000));
        Game::settle();
        ONLINE_CHECK(o, Game::of(2, 0x1101).size() == 1 && !o.printed_line("Online: Cid joined the room as member 3"));

        // Bob changes his data, then leaves.
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1107) +
                              pb::msg_field(6, pb::uint_field(2, 2) + pb::uint_field(9, 0x4)));
        const auto data = Game::wait(2, 0x1107);
        // The member's record starts at 48 in this event, not at 40 as in a join or leave, and his
        // new flags are at 1224.
        ONLINE_CHECK(o, data && data->read<std::uint16_t>(48 + 56) == 2 && data->read<std::uint32_t>(1224) == 0x4);
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1102) + pb::msg_field(6, pb::uint_field(2, 2)));
        const auto left = Game::wait(2, 0x1102);
        // The notice gave the id 2 alone. The name comes from what the runtime kept since Bob
        // joined, so the event has to be filled before his entry is dropped.
        ONLINE_CHECK(o, left && left->read<std::uint8_t>(8) == 1 && left->text(40 + 16, 36) == "Bob");
        ONLINE_CHECK(o, kwtest::eventually([&] { return !w.peer(2).has_value(); }, 20000));

        // Removed by the server.
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1103) + pb::uint_field(4, 2) +
                              pb::uint_field(5, 0x99));
        const auto removed = Game::wait(2, 0x1103);
        // Fields 4 and 5 of the notice arrive as the byte at 0 and the word at 4. Being removed
        // also ends the room for the runtime, with no leave request.
        ONLINE_CHECK(o, removed && removed->read<std::uint8_t>(0) == 2 && removed->read<std::uint32_t>(4) == 0x99);
        ONLINE_CHECK(o, runtime_online_in_room() == 0);
        // Outside a room, nothing.
        o.fake.notify(10, pb::uint_field(2, room) + pb::uint_field(3, 0x1101) + pb::msg_field(6, member));
        Game::settle();
        // The last notice had the right room id and a valid member, unlike the earlier ones, so it
        // is being outside a room that stops it. Bob's join stays the single one.
        ONLINE_CHECK(o, Game::of(2, 0x1101).size() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Events that follow from the game's own set requests: a success brings room events besides the
// result, a refusal brings the result alone.
TEST(ServerRooms, SetRequestEvents) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        std::uint64_t room = 0;
        ONLINE_CHECK(o, room_with_bob(w, &room));
        o.fake.add_member(room, "Cid", 5003); // without attributes
        // The last argument skips events already seen: 1 asks for the second join, Cid's, since
        // Bob's is still in the list.
        ONLINE_CHECK(o, Game::wait(2, 0x1101, 30000, 1));
        // The owner's member data: one 0x1107 for the owner and one for Bob.
        GameStruct member;
        member.set<std::uint64_t>(0, room).set<std::uint32_t>(16, 0x1).set<std::uint32_t>(20, 0x1);
        ONLINE_CHECK(o, m2_set_room_member_data_internal(w.context, member.data(), nullptr, nullptr) == 0);
        ONLINE_CHECK(o, Game::wait(1, kM2SetMemberInternal));
        ONLINE_CHECK(o, Game::wait(2, 0x1107, 30000, 1));
        // Both expected events are in; the pause leaves time for a wrong third one, such as one
        // for Cid, who has no attributes.
        Game::settle();
        const auto changes = Game::of(2, 0x1107);
        ONLINE_CHECK(o, changes.size() == 2);
        // The owner comes first. Setting bit 0x1 keeps the owner's top bit: 0x80000000 with 0x1
        // gives 0x80000001.
        ONLINE_CHECK(o, changes[0].read<std::uint16_t>(48 + 56) == 1 && changes[0].read<std::uint32_t>(1224) == 0x80000001u);
        ONLINE_CHECK(o, changes[0].read<std::uint32_t>(1228) == 0);
        ONLINE_CHECK(o, changes[1].read<std::uint16_t>(48 + 56) == 2);
        // Room data internal answered 0: 0x1106; refused: no event, the
        // change stays.
        GameStruct data;
        data.set<std::uint64_t>(0, room).set<std::uint32_t>(8, 0xF).set<std::uint32_t>(12, 0x3);
        ONLINE_CHECK(o, m2_set_room_data_internal(w.context, data.data(), nullptr, nullptr) == 0);
        const auto changed = Game::wait(2, 0x1106);
        ONLINE_CHECK(o, changed && changed->read<std::uint32_t>(72) == 0x3 && changed->read<std::uint32_t>(76) == 0);
        o.fake.set_result(108, 3);
        // The mask 0xF from before still stands, so all four low bits are replaced: 0x3 becomes
        // 0x9, not 0xB.
        data.set<std::uint32_t>(12, 0x9);
        ONLINE_CHECK(o, m2_set_room_data_internal(w.context, data.data(), nullptr, nullptr) == 0);
        // The first result of this kind belongs to the accepted request, so the refused one is the
        // second, index 1.
        const auto refused = Game::wait(1, kM2SetRoomInternal, 30000, 1);
        ONLINE_CHECK(o, refused && refused->error == static_cast<s32>(0x80550C0D));
        Game::settle();
        ONLINE_CHECK(o, Game::of(2, 0x1106).size() == 1);
        {
            // This reads the runtime's own room state and not an event, so it takes the lock that
            // guards it. 0x9 shows that the refused value is not rolled back to 0x3.
            std::lock_guard guard(m2_lock);
            ONLINE_CHECK(o, rooms().current.flags == 0x9);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Losing the connection ends the room but not the context: the next request signs in again and
// starts the context anew behind the game's back.
TEST(ServerRooms, LossAndReturnOfTheServer) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        std::uint64_t room = 0;
        ONLINE_CHECK(o, room_with_bob(w, &room));
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.peer(2).has_value(); }, 20000));
        // Counted before the loss: the next request, the game's or the
        // peer-to-peer layer's own, signs in again.
        const std::size_t starts = o.fake.requests(100).size();
        o.fake.close_connections();
        const auto lost = Game::wait(2, 0x1104);
        // The 7 comes from the runtime itself, since no notice can arrive once the connection is
        // closed.
        ONLINE_CHECK(o, lost && lost->read<std::uint8_t>(0) == 7);
        ONLINE_CHECK(o, o.printed_line("Online: lost the server: room " + kwtest::hex(room) + " is gone"));
        ONLINE_CHECK(o, kwtest::eventually([] { return Game::signaled(2, 0x5101); }, 20000));
        ONLINE_CHECK(o, !w.peer(2).has_value() && runtime_online_in_room() == 0);

        // The started context is started again once, and the game hears
        // nothing of it.
        GameStruct worlds;
        // A world list needs no room, so it works right after the loss and is enough to bring on a
        // new sign-in.
        ONLINE_CHECK(o, m2_get_world_info_list(w.context, worlds.data(), nullptr, nullptr) == 0);
        const auto list = Game::wait(1, kM2WorldList);
        ONLINE_CHECK(o, list && list->error == 0 && list->read<std::uint64_t>(8) == 1);
        ONLINE_CHECK(o, list->read<std::uint32_t>(16 + 8) == 1);
        // The context starts again on the thread that signed in, which may
        // answer after the list.
        ONLINE_CHECK(o, kwtest::eventually([&] { return o.fake.requests(100).size() == starts + 1; }, 20000));
        // The start went out on the second connection the fake accepted, so it belongs to the new
        // sign-in and is no late copy of the first.
        ONLINE_CHECK(o, o.fake.requests(100).back().connection == 2);
        ONLINE_CHECK(o, kwtest::eventually(
                            [&] { return o.printed_line("Online: matching context 1 started on vantNet after signing in again"); },
                            20000));
        Game::settle();
        // Counted again after a pause, because the earlier wait would be satisfied by the first
        // restart even if a second one followed.
        ONLINE_CHECK(o, o.fake.requests(100).size() == starts + 1);
        // One context event in all, from the first start; the restart adds none.
        ONLINE_CHECK(o, Game::of(0).size() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Follows a member from the matching room into the peer-to-peer layer: first the address known to
// the server, then the one announced through it, then the link going up and down.
TEST(ServerRooms, HandOverToPeerToPeer) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        // Set before the start, which signs in under this name; Ann is the other member here.
        setenv("KW_VANTNET_USER", "Bob", 1);
        ONLINE_CHECK(o, w.start());
        const std::uint64_t room = o.fake.add_room({{83, match_key()}}, "Ann");
        ONLINE_CHECK(o, o.fake.add_member(room, "Ann", 5001) == 1);
        GameStruct join;
        join.set<std::uint64_t>(0, room);
        ONLINE_CHECK(o, m2_join_room(w.context, join.data(), nullptr, nullptr) == 0);
        const auto joined = Game::wait(1, kM2JoinRoom);
        ONLINE_CHECK(o, joined && joined->error == 0);
        // Ann was in the room before the join, so her peer entry comes from the join itself and
        // not from a notice about her.
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.peer(1).has_value(); }, 20000));
        ONLINE_CHECK(o, w.peer(1)->room_address == htonl(INADDR_LOOPBACK) && w.peer(1)->room_port == htons(5001));
        // This player announced itself to the room.
        ONLINE_CHECK(o, kwtest::eventually([&] { return !o.fake.requests(115).empty(); }, 20000));
        const auto announced = o.fake.requests(115)[0].fields;
        // rfind with position 0 tests for a prefix: the payload in field 4 must begin with
        // "KWP2P".
        ONLINE_CHECK(o, pb::number(announced, 1) == room && pb::text(announced, 4).rfind("KWP2P", 0) == 0);
        // Ann's announcement, forwarded by the server.
        o.fake.room_message(room, 1, kwtest::announcement(htonl(INADDR_LOOPBACK), htons(6001), 1));
        // The announced port is kept apart from the room's: 6001 here, while room_port was 5001.
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.peer(1) && w.peer(1)->announced_port == htons(6001); }, 20000));
        // The same kind of message for another room, with port 6009. It must not touch Ann's
        // entry, which the last check shows by finding 6001 still there.
        o.fake.room_message(room + 1, 1, kwtest::announcement(htonl(INADDR_LOOPBACK), htons(6009), 1));

        // A link going up gives the game signal 0x5102, and one going down 0x5101.
        vantnet_established(1, 1);
        ONLINE_CHECK(o, kwtest::eventually([] { return Game::signaled(1, 0x5102); }, 20000));
        vantnet_established(2, 1); // this player
        vantnet_established(7, 1); // not in the room
        vantnet_established(1, 0);
        ONLINE_CHECK(o, kwtest::eventually([] { return Game::signaled(1, 0x5101); }, 20000));
        Game::settle();
        // Exactly two signals, Ann's up and down: the calls for this player and for member 7 added
        // none.
        ONLINE_CHECK(o, Game::of(3).size() == 2 && w.peer(1)->announced_port == htons(6001));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace server_rooms
} // namespace
