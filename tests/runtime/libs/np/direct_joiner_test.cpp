/*
 * Runs this runtime as Bob, the joiner, against a scripted host made of a listener and hand-built
 * frames. A test starts a search or a join through the game's API, accepts the connection that
 * follows, exchanges hellos and then answers, stays silent or sends records that break a rule. The
 * outcome is read from the game's events, the printed lines and, in some tests, the room kept
 * under m2_lock. The request has to come before the accept, because it is what makes the joiner
 * connect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "direct_world.h"
#include "room_state.h"

namespace {

using kwtest::Frame;
using kwtest::Game;
using kwtest::GameStruct;
using kwtest::get;
using kwtest::npid_of;
using kwtest::LinkListener;
using kwtest::LinkSocket;
using kwtest::Printed;
using kwtest::RoomBytes;

constexpr std::uint64_t kRoom = 0x65F0A1B24B57;

// The host's room with Ann (1, the owner) and, from `members`, the others.
RoomBytes hosts_room(int members = 1, std::uint16_t slots = 4) {
    RoomBytes r(kRoom, slots, 1);
    r.member(0, 1, "Ann");
    const char* names[] = {"Bob", "Cid", "Dee"};
    for (int i = 1; i < members; ++i) {
        r.member(i, static_cast<std::uint16_t>(i + 1), names[i - 1]);
    }
    return r;
}

// This player, Bob, joins the host of the listener.
std::uint16_t joiner(const LinkListener& host) {
    // The host's port is part of the address here, and the last argument does not have to match
    // it.
    kwtest::direct_player("Bob", "127.0.0.1:" + std::to_string(host.port()), 1);
    return kwtest::game_context();
}

// The scripted host's side of a new link: accepts it, reads the joiner's
// hello and says its own.
std::optional<LinkSocket> accept_joiner(const LinkListener& host) {
    auto link = host.accept();
    if (!link) {
        return std::nullopt;
    }
    const auto hello = link->receive();
    if (!hello || hello->type != 1 || hello->payload != npid_of("Bob")) {
        return std::nullopt;
    }
    link->send(1, npid_of("Ann"));
    return link;
}

// Answers every room query on the link with the copy, until stopped.
class QueryAnswers {
public:
    // The link is used by reference and must outlive this object, while the copy is the thread's
    // own. Each receive lasts 20 ms at most, so the thread soon notices that it should stop.
    QueryAnswers(LinkSocket& link, std::string copy) : thread_([this, &link, copy] {
        while (!stop_) {
            const auto f = link.receive(20);
            if (f && f->type == 2) {
                ++queries;
                link.send(3, copy);
            }
        }
    }) {}
    ~QueryAnswers() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> queries{0};

private:
    // Declared before the thread, which reads it as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Searches with one integer filter on 0x4C; the search's result.
std::optional<kwtest::GameEvent> search(std::uint16_t context, const LinkListener& host, const std::string& copy,
                                        std::uint8_t op, std::uint32_t value) {
    GameStruct request;
    request.set<std::uint32_t>(4, 1);
    request.array(32, {GameStruct::filter(op, 0x4C, value)});
    if (m2_search_room(context, request.data(), nullptr, nullptr) != 0) {
        return std::nullopt;
    }
    auto link = accept_joiner(host);
    if (!link) {
        return std::nullopt;
    }
    QueryAnswers answers(*link, copy);
    return Game::wait(1, kM2SearchRoom, 60000);
}

// One room and whether the search should find it. The filter's value is 5 in every row, and `what`
// names the row in the failure message.
struct FilterCase {
    const char* what;
    int members;
    std::uint16_t slots;
    // -2 gives the room a different attribute, 0x4D, so that the list is not empty but the one
    // asked for is missing.
    int attribute; // -1: none; else the value of 0x4C
    std::uint8_t op;
    bool passes;
};

// Operator 3 means less than: 4 passes against 5, and 5 does not. With operators 0 and 7 even 99
// passes, so they do not restrict the search. A full room is left out although its attribute fits.
TEST(DirectJoiner, SearchFilters) {
    const FilterCase cases[] = {
        {"4 < 5", 1, 4, 4, 3, true},
        {"5 < 5", 1, 4, 5, 3, false},
        {"the attribute missing", 1, 4, -2, 3, false},
        {"operator 0", 1, 4, 99, 0, true},
        {"operator 7", 1, 4, 99, 7, true},
        {"no integer attributes", 1, 4, -1, 3, false},
        {"a full room", 2, 2, 4, 3, false},
    };
    for (const FilterCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            Printed p;
            online_set_time_divisor(100);
            const LinkListener host;
            const std::uint16_t context = joiner(host);
            RoomBytes room = hosts_room(c.members, c.slots);
            if (c.attribute >= 0) {
                // The same id is added twice. In the first row 7 would fail and 4 passes, so the
                // room is found only if the later entry is the one compared.
                room.integer(0x4C, 7).integer(0x4C, static_cast<std::uint32_t>(c.attribute)); // the last counts
            } else if (c.attribute == -2) {
                room.integer(0x4D, 4);
            }
            const auto result = search(context, host, room.bytes, c.op, 5);
            // Finding no room is not an error: the event has error 0 in both cases, and the number
            // of rooms at byte 8 is what differs.
            DIRECT_CHECK(p, result && result->error == 0);
            DIRECT_CHECK(p, result->read<std::uint32_t>(0) == 1);
            DIRECT_CHECK(p, result->read<std::uint32_t>(8) == (c.passes ? 1u : 0u));
            DIRECT_CHECK(p, p.line("Online: room search (world 1, 1 int filters, 0 bin filters)"));
            DIRECT_CHECK(p, p.line("Online:   filter 0x4c op " + std::to_string(c.op) + " value 5"));
            DIRECT_CHECK(p, p.line("Online: found the host's room " + kwtest::hex(kRoom)) == c.passes);
            DIRECT_CHECK(p, p.line("Online: no room from the host; this player creates one") == !c.passes);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    }
}

// The two attributes of the external pair share a list, and this tells where it begins. With the
// first slot filled the list starts at 24 + 236 + 24 = 284 and has 2 entries. With it empty the
// list starts one 24-byte entry later, at 308, and has 1.
struct ListCase {
    bool first_pair_slot;
    long list_b;        // offset of list B's first entry in the result
    std::uint64_t count;
};

// Checks the layout of a found room byte by byte. From the start of the room come the owner's NP
// id at 136, integer attributes at 172, three binary entries at 236 and their data at 308, in
// blocks of 512.
TEST(DirectJoiner, FoundRoomRecord) {
    const ListCase cases[] = {{true, 24 + 236 + 24, 2}, {false, 24 + 236 + 48, 1}};
    for (const ListCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            Printed p;
            const LinkListener host;
            const std::uint16_t context = joiner(host);
            RoomBytes room = hosts_room(2);
            room.set<std::uint32_t>(24, 0x66).integer(0x4C, 4);
            room.bin(RoomBytes::kExternalOne, 0x20, "one");
            if (c.first_pair_slot) {
                room.bin(RoomBytes::kExternalPair, 0x21, "pair0");
            }
            // The second slot of the pair is 536 bytes further on and is filled in both cases, so
            // only the first one varies.
            room.bin(RoomBytes::kExternalPair + 536, 0x22, "pair1");
            const auto result = search(context, host, room.bytes, 3, 5);
            DIRECT_CHECK(p, result && result->read<std::uint32_t>(8) == 1 && result->read<std::uint32_t>(4) == 1);
            const kwtest::GameEvent& v = *result;
            // The first 24 bytes are the result's own head, and the room follows directly. Later
            // offsets are counted from `at`.
            DIRECT_CHECK(p, v.pointer(16) == 24 && v.pointer(24) == -1);
            const std::size_t at = 24;
            DIRECT_CHECK(p, v.read<std::uint16_t>(at + 8) == 4 && v.read<std::uint16_t>(at + 56) == 4);
            // Two of the four slots are free, 4 - 2 members, and the number appears at two places
            // in the record.
            DIRECT_CHECK(p, v.read<std::uint16_t>(at + 10) == 2 && v.read<std::uint16_t>(at + 60) == 2);
            DIRECT_CHECK(p, v.read<std::uint32_t>(at + 12) == 0x66);
            DIRECT_CHECK(p, v.read<std::uint16_t>(at + 16) == 1 && v.read<std::uint32_t>(at + 20) == 1);
            DIRECT_CHECK(p, v.read<std::uint64_t>(at + 32) == kRoom && v.read<std::uint64_t>(at + 48) == 0x3);
            // The owner's id takes 36 bytes, so the integer attributes start at 136 + 36 = 172. Up
            // to 8 of them at 8 bytes each end at 236, where the binary entries begin.
            DIRECT_CHECK(p, v.pointer(at + 64) == static_cast<long>(at + 136) && v.text(at + 136, 36) == "Ann");
            DIRECT_CHECK(p, v.pointer(at + 88) == static_cast<long>(at + 172) && v.read<std::uint64_t>(at + 96) == 1);
            DIRECT_CHECK(p, v.read<std::uint16_t>(at + 172) == 0x4C && v.read<std::uint32_t>(at + 176) == 4);
            DIRECT_CHECK(p, v.pointer(at + 104) == static_cast<long>(at + 236) && v.read<std::uint64_t>(at + 112) == 1);
            DIRECT_CHECK(p, v.pointer(at + 120) == c.list_b && v.read<std::uint64_t>(at + 128) == c.count);
            const char* data[] = {"one", "pair0", "pair1"};
            for (std::size_t i = 0; i < 3; ++i) {
                const std::size_t e = at + 236 + 24 * i;
                // An empty slot keeps its place as an entry with id 0. The entry and the data of
                // the last attribute therefore stay at the same offsets in both cases.
                if (i == 1 && !c.first_pair_slot) {
                    DIRECT_CHECK(p, v.read<std::uint16_t>(e) == 0);
                    continue;
                }
                DIRECT_CHECK(p, v.read<std::uint16_t>(e) == 0x20 + i);
                DIRECT_CHECK(p, v.pointer(e + 8) == static_cast<long>(at + 308 + 512 * i));
                DIRECT_CHECK(p, v.read<std::uint64_t>(e + 16) == std::strlen(data[i]));
                DIRECT_CHECK(p, v.text(at + 308 + 512 * i, 16) == data[i]);
            }
            // 24 for the head, 308 up to the data and three blocks of 512 make 1868 bytes.
            DIRECT_CHECK(p, v.bytes.size() >= 1868);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(DirectJoiner, SilentHosts) {
    // No room copy ever: 60 attempts, then an empty result.
    kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        // Divides the waiting times by 100, so that running through every attempt takes a short
        // time.
        online_set_time_divisor(100);
        const LinkListener host;
        const std::uint16_t context = joiner(host);
        GameStruct request;
        DIRECT_CHECK(p, m2_search_room(context, request.data(), nullptr, nullptr) == 0);
        auto link = accept_joiner(host);
        DIRECT_CHECK(p, link.has_value());
        // The host answers nothing but keeps its link alive.
        int queries = 0;
        while (!Game::of(1, kM2SearchRoom).size()) {
            // At this speed the idle limit of 10 s is only 100 ms. Without a frame in each round
            // the link would be dropped, and the test would see a lost host instead of a silent
            // one.
            link->send(1, npid_of("Ann"));
            const auto f = link->receive(20);
            // Adds 1 for a room query and 0 for a timeout or another frame. The optional is tested
            // first, so an empty one is not read.
            queries += f && f->type == 2;
        }
        const auto result = Game::wait(1, kM2SearchRoom);
        DIRECT_CHECK(p, result->read<std::uint32_t>(0) == 1 && result->read<std::uint32_t>(8) == 0);
        DIRECT_CHECK(p, queries == 60);
        DIRECT_CHECK(p, p.line("Online: no room from the host; this player creates one"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // No join reply: 0x80550C30.
    r = kwtest::run_in_child([] {
        Printed p;
        online_set_time_divisor(100);
        const LinkListener host;
        const std::uint16_t context = joiner(host);
        GameStruct request;
        request.set<std::uint64_t>(0, kRoom);
        DIRECT_CHECK(p, m2_join_room(context, request.data(), nullptr, nullptr) == 0);
        auto link = accept_joiner(host);
        // Takes the join request and leaves it unanswered. The link is still open, so it is the
        // missing reply that ends the join.
        DIRECT_CHECK(p, link && link->receive_type(4));
        const auto result = Game::wait(1, kM2JoinRoom);
        // A failed join brings an error and no data, so the event must not be read like a
        // successful one.
        DIRECT_CHECK(p, result && result->error == static_cast<s32>(0x80550C30) && !result->has_data);
        DIRECT_CHECK(p, runtime_online_in_room() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Joins the scripted host's room as member 2; the link, or nothing.
std::optional<LinkSocket> join(Printed& p, const LinkListener& host, std::uint16_t context, const RoomBytes& room,
                              std::uint16_t member = 2) {
    GameStruct request;
    request.set<std::uint64_t>(0, kRoom).set<std::uint8_t>(64, 2).set<std::uint32_t>(68, 0x8);
    request.array(24, {request.bin(0x10, "bobattr")});
    if (m2_join_room(context, request.data(), nullptr, nullptr) != 0) {
        return std::nullopt;
    }
    auto link = accept_joiner(host);
    if (!link) {
        return std::nullopt;
    }
    const auto body = link->receive_type(4);
    // 1088 bytes are a 16-byte head and two attribute slots of 536. The size is tested first, so
    // the reads after it stay inside the body.
    if (!body || body->payload.size() != 1088 || get<std::uint64_t>(body->payload, 0) != kRoom ||
        get<std::uint8_t>(body->payload, 8) != 2 || get<std::uint32_t>(body->payload, 12) != 0x8 ||
        get<std::uint16_t>(body->payload, 16) != 0x10 || body->payload.substr(16 + 18, 7) != "bobattr") {
        return std::nullopt;
    }
    // The reply has an 8-byte head with the member id at its start, and the whole room record
    // follows.
    std::string reply(8, '\0');
    kwtest::put<std::uint16_t>(reply, 0, member);
    reply += room.bytes;
    link->send(5, reply);
    (void)p;
    return link;
}

// Builds the body of a type 7 frame: event at 0, member at 2, previous flags at 4, cause at 8,
// zeros up to 16 and then the whole record. The joiner gets the new state from the record; the
// head only tells what changed.
std::string update(std::uint16_t event, std::uint16_t member, std::uint32_t previous, std::uint32_t cause,
                   const RoomBytes& room) {
    std::string u(16, '\0');
    kwtest::put<std::uint16_t>(u, 0, event);
    kwtest::put<std::uint16_t>(u, 2, member);
    kwtest::put<std::uint32_t>(u, 4, previous);
    kwtest::put<std::uint32_t>(u, 8, cause);
    return u + room.bytes;
}

TEST(DirectJoiner, JoinsAndFollowsTheHost) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        const LinkListener host;
        const std::uint16_t context = joiner(host);
        RoomBytes room = hosts_room(2);
        auto link = join(p, host, context, room);
        DIRECT_CHECK(p, link.has_value());
        const auto joined = Game::wait(1, kM2JoinRoom);
        // The member records start at 208 and are 88 bytes apart. Bob is the second, so the
        // pointer leads to 296.
        DIRECT_CHECK(p, joined && joined->error == 0 && joined->pointer(24) == 208 + 88); // this player's record
        DIRECT_CHECK(p, p.line("Online: connected to the host at 127.0.0.1:" + std::to_string(host.port())));
        DIRECT_CHECK(p, p.line("Online: joined the room " + kwtest::hex(kRoom) + " as member 2"));
        DIRECT_CHECK(p, kwtest::eventually([] { return Game::signaled(1, 0x5102); }, 20000));
        DIRECT_CHECK(p, runtime_online_in_room() == 1);

        // The host's member data change.
        room.set<std::uint32_t>(32 + 44, 0x5);
        link->send(7, update(0x1107, 1, 0x1, 0, room));
        const auto changed = Game::wait(2, 0x1107);
        DIRECT_CHECK(p, changed && changed->read<std::uint16_t>(48 + 56) == 1);
        // The record says 0x5 and the game sees 0x80000005: the top bit is added for Ann, who owns
        // the room. The previous flags come from the update's head as they are.
        DIRECT_CHECK(p, changed->read<std::uint32_t>(1224) == 0x80000005u && changed->read<std::uint32_t>(1228) == 0x1);

        // Its own: sent to the host, no event here.
        GameStruct mine;
        // The mask at 16, the flags at 20 and the byte at 10 are found again in the message at
        // bytes 4, 8 and 2.
        mine.set<std::uint32_t>(16, 0x3).set<std::uint32_t>(20, 0x1).set<std::uint8_t>(10, 9);
        mine.array(24, {mine.bin(0x11, "new")});
        DIRECT_CHECK(p, m2_set_room_member_data_internal(context, mine.data(), nullptr, nullptr) == 0);
        const auto sent = link->receive_type(8);
        // The game did not name a member, so the 2 at the start is the id that the joiner got in
        // its reply.
        DIRECT_CHECK(p, sent && sent->payload.size() == 1088 && get<std::uint16_t>(sent->payload, 0) == 2);
        DIRECT_CHECK(p, get<std::uint8_t>(sent->payload, 2) == 9 && get<std::uint32_t>(sent->payload, 4) == 0x3);
        DIRECT_CHECK(p, get<std::uint32_t>(sent->payload, 8) == 0x1 && get<std::uint32_t>(sent->payload, 12) == 1);
        DIRECT_CHECK(p, get<std::uint16_t>(sent->payload, 16) == 0x11 && sent->payload.substr(16 + 18, 3) == "new");
        DIRECT_CHECK(p, Game::wait(1, kM2SetMemberInternal));

        // Cid joins.
        room.member(2, 3, "Cid");
        link->send(7, update(0x1101, 3, 0, 0, room));
        const auto cid = Game::wait(2, 0x1101);
        DIRECT_CHECK(p, cid && cid->read<std::uint16_t>(40 + 56) == 3 && cid->text(40 + 16, 36) == "Cid");
        DIRECT_CHECK(p, kwtest::eventually([] { return Game::signaled(3, 0x5102); }, 20000));

        // The host closes the room.
        link->send(10);
        DIRECT_CHECK(p, p.wait_line("Online: the host closed the room"));
        const auto closed = Game::wait(2, 0x1104);
        DIRECT_CHECK(p, closed && closed->read<std::uint8_t>(0) == 1);
        // The signal is about member 1, the host: 0x5101 ends what 0x5102 reported after the join.
        DIRECT_CHECK(p, kwtest::eventually([] { return Game::signaled(1, 0x5101); }, 20000));
        DIRECT_CHECK(p, runtime_online_in_room() == 0);
        Game::settle();
        // The one event is Ann's change. Bob's own change was answered as a request result and
        // must not show up here as well, even after a pause.
        DIRECT_CHECK(p, Game::of(2, 0x1107).size() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DirectJoiner, TheHostsEndLosesTheRoom) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        const LinkListener host;
        const std::uint16_t context = joiner(host);
        auto link = join(p, host, context, hosts_room(2));
        DIRECT_CHECK(p, link && Game::wait(1, kM2JoinRoom));
        // Closes the link with no type 10 before it. The event is the same 0x1104, but its byte is
        // 7 for a lost connection, against 1 when the host closes the room.
        link->close();
        DIRECT_CHECK(p, p.wait_line("Online: the connection to the host closed"));
        const auto lost = Game::wait(2, 0x1104);
        DIRECT_CHECK(p, lost && lost->read<std::uint8_t>(0) == 7);
        DIRECT_CHECK(p, runtime_online_in_room() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// A good record, one change that breaks a rule, and the text of that rule in the printed line.
// Checking the text makes sure that the record was refused for the reason meant.
struct HostileRecord {
    const char* what;
    std::function<void(RoomBytes&)> change;
    const char* rule;
};

TEST(DirectJoiner, RefusesRecordsThatDoNotFit) {
    const HostileRecord cases[] = {
        {"a data size of 600", [](RoomBytes& r) { r.set<std::uint32_t>(RoomBytes::kInternal + 4, 600); },
         "a data size above 512"},
        {"9 integer attributes", [](RoomBytes& r) { r.set<std::uint32_t>(RoomBytes::kIntCount, 9); },
         "more than 8 integer attributes"},
        {"maximum slots 5", [](RoomBytes& r) { r.set<std::uint16_t>(16, 5); }, "maximum slots not 1 to 4"},
        {"an NP id without a terminator",
         [](RoomBytes& r) { std::memset(r.bytes.data() + 32 + 1136 + 6, 'B', 36); }, "an NP id without its end"},
        {"an in-room flag of 2", [](RoomBytes& r) { r.set<std::uint32_t>(0, 2); }, "in-room flag not 0 or 1"},
        {"a member twice", [](RoomBytes& r) { r.member(2, 2, "Bob"); }, "a member id twice"},
    };
    for (const HostileRecord& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            Printed p;
            const LinkListener host;
            const std::uint16_t context = joiner(host);
            RoomBytes room = hosts_room(2);
            auto link = join(p, host, context, room);
            DIRECT_CHECK(p, link && Game::wait(1, kM2JoinRoom));
            // The local variable `room` hides the type of the same name, so the type needs the
            // leading colons. The string is a byte buffer as large as the runtime's whole room.
            std::string before(sizeof(::room), '\0');
            {
                // The runtime's own threads change the room under this lock, so the snapshot is
                // taken under it as well.
                std::lock_guard guard(m2_lock);
                std::memcpy(before.data(), &rooms().current, before.size());
            }
            RoomBytes bad = room;
            c.change(bad);
            link->send(7, update(0x1106, 1, 0, 0, bad));
            // Frames on a link are handled in order, so the event of this one proves that the bad
            // one is done with. It also shows that the link goes on after a refusal.
            link->send(7, update(0x1107, 1, 0, 0, room)); // a good one after it
            DIRECT_CHECK(p, Game::wait(2, 0x1107));
            DIRECT_CHECK(p, p.line(std::string("Online: refused a room record from the host (") + c.rule + ")"));
            DIRECT_CHECK(p, Game::of(2, 0x1106).empty());
            {
                std::lock_guard guard(m2_lock);
                // The good update carried the same record as the join, so the stored room must be
                // equal byte for byte. Any part taken over from the bad record would show as a
                // difference.
                DIRECT_CHECK(p, std::memcmp(before.data(), &rooms().current, before.size()) == 0);
            }
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    }
}

// What a free slot holds is not the joiner's to judge: a slot a member
// left, with its name unterminated, does not make the room unusable.
TEST(DirectJoiner, FreeSlotsAreNotJudged) {
    const kwtest::Result r = kwtest::run_in_child([] {
        Printed p;
        const LinkListener host;
        const std::uint16_t context = joiner(host);
        RoomBytes room = hosts_room(2);
        // Slots count from 0, so this is Cid's slot at 2 * 1136. Clearing its first word frees it
        // and leaves the long name in place.
        room.member(2, 3, "CidCidCidCidCidCidCidCidCidCidCidCid").set<std::uint32_t>(RoomBytes::kMembers + 2 * 1136, 0);
        auto link = join(p, host, context, room);
        DIRECT_CHECK(p, link.has_value());
        const auto result = Game::wait(1, kM2JoinRoom);
        DIRECT_CHECK(p, result && result->error == 0);
        DIRECT_CHECK(p, p.starting("Online: refused a room record from the host (").empty());
        std::lock_guard guard(m2_lock);
        const room_member_slot& freed = rooms().current.members[2];
        // The leftover is not just accepted: the joiner's own room has the slot blank, so the
        // unterminated name is not stored.
        DIRECT_CHECK(p, freed.member == 0 && freed.npid[0] == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// A join reply that must be refused, either for the member id in its head or for its record.
// `change` is empty when the record itself is good.
struct HostileReply {
    const char* what;
    std::uint16_t member;
    std::function<void(RoomBytes&)> change;
};

// The game gets the same error, 0x80550C30, as for a host that does not reply. Only the printed
// line shows that a record was refused.
TEST(DirectJoiner, RefusedJoinRepliesFailTheJoin) {
    const HostileReply cases[] = {
        {"member 0", 0, {}},
        {"a member not in the record", 3, {}},
        {"a data size of 600", 2, [](RoomBytes& r) { r.set<std::uint32_t>(RoomBytes::member_bin(1, 0) + 4, 600); }},
    };
    for (const HostileReply& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            Printed p;
            const LinkListener host;
            const std::uint16_t context = joiner(host);
            RoomBytes room = hosts_room(2);
            // Calling an empty std::function throws, and the first two rows have none.
            if (c.change) {
                c.change(room);
            }
            auto link = join(p, host, context, room, c.member);
            DIRECT_CHECK(p, link.has_value());
            const auto result = Game::wait(1, kM2JoinRoom);
            DIRECT_CHECK(p, result && result->error == static_cast<s32>(0x80550C30) && !result->has_data);
            DIRECT_CHECK(p, !p.starting("Online: refused a room record from the host (").empty());
            // The refused reply must not leave the player half joined: there is an error for the
            // game and no room in the runtime.
            DIRECT_CHECK(p, runtime_online_in_room() == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    }
}

} // namespace
