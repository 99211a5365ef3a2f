#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "leak_check.h"
#include "m2_game.h"
#include "np.h"
#include "online_child.h"
#include "process.h"
#include "room_fill.h"

namespace {

using kwtest::Game;
using kwtest::GameEvent;

// Results posted back to back reach the game in posting order, one at a
// time, all on the event thread, without a fixed gap between them; each
// result's data is freed after its call (the address sanitizer build sees
// a leak or a use after free).
TEST(M2Events, ResultsArriveInOrderWithoutAGap) {
    const kwtest::Result check = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        const u16 id = kwtest::game_context();
        // With 10 ms between calls these would take 20 s.
        constexpr u32 kResults = 2000;
        const u64 start = online_now_ms();
        {
            std::lock_guard guard(m2_lock);
            const m2_context* c = m2_find_context(id);
            for (u32 i = 0; i < kResults; ++i) {
                auto* data = static_cast<u32*>(std::malloc(16));
                data[0] = 100 + i;
                u32 request = 0;
                answer(*c, nullptr, &request, kM2WorldList, static_cast<s32>(i), data);
                KW_CHILD_CHECK(request == i + 1);
            }
        }
        KW_CHILD_CHECK(Game::wait(1, kM2WorldList, 30000, kResults - 1));
        KW_CHILD_CHECK(online_now_ms() - start < 10000);
        const auto seen = Game::of(1);
        KW_CHILD_CHECK(seen.size() == kResults);
        for (u32 i = 0; i < kResults; ++i) {
            KW_CHILD_CHECK(seen[i].request == i + 1);
            KW_CHILD_CHECK(seen[i].error == static_cast<s32>(i));
            KW_CHILD_CHECK(seen[i].read<u32>(0) == 100 + i);
            KW_CHILD_CHECK(seen[i].thread == "NpMatching2");
        }
        Game::settle(50); // the last call has returned and its data is freed
        KW_CHILD_CHECK(kwtest::no_leaks());
        return 0;
    });
    EXPECT_EQ(check.status, 0) << check.err;
}

// Behind a callback that does not return, a flood loses nothing that
// counts: every result and every join and leave is delivered in order,
// while room-data and member-data changes that are still waiting merge
// into the latest one, which keeps the flags from before the first.
TEST(M2Events, AFloodKeepsMembershipAndMergesDataChanges) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        const u16 id = kwtest::game_context();
        kwtest::fill_room(0x77, 4, 1, {{1, "Ann"}, {2, "Bob"}}, id, 1);
        std::atomic<bool> release{false};
        std::atomic<bool> blocked{false};
        Game::during = [&](const GameEvent&) {
            blocked = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        {
            std::lock_guard guard(m2_lock);
            answer(*m2_find_context(id), nullptr, nullptr, kM2WorldList, 0, std::malloc(64));
        }
        KW_CHILD_CHECK(kwtest::eventually([&] { return blocked.load(); }, 20000));
        constexpr int kRounds = 5000;
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard guard(m2_lock);
            room& room = rooms().current;
            answer(*m2_find_context(id), nullptr, nullptr, kM2WorldList, 0, std::malloc(64));
            const u32 flags = room.flags;
            room.flags = static_cast<u32>(i + 1);
            post_room_event(0x1106, room_data_event(flags));
            room_member_slot& bob = room.members[1];
            const u32 bob_flags = bob.flags;
            bob.flags = static_cast<u32>(i + 1);
            post_room_event(0x1107, member_data_event(2, bob_flags));
            post_room_event(i % 2 ? 0x1102 : 0x1101, member_event(2, 0));
            post_signaling(2, i % 2 ? 0x5101 : 0x5102);
        }
        // The results, joins, leaves and signals, and one of each change.
        KW_CHILD_CHECK(m2_queued_events() == 3u * kRounds + 2);
        Game::during = nullptr;
        release = true;
        KW_CHILD_CHECK(Game::wait(3, 0x5101, 60000, kRounds / 2 - 1));
        Game::settle(100);
        KW_CHILD_CHECK(Game::of(1, kM2WorldList).size() == kRounds + 1);
        const auto joins = Game::of(2, 0x1101);
        const auto leaves = Game::of(2, 0x1102);
        KW_CHILD_CHECK(joins.size() == kRounds / 2 && leaves.size() == kRounds / 2);
        KW_CHILD_CHECK(Game::of(3, 0x5102).size() == kRounds / 2);
        const auto room_data = Game::of(2, 0x1106);
        const auto member_data = Game::of(2, 0x1107);
        KW_CHILD_CHECK(room_data.size() == 1 && member_data.size() == 1);
        // New flags at 72, previous at 76; the member's at 1224 and 1228.
        KW_CHILD_CHECK(room_data[0].read<u32>(72) == kRounds && room_data[0].read<u32>(76) == 0x40);
        KW_CHILD_CHECK(member_data[0].read<u32>(1224) == kRounds && member_data[0].read<u32>(1228) == 0);
        // In posting order: joins and leaves alternate.
        std::vector<u16> membership;
        for (const GameEvent& e : Game::of(2)) {
            if (e.event == 0x1101 || e.event == 0x1102) {
                membership.push_back(e.event);
            }
        }
        for (std::size_t i = 0; i < membership.size(); ++i) {
            KW_CHILD_CHECK(membership[i] == (i % 2 ? 0x1102 : 0x1101));
        }
        KW_CHILD_CHECK(kwtest::no_leaks());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
