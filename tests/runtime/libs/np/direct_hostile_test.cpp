// A host that hostile joiners try to poison, hold or stall over real links,
// then a real joiner (a runtime in its own process) that joins the same
// room and exchanges data with it. Times run four times faster in both
// processes: the idle limit is 2.5 s, a frame's write limit 1.25 s.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "direct_world.h"
#include "room_state.h"

namespace {

using kwtest::Frame;
using kwtest::Game;
using kwtest::GameStruct;
using kwtest::LinkSocket;
using kwtest::npid_of;
using kwtest::Printed;

constexpr unsigned kFaster = 4;

void say(int fd) { [[maybe_unused]] const auto n = ::write(fd, "x", 1); }
// poll reports the byte without reading it, so a pipe that was signalled once stays heard.
bool heard(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// The longest wait for m2_lock while it runs.
class LockWatch {
public:
    // Takes the lock about once a millisecond and keeps the longest time this took. The guard is
    // released before the clock is read again, and only this thread writes longest_ms, so reading
    // and storing it in two steps loses nothing.
    LockWatch() : thread_([this] {
        while (!stop_) {
            const auto before = std::chrono::steady_clock::now();
            {
                std::lock_guard guard(m2_lock);
            }
            const auto waited = std::chrono::steady_clock::now() - before;
            longest_ms = std::max<long>(longest_ms,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    ~LockWatch() { stop(); }
    // May be called twice: the test stops the watch before reading its result, and the destructor
    // calls this again. A joined thread is no longer joinable, so the second call does nothing
    // more.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::atomic<long> longest_ms{0};

private:
    // Both atomics are declared before the thread. Members are initialised in that order, so the
    // thread finds them ready when it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Compares every byte of the slot, so any leftover of a name or an attribute counts. It takes
// m2_lock itself and is called after the caller's guard is gone.
bool slot_is_zero(int index) {
    std::lock_guard guard(m2_lock);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rooms().current.members[index]);
    return std::all_of(bytes, bytes + sizeof(room_member_slot), [](unsigned char b) { return b == 0; });
}

// Ann's process. The scripted links come and go first, then the byte on `go` lets Bob start, and
// the byte on `done` tells when the room may be closed. The order fixes the ids: 2 and 3 go to
// scripted members, so Bob is 4.
int HostSide(std::uint16_t port, int go, int done) {
    Printed p;
    online_set_time_divisor(kFaster);
    kwtest::direct_player("Ann", "", port);
    const std::uint16_t context = kwtest::game_context();
    const std::uint64_t room = kwtest::create_room(context, 4);
    DIRECT_CHECK(p, room != 0);
    DIRECT_CHECK(p, p.wait_line("Online: hosting, waiting for players on TCP port " + std::to_string(port)));

    // A hello whose NP id has no end, and a second join on one link.
    {
        LinkSocket mal;
        DIRECT_CHECK(p, mal.connect(port) && mal.receive());
        // 36 letters with no zero among them. The host keeps the first 16 as the name and clears
        // the other 20 bytes, as the check below shows.
        mal.send(1, std::string(36, 'M'));
        mal.send(4, kwtest::join_request(room));
        DIRECT_CHECK(p, kwtest::join_reply(mal) == 2);
        {
            // Held only for this look at the room. The next join needs the host to work on its
            // room, and waiting for that reply with the lock held would block it.
            std::lock_guard guard(m2_lock);
            const room_member_slot* slot = find_member(rooms().current, 2);
            DIRECT_CHECK(p, slot && std::string(reinterpret_cast<const char*>(slot->npid), 36) ==
                                        std::string(16, 'M') + std::string(20, '\0'));
        }
        // The link already has a member. The request is refused, and the room still counts two
        // members instead of three.
        mal.send(4, kwtest::join_request(room));
        Frame refused;
        DIRECT_CHECK(p, kwtest::join_reply(mal, &refused) == 0 && refused.type == 6);
        std::lock_guard guard(m2_lock);
        DIRECT_CHECK(p, members_in_use(rooms().current) == 2);
    }
    // Its link closed: the member leaves, and its slot holds nothing.
    DIRECT_CHECK(p, p.wait_line("Online: MMMMMMMMMMMMMMMM left the room"));
    DIRECT_CHECK(p, slot_is_zero(1));

    // Two links that say hello and then nothing lose their links.
    LinkSocket idle[2];
    for (LinkSocket& link : idle) {
        DIRECT_CHECK(p, link.connect(port) && link.receive());
        link.send(1, npid_of("Zed"));
    }
    for (LinkSocket& link : idle) {
        // Leaves 20 s for a limit of 2.5 s, so a slow machine does not fail the test.
        DIRECT_CHECK(p, link.closed_by_peer(20000));
    }

    // A joiner that stops reading while the host changes its room: the
    // matching lock is never held long, and the joiner loses its link.
    {
        LinkSocket nan;
        DIRECT_CHECK(p, nan.connect(port) && nan.receive());
        nan.send(1, npid_of("Nan"));
        nan.send(4, kwtest::join_request(room));
        DIRECT_CHECK(p, kwtest::join_reply(nan) == 3);
        LockWatch watch;
        GameStruct change;
        // 512 bytes is the largest size an attribute may have, which fills the buffers of the
        // unread link in as few changes as possible.
        change.array(16, {change.bin(0x57, std::string(512, 'r'))});
        const auto before = std::chrono::steady_clock::now();
        for (int i = 0; i < 1500 && !p.line("Online: Nan left the room"); ++i) {
            DIRECT_CHECK(p, m2_set_room_data_internal(context, change.data(), nullptr, nullptr) == 0);
        }
        DIRECT_CHECK(p, p.wait_line("Online: Nan left the room"));
        watch.stop();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        std::fprintf(stderr, "longest wait for the matching lock: %ld ms (the changes took %lld ms)\n",
                     watch.longest_ms.load(), static_cast<long long>(took.count()));
        // One second is less than the 1.25 s a frame may take to write, so a sender that kept the
        // lock through a whole stalled write would be noticed.
        DIRECT_CHECK(p, watch.longest_ms < 1000);
    }

    // The real joiner comes now.
    say(go);
    // Index 2 is the third join event, after those of members 2 and 3.
    DIRECT_CHECK(p, Game::wait(2, 0x1101, 120000, 2));
    DIRECT_CHECK(p, p.line("Online: Bob joined the room as member 4"));
    bool bob_changed = false;
    // 600 rounds of 100 ms give Bob a minute. Each round goes through all the events so far, so
    // one that came between two rounds is not missed.
    for (int i = 0; i < 600 && !bob_changed; ++i) {
        for (const kwtest::GameEvent& e : Game::of(2, 0x1107)) {
            bob_changed = bob_changed || (e.read<std::uint16_t>(48 + 56) == 4 && e.read<std::uint32_t>(1224) == 0x2);
        }
        Game::settle(100);
    }
    DIRECT_CHECK(p, bob_changed);
    GameStruct flags;
    // Mask 0x300 with value 0x100 sets bit 8 and clears bit 9. Bob tests the same two bits.
    flags.set<std::uint32_t>(8, 0x300).set<std::uint32_t>(12, 0x100);
    DIRECT_CHECK(p, m2_set_room_data_internal(context, flags.data(), nullptr, nullptr) == 0);
    // Leaving earlier would close the room before Bob has seen the flags.
    DIRECT_CHECK(p, heard(done, 120000));
    GameStruct leave;
    leave.set<std::uint64_t>(0, room);
    DIRECT_CHECK(p, m2_leave_room(context, leave.data(), nullptr, nullptr) == 0);
    DIRECT_CHECK(p, Game::wait(1, kM2LeaveRoom));
    // Leaves time for the closing message to go out, since the process ends right after this
    // function returns.
    Game::settle(500);
    return 0;
}

int JoinerSide(std::uint16_t port, int go, int done) {
    // Signals `done` on every way out, so a check that fails here does not leave the host waiting
    // for its full 120 s.
    struct Done {
        int fd;
        ~Done() { say(fd); }
    } finished{done};
    Printed p;
    online_set_time_divisor(kFaster);
    DIRECT_CHECK(p, heard(go, 180000));
    kwtest::direct_player("Bob", "127.0.0.1", port);
    const std::uint16_t context = kwtest::game_context();
    GameStruct search;
    const std::uint64_t room = kwtest::search_and_join(context, search);
    DIRECT_CHECK(p, room != 0);
    DIRECT_CHECK(p, p.line("Online: joined the room " + kwtest::hex(room) + " as member 4"));
    // What the earlier links sent must have left nothing in the host's record that a real joiner
    // would refuse.
    DIRECT_CHECK(p, p.starting("Online: refused a room record from the host (").empty());
    GameStruct mine;
    mine.set<std::uint32_t>(16, 0x2).set<std::uint32_t>(20, 0x2);
    DIRECT_CHECK(p, m2_set_room_member_data_internal(context, mine.data(), nullptr, nullptr) == 0);
    bool host_changed = false;
    for (int i = 0; i < 600 && !host_changed; ++i) {
        for (const kwtest::GameEvent& e : Game::of(2, 0x1106)) {
            host_changed = host_changed || (e.read<std::uint32_t>(72) & 0x300) == 0x100;
        }
        Game::settle(100);
    }
    DIRECT_CHECK(p, host_changed);
    say(done);
    // The byte is 1 when the host closed the room, so Bob saw a proper end and not a lost
    // connection.
    const auto closed = Game::wait(2, 0x1104, 60000);
    DIRECT_CHECK(p, closed && closed->read<std::uint8_t>(0) == 1);
    return 0;
}

TEST(DirectHostile, PoisonHoldAndStallThenARealJoinerPlays) {
    const std::uint16_t port = kwtest::free_port();
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    // Both players fork from one thread, before either starts a thread.
    const kwtest::Result r = kwtest::run_in_child([&] {
        const pid_t host = ::fork();
        if (host == 0) {
            const int status = HostSide(port, go[1], done[0]);
            // _exit does not flush stdio, so without this the host's buffered output would be
            // lost.
            std::fflush(nullptr);
            _exit(status);
        }
        const int joiner = JoinerSide(port, go[0], done[1]);
        int host_status = -1;
        while (::waitpid(host, &host_status, 0) < 0 && errno == EINTR) {
        }
        // The status tells who failed: a joiner's 1 becomes 11, a host's status is passed on as it
        // is, and 99 means that the host did not exit normally.
        return joiner != 0 ? 10 + joiner : WIFEXITED(host_status) ? WEXITSTATUS(host_status) : 99;
    });
    for (int fd : {go[0], go[1], done[0], done[1]}) {
        ::close(fd);
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Repeats the measured lock time on standard output, so it can be read after a passing run
    // too.
    for (const std::string& line : kwtest::lines_of(r.err)) {
        if (line.rfind("longest wait", 0) == 0) {
            std::printf("%s\n", line.c_str());
        }
    }
}

} // namespace
