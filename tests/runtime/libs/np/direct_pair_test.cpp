// A host and a joiner, each a runtime in its own process, over a real link.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "direct_world.h"

namespace {

using kwtest::Game;
using kwtest::GameStruct;
using kwtest::Printed;

// Ann hosts; she stays until Bob says he is done with the room (`done`), so
// her close reaches him however slow the machine.
int HostSide(std::uint16_t port, int done) {
    Printed p;
    kwtest::direct_player("Ann", "", port);
    const std::uint16_t context = kwtest::game_context();
    const std::uint64_t room = kwtest::create_room(context, 4, [](GameStruct& request) {
        request.array(112, {GameStruct::integer(0x4C, 4)});
    });
    DIRECT_CHECK(p, room != 0);
    DIRECT_CHECK(p, p.line("Online:   searchable 0x4c = 4"));
    DIRECT_CHECK(p, Game::wait(2, 0x1101, 90000));
    DIRECT_CHECK(p, p.line("Online: Bob joined the room as member 2"));
    const auto changed = Game::wait(2, 0x1107, 60000);
    DIRECT_CHECK(p, changed && changed->read<std::uint16_t>(48 + 56) == 2 &&
                        changed->read<std::uint32_t>(1224) == 0x2);
    GameStruct leave;
    leave.set<std::uint64_t>(0, room);
    DIRECT_CHECK(p, m2_leave_room(context, leave.data(), nullptr, nullptr) == 0);
    DIRECT_CHECK(p, Game::wait(1, kM2LeaveRoom));
    pollfd joiner_done{done, POLLIN, 0};
    ::poll(&joiner_done, 1, 120000);
    return 0;
}

int JoinerSide(std::uint16_t port, int done) {
    struct Done {
        int fd;
        ~Done() { [[maybe_unused]] const auto n = ::write(fd, "x", 1); }
    } finished{done};
    Printed p;
    kwtest::direct_player("Bob", "127.0.0.1", port);
    const std::uint16_t context = kwtest::game_context();
    GameStruct search;
    search.array(32, {GameStruct::filter(1, 0x4C, 4)});
    const std::uint64_t room = kwtest::search_and_join(context, search);
    DIRECT_CHECK(p, room != 0);
    DIRECT_CHECK(p, p.line("Online: joined the room " + kwtest::hex(room) + " as member 2"));
    GameStruct mine;
    mine.set<std::uint32_t>(16, 0x2).set<std::uint32_t>(20, 0x2);
    DIRECT_CHECK(p, m2_set_room_member_data_internal(context, mine.data(), nullptr, nullptr) == 0);
    const auto closed = Game::wait(2, 0x1104, 60000);
    DIRECT_CHECK(p, closed && closed->read<std::uint8_t>(0) == 1);
    DIRECT_CHECK(p, p.line("Online: the host closed the room"));
    DIRECT_CHECK(p, Game::of(2, 0x1107).empty()); // its own change is not an event here
    return 0;
}

TEST(DirectPair, JoinChangeAndClose) {
    const std::uint16_t port = kwtest::free_port();
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    // Both players fork from one thread, before either starts a thread: a
    // fork while another thread of the process holds a lock (the
    // allocator's, a sanitizer's) leaves it held for good in the child.
    const kwtest::Result r = kwtest::run_in_child([&] {
        const pid_t host = ::fork();
        if (host == 0) {
            const int status = HostSide(port, done[0]);
            std::fflush(nullptr);
            _exit(status);
        }
        const int joiner = JoinerSide(port, done[1]);
        int host_status = -1;
        while (::waitpid(host, &host_status, 0) < 0 && errno == EINTR) {
        }
        return joiner != 0 ? 10 + joiner : WIFEXITED(host_status) ? WEXITSTATUS(host_status) : 99;
    });
    ::close(done[0]);
    ::close(done[1]);
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
