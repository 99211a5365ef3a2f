// A matching server that floods the client with notices or stops reading
// what it sends, and a host address that swallows connection attempts:
// threads, memory and time stay bounded, and play goes on after them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server_world.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

using kwtest::Game;
using kwtest::GameStruct;
using kwtest::ServerWorld;
namespace pb = kwtest::pb;

int threads_now() {
    int n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(tasks)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(tasks);
    }
    return n;
}

long ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The child's lines of figures, from its standard error.
void print_figures(const kwtest::Result& r, const std::string& mark) {
    for (const std::string& line : kwtest::lines_of(r.err)) {
        if (line.find(mark) != std::string::npos) {
            std::printf("%s\n", line.c_str());
        }
    }
}

TEST(ServerHostile, TwentyThousandNoticesOfAMemberStayBounded) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ServerWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.start());
        const std::uint64_t room = w.create();
        ONLINE_CHECK(o, room != 0);
        const std::string bob = pb::bytes_field(1, "Bob") + pb::uint_field(2, 2) + pb::bytes_field(10, "127.0.0.1") +
                                pb::uint_field(11, 5002);
        const std::string notice = pb::uint_field(2, room) + pb::uint_field(3, 0x1101) + pb::msg_field(6, bob);
        ONLINE_CHECK(o, o.fake.add_member(room, "Bob", 5002) == 2);
        ONLINE_CHECK(o, Game::wait(2, 0x1101, 30000));
        Game::settle(300);
        const int threads_before = threads_now();
        const long kib_before = kwtest::peak_kib();
        constexpr int kNotices = 20000;
        for (int i = 0; i < kNotices; ++i) {
            o.fake.notify(10, notice);
        }
        // A reply comes after every notice sent before it; the thread count
        // is watched until then.
        GameStruct worlds;
        ONLINE_CHECK(o, m2_get_world_info_list(w.context, worlds.data(), nullptr, nullptr) == 0);
        int most = threads_before;
        const auto start = std::chrono::steady_clock::now();
        while (Game::of(1, kM2WorldList).empty() && ms_since(start) < 120000) {
            most = std::max(most, threads_now());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ONLINE_CHECK(o, !Game::of(1, kM2WorldList).empty());
        Game::settle(500);
        most = std::max(most, threads_now());
        const long grown_kib = kwtest::peak_kib() - kib_before;
        const auto announced = o.fake.requests(115).size();
        std::fprintf(stderr, "%d notices: at most %d threads (%d before), memory grown by %ld KiB, %zu announcements\n",
                     kNotices, most, threads_before, grown_kib, announced);
        ONLINE_CHECK(o, Game::of(2, 0x1101).size() == 1);
        ONLINE_CHECK(o, most <= threads_before + 3);
        ONLINE_CHECK(o, grown_kib < 64 * 1024);
        ONLINE_CHECK(o, announced <= 4);
        ONLINE_CHECK(o, w.peer(2).has_value());
        // Play goes on: another member joins, and a request is answered.
        ONLINE_CHECK(o, o.fake.add_member(room, "Cid", 5003) == 3);
        ONLINE_CHECK(o, Game::wait(2, 0x1101, 30000, 1));
        GameStruct mine;
        mine.set<std::uint64_t>(0, room).set<std::uint32_t>(16, 0x2).set<std::uint32_t>(20, 0x2);
        ONLINE_CHECK(o, m2_set_room_member_data_internal(w.context, mine.data(), nullptr, nullptr) == 0);
        const auto changed = Game::wait(1, kM2SetMemberInternal, 30000);
        ONLINE_CHECK(o, changed && changed->error == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    print_figures(r, " notices: ");
}

// A server that takes nothing more after the sign-in: each request ends
// within the reply window (1.5 s here), however full the socket is, and
// the next one signs in again.
TEST(ServerHostile, AServerThatStopsReadingTimesRequestsOut) {
    const kwtest::Result r = kwtest::run_in_child([] {
        ::alarm(120); // a request that never returns fails the case
        kwtest::OnlineChild o(10);
        o.fake.set_deaf_after_sign_in(true);
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        vantnet::RoomMessageRequest message;
        message.set_room_id(1);
        message.set_payload(std::string(std::size_t{6} << 20, 'x'));
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ONLINE_CHECK(o, vantnet_request(kVantnetRoomMessage, &message, nullptr, nullptr, nullptr) == -1);
            const long took = ms_since(start);
            std::fprintf(stderr, "request %d ended after %ld ms\n", i + 1, took);
            ONLINE_CHECK(o, took < 15000);
        }
        ONLINE_CHECK(o, o.count("vantNet: no answer to command 115") == 3);
        ONLINE_CHECK(o, o.fake.accepted() >= 2);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    print_figures(r, " ended after ");
}

// A host address where connection attempts are never answered (a listener
// whose queue is full drops them): the join fails after the connect limit
// of 10 s, not the system's two minutes of retries.
TEST(ServerHostile, AJoinTowardAHostThatNeverAnswers) {
    const kwtest::Result r = kwtest::run_in_child([] {
        kwtest::Printed p;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        DIRECT_CHECK(p, ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                            ::listen(listener, 0) == 0 &&
                            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) == 0);
        std::vector<int> fillers;
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
            fillers.push_back(fd);
        }
        Game::settle(300);
        kwtest::direct_player("Bob", "127.0.0.1:" + std::to_string(ntohs(at.sin_port)), 1);
        const std::uint16_t context = kwtest::game_context();
        GameStruct join;
        join.set<std::uint64_t>(0, 0x1234);
        const auto start = std::chrono::steady_clock::now();
        DIRECT_CHECK(p, m2_join_room(context, join.data(), nullptr, nullptr) == 0);
        const auto joined = Game::wait(1, kM2JoinRoom, 40000);
        const long took = ms_since(start);
        std::fprintf(stderr, "the join failed after %ld ms\n", took);
        DIRECT_CHECK(p, joined && joined->error == static_cast<s32>(0x80550C30));
        DIRECT_CHECK(p, took >= 9000);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    print_figures(r, "the join failed after ");
}

} // namespace
