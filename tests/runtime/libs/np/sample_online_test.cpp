// Two runtime processes on the sample game's online scenario
// (samples/game/online.c) meet in one room and exchange their match data:
// through the fake matching server, directly or through its relay, and
// directly between a host and a joiner without any server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_vantnet.h"
#include "link_script.h"
#include "output.h"
#include "process.h"

namespace {

using kwtest::FakeVantnet;
using kwtest::Result;

constexpr char kPassword[] = "s3cret-Pw";
constexpr std::uint32_t kRelaySeed = 1547;

// One copy of the game in its own user folder.
Result play(const kwtest::TempDir& home, const std::string& user, std::vector<std::string> env) {
    kwtest::RunOptions options;
    options.set_env = std::move(env);
    options.unset_env = {"KW_VANTNET_SERVER", "KW_ONLINE", "KW_ONLINE_JOIN", "KW_ONLINE_BIND", "KW_P2P_FORCE_RELAY"};
    for (const std::string& e : options.set_env) {
        std::erase(options.unset_env, e.substr(0, e.find('=')));
    }
    return kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-online.bin", "--cpu-only", "--timeout",
                        "90", "--user", home.file(user)},
                       options);
}

// The run of one player passed: exit 0, no stop and no failed check.
void expect_clean(const Result& r, const char* who) {
    EXPECT_EQ(r.status, 0) << who << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("STOP:"), std::string::npos) << who << "\n" << r.out;
    EXPECT_EQ(r.err.find("STOP:"), std::string::npos) << who << "\n" << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << who << "\n" << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: all checks passed")) << who << "\n" << r.out;
}

void expect_line(const Result& r, const std::string& line, const char* who) {
    EXPECT_TRUE(kwtest::has_line(r.out, line)) << who << ": " << line << "\n" << r.out;
}

// The first group of every line that matches the pattern whole.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> out;
    for (const std::string& line : kwtest::lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, pattern)) {
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
    }
    return out;
}

// The room id of the player's room line and the session answer it got:
// the session id's third group is 4B57 and its last is that room id.
std::uint64_t expect_session(const Result& r, const std::regex& room_line, const char* who) {
    const auto rooms = matches(r.out, room_line);
    const auto sessions =
        matches(r.out, std::regex(R"re(sample: session \{"sessionId":"[0-9A-F]{8}-[0-9A-F]{4}-4B57-8000-([0-9A-F]{12})"\})re"));
    if (rooms.empty() || sessions.empty()) {
        ADD_FAILURE() << who << ": no room or session line\n" << r.out;
        return 0;
    }
    const std::uint64_t room = std::stoull(rooms[0], nullptr, 16);
    EXPECT_EQ(std::stoull(sessions[0], nullptr, 16), room) << who << "\n" << r.out;
    return room;
}

struct ServerRun {
    Result ann, bob;
    std::vector<kwtest::FakeRequest> logins;
    std::vector<FakeVantnet::Datagram> datagrams;
    int lost_readies = 0;
    std::map<std::uint16_t, int> lost_messages; // by the member that sent them
};

// Ann first; Bob once the fake made Ann's room, so that exactly one exists.
// Through the relay, it loses `loss` percent and delays up to 20 ms.
ServerRun run_server(bool relay, int loss = 10) {
    FakeVantnet fake;
    fake.enable_matching();
    if (relay) {
        fake.set_relay_loss(loss, 20, kRelaySeed);
        fake.lose_first_relay_ready(loss != 0);
    }
    const kwtest::TempDir home;
    std::vector<std::string> env = {"KW_VANTNET_SERVER=" + fake.server(),
                                    "KW_VANTNET_UDP_PORT=" + std::to_string(fake.signaling_port()),
                                    "KW_VANTNET_RELAY_PORT=" + std::to_string(fake.relay_port()),
                                    std::string("KW_VANTNET_PASSWORD=") + kPassword, "KW_ONLINE_DEBUG=1"};
    if (relay) {
        env.push_back("KW_P2P_FORCE_RELAY=1");
    }
    ServerRun run;
    std::thread ann([&] {
        auto mine = env;
        mine.push_back("KW_VANTNET_USER=Ann");
        run.ann = play(home, "ann", mine);
    });
    const bool room_made = kwtest::eventually([&] { return !fake.requests(101).empty(); }, 60000);
    std::thread bob([&] {
        auto mine = env;
        mine.push_back("KW_VANTNET_USER=Bob");
        run.bob = play(home, "bob", mine);
    });
    ann.join();
    bob.join();
    EXPECT_TRUE(room_made);
    EXPECT_EQ(fake.requests(101).size(), 1u);
    run.logins = fake.requests(0);
    run.datagrams = fake.datagrams();
    run.lost_readies = fake.lost_relay_readies();
    run.lost_messages = fake.lost_reliable_messages();
    return run;
}

// Each player's reliable messages sent again, as the relay saw them: a
// single message (type 5) whose sequence number the player had sent
// before, alone or in a bundle (type 9); against the reliable messages of
// its own that the relay lost (Ann is member 1, Bob member 2). Printed,
// then checked against `most`.
void expect_resends(const ServerRun& run, const std::function<int(int lost)>& most) {
    constexpr std::size_t kFrame = 21, kHeader = 20;
    std::map<std::uint16_t, std::set<std::uint32_t>> seen;
    std::map<std::uint16_t, int> again, sent;
    for (const FakeVantnet::Datagram& d : run.datagrams) {
        if (!d.relay || d.bytes.size() < kFrame + kHeader || d.bytes.compare(0, 4, "KWRL") != 0 || d.bytes[4] != 3) {
            continue;
        }
        const auto type = static_cast<std::uint8_t>(d.bytes[kFrame + 3]);
        std::uint16_t member;
        std::memcpy(&member, d.bytes.data() + kFrame + 4, sizeof member);
        std::vector<std::uint32_t> sequences;
        if (type == 5) {
            std::uint32_t sequence;
            std::memcpy(&sequence, d.bytes.data() + kFrame + 10, sizeof sequence);
            sequences.push_back(sequence);
            again[member] += seen[member].count(sequence) != 0;
        } else if (type == 9) {
            for (std::size_t at = kFrame + kHeader; at + 6 <= d.bytes.size();) {
                std::uint32_t sequence;
                std::uint16_t length;
                std::memcpy(&sequence, d.bytes.data() + at, sizeof sequence);
                std::memcpy(&length, d.bytes.data() + at + 4, sizeof length);
                sequences.push_back(sequence);
                at += 6 + length;
            }
        }
        for (const std::uint32_t sequence : sequences) {
            sent[member] += seen[member].insert(sequence).second;
        }
    }
    for (const std::uint16_t member : {std::uint16_t{1}, std::uint16_t{2}}) {
        const auto found = run.lost_messages.find(member);
        const int lost = found == run.lost_messages.end() ? 0 : found->second;
        std::printf("member %u: %d messages sent, %d sent again, %d lost by the relay\n", member, sent[member],
                    again[member], lost);
        EXPECT_EQ(sent[member], 300) << "member " << member;
        EXPECT_LE(again[member], most(lost)) << "member " << member << ", " << lost << " lost";
    }
}

void expect_server_basics(const ServerRun& run) {
    expect_clean(run.ann, "Ann");
    expect_clean(run.bob, "Bob");
    for (const Result* r : {&run.ann, &run.bob}) {
        expect_line(*r, "sample: online exchange done (300 messages each way)", "player");
        EXPECT_EQ(r->out.find(kPassword), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find(kPassword), std::string::npos) << r->err;
    }
    ASSERT_EQ(run.logins.size(), 2u);
    for (const kwtest::FakeRequest& login : run.logins) {
        EXPECT_EQ(kwtest::pb::text(login.fields, 2), kPassword);
    }
    expect_session(run.ann, std::regex(R"(Online: created room 0x([0-9a-f]+) as member 1 \(2 slots\))"), "Ann");
    expect_session(run.bob, std::regex(R"(Online: joined room 0x([0-9a-f]+) as member 2 \(2 slots\))"), "Bob");
}

TEST(SampleOnline, ServerModeDirectPath) {
    const ServerRun run = run_server(false);
    expect_server_basics(run);
    expect_line(run.ann, "Online: Bob joined the room as member 2", "Ann");
    expect_line(run.ann, "P2P: connected to member 2 (Bob), directly", "Ann");
    expect_line(run.ann, "P2P: Rudp context 1 connected to member 2 (vport 3658 -> 3658)", "Ann");
    expect_line(run.bob, "P2P: connected to member 1 (Ann), directly", "Bob");
    // Plain datagrams stay unreliable on a direct path too: a loaded host
    // loses a few when the receiving buffer overflows. The game has checked
    // every one that arrived.
    const std::regex intact(R"(sample: datagrams intact: (\d+))");
    for (const Result* r : {&run.ann, &run.bob}) {
        const auto counts = matches(r->out, intact);
        ASSERT_EQ(counts.size(), 1u) << r->out;
        EXPECT_GE(std::stoul(counts[0]), 45u) << r->out;
    }
}

TEST(SampleOnline, ServerModeThroughALossyRelay) {
    const ServerRun run = run_server(true);
    std::printf("relay seed %u\n", kRelaySeed);
    expect_server_basics(run);
    for (const Result* r : {&run.ann, &run.bob}) {
        EXPECT_NE(r->out.find("P2P: the relay is ready for member "), std::string::npos) << r->out;
        EXPECT_FALSE(matches(r->out, std::regex(R"(P2P: connected to member \d+ \(\w+\), through the relay)")).empty())
            << r->out;
    }
    const std::regex statistics(R"(P2P: member \d+ \(\w+\), through the relay: round trip \d+ ms \(lowest \d+, )"
                                R"(highest \d+\); \d+ messages sent, (\d+) sent again)");
    bool resent = false;
    for (const Result* r : {&run.ann, &run.bob}) {
        for (const std::string& m : matches(r->out, statistics)) {
            resent = resent || std::stoul(m) > 0;
        }
    }
    EXPECT_TRUE(resent) << run.ann.out << run.bob.out;

    // The relay's record: every player registered again after a lost
    // confirmation, and reliable messages (type 5 after the 21-byte relay
    // frame, sequence at header byte 10) were sent more than once.
    std::map<std::uint16_t, int> registrations;
    std::map<std::pair<std::uint16_t, std::uint32_t>, int> sequences;
    for (const FakeVantnet::Datagram& d : run.datagrams) {
        if (!d.relay || d.bytes.size() < 21 || d.bytes.compare(0, 4, "KWRL") != 0) {
            continue;
        }
        if (d.bytes[4] == 1) {
            ++registrations[d.from_port];
        } else if (d.bytes[4] == 3 && d.bytes.size() >= 21 + 20 && d.bytes[21 + 3] == 5) {
            std::uint16_t member;
            std::uint32_t sequence;
            std::memcpy(&member, d.bytes.data() + 21 + 4, sizeof member);
            std::memcpy(&sequence, d.bytes.data() + 21 + 10, sizeof sequence);
            ++sequences[{member, sequence}];
        }
    }
    EXPECT_GE(run.lost_readies, 2);
    EXPECT_EQ(registrations.size(), 2u);
    for (const auto& [port, count] : registrations) {
        EXPECT_GE(count, 2) << "port " << port;
    }
    int seen_again = 0;
    for (const auto& [key, count] : sequences) {
        seen_again += count > 1;
    }
    EXPECT_GT(seen_again, 0) << sequences.size() << " reliable messages relayed";
    // Only what was lost goes again, give or take: at most twice as much.
    expect_resends(run, [](int lost) { return 2 * lost; });
}

// Without loss, hardly anything goes twice: at most 5% of the 300 messages
// each player sends, though the relay delays and reorders its datagrams.
TEST(SampleOnline, ServerModeThroughARelayWithoutLoss) {
    const ServerRun run = run_server(true, 0);
    expect_server_basics(run);
    expect_resends(run, [](int) { return 300 * 5 / 100; });
}

TEST(SampleOnline, DirectModeHostAndJoiner) {
    const kwtest::TempDir home;
    const std::uint16_t port = kwtest::free_port();
    Result host, joiner;
    std::thread host_side([&] {
        host = play(home, "ann", {"KW_ONLINE=1", "KW_ONLINE_NAME=Ann", "KW_ONLINE_PORT=" + std::to_string(port)});
    });
    std::thread joiner_side([&] {
        joiner = play(home, "bob",
                      {"KW_ONLINE=1", "KW_ONLINE_NAME=Bob", "KW_ONLINE_JOIN=127.0.0.1:" + std::to_string(port)});
    });
    host_side.join();
    joiner_side.join();
    expect_clean(host, "host");
    expect_clean(joiner, "joiner");
    const std::string where = "127.0.0.1:" + std::to_string(port);
    expect_line(host, "Online: hosting, waiting for players on TCP port " + std::to_string(port), "host");
    expect_line(host, "Online: Bob joined the room as member 2", "host");
    expect_line(host, "Online: Bob left the room", "host");
    expect_line(joiner, "Online: connected to the host at " + where, "joiner");
    const std::uint64_t room =
        expect_session(joiner, std::regex(R"(Online: joined the room 0x([0-9a-f]+) as member 2)"), "joiner");
    expect_line(joiner, "Online: found the host's room " + kwtest::hex(room), "joiner");
    EXPECT_EQ(room & 0xFFFF, 0x4B57u);
    for (const Result* r : {&host, &joiner}) {
        expect_line(*r, "sample: member data exchange done (20 rounds)", "player");
    }
    // The host's own session answer carries the same room.
    EXPECT_NE(host.out.find("-4B57-8000-" + [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(room));
        return std::string(text);
    }()), std::string::npos) << host.out;
}

} // namespace
