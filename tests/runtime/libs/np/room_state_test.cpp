/*
 * Checks the blocks built for the game from the shared room record, and the events that carry
 * them. fill_room writes the record, a builder such as room_snapshot_new or member_event turns it
 * into one allocated block under m2_lock, and the tests read that block through byte offsets, with
 * its inner pointers expressed as offsets from its start and null as -1. Cases about events run in
 * a child process, where they are posted and collected, or dropped when there is no callback.
 * Those that fill the room in the test's own process clear it again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "leak_check.h"
#include "m2_game.h"
#include "np.h"
#include "online_child.h"
#include "online_state.h"
#include "process.h"
#include "room_fill.h"

namespace {

using kwtest::fill_room;
using kwtest::Game;
using kwtest::GameEvent;
using kwtest::MemberFill;
using kwtest::view_of;

// The offsets of the game's layouts, written here from their tables.
constexpr std::size_t kSnapData = 0, kSnapMembers = 8, kSnapCount = 16, kSnapMe = 24, kSnapOwner = 32;
// The room record starts here inside a snapshot. The kRec offsets below count from this point, and
// the kMem ones from the start of a member's own record.
constexpr std::size_t kRecord = 40;
constexpr std::size_t kRecMax = 0, kRecOpen = 4, kRecMax2 = 8, kRecOne = 10, kRecOne2 = 12, kRecId = 24,
                      kRecMask = 40, kRecFlags = 64, kRecBins = 72, kRecBinCount = 80;
constexpr std::size_t kMemNext = 0, kMemDate = 8, kMemNpid = 16, kMemId = 56, kMemTeam = 58, kMemOne = 59,
                      kMemFlags = 60, kMemBins = 72, kMemBinCount = 80;
// Record i starts at 208 + i * 88. Four of them end at 560, where the members' attribute entries
// begin.
constexpr std::size_t kMemberRecords = 208, kMemberRecordBytes = 88;

struct Snapshot {
    // A copy of the bytes together with the block's former address, so inner pointers can still be
    // turned into offsets after the block is freed.
    GameEvent v;
    std::vector<long> records; // offsets, in list order
};

// Builds a snapshot for the caller and walks its member list.
Snapshot snapshot(std::uint16_t caller) {
    Snapshot s;
    room_snapshot* block;
    {
        // The builder reads the shared room record, so the lock is held for it; the finished block
        // belongs to the caller and needs no lock to be copied and freed.
        std::lock_guard guard(m2_lock);
        block = room_snapshot_new(caller);
    }
    s.v = view_of(block);
    std::free(block);
    // A null next reads as -1 and ends the walk. The limit of 8 records keeps a list that is
    // linked in a circle from running forever.
    for (long at = s.v.pointer(kSnapMembers); at >= 0 && s.records.size() < 8;
         at = s.v.pointer(static_cast<std::size_t>(at) + kMemNext)) {
        s.records.push_back(at);
    }
    return s;
}

struct SnapshotCase {
    const char* what;
    std::uint16_t max_slots;
    std::uint16_t owner;
    std::vector<MemberFill> members;
    // Bit id - 1 for each member: ids 1 and 3 give binary 101, which is 0x5. Id 64 takes the top
    // bit, and id 65 has no bit at all.
    std::uint64_t mask;
    // Maximum slots less members, held at 0: three members in a room of two slots give 0, not a
    // wrapped 65535.
    std::uint16_t open;
};

TEST(RoomState, SnapshotsOfRooms) {
    // Its destructor also runs when an ASSERT leaves the function early, so the room is emptied
    // then too.
    const kwtest::ClearsRoom cleared;
    const std::vector<SnapshotCase> cases = {
        {"members 1 and 3 in 4 slots", 4, 1, {{1, "Ann", 0}, {3, "Cid", 2}}, 0x5, 2},
        {"4 members in 4 slots", 4, 1, {{1, "Ann"}, {2, "Bob"}, {3, "Cid"}, {4, "Dee"}}, 0xF, 0},
        {"3 members, maximum slots 2", 2, 1, {{1, "Ann"}, {2, "Bob"}, {3, "Cid"}}, 0x7, 0},
        {"member ids 64 and 65", 4, 64, {{64, "Ann"}, {65, "Bob"}}, 0x8000000000000000ull, 2},
    };
    for (const SnapshotCase& c : cases) {
        fill_room(0x4B57, c.max_slots, c.owner, c.members);
        // The caller is the first member, who owns the room in each of these cases; that is why
        // both pointers checked at the end lead to the first record.
        const Snapshot s = snapshot(c.members[0].member);
        const GameEvent& v = s.v;
        // The attribute data starts at 816 and has ten blocks of 512 bytes, two for the room and
        // two for each of four members: 816 + 10 * 512 = 5936.
        ASSERT_GE(v.bytes.size(), 5936u) << c.what;
        EXPECT_EQ(v.pointer(kSnapData), static_cast<long>(kRecord)) << c.what;
        EXPECT_EQ(v.read<std::uint64_t>(kRecord + kRecMask), c.mask) << c.what;
        EXPECT_EQ(v.read<std::uint16_t>(kRecord + kRecOpen), c.open) << c.what;
        EXPECT_EQ(v.read<std::uint16_t>(kRecord + kRecMax), c.max_slots) << c.what;
        EXPECT_EQ(v.read<std::uint16_t>(kRecord + kRecMax2), c.max_slots) << c.what;
        EXPECT_EQ(v.read<std::uint16_t>(kRecord + kRecOne), 1u) << c.what;
        EXPECT_EQ(v.read<std::uint32_t>(kRecord + kRecOne2), 1u) << c.what;
        EXPECT_EQ(v.read<std::uint64_t>(kRecord + kRecId), 0x4B57u) << c.what;
        EXPECT_EQ(v.read<std::uint32_t>(kRecord + kRecFlags), 0x40u) << c.what;
        EXPECT_EQ(v.pointer(kRecord + kRecBins), -1) << c.what;
        EXPECT_EQ(v.read<std::uint64_t>(kSnapCount), c.members.size()) << c.what;
        // Records in slot order, one after the other from offset 208, linked,
        // the last one's next null.
        ASSERT_EQ(s.records.size(), c.members.size()) << c.what;
        // Records are packed: a gap between slots leaves no gap here. Cid sits in slot 2 but has
        // the second record, at 208 + 88 = 296.
        for (std::size_t i = 0; i < s.records.size(); ++i) {
            const auto at = static_cast<std::size_t>(s.records[i]);
            EXPECT_EQ(at, kMemberRecords + i * kMemberRecordBytes) << c.what;
            EXPECT_EQ(v.read<std::uint16_t>(at + kMemId), c.members[i].member) << c.what;
            EXPECT_EQ(v.text(at + kMemNpid, 36), c.members[i].name) << c.what;
            EXPECT_EQ(v.read<std::uint8_t>(at + kMemOne), 1u) << c.what;
            EXPECT_EQ(v.read<std::uint64_t>(at + kMemDate), 1000u + c.members[i].member) << c.what;
        }
        EXPECT_EQ(v.pointer(static_cast<std::size_t>(s.records.back()) + kMemNext), -1) << c.what;
        EXPECT_EQ(v.pointer(kSnapMe), s.records[0]) << c.what;
        EXPECT_EQ(v.pointer(kSnapOwner), s.records[0]) << c.what;
    }
}

TEST(RoomState, SnapshotMembersAttributesAndOwner) {
    const kwtest::ClearsRoom cleared;
    // After the name come slot, attribute count, team and flags. Cid, member 3, owns the room
    // while Ann is the caller, so the two pointers must now differ.
    fill_room(0x77, 4, 3, {{1, "Ann", 0, 0, 5, 0x2}, {3, "Cid", 1, 2, 7, 0x1}}, 0, 1);
    {
        std::lock_guard guard(m2_lock);
        // The second slot is used and the first left empty, so the builder has to skip the empty
        // one and still put this entry first, with a count of 1.
        room_bin_slot& in = rooms().current.internal[1];
        in.id = 0x58;
        in.size = 3;
        std::memcpy(in.data, "abc", 3);
        in.writer = 3;
        in.date = 99;
    }
    const Snapshot s = snapshot(1);
    const GameEvent& v = s.v;
    ASSERT_EQ(s.records.size(), 2u);
    const auto ann = static_cast<std::size_t>(s.records[0]);
    const auto cid = static_cast<std::size_t>(s.records[1]);
    // No attributes: a null entry pointer and a count of 0.
    EXPECT_EQ(v.pointer(ann + kMemBins), -1);
    EXPECT_EQ(v.read<std::uint64_t>(ann + kMemBinCount), 0u);
    EXPECT_EQ(v.read<std::uint32_t>(ann + kMemFlags), 0x2u);
    EXPECT_EQ(v.read<std::uint8_t>(ann + kMemTeam), 5u);
    // The owner: bit 31 of its flags, and the owner pointer at 32.
    EXPECT_EQ(v.read<std::uint32_t>(cid + kMemFlags), 0x80000001u);
    EXPECT_EQ(v.pointer(kSnapOwner), s.records[1]);
    EXPECT_EQ(v.pointer(kSnapMe), s.records[0]);
    // Cid's two entries are the block of its slot (index 1); the data area
    // holds the room's attribute first, then Cid's.
    const long entries = v.pointer(cid + kMemBins);
    EXPECT_EQ(entries, 560 + 1 * 64);
    ASSERT_EQ(v.read<std::uint64_t>(cid + kMemBinCount), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t e = static_cast<std::size_t>(entries) + i * 32;
        EXPECT_EQ(v.read<std::uint16_t>(e + 8), 0x10u + i);
        EXPECT_EQ(v.read<std::uint64_t>(e + 24), 4u);
        const long data = v.pointer(e + 16);
        // The room's attribute takes the block at 816, which puts Cid's two at 1328 and 1840.
        EXPECT_EQ(data, static_cast<long>(816 + (1 + i) * 512));
        EXPECT_EQ(v.bytes.substr(static_cast<std::size_t>(data), 4), "Cid" + std::to_string(i));
    }
    // The room's own attribute: one entry at 128, data in the first block.
    EXPECT_EQ(v.pointer(kRecord + kRecBins), 128);
    EXPECT_EQ(v.read<std::uint64_t>(kRecord + kRecBinCount), 1u);
    // The room's entries are 40 bytes with date, writer, id, data pointer and size at 0, 8, 16, 24
    // and 32. A member's entries are 32 bytes with other offsets, so the two kinds cannot be read
    // alike.
    EXPECT_EQ(v.read<std::uint64_t>(128), 99u);
    EXPECT_EQ(v.read<std::uint16_t>(128 + 8), 3u);
    EXPECT_EQ(v.read<std::uint16_t>(128 + 16), 0x58u);
    EXPECT_EQ(v.pointer(128 + 24), 816);
    EXPECT_EQ(v.read<std::uint64_t>(128 + 32), 3u);
    // A caller not in the room has no record.
    EXPECT_EQ(snapshot(9).v.pointer(kSnapMe), -1);
}

// Room records come from the server's messages and the host's copies:
// sizes, counts and ids that do not fit are cut, never copied past a block.
TEST(RoomState, BuildersBoundWhatTheRoomClaims) {
    const kwtest::ClearsRoom cleared;
    fill_room(0x77, 9, 1, {{1, "Ann", 0, 2}, {2, "Bob", 1, 1}});
    {
        std::lock_guard guard(m2_lock);
        room& r = rooms().current;
        // Both sizes are beyond the 512 bytes of a data block and must read back as 512; the
        // second is also the largest 32-bit value, which would overflow if anything were added to
        // it in 32 bits.
        r.members[0].bins[0].size = 600;
        r.members[0].bins[1].size = 0xFFFFFFFFu;
        r.internal[0] = r.members[0].bins[0];
        r.internal[1] = r.members[0].bins[0];
        // The layout has room for two of the room's entries, from 128 to 128 + 2 * 40 = 208, where
        // the member records begin, so this count cannot be believed.
        r.int_count = 1000;
        std::memset(r.members[1].npid, 'B', sizeof r.members[1].npid); // not terminated
    }
    const Snapshot s = snapshot(1);
    const GameEvent& v = s.v;
    ASSERT_EQ(s.records.size(), 2u);
    const auto ann = static_cast<std::size_t>(s.records[0]);
    const long entries = v.pointer(ann + kMemBins);
    EXPECT_EQ(v.read<std::uint64_t>(static_cast<std::size_t>(entries) + 24), 512u);
    // The second entry lies 32 bytes after the first, and its size field is at 24 within it.
    EXPECT_EQ(v.read<std::uint64_t>(static_cast<std::size_t>(entries) + 32 + 24), 512u);
    EXPECT_EQ(v.read<std::uint64_t>(128 + 32), 512u);
    EXPECT_EQ(v.read<std::uint64_t>(128 + 40 + 32), 512u);
    {
        std::lock_guard guard(m2_lock);
        // The event builders read the same oversized record. They are not posted here, so this
        // test has to free them itself.
        void* events[] = {member_event(1, 0), member_data_event(1, 0), room_data_event(0)};
        for (void* e : events) {
            EXPECT_NE(e, nullptr);
            std::free(e);
        }
    }
}

TEST(RoomState, MemberLeftReportsWhatTheMemberHad) {
    const kwtest::Result r = kwtest::run_in_child([] {
        kwtest::OnlineChild o; // captures the lines
        unsetenv("KW_VANTNET_SERVER");
        const std::uint16_t context = kwtest::game_context();
        fill_room(0x99, 4, 1, {{1, "Ann"}, {2, "Bob", 1, 2, 4, 0x8}}, context, 1);
        {
            std::lock_guard guard(m2_lock);
            // The caller holds m2_lock. The slot is empty on return, yet the event checked below
            // still carries Bob's name, team, flags and attributes, so they have to be copied
            // before the slot is cleared.
            member_left(2, 5);
            ONLINE_CHECK(o, rooms().current.members[1].member == 0);
            ONLINE_CHECK(o, rooms().current.members[1].in_use == 0);
            member_left(2, 5); // gone already: nothing
            // No member 7 was ever in the room; this must be as silent as the repeated call above.
            member_left(7, 5);
        }
        ONLINE_CHECK(o, o.count("Online: Bob left the room") == 1);
        const auto left = Game::wait(2, 0x1102);
        ONLINE_CHECK(o, left && left->room == 0x99);
        const GameEvent& e = *left;
        // Bob's record is at 40, his entries at 40 + 88 = 128, and his data at 128 + 2 * 32 = 192
        // and 704. The second block ends at 704 + 512 = 1216.
        ONLINE_CHECK(o, e.bytes.size() >= 1216);
        ONLINE_CHECK(o, e.pointer(0) == 40 && e.read<std::uint8_t>(8) == 5);
        ONLINE_CHECK(o, e.text(40 + 16, 36) == "Bob" && e.read<std::uint16_t>(40 + 56) == 2);
        ONLINE_CHECK(o, e.read<std::uint8_t>(40 + 58) == 4 && e.read<std::uint32_t>(40 + 60) == 0x8);
        ONLINE_CHECK(o, e.pointer(40 + 72) == 128 && e.read<std::uint64_t>(40 + 80) == 2);
        ONLINE_CHECK(o, e.pointer(128 + 16) == 192 && e.bytes.substr(192, 4) == "Bob0");
        ONLINE_CHECK(o, e.pointer(128 + 32 + 16) == 704 && e.bytes.substr(704, 4) == "Bob1");
        ONLINE_CHECK(o, kwtest::eventually([] { return Game::signaled(2, 0x5101); }, 20000));
        // Waits for stragglers before counting, so that an event wrongly posted by the two idle
        // member_left calls would be seen.
        Game::settle();
        ONLINE_CHECK(o, Game::of(2).size() == 1 && Game::of(3).size() == 1);
        // The signalling event follows the room event.
        const auto all = Game::seen();
        ONLINE_CHECK(o, all.size() == 2 && all[0].kind == 2 && all[1].kind == 3);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(RoomState, MemberAndRoomDataEvents) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        const std::uint16_t context = kwtest::game_context();
        fill_room(0x99, 4, 2, {{1, "Ann"}, {2, "Bob", 1, 1, 6, 0x3}}, context, 1);
        {
            std::lock_guard guard(m2_lock);
            // An id that nobody in the room has gives null rather than an empty block.
            KW_CHILD_CHECK(member_data_event(3, 0) == nullptr);
            KW_CHILD_CHECK(member_event(3, 0) == nullptr);
            // The block passes to post_room_event, so it is not freed here.
            post_room_event(0x1107, member_data_event(2, 0x1));
            room_bin_slot& in = rooms().current.internal[0];
            in.id = 0x4C;
            in.size = 2;
            std::memcpy(in.data, "hi", 2);
            post_room_event(0x1106, room_data_event(0x11));
        }
        const auto member = Game::wait(2, 0x1107);
        // The record at 48 is followed by two entries at 136 and two data blocks from 200 to 1224.
        // The single values and a list of two entry pointers come after them, ending at 1240 + 16
        // = 1256.
        KW_CHILD_CHECK(member && member->bytes.size() >= 1256);
        const GameEvent& m = *member;
        KW_CHILD_CHECK(m.pointer(0) == 48 && m.read<std::uint16_t>(48 + 56) == 2);
        // Bob owns the room, so bit 31 joins his flags: 0x3 becomes 0x80000003. The value at 1228
        // is the second argument given to member_data_event.
        KW_CHILD_CHECK(m.pointer(8) == 1224 && m.read<std::uint32_t>(1224) == 0x80000003u);
        KW_CHILD_CHECK(m.pointer(16) == 1228 && m.read<std::uint32_t>(1228) == 0x1);
        KW_CHILD_CHECK(m.pointer(24) == 1232 && m.read<std::uint8_t>(1232) == 6);
        KW_CHILD_CHECK(m.pointer(32) == 1240 && m.read<std::uint64_t>(40) == 1);
        // One step more than in a snapshot: offset 32 leads to a list of pointers, and the list's
        // first pointer leads to the entry.
        KW_CHILD_CHECK(m.pointer(1240) == 136 && m.read<std::uint16_t>(136 + 8) == 0x10);
        KW_CHILD_CHECK(m.pointer(136 + 16) == 200 && m.bytes.substr(200, 4) == "Bob0");
        const auto data = Game::wait(2, 0x1106);
        // A whole snapshot is embedded at offset 96, hence 96 + 5936 = 6032, and the snapshot's
        // own offsets are added to 96 below.
        KW_CHILD_CHECK(data && data->bytes.size() >= 6032);
        const GameEvent& d = *data;
        KW_CHILD_CHECK(d.pointer(0) == 96 + 40);
        KW_CHILD_CHECK(d.pointer(8) == 72 && d.read<std::uint32_t>(72) == 0x40);
        KW_CHILD_CHECK(d.pointer(16) == 76 && d.read<std::uint32_t>(76) == 0x11);
        // Bytes 24 to 55 of the header are left unset and must be zero, not leftovers of the
        // allocation.
        for (std::size_t at = 24; at < 56; ++at) {
            KW_CHILD_CHECK(d.read<std::uint8_t>(at) == 0);
        }
        KW_CHILD_CHECK(d.pointer(56) == 80 && d.read<std::uint64_t>(64) == 1);
        KW_CHILD_CHECK(d.pointer(80) == 96 + 128 && d.read<std::uint16_t>(96 + 128 + 16) == 0x4C);
        KW_CHILD_CHECK(d.pointer(96 + 24) == -1); // built without a caller
        KW_CHILD_CHECK(d.pointer(96 + 32) == 96 + 208 + 88); // Bob owns the room
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Without a callback nothing is posted, and the data is freed.
TEST(RoomState, EventsWithoutACallbackAreFreed) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        KW_CHILD_CHECK(m2_initialize(nullptr) == 0);
        // The parameter block holds only the address of this id, and static storage keeps that
        // address good for the whole process.
        static std::uint8_t npid[36] = {'A'};
        const std::uint8_t* pointer = npid;
        std::uint8_t param[16] = {};
        std::memcpy(param, &pointer, sizeof pointer);
        std::uint16_t context = 0;
        KW_CHILD_CHECK(m2_create_context(param, &context) == 0);
        fill_room(0x99, 4, 1, {{1, "Ann"}, {2, "Bob", 1, 2}}, context, 1);
        {
            std::lock_guard guard(m2_lock);
            // Each post takes over a freshly built block, and with no callback to receive it the
            // block has to be freed there; the leak check at the end depends on this.
            post_room_event(0x1106, room_data_event(0));
            post_room_event(0x1102, member_event(2, 1));
            post_signaling(2, 0x5101);
            // The room now names a context that was not created, a second way for an event to have
            // no receiver.
            rooms().context = 4; // no such context
            post_room_event(0x1106, room_data_event(0));
        }
        KW_CHILD_CHECK(m2_queued_events() == 0);
        KW_CHILD_CHECK(kwtest::no_leaks());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(RoomState, InRoomFollowsTheFlag) {
    const kwtest::Result r = kwtest::run_in_child([] {
        KW_CHILD_CHECK(runtime_online_in_room() == 0);
        fill_room(0x99, 4, 1, {{1, "Ann"}});
        KW_CHILD_CHECK(runtime_online_in_room() == 1);
        {
            std::lock_guard guard(m2_lock);
            room_clear();
            // Clearing resets the room id and the player's own member id along with the flag, so
            // nothing of the old room can be read afterwards.
            KW_CHILD_CHECK(rooms().my_member == 0 && rooms().current.id == 0);
        }
        KW_CHILD_CHECK(runtime_online_in_room() == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// An online id that fills its 36 bytes prints as its first 16 characters.
TEST(RoomState, UnterminatedNamesPrintSixteenCharacters) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        fill_room(0x99, 4, 1, {{1, "Ann"}, {2, "Bob"}});
        // Taken only after fill_room, which locks m2_lock itself, and held through member_left,
        // which expects it.
        std::lock_guard guard(m2_lock);
        // No zero byte is left in the id, so printing it as a plain C string would run past its
        // end.
        std::memset(rooms().current.members[1].npid, 'B', kNpIdBytes);
        member_left(2, 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "Online: " + std::string(16, 'B') + " left the room")) << r.out;
}

} // namespace
