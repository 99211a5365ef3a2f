/*
 * Drives the life of a matching context from initialise through create, start, stop and destroy to
 * terminate, and pins the result code of each misuse on the way. Every case runs in a child
 * process, so environment variables, the context table and the event thread do not carry over from
 * one case to the next, and the parent judges the child by its exit status and printed output.
 * Starting and stopping report through callbacks: Game records them inside the child, and the test
 * polls with Game::wait instead of expecting the event when the call returns.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "m2_game.h"
#include "faults.h"
#include "np.h"
#include "online_child.h"
#include "process.h"

namespace {

using kwtest::Game;
using kwtest::GameEvent;

// Event codes that the context callback receives; Game files them under kind 0, hence the waits on
// (0, code).
constexpr s32 kStartFailed = 0x6F01;
constexpr s32 kStarted = 0x6F02;
constexpr s32 kStopped = 0x6F03;

// The parameter block starts with a pointer to the NP id, so the pointer's own bytes are copied
// in, not the id. The id buffer is static, so that pointer stays valid after this returns. `id` is
// handed on unchecked because some cases pass null or an unwritable address on purpose.
s32 create(u16* id) {
    static u8 npid[36] = {'A', 'n', 'n'};
    const u8* pointer = npid;
    u8 param[16] = {};
    std::memcpy(param, &pointer, sizeof pointer);
    return m2_create_context(param, id);
}

TEST(M2Contexts, LifecycleErrors) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        u16 id = 0;
        KW_CHILD_CHECK(create(&id) == static_cast<s32>(0x80550C03)); // before initialising
        KW_CHILD_CHECK(m2_register_context_callback(Game::on_context, nullptr) == static_cast<s32>(0x80550C03));
        KW_CHILD_CHECK(m2_initialize(nullptr) == 0);
        KW_CHILD_CHECK(m2_initialize(nullptr) == static_cast<s32>(0x80550C02));
        KW_CHILD_CHECK(m2_create_context(nullptr, &id) == static_cast<s32>(0x80550C0A));
        u8 no_npid[16] = {};
        KW_CHILD_CHECK(m2_create_context(no_npid, &id) == static_cast<s32>(0x80550C0A));
        KW_CHILD_CHECK(create(nullptr) == static_cast<s32>(0x80550C0A));
        // Ids are handed out from 1 upwards, and the table holds four: the fifth create below must
        // fail.
        for (u16 expected = 1; expected <= 4; ++expected) {
            KW_CHILD_CHECK(create(&id) == 0 && id == expected);
        }
        KW_CHILD_CHECK(create(&id) == static_cast<s32>(0x80550C04));
        // Ids 1 to 4 are in use from here on, so 7 names no context. Several of these calls also
        // pass null, and the unknown id has to win over the bad pointer; the same null with id 1
        // shows what the pointer alone gives.
        const s32 unknown = static_cast<s32>(0x80550C06);
        KW_CHILD_CHECK(m2_destroy_context(7) == unknown);
        KW_CHILD_CHECK(m2_register_room_event_callback(7, Game::on_room, nullptr) == unknown);
        KW_CHILD_CHECK(m2_register_signaling_callback(7, Game::on_signaling, nullptr) == unknown);
        KW_CHILD_CHECK(m2_register_lobby_event_callback(7, nullptr, nullptr) == unknown);
        KW_CHILD_CHECK(m2_register_lobby_event_callback(1, nullptr, nullptr) == 0);
        KW_CHILD_CHECK(m2_set_default_request_opt(7, nullptr) == unknown);
        KW_CHILD_CHECK(m2_set_default_request_opt(1, nullptr) == static_cast<s32>(0x80550C0A));
        KW_CHILD_CHECK(m2_context_start(7) == unknown);
        KW_CHILD_CHECK(m2_context_stop(7) == unknown);
        u16 server = 0;
        KW_CHILD_CHECK(m2_get_server_id(7, &server) == unknown);
        KW_CHILD_CHECK(m2_get_server_id(1, nullptr) == static_cast<s32>(0x80550C0A));
        KW_CHILD_CHECK(m2_get_server_id(1, &server) == 0 && server == 1);
        // A destroyed id is free again; the lowest free one is taken.
        KW_CHILD_CHECK(m2_destroy_context(2) == 0);
        // A second destroy finds the slot empty and answers like an id that never existed.
        KW_CHILD_CHECK(m2_destroy_context(2) == unknown);
        KW_CHILD_CHECK(create(&id) == 0 && id == 2);
        // Unwritable out pointers are the game's error.
        faults_install(); // the runtime's handler answers the probes
        // The page can be read but not written, so only a check for writing can catch it.
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        KW_CHILD_CHECK(m2_get_server_id(1, static_cast<u16*>(page)) == static_cast<s32>(0x8002000E));
        // All four slots were taken again, so one is freed first; otherwise the create below would
        // fail because the table is full and never show the pointer error.
        KW_CHILD_CHECK(m2_destroy_context(4) == 0);
        KW_CHILD_CHECK(create(static_cast<u16*>(page)) == static_cast<s32>(0x8002000E));
        KW_CHILD_CHECK(create(&id) == 0 && id == 4); // the failed create took nothing
        // So are unreadable parameters and NP ids.
        KW_CHILD_CHECK(m2_destroy_context(4) == 0);
        // No access at all: passed first as the parameter block itself, then as the NP id pointer
        // inside a readable block, so both levels are tested.
        void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        u8 unreadable_npid[16] = {};
        std::memcpy(unreadable_npid, &none, sizeof none);
        KW_CHILD_CHECK(m2_create_context(none, &id) == static_cast<s32>(0x8002000E));
        KW_CHILD_CHECK(m2_create_context(unreadable_npid, &id) == static_cast<s32>(0x8002000E));
        // Still id 4, so neither failed create kept the slot.
        KW_CHILD_CHECK(create(&id) == 0 && id == 4);
        KW_CHILD_CHECK(m2_terminate() == 0);
        KW_CHILD_CHECK(create(&id) == static_cast<s32>(0x80550C03));
        // Unlike create, which reports the missing initialisation, this call reports an unknown id
        // after terminate.
        KW_CHILD_CHECK(m2_get_server_id(1, &server) == unknown); // the table went with it
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The host threads whose system name is the event thread's.
int event_threads() {
    // Linux keeps at most 15 characters of a thread name, which is why it ends at "NpMatc", and
    // the comm file adds a newline. Each comparison adds 0 or 1 to the count.
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        n += kwtest::read_file(task.path().string() + "/comm") == "kilnward:NpMatc\n";
    }
    return n;
}

TEST(M2Contexts, InitialisingAgainStartsNoSecondEventThread) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        KW_CHILD_CHECK(event_threads() == 0);
        KW_CHILD_CHECK(m2_initialize(nullptr) == 0);
        // The thread may take its name only after initialise has returned, so the count is polled.
        KW_CHILD_CHECK(kwtest::eventually([] { return event_threads() == 1; }, 10000));
        KW_CHILD_CHECK(m2_terminate() == 0);
        KW_CHILD_CHECK(m2_initialize(nullptr) == 0);
        // Gives a second thread time to appear and take its name; counting at once could miss it.
        Game::settle(100);
        KW_CHILD_CHECK(event_threads() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(M2Contexts, DirectModeStartsAtOnce) {
    // Hosting and joining must give the same events; only the word in the printed line differs.
    for (const bool joins : {false, true}) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            unsetenv("KW_VANTNET_SERVER");
            setenv("KW_ONLINE_NAME", "Ann", 1);
            if (joins) {
                setenv("KW_ONLINE_JOIN", "127.0.0.1", 1);
            } else {
                unsetenv("KW_ONLINE_JOIN");
            }
            const u16 id = kwtest::game_context();
            KW_CHILD_CHECK(id == 1);
            KW_CHILD_CHECK(m2_context_start(id) == 0);
            // The event comes from the event thread, so a zero result from start does not mean it
            // has been recorded yet.
            const auto started = Game::wait(0, kStarted);
            KW_CHILD_CHECK(started && started->cause == 11 && started->error == 0 && started->context == 1);
            KW_CHILD_CHECK(m2_context_stop(id) == 0);
            const auto stopped = Game::wait(0, kStopped);
            KW_CHILD_CHECK(stopped && stopped->cause == 11 && stopped->error == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(kwtest::has_line(r.out, std::string("Online: matching context 1 started as Ann (") +
                                                (joins ? "joins" : "hosts") + ")"))
            << r.out;
    }
}

// A context callback registered after a start does not get the start's event.
TEST(M2Contexts, LateContextCallbackMissesTheStart) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        // Passing false leaves out the context callback, so the start happens while none is
        // registered.
        const u16 id = kwtest::game_context(false);
        KW_CHILD_CHECK(m2_context_start(id) == 0);
        KW_CHILD_CHECK(m2_register_context_callback(Game::on_context, nullptr) == 0);
        KW_CHILD_CHECK(m2_context_stop(id) == 0);
        KW_CHILD_CHECK(Game::wait(0, kStopped));
        // Events are delivered in posting order, so a start event would precede the stop. The
        // pause also lets a stray late event show up before the count must be exactly one.
        Game::settle(100);
        KW_CHILD_CHECK(Game::of(0).size() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// One answer of the fake server to command 100, with the printed line, event and error it must
// lead to.
struct ServerStart {
    int result; // -1: the fake never answers
    const char* line;
    s32 event;
    s32 error;
};

TEST(M2Contexts, ServerModeStartsThroughCommand100) {
    // Results 16 and 14 each have an error of their own, while 3 and no answer at all both end in
    // 0x80550C0D.
    const ServerStart cases[] = {
        {0, "Online: matching context 1 started on vantNet as Ann", kStarted, 0},
        {16, "Online: matching context 1 could not start on vantNet as Ann", kStartFailed,
         static_cast<s32>(0x80550C31)},
        {14, "Online: matching context 1 could not start on vantNet as Ann", kStartFailed,
         static_cast<s32>(0x80550C30)},
        {3, "Online: matching context 1 could not start on vantNet as Ann", kStartFailed,
         static_cast<s32>(0x80550C0D)},
        {-1, "Online: matching context 1 could not start on vantNet as Ann", kStartFailed,
         static_cast<s32>(0x80550C0D)},
    };
    for (const ServerStart& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            kwtest::OnlineChild o(c.result < 0 ? 50 : 1);
            setenv("KW_VANTNET_USER", "Ann", 1);
            if (c.result < 0) {
                // Only what follows the sign-in goes unanswered, so the start fails on command 100
                // and not on signing in.
                o.fake.set_silent_after_sign_in(true);
            } else {
                o.fake.set_result(100, static_cast<std::uint8_t>(c.result));
            }
            const u16 id = kwtest::game_context();
            ONLINE_CHECK(o, m2_context_start(id) == 0);
            const auto e = Game::wait(0, c.event);
            ONLINE_CHECK(o, e && e->error == c.error && e->cause == 11);
            ONLINE_CHECK(o, o.printed_line(c.line));
            const auto starts = o.fake.requests(100);
            // One request in every row: a refused or unanswered start has not been sent again by
            // the time its event arrives.
            ONLINE_CHECK(o, starts.size() == 1 && kwtest::pb::number(starts[0].fields, 1) == 1);
            const bool p2p_open = o.printed().find("P2P: UDP port ") != std::string::npos;
            // The UDP port may be opened only by a start that succeeded, so the four failing rows
            // must not print this line.
            ONLINE_CHECK(o, p2p_open == (c.result == 0));
            if (c.result == 0) {
                ONLINE_CHECK(o, m2_context_stop(id) == 0);
                ONLINE_CHECK(o, Game::wait(0, kStopped));
                // The stop event does not prove that command 106 has reached the fake, so its
                // arrival is polled separately.
                ONLINE_CHECK(o, kwtest::eventually([&] { return o.fake.requests(106).size() == 1; }, 20000));
                ONLINE_CHECK(o, kwtest::pb::number(o.fake.requests(106)[0].fields, 1) == 1);
            }
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.result << "\n" << r.err;
    }
}

} // namespace
