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

namespace {

using kwtest::Game;
using kwtest::GameEvent;

// Results posted back to back reach the game in posting order, one at a
// time at least 10 ms apart, all on the event thread; each result's data is
// freed after its call (the address sanitizer build sees a leak or a use
// after free).
TEST(M2Events, ResultsArriveInOrderTenMillisecondsApart) {
    const kwtest::Result check = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        const u16 id = kwtest::game_context();
        {
            std::lock_guard guard(m2_lock);
            const m2_context* c = m2_find_context(id);
            for (u32 i = 0; i < 5; ++i) {
                auto* data = static_cast<u32*>(std::malloc(16));
                data[0] = 100 + i;
                u32 request = 0;
                answer(*c, nullptr, &request, kM2WorldList, static_cast<s32>(i), data);
                KW_CHILD_CHECK(request == i + 1);
            }
        }
        KW_CHILD_CHECK(Game::wait(1, kM2WorldList, 30000, 4));
        const auto seen = Game::of(1);
        KW_CHILD_CHECK(seen.size() == 5);
        for (u32 i = 0; i < 5; ++i) {
            KW_CHILD_CHECK(seen[i].request == i + 1);
            KW_CHILD_CHECK(seen[i].error == static_cast<s32>(i));
            KW_CHILD_CHECK(seen[i].read<u32>(0) == 100 + i);
            KW_CHILD_CHECK(seen[i].thread == "NpMatching2");
            KW_CHILD_CHECK(i == 0 || seen[i].at_ms >= seen[i - 1].at_ms + 10);
        }
        Game::settle(50); // the last call has returned and its data is freed
        KW_CHILD_CHECK(kwtest::no_leaks());
        return 0;
    });
    EXPECT_EQ(check.status, 0) << check.err;
}

// The queue holds at most 4,096 nodes: a flood behind a blocked callback
// drops the rest, with their data, and says so.
TEST(M2Events, AFloodIsBoundedAndReported) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        const u16 id = kwtest::game_context();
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
        std::size_t most = 0;
        for (int i = 0; i < 5000; ++i) {
            std::lock_guard guard(m2_lock);
            answer(*m2_find_context(id), nullptr, nullptr, kM2WorldList, 0, std::malloc(64));
            most = std::max(most, m2_queued_events());
        }
        KW_CHILD_CHECK(most == 4096);
        KW_CHILD_CHECK(m2_queued_events() == 4096);
        std::fflush(stdout);
        Game::during = nullptr;
        release = true;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Online: event queue full; 1 events dropped\n"), std::string::npos) << r.out;
    // At most once a second: not one line per dropped event.
    int lines = 0;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        lines += line.rfind("Online: event queue full; ", 0) == 0;
    }
    EXPECT_GE(lines, 1);
    EXPECT_LT(lines, 100);
}

} // namespace
